// The common case of the per-sample proof for a block of FFT results, which share one bound: most
// samples of a block settle here, and the caller decides the rest one by one.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "streaming/exact_sample_sum.hpp"

namespace tavrenox {

namespace {

std::size_t proven_run_baseline(const double* fast, std::size_t begin, std::size_t count, double bound,
                                std::int16_t* out) {
    for (std::size_t k = begin; k < count; ++k)
        if (!proven_inside_range(fast[k], bound, out[k])) return k;
    return count;
}

// proven_inside_range on four lanes: proof_margin, bound·(1 + 2⁻²⁰) + |fast|·2⁻⁵⁰ + 2⁻¹⁰⁰⁰, summed in
// the same order, the range test, and truncation of both ends. A group of four that does not settle
// whole is left to the scalar loop, which settles its leading samples and stops at the first other.
__attribute__((target("avx2"))) std::size_t proven_run_avx2(const double* fast, std::size_t count, double bound,
                                                             std::int16_t* out) {
    const __m256d widened_bound = _mm256_set1_pd(bound * (1.0 + 0x1p-20));
    const __m256d relative = _mm256_set1_pd(0x1p-50);
    const __m256d absolute = _mm256_set1_pd(0x1p-1000);
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    const __m256d lowest = _mm256_set1_pd(-32769.0);
    const __m256d highest = _mm256_set1_pd(32768.0);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d value = _mm256_loadu_pd(fast + k);
        const __m256d margin =
            _mm256_add_pd(_mm256_add_pd(widened_bound, _mm256_mul_pd(_mm256_andnot_pd(sign_bit, value), relative)),
                          absolute);
        const __m256d low_end = _mm256_sub_pd(value, margin);
        const __m256d high_end = _mm256_add_pd(value, margin);
        const __m256d inside =
            _mm256_and_pd(_mm256_cmp_pd(low_end, lowest, _CMP_GT_OQ), _mm256_cmp_pd(high_end, highest, _CMP_LT_OQ));
        if (_mm256_movemask_pd(inside) != 0xf) break;
        const __m128i low_sample = _mm256_cvttpd_epi32(low_end);
        const __m128i high_sample = _mm256_cvttpd_epi32(high_end);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(low_sample, high_sample)) != 0xffff) break;
        // Every lane lies in [−32768, 32767], so the saturating pack to 16 bits is exact.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packs_epi32(low_sample, low_sample));
    }
    return proven_run_baseline(fast, k, count, bound, out);
}

}  // namespace

std::size_t proven_run_inside_range(const double* fast, std::size_t count, double bound, std::int16_t* out) {
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return proven_run_avx2(fast, count, bound, out);
    return proven_run_baseline(fast, 0, count, bound, out);
}

}  // namespace tavrenox
