// The image rows in double arithmetic, four images at a time with AVX2 and FMA. Each image's
// entry is proven equal to the extended chain's (compute_image_rows_extended); an image whose
// proof does not close is computed by that chain. Processors without AVX2 or FMA take the
// extended chain throughout.
//
// Notation: RN64 rounds to the 64-bit significand of the extended format, RN53 to double, u(v) is
// the spacing of doubles at v (2^(e−52) for 2^e ≤ |v| < 2^(e+1)). An image has X = dx² (an
// extended value), Y = its yz entry (a double), S = X + Y (exact, real), wf its wall factor
// (extended), r = reciprocal_speed_of_sound and the rate (doubles). The extended chain is
//   s = RN64(S), root = RN64(√s), distance = RN53(root),
//   delay = RN64(RN64(root·r)·rate), truncated (or 2³¹ − 1, overflowing, from 2³¹ on),
//   gain = RN53(RN64(wf / RN64(distance²))).
// Every RN64 moves its value by a relative 2⁻⁶⁴ at most, so root = √S·(1 + η) with
// |η| ≤ 2⁻⁶⁵ + 2⁻⁶⁴ + 2⁻¹²⁹ < 0.3751·2⁻⁶², and the quotient is wf/distance²·(1 + θ) with
// |θ| ≤ 2⁻⁶³·(1 + 2⁻⁶³).
//
// Ranges, once per call and per row; what fails them is computed by the extended chain. The
// rate lies in [2⁻¹⁰⁰, 2¹⁰⁰]. Every Y is ≥ 0 (not NaN). Per row: X = Xh + Xl exactly with
// Xh = RN53(X), Xl = X − Xh (exact by Sterbenz for X = 0 or X in [2⁻⁹⁰⁰, 2⁹⁰⁰]; checked), every
// S of the row lies in [2⁻⁶⁰, 2⁶⁰] (so every image has a distance in [2⁻³⁰, 2³⁰], none is 0,
// and every value below is a normal double), and the chain's delay of the row's largest S is
// below 2³⁰ (the chain is monotone in S, so no delay of the row overflows, and hi below stays
// under 2³¹). Per wall factor: wf = wh + wl exactly for |wf| in [2⁻⁸⁹⁰, 2⁸⁹⁰].
//
// Distance. sh + sl = Xh + Y exactly (two-sum); t = RN53(sl + Xl); so sh + t = S with an error
// of at most 2⁻⁵³·|t| ≤ 2⁻¹⁰⁵·S, and sh is within 2⁻⁵² of S (|sl|, |Xl| ≤ 2⁻⁵³·sh·(1 + 2⁻⁵³)).
// d0 = RN53(√sh) is within 1.5·u(d0) of √S. With p0 + q0 = d0² exactly (FMA), e0 = S − d0² is formed as
// (sh − p0) + (t − q0), within 2⁻¹⁰²·S of the real one (sh − p0 is exact by Sterbenz). The
// offset c* = √S − d0 = e0 / (√S + d0) is formed as c = e0·(d0·ρ·½) with ρ = RN53(1/sh):
// |c − c*| ≤ 2⁻⁴⁸·|c*| + 2⁻¹⁰³·√S ≤ 2⁻⁹⁹·√S. The candidate is d = RN53(d0 + c), and
// √S − d = (d0 − d) + c* is formed as Δ = (d0 − d) + c (d0 − d exact), within 2⁻⁹⁸·√S. Let
// 2^E be the power of two of RN53(d·(1 − 2⁻⁵³)) and room = 2^E·(2⁻⁵³ − K) with
// K = 0.78125·2⁻⁶² (exact, as is the product). root rounds to d when |Δ| < room:
//   - d not a power of two, 2^e < d < 2^(e+1): E = e, the neighbours of d are d ± u, and
//     |root − d| < room + (2⁻⁹⁸ + 0.3751·2⁻⁶²)·√S ≤ u/2 − 2^e·K + 2^(e+1)·0.3752·2⁻⁶² < u/2;
//   - d = 2^e: E = e − 1 (d·(1 − 2⁻⁵³) = 2^e − 2^(e−53) exactly), the lower neighbour is d − u/2,
//     and |root − d| < u/4 − 2^(e−1)·K + 2^e·0.3752·2⁻⁶² < u/4, within the narrower side.
//
// Delay. From the proven d: a = RN53(d·RN53(r·rate)) = √S·r·rate·(1 + ζ), |ζ| ≤ 3·2⁻⁵³ + 2⁻⁶²,
// while the chain's delay is √S·r·rate·(1 + ξ), |ξ| ≤ 0.3751·2⁻⁶² + 2·2⁻⁶⁴ < 2⁻⁶². So the delay
// lies in a·[1 − 2⁻⁵¹, 1 + 2⁻⁵¹], strictly inside lo = RN53(a − a·2⁻⁵⁰) ≤ a·(1 − 2⁻⁵¹) and
// hi = RN53(a + a·2⁻⁵⁰) ≥ a·(1 + 2⁻⁵¹). The whole delay is proven when lo and hi truncate alike.
//
// Gain. The chain divides wf by RN64(d²), d the proven distance, so its quotient is
// Q·(1 + θ) with Q = wf/d². Per wall factor:
//   - wf = ±0 (reflectivity 0, or −0): the quotient and the gain are that zero;
//   - 0 < |wf| < 2⁻¹¹⁴⁰: |Q|·(1 + |θ|) < 2⁻¹¹⁴⁰·2⁶⁰·(1 + 2⁻⁵⁰) < 2⁻¹⁰⁷⁵, half the least
//     subnormal, so the gain is the zero of wf's sign;
//   - |wf| in [2⁻⁸⁹⁰, 2⁸⁹⁰]: ρ = 1/d²·(1 ± 2⁻⁵⁰·⁴) (d² and sh are within 2⁻⁵²·1.01 of S), so
//     g0 = RN53(wh·ρ) is within 2⁻⁴⁹·⁵·|Q| of Q. With p + q = d² and P1 + P2 = g0·p exactly
//     (FMA), the residual wf − g0·d² is formed as (wh − P1) + ((wl − P2) − g0·q), within
//     2⁻¹⁰¹·|wf| of the real one (wh − P1 exact by Sterbenz), and the offset c* = Q − g0 as
//     c = residual·ρ, within 2⁻⁹⁹·|Q|. The candidate is g = RN53(g0 + c) and Q − g is formed as
//     Δ = (g0 − g) + c, within 2⁻⁹⁸·|Q|. |Q| lies in [2⁻⁹⁵¹, 2⁹⁵¹], so g, its spacing and the
//     margin below are normal, and a rounding in the subnormal range errs by 2⁻¹⁰⁷⁵ at most,
//     far below the margin. The quotient rounds to g when |Δ| < room, room formed as for the
//     distance from g with K = 1.0625·2⁻⁶²: the quotient is within |θ|·|Q| + 2⁻⁹⁸·|Q| ≤
//     1.0001·2⁻⁶³·|Q| of g + Δ, and |Q| < 2^(e+1)·(1 + 2⁻⁵²) for 2^e ≤ |g| < 2^(e+1), so
//     2^E·K covers it on either side as above;
//   - anything else (NaN, infinite, or between the ranges) falls back.
// Rounding to nearest is symmetric, so a negative wf needs no case of its own: every bound above
// is on magnitudes.
//
// Every comparison is ordered and false on NaN, so an overflow or NaN anywhere leaves its lane to
// the fallback. The file builds with -ffp-contract=off like the rest: the only fused operations
// are the explicit _mm256_fmsub_pd of the two-products.
#include "acoustics/image_rows_in_double.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tavrenox/speed_of_sound.hpp"

namespace tavrenox {

namespace {

// A wall factor as the vector loop reads it: wf = high + low exactly in the general range, where
// the gain is proven by its test; silent where the gain is the zero in `high` (wf's sign); in
// neither case (high = low = 0, not silent) every image of the factor falls back.
struct FactorInDouble {
    double high = 0.0;
    double low = 0.0;
    bool silent = false;
};

// value = high + low exactly, or false: |value| must lie in [least, largest] (within
// [2⁻⁹⁰⁰, 2⁹⁰⁰], so that both split are normal and the subtraction is exact by Sterbenz); the
// last test confirms it.
bool split_extended(long double value, long double least, long double largest, double& high, double& low) {
    const long double magnitude = fabsl(value);
    if (!(magnitude >= least && magnitude <= largest)) return false;
    high = static_cast<double>(value);
    const long double rest = value - static_cast<long double>(high);
    low = static_cast<double>(rest);
    return static_cast<long double>(low) == rest;
}

FactorInDouble factor_in_double(long double wf) {
    FactorInDouble factor;
    if (wf == 0.0L || fabsl(wf) < 0x1p-1140L) {
        factor.high = std::signbit(wf) ? -0.0 : 0.0;
        factor.silent = true;
    } else if (!split_extended(wf, 0x1p-890L, 0x1p890L, factor.high, factor.low)) {
        factor.high = 0.0;
        factor.low = 0.0;
    }
    return factor;
}

// The extended chain for the image (i, j, k) into its entry, with the check updated.
void image_extended(long long i, long long j, long long k, long double dx2, const ImageFactors& factors, double yz,
                    double sample_rate, std::int32_t& delay, double& gain, ImageTableCheck& check) {
    const auto reflections = static_cast<std::size_t>(std::llabs(i) + std::llabs(j) + std::llabs(k));
    const ImageEntry entry = image_entry_extended(dx2, yz, factors.wall_factor[reflections], sample_rate);
    delay = entry.delay;
    gain = entry.gain;
    if (entry.delay_overflows) check.delay_overflows = true;
    if (entry.coincides) check.coincides = true;
    if (entry.delay > check.largest_delay) check.largest_delay = entry.delay;
    if (entry.gain != 0.0 && entry.delay > check.largest_sounding_delay) check.largest_sounding_delay = entry.delay;
}

// The same for the images from index `first` to `end` of the row of x index i (table order: j
// major, k minor).
std::int64_t row_images_extended(long long i, long long half, long double dx2, const ImageFactors& factors,
                                 const ImageRowFactors& rows, double sample_rate, std::size_t first,
                                 std::size_t end, std::int32_t* delays, double* gains, ImageTableCheck& check) {
    const auto side = static_cast<std::size_t>(2 * half + 1);
    for (std::size_t n = first; n < end; ++n)
        image_extended(i, static_cast<long long>(n / side) - half, static_cast<long long>(n % side) - half, dx2, factors,
                       rows.yz[n], sample_rate, delays[n], gains[n], check);
    return static_cast<std::int64_t>(end - first);
}

// Images are taken in blocks: a first pass finds the distances of a block, a second its delays
// and gains, so that each pass's loop is short enough for the processor to overlap the long
// latencies (root, division) of several groups of four.
constexpr std::size_t block_images = 64;

// The smallest and largest yz entry, false when one is NaN or below 0.
__attribute__((target("avx2,fma"))) bool yz_range(const std::vector<double>& yz, double& least, double& largest) {
    __m256d low = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d high = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    __m256d unordered = _mm256_setzero_pd();
    std::size_t n = 0;
    for (; n + 4 <= yz.size(); n += 4) {
        const __m256d y = _mm256_loadu_pd(yz.data() + n);
        low = _mm256_min_pd(low, y);
        high = _mm256_max_pd(high, y);
        unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(y, y, _CMP_UNORD_Q));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, low);
    least = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
    _mm256_store_pd(lanes, high);
    largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    bool ordered = _mm256_movemask_pd(unordered) == 0;
    for (; n < yz.size(); ++n) {
        ordered = ordered && !std::isnan(yz[n]);
        least = std::min(least, yz[n]);
        largest = std::max(largest, yz[n]);
    }
    return ordered && least >= 0.0;
}

__attribute__((target("avx2,fma"))) ImageTableCheck rows_in_double_avx2(
    std::int32_t* delays, double* gains, const ImageFactors& factors, const ImageRowFactors& rows, double sample_rate,
    int first_row, int end_row, std::int64_t& extended_images) {
    const long long half = factors.images_per_dimension / 2;
    const auto side = static_cast<std::size_t>(2 * half + 1);
    const std::size_t row_images = side * side;
    ImageTableCheck check;
    check.largest_delay = 0;
    check.largest_sounding_delay = -1;

    double yz_least = rows.yz_least;
    double yz_largest = rows.yz_largest;
    const bool yz_in_range = std::isnan(yz_least) || std::isnan(yz_largest)
                                 ? yz_range(rows.yz, yz_least, yz_largest)
                                 : yz_least >= 0.0;

    const std::size_t factor_count = factors.wall_factor.size();
    const std::size_t largest_count = factor_count - 1;
    std::vector<double> own_split;
    const double* split = factors.wall_factor_split.data();
    if (factors.wall_factor_split.size() != 6 * factor_count) {
        wall_factors_in_double(factors.wall_factor, own_split);
        split = own_split.data();
    }
    const double* const high = split;
    const double* const low = high + factor_count;
    const double* const silent = low + factor_count;
    const double* const high_reversed = silent + factor_count;
    const double* const low_reversed = high_reversed + factor_count;
    const double* const silent_reversed = low_reversed + factor_count;

    const __m256d exponent_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7ff0000000000000LL));
    const __m256d magnitude_bits = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d every_lane = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256d half_value = _mm256_set1_pd(0.5);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d just_below_one = _mm256_set1_pd(1.0 - 0x1p-53);
    // 2⁻⁵³ less the margins: 0.78125·2⁻⁶² for the distance, 1.0625·2⁻⁶² for the gain (both exact).
    const __m256d distance_room = _mm256_set1_pd(0x1p-53 - 0x1.9p-63);
    const __m256d gain_room = _mm256_set1_pd(0x1p-53 - 0x1.1p-62);
    const __m256d delay_margin = _mm256_set1_pd(0x1p-50);
    const __m256d samples_per_metre = _mm256_set1_pd(reciprocal_speed_of_sound * sample_rate);
    const __m128i minus_one = _mm_set1_epi32(-1);
    const __m256i low_halves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);

    __m128i largest = _mm_setzero_si128();
    __m128i largest_sounding = minus_one;
    const std::size_t whole_groups = row_images / 4 * 4;
    alignas(32) double block_distance[block_images];
    alignas(32) double block_reciprocal[block_images];
    int block_proven[block_images / 4];
    // A group of four with an image to compute by the extended chain: where it starts and which
    // of its lanes were proven.
    struct PendingGroup {
        std::size_t first_image;
        long long j;
        long long k;
        int proven;
    };
    PendingGroup pending[block_images / 4];
    std::size_t pending_count = 0;

    for (long long i = first_row - half; i < end_row - half; ++i) {
        std::int32_t* row_delays = delays + static_cast<std::size_t>(i + half - first_row) * row_images;
        double* row_gains = gains + static_cast<std::size_t>(i + half - first_row) * row_images;
        const long double dx = rows.dx[static_cast<std::size_t>(i + half)];
        const long double dx2 = dx * dx;
        double x_high = 0.0;
        double x_low = 0.0;
        const long double least_sum = dx2 + yz_least;
        const long double largest_sum = dx2 + yz_largest;
        const bool row_in_range =
            yz_in_range && (dx2 == 0.0L || split_extended(dx2, 0x1p-900L, 0x1p900L, x_high, x_low)) &&
            least_sum >= 0x1p-59L && largest_sum <= 0x1p59L &&
            sqrtl(largest_sum) * static_cast<long double>(reciprocal_speed_of_sound) * sample_rate < 0x1p30L;
        if (!row_in_range) {
            extended_images += row_images_extended(i, half, dx2, factors, rows, sample_rate, 0, row_images, row_delays,
                                                   row_gains, check);
            continue;
        }
        const __m256d xh = _mm256_set1_pd(x_high);
        const __m256d xl = _mm256_set1_pd(x_low);
        const long long row_reflections = std::llabs(i);
        long long j = -half;  // of the group's first image
        long long k = -half;

        for (std::size_t start = 0; start < whole_groups; start += block_images) {
            const std::size_t count = std::min(block_images, whole_groups - start);
            const double* yz = rows.yz.data() + start;

            // Distances: S = sh + t, d0 = √sh, the offset c, the candidate d and its test.
            for (std::size_t m = 0; m < count; m += 4) {
                const __m256d y = _mm256_loadu_pd(yz + m);
                const __m256d sh = _mm256_add_pd(xh, y);
                const __m256d y_part = _mm256_sub_pd(sh, xh);
                const __m256d sl = _mm256_add_pd(_mm256_sub_pd(xh, _mm256_sub_pd(sh, y_part)), _mm256_sub_pd(y, y_part));
                const __m256d t = _mm256_add_pd(sl, xl);
                const __m256d d0 = _mm256_sqrt_pd(sh);
                const __m256d reciprocal = _mm256_div_pd(one, sh);
                const __m256d p0 = _mm256_mul_pd(d0, d0);
                const __m256d q0 = _mm256_fmsub_pd(d0, d0, p0);
                const __m256d e0 = _mm256_add_pd(_mm256_sub_pd(sh, p0), _mm256_sub_pd(t, q0));
                const __m256d c = _mm256_mul_pd(e0, _mm256_mul_pd(_mm256_mul_pd(d0, reciprocal), half_value));
                const __m256d d = _mm256_add_pd(d0, c);
                const __m256d delta = _mm256_add_pd(_mm256_sub_pd(d0, d), c);
                const __m256d room =
                    _mm256_mul_pd(_mm256_and_pd(_mm256_mul_pd(d, just_below_one), exponent_bits), distance_room);
                _mm256_store_pd(block_distance + m, d);
                _mm256_store_pd(block_reciprocal + m, reciprocal);
                block_proven[m / 4] =
                    _mm256_movemask_pd(_mm256_cmp_pd(_mm256_and_pd(delta, magnitude_bits), room, _CMP_LT_OQ));
            }

            // Delays and gains from the proven distances.
            for (std::size_t m = 0; m < count; m += 4) {
                const std::size_t n = start + m;
                const __m256d d = _mm256_load_pd(block_distance + m);
                const __m256d reciprocal = _mm256_load_pd(block_reciprocal + m);

                // The chain's delay lies strictly inside [lo, hi].
                const __m256d a = _mm256_mul_pd(d, samples_per_metre);
                const __m256d a_margin = _mm256_mul_pd(a, delay_margin);
                const __m128i whole = _mm256_cvttpd_epi32(_mm256_sub_pd(a, a_margin));
                const __m128i whole_hi = _mm256_cvttpd_epi32(_mm256_add_pd(a, a_margin));
                const int delay_proven = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(whole, whole_hi)));

                // The wall factor of |i| + |j| + |k| reflections.
                __m256d wh;
                __m256d wl;
                __m256d silent_lanes;
                const auto b = static_cast<std::size_t>(row_reflections + std::llabs(j));
                if (k >= 0 && k + 3 <= half) {
                    const std::size_t e = b + static_cast<std::size_t>(k);
                    wh = _mm256_loadu_pd(high + e);
                    wl = _mm256_loadu_pd(low + e);
                    silent_lanes = _mm256_loadu_pd(silent + e);
                } else if (k + 3 < 0) {
                    const std::size_t e = largest_count - b - static_cast<std::size_t>(-k);
                    wh = _mm256_loadu_pd(high_reversed + e);
                    wl = _mm256_loadu_pd(low_reversed + e);
                    silent_lanes = _mm256_loadu_pd(silent_reversed + e);
                } else {
                    // Across k = 0 or into the next y index.
                    alignas(16) int lane_counts[4];
                    for (int lane = 0; lane < 4; ++lane) {
                        long long lane_j = j;
                        long long lane_k = k + lane;
                        if (lane_k > half) {
                            lane_k -= static_cast<long long>(side);
                            ++lane_j;
                        }
                        lane_counts[lane] = static_cast<int>(row_reflections + std::llabs(lane_j) + std::llabs(lane_k));
                    }
                    const __m128i e = _mm_load_si128(reinterpret_cast<const __m128i*>(lane_counts));
                    wh = _mm256_mask_i32gather_pd(zero, high, e, every_lane, 8);
                    wl = _mm256_mask_i32gather_pd(zero, low, e, every_lane, 8);
                    silent_lanes = _mm256_mask_i32gather_pd(zero, silent, e, every_lane, 8);
                }

                // g and its test.
                const __m256d p = _mm256_mul_pd(d, d);
                const __m256d q = _mm256_fmsub_pd(d, d, p);
                const __m256d g0 = _mm256_mul_pd(wh, reciprocal);
                const __m256d p1 = _mm256_mul_pd(g0, p);
                const __m256d residual = _mm256_add_pd(
                    _mm256_sub_pd(wh, p1),
                    _mm256_sub_pd(_mm256_sub_pd(wl, _mm256_fmsub_pd(g0, p, p1)), _mm256_mul_pd(g0, q)));
                const __m256d c = _mm256_mul_pd(residual, reciprocal);
                const __m256d g = _mm256_add_pd(g0, c);
                const __m256d delta = _mm256_add_pd(_mm256_sub_pd(g0, g), c);
                const __m256d room =
                    _mm256_mul_pd(_mm256_and_pd(_mm256_mul_pd(g, just_below_one), exponent_bits), gain_room);
                const int gain_proven = _mm256_movemask_pd(
                    _mm256_or_pd(_mm256_cmp_pd(_mm256_and_pd(delta, magnitude_bits), room, _CMP_LT_OQ), silent_lanes));
                const __m256d gain = _mm256_blendv_pd(g, wh, silent_lanes);

                _mm_storeu_si128(reinterpret_cast<__m128i*>(row_delays + n), whole);
                _mm256_storeu_pd(row_gains + n, gain);
                const int proven = block_proven[m / 4] & delay_proven & gain_proven;
                const int silent_bits = _mm256_movemask_pd(silent_lanes);
                if (proven == 0xf && silent_bits == 0) {
                    largest = _mm_max_epi32(largest, whole);
                    largest_sounding = _mm_max_epi32(largest_sounding, whole);
                } else if (proven == 0xf) {
                    largest = _mm_max_epi32(largest, whole);
                    // Silent lanes count with −1 instead of their delay.
                    const __m128i silent_halves = _mm256_castsi256_si128(
                        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(silent_lanes), low_halves));
                    largest_sounding = _mm_max_epi32(largest_sounding, _mm_blendv_epi8(whole, minus_one, silent_halves));
                } else {
                    // Settled after the pass, so that the loop calls nothing.
                    pending[pending_count] = PendingGroup{n, j, k, proven};
                    ++pending_count;
                }

                // The next four images: k wraps past half to the next j.
                k += 4;
                if (k > half) {
                    k -= static_cast<long long>(side);
                    ++j;
                }
            }

            // The groups of the block with an image the double form did not settle.
            for (std::size_t g = 0; g < pending_count; ++g) {
                const PendingGroup& group = pending[g];
                for (std::size_t lane = 0; lane < 4; ++lane) {
                    const std::size_t image = group.first_image + lane;
                    if ((group.proven >> lane & 1) == 0) {
                        long long lane_j = group.j;
                        long long lane_k = group.k + static_cast<long long>(lane);
                        if (lane_k > half) {
                            lane_k -= static_cast<long long>(side);
                            ++lane_j;
                        }
                        image_extended(i, lane_j, lane_k, dx2, factors, rows.yz[image], sample_rate,
                                       row_delays[image], row_gains[image], check);
                        ++extended_images;
                        continue;
                    }
                    if (row_delays[image] > check.largest_delay) check.largest_delay = row_delays[image];
                    if (row_gains[image] != 0.0 && row_delays[image] > check.largest_sounding_delay)
                        check.largest_sounding_delay = row_delays[image];
                }
            }
            pending_count = 0;
        }
        extended_images += row_images_extended(i, half, dx2, factors, rows, sample_rate, whole_groups, row_images,
                                               row_delays, row_gains, check);
    }

    alignas(16) std::int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
    for (const std::int32_t v : lanes)
        if (v > check.largest_delay) check.largest_delay = v;
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest_sounding);
    for (const std::int32_t v : lanes)
        if (v > check.largest_sounding_delay) check.largest_sounding_delay = v;
    return check;
}

}  // namespace

void wall_factors_in_double(const std::vector<long double>& wall_factor, std::vector<double>& split) {
    const std::size_t count = wall_factor.size();
    split.assign(6 * count, 0.0);
    if (count == 0) return;
    const std::size_t largest = count - 1;
    const auto silent_mask = std::bit_cast<double>(~std::uint64_t{0});
    for (std::size_t e = 0; e < count; ++e) {
        const FactorInDouble factor = factor_in_double(wall_factor[e]);
        split[e] = split[3 * count + largest - e] = factor.high;
        split[count + e] = split[4 * count + largest - e] = factor.low;
        split[2 * count + e] = split[5 * count + largest - e] = factor.silent ? silent_mask : 0.0;
    }
}

bool image_rows_in_double_available() {
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
}

ImageTableCheck compute_image_rows_in_double(std::int32_t* delays, double* gains, const ImageFactors& factors,
                                             const ImageRowFactors& rows, double sample_rate, int first_row,
                                             int end_row, std::int64_t* extended_images) {
    std::int64_t extended = 0;
    ImageTableCheck check;
    const long long half = factors.images_per_dimension / 2;
    // The vector loop steps k by 4 and wraps it once at most: at least 5 images a side. Its index
    // arithmetic is in 32 bits, and the rate keeps every delay a normal double.
    const bool in_double = image_rows_in_double_available() && half >= 2 && 3 * half < (1LL << 28) &&
                           sample_rate >= 0x1p-100 && sample_rate <= 0x1p100;
    if (in_double) {
        check = rows_in_double_avx2(delays, gains, factors, rows, sample_rate, first_row, end_row, extended);
    } else {
        check = compute_image_rows_extended(delays, gains, factors, rows, sample_rate, first_row, end_row);
        const auto side = 2 * half + 1;
        extended = end_row > first_row ? static_cast<std::int64_t>(end_row - first_row) * side * side : 0;
    }
    if (extended_images != nullptr) *extended_images = extended;
    return check;
}

}  // namespace tavrenox
