// Acoustic measures of a response: Schroeder's backward-integrated energy decay, the decay times
// read off it by a least-squares line (T20, T30, EDT), the direct-to-reverberant ratio and clarity.
#include <cmath>
#include <limits>
#include <vector>

#include "room/room_messages.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Sums the squares over the half-open range [begin, end), so two ranges sharing a split count no
// sample twice; an empty range gives 0.
double energy_between(const double* response, std::size_t begin, std::size_t end) {
    long double sum = 0.0L;
    for (std::size_t n = begin; n < end; ++n) sum += static_cast<long double>(response[n]) * response[n];
    return static_cast<double>(sum);
}

// A zero denominator gives +infinity even when the numerator is zero too; a zero numerator alone
// gives -infinity through log10. The factor is 10 because the inputs are energies: a ratio of 100
// is 20 dB.
double ratio_db(double numerator, double denominator) {
    if (denominator == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(numerator / denominator);
}

void check_rate(double sample_rate) {
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
        throw RunError{"Error: rate is " + message_number(sample_rate) + ", not a positive finite number of samples per second\n"};
}

// Index of the first sample past the window, counted from the onset and not from sample 0: onset
// 120 with 0.0025 s at 48000 Hz gives 120 + 120 = 240.
std::size_t split_after_onset(const double* response, std::size_t length, double sample_rate, double seconds,
                              const char* what) {
    check_rate(sample_rate);
    if (!(std::isfinite(seconds) && seconds >= 0.0))
        throw RunError{std::string("Error: ") + what + " is " + message_number(seconds) + " s, not finite and 0 or more\n"};
    const double split = static_cast<double>(direct_sound_onset(response, length)) + std::round(seconds * sample_rate);
    // Compared as doubles first, since converting a double too large for size_t is undefined; a
    // window past the end takes the whole response.
    return split >= static_cast<double>(length) ? length : static_cast<std::size_t>(split);
}

}  // namespace

// Each entry is the energy from that sample to the end, relative to the whole: samples 3, 0, 4
// leave 25, 16, 16, so 0, -1.94, -1.94 dB. The curve never rises.
std::vector<double> energy_decay_db(const double* response, std::size_t length) {
    std::vector<double> curve(length);
    long double remaining = 0.0L;
    for (std::size_t n = length; n-- > 0;) {
        remaining += static_cast<long double>(response[n]) * response[n];
        curve[n] = static_cast<double>(remaining);
    }
    // Copied out before the loop below overwrites curve[0] with its level.
    const double total = length > 0 ? curve[0] : 0.0;
    for (double& value : curve)
        value = total > 0.0 && value > 0.0 ? 10.0 * std::log10(value / total) : -std::numeric_limits<double>::infinity();
    return curve;
}

// Fits a line to the decay curve between two levels and extends it to 60 dB: decay_db 30 fits -5
// to -35 dB, or 0 to -30 dB with from_start.
double decay_time(const double* response, std::size_t length, double sample_rate, double decay_db, bool from_start) {
    check_rate(sample_rate);
    if (!(decay_db > 0.0 && decay_db <= 100.0))
        throw RunError{"Error: decay_db is " + message_number(decay_db) + ", not in (0, 100] dB\n"};
    // Checked before the integration, where one bad sample would spread to every earlier entry of
    // the curve.
    for (std::size_t n = 0; n < length; ++n)
        if (!std::isfinite(response[n]))
            throw RunError{"Error: response sample " + std::to_string(n) + " is " + message_number(response[n]) + ", not finite\n"};
    const std::vector<double> curve = energy_decay_db(response, length);
    const double top = from_start ? 0.0 : -5.0;
    const double bottom = top - decay_db;
    // Least squares over every sample of the span, time in seconds.
    long double count = 0, st = 0, sy = 0, stt = 0, sty = 0;
    bool reached = false;
    for (std::size_t n = 0; n < length; ++n) {
        const double level = curve[n];
        // The curve never rises, so the span ends here; leaving now also keeps the -infinity of a
        // silent tail out of the sums.
        if (level < bottom) {
            reached = true;
            break;
        }
        if (level > top) continue;
        const long double t = static_cast<long double>(n) / sample_rate;
        count += 1;
        st += t;
        sy += level;
        stt += t * t;
        sty += t * level;
    }
    // A single point would make the slope's denominator zero.
    if (!reached || count < 2)
        throw RunError{"Error: the response's energy decay does not reach " + message_number(bottom) +
                       " dB: too short, or no decay, for a decay time over " + message_number(decay_db) + " dB\n"};
    const long double slope = (count * sty - st * sy) / (count * stt - st * st);
    // Negated so that a NaN slope is refused too.
    if (!(slope < 0))
        throw RunError{"Error: the response's energy does not decay over " + message_number(decay_db) + " dB\n"};
    // The slope is in dB per second: -120 gives 0.5 s.
    return static_cast<double>(-60.0L / slope);
}

// The first sample whose energy is within 20 dB of the peak's, that is, at least a tenth of its
// amplitude.
std::size_t direct_sound_onset(const double* response, std::size_t length) {
    double peak = 0.0;
    for (std::size_t n = 0; n < length; ++n) {
        if (!std::isfinite(response[n]))
            throw RunError{"Error: response sample " + std::to_string(n) + " is " + message_number(response[n]) + ", not finite\n"};
        peak = std::max(peak, response[n] * response[n]);
    }
    // Catches an empty response as well.
    if (!(peak > 0.0)) throw RunError{"Error: the response is all zero: it has no direct sound\n"};
    // The search needs no bound: the peak sample itself ends it.
    std::size_t n = 0;
    while (response[n] * response[n] < peak / 100.0) ++n;
    return n;
}

// Samples before the onset count as direct; a window of 0 s puts the onset sample itself on the
// reverberant side.
double direct_to_reverberant_ratio(const double* response, std::size_t length, double sample_rate,
                                   double direct_window_seconds) {
    const std::size_t split = split_after_onset(response, length, sample_rate, direct_window_seconds, "direct window");
    return ratio_db(energy_between(response, 0, split), energy_between(response, split, length));
}

// With 0.08 s at 48000 Hz the early part ends 3840 samples after the onset; if that reaches the
// end, the result is +infinity.
double clarity(const double* response, std::size_t length, double sample_rate, double early_seconds) {
    const std::size_t split = split_after_onset(response, length, sample_rate, early_seconds, "early time");
    return ratio_db(energy_between(response, 0, split), energy_between(response, split, length));
}

}  // namespace tavrenox
