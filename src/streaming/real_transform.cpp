// Real transforms by complex transforms of half the length: the plans, the roots and the passes
// between the complex transforms and the real spectrum.
#include "streaming/real_transform.hpp"

#include "streaming/fftw_planner_lock.hpp"

#include <immintrin.h>

#include <cmath>
#include <mutex>
#include <new>
#include <utility>

namespace tavrenox {

std::mutex& fftw_planner_lock() {
    static std::mutex lock;
    return lock;
}

void FftwPlanDestroy::operator()(fftw_plan plan) const {
    const std::lock_guard<std::mutex> guard(fftw_planner_lock());
    fftw_destroy_plan(plan);
}

namespace {

struct Bin {
    double re;
    double im;
};

// The bins X[k] and X[N/2 − k] of the real spectrum from the complex transform's Z[k] and
// Z[N/2 − k], with w = Wᵏ: X[k] = E + w·O, X[N/2 − k] = conj(E − w·O).
inline void unpack_pair(const Bin z, const Bin y, const Bin w, Bin& xk, Bin& xj) {
    const double er = 0.5 * (z.re + y.re);
    const double ei = 0.5 * (z.im - y.im);
    const double orr = 0.5 * (z.im + y.im);
    const double oi = 0.5 * (y.re - z.re);
    const double tr = orr * w.re - oi * w.im;
    const double ti = orr * w.im + oi * w.re;
    xk = {er + tr, ei + ti};
    xj = {er - tr, ti - ei};
}

// The inverse's inputs Z[k] and Z[N/2 − k] from the real spectrum's P[k] and P[N/2 − k]: twice E
// and O (the inverse is unnormalised, as the real one is), Z = E + i·O. They are stored each at the
// other's place: the inverse of Z is the forward transform of Z[−k mod N/2].
inline void pack_pair(const Bin pk, const Bin pj, const Bin w, Bin& zk, Bin& zj) {
    const double er = pk.re + pj.re;
    const double ei = pk.im - pj.im;
    const double dr = pk.re - pj.re;
    const double di = pk.im + pj.im;
    const double orr = dr * w.re + di * w.im;
    const double oi = di * w.re - dr * w.im;
    zk = {er - oi, ei + orr};
    zj = {er + oi, orr - ei};
}

// The product of a bin and a spectrum's bin, each operation rounded once (the bound's δ).
inline Bin product(const Bin a, const fftw_complex& b) { return {a.re * b[0] - a.im * b[1], a.re * b[1] + a.im * b[0]}; }

inline Bin bin_at(const fftw_complex* bins, std::size_t k) { return {bins[k][0], bins[k][1]}; }

inline void store(fftw_complex* bins, std::size_t k, const Bin value) {
    bins[k][0] = value.re;
    bins[k][1] = value.im;
}

inline Bin root_at(const double* roots, std::size_t k) { return {roots[2 * k], roots[2 * k + 1]}; }

// Z (bins 0 .. N/2 − 1 of `bins`) into X (bins 0 .. N/2).
void unpack_spectrum(fftw_complex* bins, const double* roots, std::size_t half) {
    const Bin z0 = bin_at(bins, 0);
    store(bins, 0, {z0.re + z0.im, 0.0});
    store(bins, half, {z0.re - z0.im, 0.0});
    for (std::size_t k = 1, j = half - 1; k < j; ++k, --j) {
        Bin xk, xj;
        unpack_pair(bin_at(bins, k), bin_at(bins, j), root_at(roots, k), xk, xj);
        store(bins, k, xk);
        store(bins, j, xj);
    }
    const Bin middle = bin_at(bins, half / 2);
    store(bins, half / 2, {middle.re, -middle.im});
}

// P (bins 0 .. N/2 of `bins`) into the inverse's Z, reversed (bins 0 .. N/2 − 1 hold Z[−k mod N/2]).
void pack_spectrum(fftw_complex* bins, const double* roots, std::size_t half) {
    const double first = bins[0][0];
    const double last = bins[half][0];
    store(bins, 0, {first + last, first - last});
    for (std::size_t k = 1, j = half - 1; k < j; ++k, --j) {
        Bin zk, zj;
        pack_pair(bin_at(bins, k), bin_at(bins, j), root_at(roots, k), zk, zj);
        store(bins, k, zj);
        store(bins, j, zk);
    }
    const Bin middle = bin_at(bins, half / 2);
    store(bins, half / 2, {2.0 * middle.re, -2.0 * middle.im});
}

// Wᵏ for k ≤ length / 4: the roots at multiples of 32 from the extended sine and cosine, the others
// their products with the first 32 roots in extended precision.
std::shared_ptr<const double[]> make_roots(std::size_t length) {
    const std::size_t count = length / 4 + 1;
    std::shared_ptr<double[]> roots(new double[2 * count]);
    const long double two_pi = 6.283185307179586476925286766559005768L;
    const auto root = [&](std::size_t k, long double& re, long double& im) {
        const long double angle = two_pi * (static_cast<long double>(k) / static_cast<long double>(length));
        re = cosl(angle);
        im = -sinl(angle);
    };
    constexpr std::size_t step = 32;
    long double step_re[step], step_im[step];
    for (std::size_t r = 0; r < step; ++r) root(r, step_re[r], step_im[r]);
    for (std::size_t base = 0; base < count; base += step) {
        long double base_re, base_im;
        root(base, base_re, base_im);
        for (std::size_t r = 0; r < step && base + r < count; ++r) {
            roots[2 * (base + r)] = static_cast<double>(base_re * step_re[r] - base_im * step_im[r]);
            roots[2 * (base + r) + 1] = static_cast<double>(base_re * step_im[r] + base_im * step_re[r]);
        }
    }
    return roots;
}

}  // namespace

fftw_plan plan_half_forward(std::size_t length, double* time, fftw_complex* spectrum, unsigned flags) {
    return fftw_plan_dft_1d(static_cast<int>(length / 2), reinterpret_cast<fftw_complex*>(time), spectrum, FFTW_FORWARD,
                            half_forward_flags | flags);
}

RealTransforms real_transforms(std::size_t length, fftw_plan forward) {
    std::shared_ptr<const double[]> roots;
    if (forward != nullptr) {
        try {
            roots = make_roots(length);
        } catch (const std::bad_alloc&) {
        }
    }
    if (!roots) {
        // Destroyed here: the caller holds the planner lock.
        if (forward != nullptr) fftw_destroy_plan(forward);
        throw std::bad_alloc();
    }
    RealTransforms transforms;
    transforms.length = length;
    transforms.forward = SharedFftPlan(forward, FftwPlanDestroy{});
    transforms.roots = std::move(roots);
    return transforms;
}

void forward_real_transform(const RealTransforms& transforms, double* time, fftw_complex* spectrum) {
    fftw_execute_dft(transforms.forward.get(), reinterpret_cast<fftw_complex*>(time), spectrum);
    unpack_spectrum(spectrum, transforms.roots.get(), transforms.length / 2);
}

void backward_real_transform(const RealTransforms& transforms, fftw_complex* spectrum, double* time) {
    pack_spectrum(spectrum, transforms.roots.get(), transforms.length / 2);
    fftw_execute_dft(transforms.forward.get(), spectrum, reinterpret_cast<fftw_complex*>(time));
}

namespace {

// a·b as (a.re·b.re − a.im·b.im, a.im·b.re + a.re·b.im), two bins a vector.
__attribute__((target("avx"))) inline __m256d times(__m256d a, __m256d b) {
    const __m256d b_re = _mm256_movedup_pd(b);
    const __m256d b_im = _mm256_permute_pd(b, 0xF);
    const __m256d a_swapped = _mm256_permute_pd(a, 0x5);
    return _mm256_addsub_pd(_mm256_mul_pd(a, b_re), _mm256_mul_pd(a_swapped, b_im));
}

// The two bins of a vector in the other order.
__attribute__((target("avx"))) inline __m256d reversed(__m256d v) { return _mm256_permute2f128_pd(v, v, 1); }

// The pass of convolve_by_real_transforms for the pairs k, N/2 − k with k in [1, N/4): the same
// operations on the same operands as the scalar pass (a sum's operands in either order, a
// difference as the sum of a negation: the same bits), two bins a vector. No fused multiply-adds.
__attribute__((target("avx"))) std::size_t convolve_pairs_avx(fftw_complex* work, const fftw_complex* by,
                                                               const double* roots, std::size_t half) {
    const __m256d half_of = _mm256_set1_pd(0.5);
    const __m256d odd_sign = _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
    const __m256d even_sign = _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0);
    double* bins = &work[0][0];
    const double* factors = &by[0][0];
    std::size_t k = 1;
    for (; k + 1 < half / 2; k += 2) {
        const std::size_t j = half - k - 1;  // the pair's bins j, j + 1 = N/2 − k − 1, N/2 − k
        const __m256d z = _mm256_loadu_pd(bins + 2 * k);
        const __m256d y_conj = _mm256_xor_pd(reversed(_mm256_loadu_pd(bins + 2 * j)), odd_sign);
        const __m256d w = _mm256_loadu_pd(roots + 2 * k);
        // E = (z + conj y) / 2, O = −i·(z − conj y) / 2, T = O·w.
        const __m256d e = _mm256_mul_pd(half_of, _mm256_add_pd(z, y_conj));
        const __m256d d = _mm256_mul_pd(half_of, _mm256_sub_pd(z, y_conj));
        const __m256d o = _mm256_xor_pd(_mm256_permute_pd(d, 0x5), odd_sign);
        const __m256d t = times(o, w);
        const __m256d xk = _mm256_add_pd(e, t);
        const __m256d xj = _mm256_xor_pd(_mm256_sub_pd(e, t), odd_sign);
        const __m256d pk = times(xk, _mm256_loadu_pd(factors + 2 * k));
        const __m256d pj = times(xj, reversed(_mm256_loadu_pd(factors + 2 * j)));
        // E' = pk + conj pj, O' = (pk − conj pj)·conj w, zk = E' + i·O', zj = conj(E' − i·O').
        const __m256d pj_conj = _mm256_xor_pd(pj, odd_sign);
        const __m256d e2 = _mm256_add_pd(pk, pj_conj);
        const __m256d o2 = times(_mm256_sub_pd(pk, pj_conj), _mm256_xor_pd(w, odd_sign));
        const __m256d i_o2 = _mm256_xor_pd(_mm256_permute_pd(o2, 0x5), even_sign);
        const __m256d zk = _mm256_add_pd(e2, i_o2);
        const __m256d zj = _mm256_xor_pd(_mm256_sub_pd(e2, i_o2), odd_sign);
        // Reversed for the inverse by the forward plan: Z[N/2 − k], Z[N/2 − k − 1] at k, k + 1.
        _mm256_storeu_pd(bins + 2 * k, zj);
        _mm256_storeu_pd(bins + 2 * j, reversed(zk));
    }
    return k;
}

bool has_avx() {
    static const bool available = __builtin_cpu_supports("avx");
    return available;
}

}  // namespace

void convolve_by_real_transforms(const RealTransforms& transforms, double* time, fftw_complex* work,
                                 const fftw_complex* by) {
    const std::size_t half = transforms.length / 2;
    const double* roots = transforms.roots.get();
    fftw_execute_dft(transforms.forward.get(), reinterpret_cast<fftw_complex*>(time), work);
    const Bin z0 = bin_at(work, 0);
    const double first = product({z0.re + z0.im, 0.0}, by[0]).re;
    const double last = product({z0.re - z0.im, 0.0}, by[half]).re;
    store(work, 0, {first + last, first - last});
    std::size_t k = has_avx() ? convolve_pairs_avx(work, by, roots, half) : 1;
    for (std::size_t j = half - k; k < j; ++k, --j) {
        const Bin w = root_at(roots, k);
        Bin xk, xj, zk, zj;
        unpack_pair(bin_at(work, k), bin_at(work, j), w, xk, xj);
        pack_pair(product(xk, by[k]), product(xj, by[j]), w, zk, zj);
        store(work, k, zj);
        store(work, j, zk);
    }
    const Bin middle = bin_at(work, half / 2);
    const Bin p = product({middle.re, -middle.im}, by[half / 2]);
    store(work, half / 2, {2.0 * p.re, -2.0 * p.im});
    fftw_execute_dft(transforms.forward.get(), work, reinterpret_cast<fftw_complex*>(time));
}

}  // namespace tavrenox
