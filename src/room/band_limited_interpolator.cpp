// The band-limited interpolator of the delay lines: the model's fractional-delay kernel applied to
// the input instead of added into a response.
#include <vector>

#include "room/interpolator_kernel.hpp"
#include "tavrenox/room_motion.hpp"

namespace tavrenox {

InterpolatorKernel make_interpolator_kernel(int taps) {
    InterpolatorKernel kernel;
    kernel.taps = taps;
    kernel.half = (taps - 1) / 2;
    kernel.window_step = 2.0 * std::numbers::pi / static_cast<double>(taps + 1);
    for (int k = 0; k < taps; ++k) {
        kernel.sign.push_back((k % 2 == 0 ? 1.0 : -1.0) / std::numbers::pi);
        kernel.cosines.push_back(std::cos(kernel.window_step * k));
        kernel.sines.push_back(std::sin(kernel.window_step * k));
    }
    return kernel;
}

double interpolate_input(const double* input, std::size_t count, long index, double delay_samples, int taps) {
    const InterpolatorKernel kernel = make_interpolator_kernel(taps);
    std::vector<double> weights(static_cast<std::size_t>(taps));
    // weights[k] belongs to input index start − k (the kernel read backwards from its last tap).
    const long start = interpolator_weights(kernel, index, delay_samples, weights.data());
    double sum = 0.0;
    for (long k = 0; k < taps; ++k) {
        const long m = start - k;
        if (m >= 0 && m < static_cast<long>(count)) sum += input[m] * weights[static_cast<std::size_t>(k)];
    }
    return sum;
}

}  // namespace tavrenox
