// Transform errors measured against an extended-precision reference, and by a round trip.
#include "streaming/transform_error.hpp"

#include <cmath>
#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace tavrenox {

namespace {

struct Complex {
    long double re = 0.0L;
    long double im = 0.0L;
};

Complex times(const Complex& a, const Complex& b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// exp(−2πi·j/n) in extended precision.
Complex unit_root(std::size_t j, std::size_t n) {
    const long double two_pi = 6.283185307179586476925286766559005768L;
    const long double angle = two_pi * (static_cast<long double>(j) / static_cast<long double>(n));
    return {cosl(angle), -sinl(angle)};
}

// The roots exp(−2πi·k/n), k < n, of the short sub-transforms, made once per length.
struct RootTables {
    std::map<std::size_t, std::vector<Complex>> by_length;
    const std::vector<Complex>& of(std::size_t n) {
        std::vector<Complex>& roots = by_length[n];
        if (roots.empty())
            for (std::size_t k = 0; k < n; ++k) roots.push_back(unit_root(k, n));
        return roots;
    }
};
constexpr std::size_t tabled_length = 4096;

// Mixed-radix decimation in time, in extended precision: out[k] = Σₜ in[t·stride]·exp(−2πi·k·t/n).
// The roots of a long sub-transform come from a recurrence restarted from an exact root every 32
// steps, so that its rounding (at most 32 products of 2⁻⁶⁴ each) stays far below double's.
void extended_dft(const Complex* in, std::size_t stride, Complex* out, std::size_t n, RootTables& tables) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t radix = n % 2 == 0 ? 2 : n % 3 == 0 ? 3 : 5;
    const std::size_t m = n / radix;
    for (std::size_t r = 0; r < radix; ++r) extended_dft(in + r * stride, stride * radix, out + r * m, m, tables);
    const std::vector<Complex>* table = n <= tabled_length ? &tables.of(n) : nullptr;
    const Complex step = table == nullptr ? unit_root(1, n) : Complex{};
    const Complex* root = tables.of(radix).data();
    Complex w{1.0L, 0.0L};
    Complex part[5];
    for (std::size_t k = 0; k < m; ++k) {
        if (table != nullptr) w = (*table)[k];
        else if (k % 32 == 0) w = unit_root(k, n);
        if (radix == 2) {
            const Complex a = out[k];
            const Complex b = times(out[m + k], w);
            out[k] = {a.re + b.re, a.im + b.im};
            out[m + k] = {a.re - b.re, a.im - b.im};
        } else {
            Complex power = w;
            part[0] = out[k];
            for (std::size_t r = 1; r < radix; ++r) {
                part[r] = times(out[r * m + k], power);
                power = times(power, w);
            }
            for (std::size_t q = 0; q < radix; ++q) {
                Complex sum = part[0];
                std::size_t j = 0;
                for (std::size_t r = 1; r < radix; ++r) {
                    j += q;
                    if (j >= radix) j -= radix;
                    const Complex term = times(part[r], root[j]);
                    sum.re += term.re;
                    sum.im += term.im;
                }
                out[q * m + k] = sum;
            }
        }
        if (table == nullptr) w = times(w, step);
    }
}

// Norm² of a full spectrum given by its first length / 2 + 1 bins (the rest are their conjugates).
long double half_spectrum_weight(std::size_t k, std::size_t length) {
    return k == 0 || 2 * k == length ? 1.0L : 2.0L;
}

}  // namespace

TransformErrors measured_transform_errors(const RealTransforms& transforms, double* time, fftw_complex* spectrum,
                                          std::uint64_t seed) {
    const std::size_t length = transforms.length;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const std::size_t bins = length / 2 + 1;
    RootTables tables;
    std::vector<Complex> in(length);
    std::vector<Complex> exact(length);
    TransformErrors errors;

    // Forward: a real signal.
    for (std::size_t t = 0; t < length; ++t) {
        time[t] = uniform(random);
        in[t] = {time[t], 0.0L};
    }
    extended_dft(in.data(), 1, exact.data(), length, tables);
    forward_real_transform(transforms, time, spectrum);
    long double error = 0.0L;
    long double norm = 0.0L;
    for (std::size_t k = 0; k < bins; ++k) {
        const long double weight = half_spectrum_weight(k, length);
        const long double re = spectrum[k][0] - exact[k].re;
        const long double im = spectrum[k][1] - exact[k].im;
        error += weight * (re * re + im * im);
        norm += weight * (exact[k].re * exact[k].re + exact[k].im * exact[k].im);
    }
    errors.forward = std::sqrt(error / norm);

    // Backward: a Hermitian spectrum (the imaginary parts of bins 0 and length / 2 are not read), whose exact transform is the conjugate of the forward transform of its
    // conjugate.
    for (std::size_t k = 0; k < bins; ++k) {
        const double re = uniform(random);
        const double im = k == 0 || 2 * k == length ? 0.0 : uniform(random);
        spectrum[k][0] = re;
        spectrum[k][1] = im;
        in[k] = {re, -static_cast<long double>(im)};
        if (k > 0 && 2 * k != length) in[length - k] = {re, static_cast<long double>(im)};
    }
    extended_dft(in.data(), 1, exact.data(), length, tables);
    backward_real_transform(transforms, spectrum, time);
    error = 0.0L;
    norm = 0.0L;
    for (std::size_t t = 0; t < length; ++t) {
        const long double difference = time[t] - exact[t].re;
        error += difference * difference;
        norm += exact[t].re * exact[t].re;
    }
    errors.backward = std::sqrt(error / norm);
    return errors;
}

namespace {

// Uniform in [-1, 1) from a splitmix64 sequence: a render loading its plans pays for the round
// trip, and this sequence costs a tenth of a general generator's and can be played again instead
// of being stored.
double next_uniform(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
}

}  // namespace

long double round_trip_error(const RealTransforms& transforms, double* time, fftw_complex* spectrum,
                             std::uint64_t seed) {
    const std::size_t length = transforms.length;
    std::uint64_t state = seed;
    for (std::size_t t = 0; t < length; ++t) time[t] = next_uniform(state);
    forward_real_transform(transforms, time, spectrum);
    backward_real_transform(transforms, spectrum, time);
    const long double scale = 1.0L / static_cast<long double>(length);
    long double error = 0.0L;
    long double norm = 0.0L;
    state = seed;
    for (std::size_t t = 0; t < length; ++t) {
        const long double signal = next_uniform(state);
        const long double difference = static_cast<long double>(time[t]) * scale - signal;
        error += difference * difference;
        norm += signal * signal;
    }
    return std::sqrt(error / norm);
}

}  // namespace tavrenox
