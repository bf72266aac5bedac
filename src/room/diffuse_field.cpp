// The diffuse noise field: M independent signals mixed per frequency bin by the symmetric square
// root of the coherence matrix of a spherically isotropic field (conventions in diffuse_field.hpp).
#include "tavrenox/diffuse_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>
#include <string>

#include "room/room_messages.hpp"
#include "room/symmetric_square_root.hpp"
#include "streaming/fft_convolution.hpp"
#include "streaming/fftw_planner_lock.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Throws at the first rule broken. The order matters: length is known to be nonzero before the
// signal count is divided by it.
void check_field(const std::vector<Transducer>& microphones, const std::vector<double>& signals, std::size_t length,
                 double sample_rate, double speed_of_sound) {
    if (microphones.empty()) throw RunError{"Error: a diffuse noise field needs at least one microphone\n"};
    for (std::size_t i = 0; i < microphones.size(); ++i) {
        const Transducer& microphone = microphones[i];
        if (microphone.pattern != Pattern::omni)
            throw RunError{"Error: microphones[" + std::to_string(i) + "] is " + pattern_name(microphone.pattern) +
                           ": a diffuse noise field is modelled for omni microphones\n"};
        const Point3& p = microphone.position;
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw RunError{"Error: microphones[" + std::to_string(i) + "] position " + message_point(p) +
                           " is not finite\n"};
    }
    if (!(std::isfinite(sample_rate) && sample_rate > 0.0))
        throw RunError{"Error: rate is " + message_number(sample_rate) +
                       ", not a positive finite number of samples per second\n"};
    if (!(std::isfinite(speed_of_sound) && speed_of_sound > 0.0))
        throw RunError{"Error: speed of sound is " + message_number(speed_of_sound) + ", not positive and finite\n"};
    if (length == 0) throw RunError{"Error: a diffuse noise field needs signals of at least one sample\n"};
    // FFTW's basic planner takes the length as an int, and the render casts it to one.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw RunError{"Error: a diffuse noise field of " + std::to_string(length) +
                       " samples is longer than one transform can take\n"};
    // Dividing avoids the product of count and length, which could overflow. The remainder is
    // needed too: 250 samples for 2 microphones of 100 give a quotient of 2 but leave 50 over.
    if (signals.size() / length != microphones.size() || signals.size() % length != 0)
        throw RunError{"Error: a diffuse noise field at " + std::to_string(microphones.size()) + " microphones needs " +
                       std::to_string(microphones.size()) + " signals of " + std::to_string(length) +
                       " samples, not " + std::to_string(signals.size()) + " samples\n"};
    // One NaN or infinity would spread through its transform to every bin, and through the mixing
    // to the other microphones.
    for (std::size_t n = 0; n < signals.size(); ++n)
        if (!std::isfinite(signals[n]))
            throw RunError{"Error: signal " + std::to_string(n / length) + " sample " + std::to_string(n % length) +
                           " is " + message_number(signals[n]) + ", not finite\n"};
}

// fftw_malloc gives every array the same alignment, which FFTW requires when a plan made on one
// array is run on another. The returned handle owns the memory.
FftComplex complex_array(std::size_t count) {
    void* memory = fftw_malloc(sizeof(fftw_complex) * count);
    if (memory == nullptr) throw std::bad_alloc();
    return FftComplex(static_cast<fftw_complex*>(memory));
}

FftReal real_array(std::size_t count) {
    void* memory = fftw_malloc(sizeof(double) * count);
    if (memory == nullptr) throw std::bad_alloc();
    return FftReal(static_cast<double*>(memory));
}

}  // namespace

// sin(kd) / kd, with the limit 1 at zero frequency or zero distance, where the quotient would be 0
// / 0. At 0.17 m and 340 m/s, 500 Hz gives kd = π/2 and a coherence of about 0.64, and 1000 Hz
// gives kd = π and about 0. Above that it can be negative.
double diffuse_coherence(double frequency_hz, double distance_metres, double speed_of_sound) {
    const double kd = 2.0 * std::numbers::pi * frequency_hz * distance_metres / speed_of_sound;
    return kd == 0.0 ? 1.0 : std::sin(kd) / kd;
}

// Signals and result are laid out one channel after another, `length` samples each. Every signal
// is transformed, the channels are mixed bin by bin, and each is transformed back. The coherence
// holds only as far as the input signals are independent and of equal power.
std::vector<double> diffuse_noise_field(const std::vector<Transducer>& microphones, const std::vector<double>& signals,
                                        std::size_t length, double sample_rate, double speed_of_sound) {
    check_field(microphones, signals, length, sample_rate, speed_of_sound);
    const std::size_t count = microphones.size();
    // The spectrum of a real signal is symmetric, so half of it is enough: 8 samples need 5 bins,
    // 7 need 4.
    const std::size_t bins = length / 2 + 1;
    // Distances do not change with frequency, so they are computed once. The diagonal is 0, which
    // gives each microphone coherence 1 with itself.
    std::vector<double> distances(count * count);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < count; ++j) {
            const Point3& a = microphones[i].position;
            const Point3& b = microphones[j].position;
            distances[i * count + j] = std::hypot(a.x - b.x, a.y - b.y, a.z - b.z);
        }

    // One time buffer serves every channel in both directions, so each channel must be copied in
    // or out before the next transform.
    FftReal time = real_array(length);
    std::vector<FftComplex> spectra;
    spectra.reserve(count);
    for (std::size_t m = 0; m < count; ++m) spectra.push_back(complex_array(bins));
    FftPlan forward;
    FftPlan backward;
    {
        // Estimated plans: the same on every run of this machine, so the same signals give the
        // same bytes.
        const std::lock_guard<std::mutex> planner(fftw_planner_lock());
        const int n = static_cast<int>(length);
        forward.reset(fftw_plan_dft_r2c_1d(n, time.get(), spectra[0].get(), FFTW_ESTIMATE));
        backward.reset(fftw_plan_dft_c2r_1d(n, spectra[0].get(), time.get(), FFTW_ESTIMATE));
    }
    if (!forward || !backward) throw std::bad_alloc();

    // The plan was made on spectra[0] and is run here on each channel's own array.
    for (std::size_t m = 0; m < count; ++m) {
        std::copy(signals.begin() + static_cast<std::ptrdiff_t>(m * length),
                  signals.begin() + static_cast<std::ptrdiff_t>((m + 1) * length), time.get());
        fftw_execute_dft_r2c(forward.get(), time.get(), spectra[m].get());
    }

    std::vector<double> mixing(count * count);
    // Real and imaginary part of one bin for each channel.
    std::vector<double> mixed(2 * count);
    SymmetricRootWorkspace root = symmetric_root_workspace(count);
    for (std::size_t k = 0; k < bins; ++k) {
        // At 48000 samples per second and a length of 480, bin 1 lies at 100 Hz.
        const double frequency = static_cast<double>(k) * sample_rate / static_cast<double>(length);
        for (std::size_t i = 0; i < count * count; ++i)
            mixing[i] = diffuse_coherence(frequency, distances[i], speed_of_sound);
        // The coherence matrix is replaced in place by its root. At bin 0 it is all ones: for two
        // microphones each entry of the root is 1/√2, so both channels get the same value.
        symmetric_square_root(mixing.data(), root);
        // Rows of unit norm: each channel's power is exactly the signals' (the clamped
        // eigenvalues would otherwise take a rounding's worth of it).
        for (std::size_t i = 0; i < count; ++i) {
            double norm = 0.0;
            for (std::size_t j = 0; j < count; ++j) norm += mixing[i * count + j] * mixing[i * count + j];
            // A row of zeros stays zero instead of being divided by 0.
            const double scale = norm > 0.0 ? 1.0 / std::sqrt(norm) : 0.0;
            for (std::size_t j = 0; j < count; ++j) mixing[i * count + j] *= scale;
        }
        // The mixed values wait in a buffer, because each row reads bin k of every channel:
        // writing straight into the spectra would feed already mixed values to later rows. The
        // matrix is real, so real and imaginary parts mix separately.
        for (std::size_t i = 0; i < count; ++i) {
            double real = 0.0, imaginary = 0.0;
            for (std::size_t j = 0; j < count; ++j) {
                real += mixing[i * count + j] * spectra[j][k][0];
                imaginary += mixing[i * count + j] * spectra[j][k][1];
            }
            mixed[2 * i] = real;
            mixed[2 * i + 1] = imaginary;
        }
        for (std::size_t i = 0; i < count; ++i) {
            spectra[i][k][0] = mixed[2 * i];
            spectra[i][k][1] = mixed[2 * i + 1];
        }
    }

    std::vector<double> field(count * length);
    // FFTW does not normalise: a forward and a backward transform together multiply by the length.
    const double scale = 1.0 / static_cast<double>(length);
    for (std::size_t m = 0; m < count; ++m) {
        // This transform may overwrite its input spectrum, which is not read again.
        fftw_execute_dft_c2r(backward.get(), spectra[m].get(), time.get());
        for (std::size_t n = 0; n < length; ++n) field[m * length + n] = time[n] * scale;
    }
    return field;
}

}  // namespace tavrenox
