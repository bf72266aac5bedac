// The octave filter bank: linear-phase FIR bands built as differences of Hann-windowed sinc
// low-passes at the band edges, so that the bands sum to a unit impulse (the telescoping sum of
// the differences), and equal band gains give back the broadband response to rounding.
#include <cmath>
#include <numbers>
#include <string>

#include "room/room_messages.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// A low-pass at `edge_hz` of `length` taps centred on tap (length − 1) / 2, scaled to a DC gain of
// exactly 1 so that the lowest band passes DC unchanged.
std::vector<double> windowed_sinc_lowpass(double edge_hz, double sample_rate, std::size_t length) {
    std::vector<double> taps(length);
    const double pi = std::numbers::pi;
    const double cutoff = 2.0 * edge_hz / sample_rate;  // of the Nyquist frequency
    const double centre = static_cast<double>(length - 1) / 2.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < length; ++k) {
        const double u = static_cast<double>(k) - centre;
        const double sinc = u == 0.0 ? 1.0 : std::sin(pi * cutoff * u) / (pi * cutoff * u);
        const double window = 0.5 + 0.5 * std::cos(2.0 * pi * u / static_cast<double>(length + 1));
        taps[k] = cutoff * sinc * window;
        sum += taps[k];
    }
    for (double& tap : taps) tap /= sum;
    return taps;
}

// Taps for a transition about a fifth of an octave wide at `edge_hz`: a Hann-windowed sinc's
// transition spans about 3.1 · rate / taps.
// More taps than 2²² (235 MiB for seven bands, built in about a second) come only from a rate or a
// cut-off far outside audio (a 1 Hz high-pass at 192000 samples per second takes 1.5 million):
// refused before anything is taken.
constexpr double most_bank_taps = 4194304.0;

std::size_t taps_for_edge(double edge_hz, double sample_rate, double highpass_hz) {
    const double taps = std::ceil(3.1 * sample_rate / (0.4 * edge_hz));
    if (!(taps <= most_bank_taps)) {
        const std::string cause = highpass_hz > 0.0 && highpass_hz == edge_hz
                                      ? "highpass cut-off of " + message_number(highpass_hz) + " Hz at rate " +
                                            message_number(sample_rate)
                                      : "rate " + message_number(sample_rate);
        throw RunError{"Error: the " + cause + " needs a band filter bank of " + message_number(taps) +
                       " taps, more than " + message_number(most_bank_taps) +
                       (highpass_hz > 0.0 && highpass_hz == edge_hz ? ": raise the cut-off\n" : ": lower the rate\n")};
    }
    const std::size_t count = static_cast<std::size_t>(taps);
    return count | 1u;
}

}  // namespace

BandFilterBank band_filter_bank(double sample_rate, double highpass_hz) {
    if (!(std::isfinite(highpass_hz) && highpass_hz >= 0.0 && highpass_hz < sample_rate / 2.0))
        throw RunError{"Error: highpass cut-off is " + message_number(highpass_hz) +
                       " Hz, not 0 (none) or positive and below half the rate (" + message_number(sample_rate / 2.0) +
                       " Hz)\n"};
    const std::size_t kept = room_bands_kept(sample_rate);
    double lowest_edge = room_band_centres_hz[0] * std::numbers::sqrt2;
    if (highpass_hz > 0.0 && highpass_hz < lowest_edge) lowest_edge = highpass_hz;
    BandFilterBank bank;
    bank.length = kept > 1 || highpass_hz > 0.0 ? taps_for_edge(lowest_edge, sample_rate, highpass_hz) : 1;
    const std::size_t centre = (bank.length - 1) / 2;
    std::vector<double> below(bank.length, 0.0);  // the low-pass at the band's lower edge
    if (highpass_hz > 0.0) below = windowed_sinc_lowpass(highpass_hz, sample_rate, bank.length);
    for (std::size_t band = 0; band < kept; ++band) {
        std::vector<double> above(bank.length, 0.0);
        if (band + 1 < kept) {
            above = windowed_sinc_lowpass(room_band_centres_hz[band] * std::numbers::sqrt2, sample_rate, bank.length);
        } else {
            above[centre] = 1.0;
        }
        std::vector<double> filter(bank.length);
        for (std::size_t k = 0; k < bank.length; ++k) filter[k] = above[k] - below[k];
        bank.bands.push_back(std::move(filter));
        below = std::move(above);
    }
    return bank;
}

}  // namespace tavrenox
