// The dense tail of a response gathered per table row and convolved once with the kernel table.
#include "room/dense_tail.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavrenox {

DenseTail dense_tail_plan(double volume, double speed_of_sound, double sample_rate, std::size_t length, int taps) {
    DenseTail tail;
    const double dense_from =
        std::sqrt(dense_tail_arrivals_per_sample * volume * sample_rate / (4.0 * std::numbers::pi * speed_of_sound));
    const double begin = std::floor(dense_from / speed_of_sound * sample_rate) - (taps - 1) / 2;
    // A kernel starts at most at the response's last sample + 1 (the farthest image reaches it).
    const double starts = static_cast<double>(length) + 1.0 - std::max(0.0, begin);
    const double cells = starts;
    // A short tail is not worth its convolution's setup.
    if (!(cells >= 64.0)) return tail;
    tail.cells = static_cast<std::size_t>(cells);
    tail.begin = static_cast<long>(length) + 1 - static_cast<long>(tail.cells);
    return tail;
}

std::vector<double> kernel_columns(const KernelTables& tables) {
    const std::size_t rows = kernel_table_phases + 3;
    const std::size_t taps = static_cast<std::size_t>(tables.taps);
    std::vector<double> columns(taps * dense_cell_values, 0.0);
    for (std::size_t p = 0; p < rows; ++p)
        for (std::size_t k = 0; k < taps; ++k) columns[k * dense_cell_values + p] = tables.rows[p * taps + k];
    return columns;
}

namespace {

// Σ a[i] · b[i] over one cell, in sixteen running sums (four vectors: the adds do not wait on one
// another).
__attribute__((target_clones("avx2", "default")))
void add_cell(double* out, long first, long length, const double* cell, const double* columns, int taps) {
    const long begin = first < 0 ? -first : 0;
    const long end = first + taps > length ? length - first : taps;
    for (long k = begin; k < end; ++k) {
        const double* column = columns + static_cast<std::size_t>(k) * dense_cell_values;
        double sums[16] = {};
        for (std::size_t i = 0; i < dense_cell_values; i += 16)
            for (std::size_t j = 0; j < 16; ++j) sums[j] += cell[i + j] * column[i + j];
        double total = 0.0;
        for (double s : sums) total += s;
        out[first + k] += total;
    }
}

}  // namespace

void add_dense_tail(double* out, std::size_t length, const double* cells, const DenseTail& tail,
                    const std::vector<double>& columns, int taps) {
    for (std::size_t c = 0; c < tail.cells; ++c)
        add_cell(out, tail.begin + static_cast<long>(c), static_cast<long>(length), cells + c * dense_cell_values,
                 columns.data(), taps);
}

}  // namespace tavrenox
