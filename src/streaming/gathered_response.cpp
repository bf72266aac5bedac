// The response gathered per delay, and the enclosure of the reference sum it gives.
//
// Why the enclosure holds. Take one output sample, x(d) the (finite) history entry d samples back,
// n images of gains gᵢ and delays dᵢ, S = Σ gᵢ·x(dᵢ) exactly and R the reference sum: each product
// formed in extended and added in table order to an extended accumulator. The classical bound of an
// inner product of n terms gives |R − S| ≤ γₙᵉ·T, γₙᵉ = n·2⁻⁶⁴ / (1 − n·2⁻⁶⁴), T = Σ |gᵢ|·|x(dᵢ)|;
// extended neither underflows nor overflows here (a product of a float and a double lies between
// 2⁻¹²²³ and 2¹¹⁵²). Grouped by delay, S = Σ_d H[d]·x(d) with H[d] the exact sum of the gains of
// delay d, and T = Σ_d a*[d]·|x(d)| with a*[d] the sum of their magnitudes.
// The stored h[d] is the sum of at most n gains with every rounding error carried: each addition
// of a running double sum σ and a term p split exactly into fl(σ + p) and its error (Knuth's two-sum,
// exact in round-to-nearest whatever the magnitudes, short of overflow), the errors added apart in
// double, and the two rounded once to double at the end (Ogita, Rump and Oishi's Sum2, over any tree
// of additions). Its error is at most u·|H[d]| + 2γₙ²·a*[d] (u = 2⁻⁵³, γₙ with u), plus an absolute
// η = 2⁻¹⁰⁷⁵ where it falls below the normal range; for n below 2⁴⁰, 2γₙ² ≤ γₙᵉ, so
// |h[d] − H[d]| ≤ c·a*[d] + η with c = γₙᵉ + u·(1 + γₙᵉ), as for an extended sum rounded once to
// double, which is what larger tables get. The gathered sum G of the D = L + 1 products
// h[d]·x(d) in double, in any order, lies within γ_D·Σ|h[d]|·|x(d)| plus D·2η (products that fall
// below the normal range; sums of doubles that do are exact) of the exact Σ h[d]·x(d). Together:
//     |G − R| ≤ K·T + (absolute terms),   K = γ_D·(1 + c) + c + γₙᵉ.
// The stored a[d] is at least a*[d] (its double sum, within γ of the exact one, widened by more
// than that and its rounding), so T ≤ Σ a[d]·|x(d)|, and the computed double sum A of those products is at least
// (1 − γ_D) times theirs, less D·η. The half-width used is therefore
//     B = K / (1 − γ_D) · (1 + 2⁻²⁰) · A + D·2⁻⁹⁰⁰,
// where the widening covers the rounding of the product and the sum that form B, and D·2⁻⁹⁰⁰ every
// term in η (each is at most η·2¹²⁹ per delay, |x| being at most the largest float). Any value
// within B of G, R included, gives the output sample that proven_output_sample finds at both ends.
// Non-finite gains make G or A non-finite, and proven_output_sample refuses those.
#include "streaming/gathered_response.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "streaming/exact_sample_sum.hpp"
#include "machine/worker_pool.hpp"

namespace tavrenox {

namespace {

long double gamma_of(long double n, long double u) { return n * u / (1.0L - n * u); }

// How many images ahead the adding asks for the sums of an image's delay: the delays of
// neighbouring images jump about sums that outgrow the first caches, and each adding waited for
// its sum's line (60 % of the gathering's time at 31 rooms).
constexpr std::size_t sums_prefetch_distance = 16;

// Σ impulse[j]·w[j] and Σ magnitude[j]·|w[j]| over j = 0 .. count − 1, on four lanes.
void gathered_sums_baseline(const double* impulse, const double* magnitude, const float* w, std::size_t count,
                            double& value, double& bound_sum) {
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    double m[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const double x = static_cast<double>(w[j + lane]);
            v[lane] += impulse[j + lane] * x;
            m[lane] += magnitude[j + lane] * std::fabs(x);
        }
    }
    for (; j < count; ++j) {
        const double x = static_cast<double>(w[j]);
        v[0] += impulse[j] * x;
        m[0] += magnitude[j] * std::fabs(x);
    }
    value = (v[0] + v[1]) + (v[2] + v[3]);
    bound_sum = (m[0] + m[1]) + (m[2] + m[3]);
}

__attribute__((target("avx2"))) void gathered_sums_avx2(const double* impulse, const double* magnitude,
                                                        const float* w, std::size_t count, double& value,
                                                        double& bound_sum) {
    const __m256d sign_bit = _mm256_set1_pd(-0.0);
    __m256d v0 = _mm256_setzero_pd();
    __m256d v1 = _mm256_setzero_pd();
    __m256d m0 = _mm256_setzero_pd();
    __m256d m1 = _mm256_setzero_pd();
    std::size_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256d x0 = _mm256_cvtps_pd(_mm_loadu_ps(w + j));
        const __m256d x1 = _mm256_cvtps_pd(_mm_loadu_ps(w + j + 4));
        v0 = _mm256_add_pd(v0, _mm256_mul_pd(_mm256_loadu_pd(impulse + j), x0));
        v1 = _mm256_add_pd(v1, _mm256_mul_pd(_mm256_loadu_pd(impulse + j + 4), x1));
        m0 = _mm256_add_pd(m0, _mm256_mul_pd(_mm256_loadu_pd(magnitude + j), _mm256_andnot_pd(sign_bit, x0)));
        m1 = _mm256_add_pd(m1, _mm256_mul_pd(_mm256_loadu_pd(magnitude + j + 4), _mm256_andnot_pd(sign_bit, x1)));
    }
    double v[4];
    double m[4];
    _mm256_storeu_pd(v, _mm256_add_pd(v0, v1));
    _mm256_storeu_pd(m, _mm256_add_pd(m0, m1));
    for (; j < count; ++j) {
        const double x = static_cast<double>(w[j]);
        v[0] += impulse[j] * x;
        m[0] += magnitude[j] * std::fabs(x);
    }
    value = (v[0] + v[1]) + (v[2] + v[3]);
    bound_sum = (m[0] + m[1]) + (m[2] + m[3]);
}

// The γ of the stored gain sum and magnitudes: double sums of at most images + length terms of one
// sign, each within γ of the exact sum.
long double double_sum_gamma(std::size_t images, std::size_t length) {
    return gamma_of(static_cast<long double>(images + length) + 2.0L, 0x1p-53L);
}

// Those sums, and an extended one, widened past their rounding.
long double sum_widening(long double gamma_double) { return 1.0L + 2.0L * gamma_double + 0x1p-30L; }

// At least ‖h‖₂ of h[0 .. count): the squares summed in extended (no square of a double under- or
// overflows there) on four lanes, whose order moves the sum by at most count·2⁻⁶⁴ of it; the
// widening covers that, the square root's rounding and the rounding to double.
double widened_norm(const double* h, std::size_t count) {
    long double lane[4] = {0.0L, 0.0L, 0.0L, 0.0L};
    std::size_t d = 0;
    for (; d + 4 <= count; d += 4)
        for (std::size_t k = 0; k < 4; ++k) lane[k] += static_cast<long double>(h[d + k]) * h[d + k];
    for (; d < count; ++d) lane[0] += static_cast<long double>(h[d]) * h[d];
    const long double square_sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
    return static_cast<double>(std::sqrt(square_sum) * (1.0L + 0x1p-30L));
}

}  // namespace

std::int64_t largest_delay_of(const ImageTables& tables) {
    // In the tables' own width, so that the maximum is taken a vector at a time.
    std::int32_t largest = 0;
    for (const std::int32_t delay : tables.delay) largest = std::max(largest, delay);
    return largest;
}

bool gather_impulse_in_place(const ImageTables& tables, double* work, std::size_t capacity, PlainImpulse& gathered) {
    const std::size_t images = tables.delay.size();
    if (images >= (std::size_t{1} << 40)) return false;
    const std::int64_t largest = largest_delay_of(tables);
    const auto length = static_cast<std::size_t>(largest) + 1;
    if (length > capacity) return false;
    // As gather_response's one part: the carried sums in table order, then rounded once. Each
    // delay's sum and its error side by side, in one cache line.
    std::fill(work, work + 2 * length, 0.0);
    const std::int32_t* delay = tables.delay.data();
    const double* gain = tables.gain.data();
    double gain_sum = 0.0;
    for (std::size_t i = 0; i < images; ++i) {
        if (i + sums_prefetch_distance < images)
            __builtin_prefetch(work + 2 * static_cast<std::size_t>(delay[i + sums_prefetch_distance]), 1);
        double* sum = work + 2 * static_cast<std::size_t>(delay[i]);
        const double g = gain[i];
        add_carried(sum[0], sum[1], g);
        gain_sum += std::fabs(g);
    }
    // Entry d is written after the pairs up to d have been read.
    for (std::size_t d = 0; d < length; ++d) work[d] = work[2 * d] + work[2 * d + 1];
    gathered.largest_delay = largest;
    gathered.gain_sum = static_cast<double>(gain_sum * sum_widening(double_sum_gamma(images, length)));
    gathered.impulse_norm = widened_norm(work, length);
    return true;
}

void gather_response(const ImageTables& tables, bool with_enclosure, std::size_t image_count,
                     GatheredResponse& gathered, unsigned threads) {
    const std::int64_t largest = largest_delay_of(tables);
    const auto length = static_cast<std::size_t>(largest) + 1;
    // The sums per delay with their rounding errors carried (in extended for tables of 2⁴⁰ images or
    // more), as the bounds above and in the FFT's assume; the magnitudes, which need only be bounded
    // from above, in double, widened below by their rounding. The rounding bounds of a sum hold in
    // any order of its terms, so the images may be split into ranges summed apart and then added
    // per delay; a range's sums take as much memory as a tenth of its images at most.
    const std::int32_t* delay = tables.delay.data();
    const double* gain = tables.gain.data();
    const std::size_t images = tables.delay.size();
    const bool carried = images < (std::size_t{1} << 40);
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, images / (8 * length)));
    std::vector<std::vector<long double>> part_sum(parts, std::vector<long double>(carried ? 0 : length, 0.0L));
    std::vector<std::vector<double>> part_high(parts, std::vector<double>(carried ? length : 0, 0.0));
    std::vector<std::vector<double>> part_low(parts, std::vector<double>(carried ? length : 0, 0.0));
    std::vector<std::vector<double>> part_magnitude(parts, std::vector<double>(with_enclosure ? length : 0, 0.0));
    std::vector<double> part_gain_sum(parts, 0.0);
    run_on_workers(static_cast<unsigned>(parts), parts, [&](std::size_t, std::size_t part) {
        const std::size_t begin = images * part / parts;
        const std::size_t end = images * (part + 1) / parts;
        double* high = part_high[part].data();
        double* low = part_low[part].data();
        long double* sum = part_sum[part].data();
        double* magnitude_sum = part_magnitude[part].data();
        double gain_sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            if (carried && i + sums_prefetch_distance < end) {
                const auto ahead = static_cast<std::size_t>(delay[i + sums_prefetch_distance]);
                __builtin_prefetch(high + ahead, 1);
                __builtin_prefetch(low + ahead, 1);
            }
            const auto d = static_cast<std::size_t>(delay[i]);
            const double g = gain[i];
            if (carried) {
                add_carried(high[d], low[d], g);
            } else {
                sum[d] += g;
            }
            if (with_enclosure) magnitude_sum[d] += std::fabs(g);
            else gain_sum += std::fabs(g);
        }
        part_gain_sum[part] = gain_sum;
    });
    std::vector<double> total(length);
    for (std::size_t d = 0; d < length; ++d) {
        if (carried) {
            double high = part_high[0][d];
            double low = part_low[0][d];
            for (std::size_t part = 1; part < parts; ++part) {
                const double term = part_high[part][d];
                const double after = high + term;
                const double taken = after - high;
                low += (high - (after - taken)) + (term - taken) + part_low[part][d];
                high = after;
            }
            total[d] = high + low;
        } else {
            long double sum = part_sum[0][d];
            for (std::size_t part = 1; part < parts; ++part) sum += part_sum[part][d];
            total[d] = static_cast<double>(sum);
        }
    }
    std::vector<double>& magnitude_sum = part_magnitude.front();
    if (with_enclosure)
        for (std::size_t part = 1; part < parts; ++part)
            for (std::size_t d = 0; d < length; ++d) magnitude_sum[d] += part_magnitude[part][d];
    double gain_sum = 0.0;
    if (!with_enclosure)
        for (const double part : part_gain_sum) gain_sum += part;
    complete_gathered_response(total, magnitude_sum, gain_sum, images, image_count, with_enclosure, gathered);
}

void complete_gathered_response(const std::vector<double>& total, const std::vector<double>& magnitude_sum,
                                double gain_sum, std::size_t images, std::size_t image_count, bool with_enclosure,
                                GatheredResponse& gathered) {
    const std::size_t length = total.size();
    if (with_enclosure) {
        gain_sum = 0.0;
        for (const double magnitude : magnitude_sum) gain_sum += magnitude;
    }
    gathered.largest_delay = static_cast<std::int64_t>(length) - 1;
    gathered.impulse.resize(length);
    for (std::size_t d = 0; d < length; ++d) gathered.impulse[length - 1 - d] = total[d];
    const long double gamma_double = double_sum_gamma(images, length);
    const long double widening = sum_widening(gamma_double);
    gathered.gain_sum = static_cast<double>(gain_sum * widening);
    gathered.impulse_norm = widened_norm(total.data(), length);

    const long double u = 0x1p-53L;
    const long double gamma_images = gamma_of(static_cast<long double>(image_count) + 1.0L, 0x1p-64L);
    gathered.magnitude.clear();
    gathered.image_order.clear();
    gathered.delay_start.clear();
    gathered.bound_factor = 0.0;
    gathered.bound_absolute = 0.0;
    // Beyond 2³³ images the widening of a[d] below would not cover its double sum's rounding.
    if (!with_enclosure || !(gamma_double <= 0x1p-20L)) return;
    gathered.magnitude.resize(length);
    for (std::size_t d = 0; d < length; ++d)
        gathered.magnitude[length - 1 - d] = static_cast<double>(magnitude_sum[d] * widening);
    const long double gamma_delays = gamma_of(static_cast<long double>(length) + 1.0L, u);
    const long double c = gamma_images + u * (1.0L + gamma_images);
    const long double k = gamma_delays * (1.0L + c) + c + gamma_images;
    gathered.bound_factor = static_cast<double>(k / (1.0L - gamma_delays) * (1.0L + 0x1p-20L));
    gathered.bound_absolute = static_cast<double>(static_cast<long double>(length) * 0x1p-900L);
}

void group_images_by_delay(const ImageTables& tables, GatheredResponse& gathered, unsigned threads) {
    gathered.image_order.clear();
    gathered.delay_start.clear();
    if (gathered.magnitude.empty()) return;
    // By counting: every gain finite (an infinite one times a zero entry is NaN, and could not be
    // left out), and indices that fit 32 bits. The images are split into ranges as for the sums;
    // each range places its images after those of the ranges before it, in its own order, so
    // every delay's indices ascend.
    const std::int32_t* delay = tables.delay.data();
    const double* gain = tables.gain.data();
    const std::size_t images = tables.delay.size();
    if (images >= (std::size_t{1} << 32)) return;
    const auto length = static_cast<std::size_t>(gathered.largest_delay) + 1;
    const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, images / (8 * length)));
    const auto part_begin = [&](std::size_t part) { return images * part / parts; };
    std::vector<std::vector<std::uint32_t>> part_count(parts, std::vector<std::uint32_t>(length, 0));
    std::vector<char> part_finite(parts, 1);
    run_on_workers(static_cast<unsigned>(parts), parts, [&](std::size_t, std::size_t part) {
        std::uint32_t* count = part_count[part].data();
        bool finite = true;
        for (std::size_t i = part_begin(part); i < part_begin(part + 1); ++i) {
            ++count[static_cast<std::size_t>(delay[i])];
            finite = finite && std::isfinite(gain[i]);
        }
        part_finite[part] = finite ? 1 : 0;
    });
    if (std::find(part_finite.begin(), part_finite.end(), 0) != part_finite.end()) return;
    gathered.delay_start.assign(length + 1, 0);
    std::uint32_t placed = 0;
    for (std::size_t d = 0; d < length; ++d) {
        gathered.delay_start[d] = placed;
        for (std::size_t part = 0; part < parts; ++part) {
            const std::uint32_t count = part_count[part][d];
            part_count[part][d] = placed;  // from here on: where the range's next image of delay d goes
            placed += count;
        }
    }
    gathered.delay_start[length] = placed;
    gathered.image_order.resize(images);
    std::uint32_t* order = gathered.image_order.data();
    run_on_workers(static_cast<unsigned>(parts), parts, [&](std::size_t, std::size_t part) {
        std::uint32_t* next = part_count[part].data();
        for (std::size_t i = part_begin(part); i < part_begin(part + 1); ++i)
            order[next[static_cast<std::size_t>(delay[i])]++] = static_cast<std::uint32_t>(i);
    });
}

// Why the sparse sum is the reference's. With every gain finite and every history entry finite, an
// image whose entry is zero has a zero product, and leaving a zero out of an extended sum changes at
// most the sign of a zero total (see drop_silent_images): the reference sum over the remaining
// images in table order gives the reference's output sample.
bool sparse_reference_sample(const float* now, const ImageTables& tables, const GatheredResponse& gathered,
                             std::size_t limit, std::vector<std::uint32_t>& active, std::int16_t& sample,
                             bool& saturated) {
    if (gathered.delay_start.empty()) return false;
    const auto length = static_cast<std::size_t>(gathered.largest_delay) + 1;
    const std::uint32_t* start = gathered.delay_start.data();
    std::size_t count = 0;
    for (std::size_t d = 0; d < length; ++d) {
        if (now[-static_cast<std::ptrdiff_t>(d)] == 0.0f) continue;
        count += start[d + 1] - start[d];
        if (count > limit) return false;
    }
    active.clear();
    for (std::size_t d = 0; d < length; ++d)
        if (now[-static_cast<std::ptrdiff_t>(d)] != 0.0f)
            active.insert(active.end(), gathered.image_order.begin() + start[d], gathered.image_order.begin() + start[d + 1]);
    std::sort(active.begin(), active.end());
    long double sum = 0.0L;
    for (const std::uint32_t i : active)
        sum += static_cast<long double>(now[-static_cast<std::int64_t>(tables.delay[i])]) *
               static_cast<long double>(tables.gain[i]);
    sample = output_sample(sum, saturated);
    return true;
}

bool gathered_output_sample(const float* now, const GatheredResponse& gathered, std::int16_t& sample,
                            bool& saturated) {
    if (gathered.magnitude.empty()) return false;
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    const float* window = now - gathered.largest_delay;
    const std::size_t count = gathered.impulse.size();
    double value = 0.0;
    double bound_sum = 0.0;
    if (has_avx2)
        gathered_sums_avx2(gathered.impulse.data(), gathered.magnitude.data(), window, count, value, bound_sum);
    else
        gathered_sums_baseline(gathered.impulse.data(), gathered.magnitude.data(), window, count, value, bound_sum);
    const double bound = gathered.bound_factor * bound_sum + gathered.bound_absolute;
    return proven_output_sample(value, bound, sample, saturated);
}

}  // namespace tavrenox
