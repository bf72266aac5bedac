// Overlap-save FFT convolution and its error bound.
//
// The bound. Let x be the block's input (length N after zero padding), h the impulse response and
// c = x ⊛ h their exact circular convolution, which at the outputs kept by overlap-save equals the
// exact sum Σ gᵢ·x[t − dᵢ] with h[d] exact. F is the unnormalised DFT: ‖Fx‖₂ = √N·‖x‖₂ and
// ‖Fh‖∞ ≤ ‖h‖₁. A computed transform of length N = 2^k has a normwise error of at most
// ε‖Fx‖₂ with ε = k·η / (1 − k·η), η = μ + γ₄(√2 + μ), μ the error of the twiddle factors (the
// classical analysis of the radix-2 Cooley–Tukey FFT); we take μ = 4u and widen ε sixteenfold to
// cover the mixed-radix algorithms the FFT library picks (radices 3 and 5 besides 2; ceil(log2 N)
// stages are counted, no fewer than radix 2 would need). The real transforms are complex ones of
// N/2 and one pass that splits or joins the even and odd values' spectra (real_transform.hpp):
// a radix-2 stage with its twiddle factors (within 2⁻⁶⁰ before rounding, so μ ≤ u + 2⁻⁶⁰) after a
// sum and a difference, within two stages' error, and counted as two. Those are Cooley–Tukey
// decompositions into small straight-line transforms whose normwise error per stage is within a
// small factor of a radix-2 stage's; the margin is that factor's allowance, not a proof about each
// generated kernel. Widening it costs little: with sixteen, about 1.5 samples in 100,000 of the large
// benchmark scene are recomputed exactly. With X̂ = Fx + e₁, Ĥ = Fh + e₂
// (‖e₁‖₂ ≤ ε√N‖x‖₂, ‖e₂‖∞ ≤ ‖e₂‖₂ ≤ ε√N‖h‖₂), the products P̂ = X̂ ⊙ Ĥ (1 + δ), |δ| ≤ √2·γ₂, and the
// inverse transform adding ε‖F*P̂‖₂:
//   ‖ĉ − c‖∞ ≤ ‖ĉ − c‖₂ ≤ ‖x‖₂ ( [(1+δ)(ε‖h‖₁ + ε²√N‖h‖₂ + ε√N‖h‖₂) + δ‖h‖₁](1 + ε) + ε‖h‖₁ ).
// Two more terms: h, the gains per delay summed as gathered_response.cpp tells and rounded once to
// double, is off by at most (γₙ + u)·Σ|gᵢ| in ℓ₁, and the reference sum itself lies within γₙ·Σ|gᵢ||xᵢ| of the exact
// one in extended (u = 2⁻⁶⁴); both are at most (γₙ + u)·Σ|gᵢ|·‖x‖₂. The impulse spectrum is scaled
// by the rounded 1/N, a relative error of at most 2.1u per bin, added to δ. Underflow in the
// subnormal range is covered by an absolute term.
#include "fft_convolution.hpp"

#include "machine/huge_pages.hpp"
#include "machine/page_touching.hpp"
#include "streaming/fftw_planner_lock.hpp"
#include "streaming/measured_plans.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tavrenox {

namespace {

constexpr long double unit_roundoff = 0x1p-53L;
constexpr long double extended_unit_roundoff = 0x1p-64L;

long double gamma_of(long double n, long double u) { return n * u / (1.0L - n * u); }

template <typename Value>
std::unique_ptr<Value[], FftwFree> fftw_array(std::size_t count) {
    void* memory = fftw_malloc(sizeof(Value) * count);
    if (memory == nullptr) throw std::bad_alloc();
    return std::unique_ptr<Value[], FftwFree>(static_cast<Value*>(memory));
}

// Doubles of one workspace's real array, rounded up to a cache line (fftw_malloc's alignment is
// kept for every workspace: the transforms are planned on the first); its complex array follows.
std::size_t time_doubles(std::size_t length) {
    constexpr std::size_t line = 64 / sizeof(double);
    return (length + line - 1) / line * line;
}

std::size_t workspace_doubles(std::size_t length) { return time_doubles(length) + time_doubles(2 * (length / 2 + 1)); }

void make_workspaces(FftSetup& setup, std::size_t length, unsigned workers) {
    const std::size_t stride = workspace_doubles(length);
    setup.workspace_memory = huge_page_array<double>(stride * workers);
    for (unsigned w = 0; w < workers; ++w) {
        double* start = setup.workspace_memory.get() + stride * w;
        setup.workspaces.push_back(
            FftWorkspace{start, reinterpret_cast<fftw_complex*>(start + time_doubles(length))});
    }
}

}  // namespace

std::vector<std::size_t> fft_length_candidates() {
    std::vector<std::size_t> lengths;
    constexpr std::size_t longest = std::size_t{1} << 23;
    for (std::size_t power = 512; power <= longest; power *= 2)
        for (std::size_t length :
             {power, 3 * power / 2, 5 * power / 4, 9 * power / 8, 15 * power / 8, 45 * power / 32})
            if (length <= longest) lengths.push_back(length);
    return lengths;
}

long double assumed_transform_error(std::size_t length) {
    // Stages of a radix-2 transform of the next power of two (no fewer than the library uses for
    // the complex transform of half the length, and one for the real pass), and one more for the
    // real pass's sum and difference.
    int stages = 0;
    while ((std::size_t{1} << stages) < length) ++stages;
    ++stages;
    const long double u = unit_roundoff;
    const long double mu = 4.0L * u;
    const long double eta = mu + gamma_of(4.0L, u) * (std::sqrt(2.0L) + mu);
    return 16.0L * stages * eta / (1.0L - stages * eta);
}

namespace {

// Plans kept for the process: the last few lengths up to kept_plan_length (their tables take up to
// a few MiB; longer transforms belong to renders whose planning is a small part of their time).
constexpr std::size_t kept_plan_length = std::size_t{1} << 17;
constexpr std::size_t kept_plan_count = 4;

struct KeptPlans {
    std::size_t length = 0;
    std::uint64_t reading = 0;  // of the measured plans' file when they were made
    bool measured = false;
    RealTransforms real;
};

// Never destroyed: the plans stay valid while any thread of the process may still use them.
std::vector<KeptPlans>& kept_plans() {
    static auto* kept = new std::vector<KeptPlans>;
    return *kept;
}

}  // namespace

namespace {

// The plans of `setup` (its length and workspaces made), from the kept ones, the measured ones or
// by estimate.
void make_plans(FftSetup& setup) {
    const std::size_t length = setup.length;
    FftWorkspace& first = setup.workspaces.front();
    // The measured plans of this machine where it has them, else by estimate. Either way the plan,
    // and so every rounding, is the same in every run of this machine with the same file, and
    // the output's bytes are the same with either (the bound holds for both).
    KeptPlans dropped;  // destroyed after the lock is released (destroying takes it)
    const std::lock_guard<std::mutex> guard(fftw_planner_lock());
    const std::uint64_t reading = measured_plans_reading();
    std::vector<KeptPlans>& kept = kept_plans();
    for (const KeptPlans& plans : kept)
        if (plans.length == length && plans.reading == reading) {
            setup.real = plans.real;
            setup.measured = plans.measured;
            return;
        }
    if (plan_from_measured(length, first.time, first.spectrum, setup.real)) {
        setup.measured = true;
    } else {
        dropped.real = std::move(setup.real);
        setup.real = real_transforms(length, plan_half_forward(length, first.time, first.spectrum, FFTW_ESTIMATE));
    }
    if (length <= kept_plan_length) {
        std::erase_if(kept, [&](KeptPlans& plans) {
            if (plans.length != length) return false;
            dropped = std::move(plans);
            return true;
        });
        if (kept.size() == kept_plan_count) {
            dropped = std::move(kept.front());
            kept.erase(kept.begin());
        }
        kept.push_back(KeptPlans{length, reading, setup.measured, setup.real});
    }
}

}  // namespace

FftSetup make_fft_setup(std::size_t length, unsigned workers) { return make_fft_setup(length, workers, 0); }

FftSetup make_fft_setup(std::size_t length, unsigned workers, unsigned touched) {
    FftSetup setup;
    setup.length = length;
    make_workspaces(setup, length, workers > 0 ? workers : 1);
    // Idle pool threads touch the other workspaces while the plans are made (with the first's
    // arrays, which the check of measured plans writes). The threads are not made here: the
    // planning would wait for them.
    touched = std::min<unsigned>(touched, static_cast<unsigned>(setup.workspaces.size()));
    PageTouching touching;
    if (touched > 1)
        start_page_touching(touching, setup.workspaces[1].time, (touched - 1) * fft_workspace_bytes(length),
                            fft_workspace_bytes(length), touched - 1);
    make_plans(setup);
    // A page no pool thread took up by now is touched by its worker's first transform, beside the
    // others' work, rather than here, before any of it.
    finish_page_touching(touching);
    return setup;
}

std::size_t fft_workspace_bytes(std::size_t length) {
    return workspace_doubles(length) * sizeof(double);
}

void make_spectrum_array(ImpulseSpectrum& spectrum, std::size_t length) {
    if (spectrum.values) return;
    const std::size_t bins = length / 2 + 1;
    spectrum.values = fftw_array<fftw_complex>(bins);
    std::memset(spectrum.values.get(), 0, bins * sizeof(fftw_complex));
}

namespace {

// The spectrum of the impulse in time[0 .. length), transformed straight into the spectrum's array
// (of fftw_malloc's alignment, as the workspace's) and scaled there.
void transform_impulse(const FftSetup& setup, double* time, ImpulseSpectrum& spectrum) {
    const std::size_t bins = setup.length / 2 + 1;
    if (!spectrum.values) spectrum.values = fftw_array<fftw_complex>(bins);
    forward_real_transform(setup.real, time, spectrum.values.get());
    const double scale = 1.0 / static_cast<double>(setup.length);
    for (std::size_t k = 0; k < bins; ++k) {
        spectrum.values[k][0] *= scale;
        spectrum.values[k][1] *= scale;
    }
}

}  // namespace

void make_impulse_spectrum(const GatheredResponse& gathered, const FftSetup& setup, FftWorkspace& workspace,
                           ImpulseSpectrum& spectrum) {
    const std::size_t length = setup.length;
    const std::size_t delays = gathered.impulse.size();
    double* time = workspace.time;
    for (std::size_t d = 0; d < delays; ++d) time[d] = gathered.impulse[delays - 1 - d];
    for (std::size_t d = delays; d < length; ++d) time[d] = 0.0;
    spectrum.largest_delay = gathered.largest_delay;
    spectrum.gain_sum = gathered.gain_sum;
    spectrum.impulse_norm = gathered.impulse_norm;
    transform_impulse(setup, time, spectrum);
}

void make_impulse_spectrum(const ImageTables& tables, const FftSetup& setup, FftWorkspace& workspace,
                           ImpulseSpectrum& spectrum) {
    // Gathered in the workspace itself (its real and complex arrays are one block of at least two
    // transform lengths): no array of the impulse's length is had for it.
    const std::size_t length = setup.length;
    PlainImpulse gathered;
    if (!gather_impulse_in_place(tables, workspace.time, length, gathered)) {
        GatheredResponse response;
        gather_response(tables, false, tables.delay.size(), response);
        make_impulse_spectrum(response, setup, workspace, spectrum);
        return;
    }
    const auto delays = static_cast<std::size_t>(gathered.largest_delay) + 1;
    std::fill(workspace.time + delays, workspace.time + length, 0.0);
    spectrum.largest_delay = gathered.largest_delay;
    spectrum.gain_sum = gathered.gain_sum;
    spectrum.impulse_norm = gathered.impulse_norm;
    transform_impulse(setup, workspace.time, spectrum);
}

ImpulseSpectrum make_impulse_spectrum(const ImageTables& tables, const FftSetup& setup, FftWorkspace& workspace) {
    ImpulseSpectrum spectrum;
    make_impulse_spectrum(tables, setup, workspace, spectrum);
    return spectrum;
}

double fft_convolution_block(const float* now, std::size_t count, const ImpulseSpectrum& spectrum,
                             const FftSetup& setup, FftWorkspace& workspace, std::size_t image_count) {
    const std::size_t length = setup.length;
    const auto reach = static_cast<std::size_t>(spectrum.largest_delay);
    const std::size_t used = count + reach;
    double* time = workspace.time;
    const float* first = now - spectrum.largest_delay;
    // Four partial sums of squares (the order does not matter to the bound below).
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t k = 0;
    for (; k + 4 <= used; k += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const double x = static_cast<double>(first[k + lane]);
            time[k + lane] = x;
            partial[lane] += x * x;
        }
    }
    for (; k < used; ++k) {
        time[k] = static_cast<double>(first[k]);
        partial[0] += time[k] * time[k];
    }
    for (k = used; k < length; ++k) time[k] = 0.0;
    const double square_sum = (partial[0] + partial[1]) + (partial[2] + partial[3]);

    fftw_complex* bins = workspace.spectrum;
    convolve_by_real_transforms(setup.real, time, bins, spectrum.values.get());

    const long double u = unit_roundoff;
    const long double eps = assumed_transform_error(length);
    // Rounding of each complex product, and of the scale 1/N applied to the impulse spectrum
    // (exact only when N is a power of two).
    const long double delta = std::sqrt(2.0L) * gamma_of(2.0L, u) + 2.1L * u;
    const long double root_n = std::sqrt(static_cast<long double>(length));
    // ‖x‖₂ from the double sum of `used` squares, which lies within γ(used) of the exact one,
    // widened past that and the rounding of the root.
    const long double x_norm =
        std::sqrt(static_cast<long double>(square_sum) * (1.0L + 2.0L * gamma_of(static_cast<long double>(used) + 1.0L, u))) *
        (1.0L + 0x1p-30L);
    const long double h1 = spectrum.gain_sum;
    const long double h2 = spectrum.impulse_norm;
    const long double transform =
        x_norm * (((1.0L + delta) * (eps * h1 + eps * eps * root_n * h2 + eps * root_n * h2) + delta * h1) * (1.0L + eps) +
                  eps * h1);
    const long double n_images = static_cast<long double>(image_count) + 1.0L;
    const long double tables_and_reference =
        2.0L * (gamma_of(n_images, extended_unit_roundoff) + u) * h1 * x_norm;
    const long double subnormal = static_cast<long double>(length) * 0x1p-1000L;
    return static_cast<double>((transform + tables_and_reference + subnormal) * (1.0L + 0x1p-20L));
}

}  // namespace tavrenox
