// The band-limited interpolator of the delay lines: the model's fractional-delay kernel applied to
// the input instead of added into a response.
#include <algorithm>
#include <vector>

#include "room/interpolator_kernel.hpp"
#include "tavrenox/room_motion.hpp"

namespace tavrenox {

// Holds what depends on the tap count alone, so one kernel serves many delays. For 5 taps, half is
// 2 and the window step is 2π / 6.
InterpolatorKernel make_interpolator_kernel(int taps) {
    InterpolatorKernel kernel;
    kernel.taps = taps;
    kernel.half = (taps - 1) / 2;
    kernel.window_step = 2.0 * std::numbers::pi / static_cast<double>(taps + 1);
    for (int j = 0; j < taps; ++j) {
        // Entries run from the last tap to the first, because a convolution pairs the oldest input
        // sample with the last tap: for 5 taps k goes 4, 3, 2, 1, 0.
        const int k = taps - 1 - j;
        kernel.sign.push_back((k % 2 == 0 ? 1.0 : -1.0) / std::numbers::pi);
        kernel.cosines.push_back(std::cos(kernel.window_step * k));
        kernel.sines.push_back(std::sin(kernel.window_step * k));
        kernel.tap.push_back(static_cast<double>(k));
    }
    return kernel;
}

// Samples the exact weights at delay fractions from −0.5 to 0.5, both ends included. With 512
// phases, row 0 is −0.5, row 256 is 0 and row 512 is 0.5. `phases` must be positive, as it is a
// divisor.
KernelTable make_kernel_table(const InterpolatorKernel& kernel, std::size_t phases) {
    KernelTable table;
    table.taps = kernel.taps;
    table.half = kernel.half;
    table.phases = phases;
    // One row more than phases, so that the last interval still has an upper row for table_dot to
    // read.
    table.rows.resize((phases + 1) * static_cast<std::size_t>(kernel.taps));
    for (std::size_t row = 0; row <= phases; ++row) {
        // Fractional part f of the delay: the weights at delay 1000 + f, read at index 1000.
        const double f = static_cast<double>(row) / static_cast<double>(phases) - 0.5;
        std::vector<double> weights(static_cast<std::size_t>(kernel.taps));
        interpolator_weights(kernel, 1000, 1000.0 + f, weights.data());
        // nearbyint(1000 ± ½) rounds to even, 1000: the same taps as every other row.
        std::copy(weights.begin(), weights.end(), table.rows.begin() + static_cast<long>(row * kernel.taps));
    }
    return table;
}

// Blends the dot products of rows `row` and `row + 1` by `below` and `above`. The sum is linear,
// so this equals one product with blended weights, without building them. `row` must be below
// table.phases, and x must have `taps` readable values.
__attribute__((target_clones("avx2", "default")))
double table_dot(const KernelTable& table, std::size_t row, double below, double above, const double* x) {
    const int taps = table.taps;
    const double* a = table.rows.data() + row * static_cast<std::size_t>(taps);
    const double* b = a + taps;
    double low[4] = {0.0, 0.0, 0.0, 0.0};
    double high[4] = {0.0, 0.0, 0.0, 0.0};
    int j = 0;
    for (; j + 4 <= taps; j += 4)
        for (int lane = 0; lane < 4; ++lane) {
            low[lane] += x[j + lane] * a[j + lane];
            high[lane] += x[j + lane] * b[j + lane];
        }
    // Taps left over from the groups of four go to lane 0: 7 taps make one group and three
    // leftovers.
    for (; j < taps; ++j) {
        low[0] += x[j] * a[j];
        high[0] += x[j] * b[j];
    }
    return below * ((low[0] + low[1]) + (low[2] + low[3])) + above * ((high[0] + high[1]) + (high[2] + high[3]));
}

// Builds the exact kernel on each call, so it costs more than reading a table.
double interpolate_input(const double* input, std::size_t count, long index, double delay_samples, int taps) {
    const InterpolatorKernel kernel = make_interpolator_kernel(taps);
    std::vector<double> weights(static_cast<std::size_t>(taps));
    const long first = interpolator_weights(kernel, index, delay_samples, weights.data());
    double sum = 0.0;
    for (long j = 0; j < taps; ++j) {
        const long m = first + j;
        // Samples outside the input count as zero: with first = −3 the first three weights are
        // skipped.
        if (m >= 0 && m < static_cast<long>(count)) sum += input[m] * weights[static_cast<std::size_t>(j)];
    }
    return sum;
}

}  // namespace tavrenox
