// The dense tail of a response: where many arrivals fall on every sample, each arrival's kernel
// (taps weights, each the cubic through four table rows) costs 4 · taps operations, while the
// kernel is linear in the four shares of those rows. So the late arrivals add their four shares to
// the cell of their kernel's first sample, one value per table row, and the cells are convolved
// once with the table's rows at the end: the same sum (only the order of the additions differs),
// at a cost per sample instead of per arrival.
#pragma once

#include <cstddef>
#include <vector>

#include "room/fractional_kernel.hpp"

namespace tavrenox {

// Values per cell: one per table row (kernel_table_phases + 3), padded to a multiple of 16.
inline constexpr std::size_t dense_cell_values = 272;

// Which arrivals a response gathers: those whose kernel starts at sample `begin` or later, up to
// `cells` starts (none when cells is 0).
struct DenseTail {
    long begin = 0;
    std::size_t cells = 0;
};

// The plan for responses of `length` samples at `sample_rate` in a room of `volume` m³ with sound
// at `speed_of_sound`: the tail from where about dense_tail_arrivals_per_sample arrivals fall on a
// sample (the image lattice holds one image per room volume, so 4πr² c / (V · rate) arrive per
// sample at distance r) to the response's end.
inline constexpr double dense_tail_arrivals_per_sample = 24.0;
DenseTail dense_tail_plan(double volume, double speed_of_sound, double sample_rate, std::size_t length, int taps);

// The tail is gathered in blocks of this many kernel starts (each buffer's cells 0.2 MB: they
// stay in the cache while the block's arrivals are added at random places in it), and only where
// the image loop's (x, y) pairs, whose places between blocks are kept, are at most
// most_dense_tail_pairs.
inline constexpr std::size_t dense_tail_block_cells = 96;
inline constexpr std::size_t most_dense_tail_pairs = std::size_t{1} << 20;

// The table's rows by tap: value [k · dense_cell_values + p] is row p's weight k (0 in the padding).
std::vector<double> kernel_columns(const KernelTables& tables);

// Adds an arrival of `amplitude` whose kernel is `kernel` to the cells (its first sample within
// the tail's starts).
inline void gather_arrival(double* cells, const DenseTail& tail, const TabledKernel& kernel, double amplitude) {
    double* cell = cells + static_cast<std::size_t>(kernel.first - tail.begin) * dense_cell_values +
                   static_cast<std::size_t>(kernel.row);
    cell[0] += amplitude * kernel.share[0];
    cell[1] += amplitude * kernel.share[1];
    cell[2] += amplitude * kernel.share[2];
    cell[3] += amplitude * kernel.share[3];
}

// out[0 .. length) += the cells convolved with the table's rows (`columns` of kernel_columns).
void add_dense_tail(double* out, std::size_t length, const double* cells, const DenseTail& tail,
                    const std::vector<double>& columns, int taps);

}  // namespace tavrenox
