// Direct convolution by tiles of output samples: for each image the tile reads one contiguous run
// of the history, which the compiler turns into vector loads and vector multiply-adds.
#include "direct_convolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tavrenox {

namespace {

constexpr std::size_t tile_samples = 512;

// The loop body, compiled once for the baseline instruction set and once for AVX2; the values are
// the same either way (no contraction into fused operations), only the vector width differs.
__attribute__((always_inline)) inline void convolve_tiles(const float* __restrict now, std::size_t count,
                                                          const std::int32_t* __restrict delay,
                                                          const double* __restrict gain, std::size_t image_count,
                                                          double* __restrict value, double* __restrict magnitude) {
    for (std::size_t start = 0; start < count; start += tile_samples) {
        const std::size_t length = std::min(tile_samples, count - start);
        double* __restrict tile_value = value + start;
        double* __restrict tile_magnitude = magnitude + start;
        for (std::size_t k = 0; k < length; ++k) {
            tile_value[k] = 0.0;
            tile_magnitude[k] = 0.0;
        }
        for (std::size_t i = 0; i < image_count; ++i) {
            const float* __restrict source = now + static_cast<std::ptrdiff_t>(start) - delay[i];
            const double g = gain[i];
            const double g_abs = std::fabs(g);
            for (std::size_t k = 0; k < length; ++k) {
                const double x = static_cast<double>(source[k]);
                tile_value[k] += g * x;
                tile_magnitude[k] += g_abs * std::fabs(x);
            }
        }
    }
}

void convolve_tiles_baseline(const float* now, std::size_t count, const std::int32_t* delay, const double* gain,
                             std::size_t image_count, double* value, double* magnitude) {
    convolve_tiles(now, count, delay, gain, image_count, value, magnitude);
}

__attribute__((target("avx2"))) void convolve_tiles_avx2(const float* now, std::size_t count,
                                                         const std::int32_t* delay, const double* gain,
                                                         std::size_t image_count, double* value, double* magnitude) {
    convolve_tiles(now, count, delay, gain, image_count, value, magnitude);
}

}  // namespace

void direct_convolution(const float* now, std::size_t count, const ImageTables& tables, double* value,
                        double* magnitude) {
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2)
        convolve_tiles_avx2(now, count, tables.delay.data(), tables.gain.data(), tables.delay.size(), value, magnitude);
    else
        convolve_tiles_baseline(now, count, tables.delay.data(), tables.gain.data(), tables.delay.size(), value,
                                magnitude);
}

double direct_bound_factor(std::size_t image_count) {
    const long double n = static_cast<long double>(image_count) + 1.0L;
    const long double gamma_double = n * 0x1p-53L / (1.0L - n * 0x1p-53L);
    const long double gamma_extended = n * 0x1p-64L / (1.0L - n * 0x1p-64L);
    return static_cast<double>((gamma_double + gamma_extended) / (1.0L - gamma_double) * (1.0L + 0x1p-30L));
}

}  // namespace tavrenox
