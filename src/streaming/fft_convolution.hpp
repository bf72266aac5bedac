// Overlap-save block convolution by FFT with fixed tables, and a rigorous bound on the distance of
// each of its results from the reference sum.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/huge_pages.hpp"
#include "streaming/gathered_response.hpp"
#include "streaming/real_transform.hpp"

namespace tavrenox {

using FftReal = std::unique_ptr<double[], FftwFree>;
using FftComplex = std::unique_ptr<fftw_complex[], FftwFree>;
using FftPlan = std::unique_ptr<std::remove_pointer_t<fftw_plan>, FftwPlanDestroy>;

// The arrays one worker transforms in place of the planned ones (same length and alignment),
// inside the setup's block.
struct FftWorkspace {
    double* time = nullptr;              // `length` real values
    fftw_complex* spectrum = nullptr;    // length / 2 + 1 complex values
};

// The transforms of a run, planned once and executed by every worker on its own workspace.
struct FftSetup {
    std::size_t length = 0;  // transform length: 2^k times 1, 3, 5, 9, 15 or 45
    RealTransforms real;  // planned on the first workspace; those of a short length are kept for the process
    bool measured = false;  // the plans are this machine's measured ones (else made by estimate)
    // Every worker's workspace in one block, on huge pages where the system offers them: the
    // workers' first transforms then take a few page faults rather than hundreds each.
    HugePageArray<double> workspace_memory;
    std::vector<FftWorkspace> workspaces;  // one per worker
};

// Every transform length the engine can choose, in the order it weighs them: for each power of two
// 2^k from 512 up, 2^k times 1, 3/2, 5/4, 9/8, 15/8 and 45/32 (so 2^j times 1, 3, 5, 9, 15 or 45),
// none above 2²³.
std::vector<std::size_t> fft_length_candidates();

// The normwise relative error ε that the bound of fft_convolution_block assumes of one computed
// transform (forward or backward) of `length`: ‖computed − exact‖₂ ≤ ε·‖exact‖₂.
long double assumed_transform_error(std::size_t length);

// Plans the real transforms of `length` (2^k times 1, 3, 5, 9, 15 or 45) and allocates `workers`
// workspaces. The plans of short lengths are kept for the process, and a later setup of the same
// length takes them as long as the measured plans' file stays as it was (planning costs more than
// a short render's transforms). Safe to call from several threads (the planner is under a lock).
FftSetup make_fft_setup(std::size_t length, unsigned workers);

// The same, with the pages of the first `touched` workspaces but the first written through while
// the plans are made, by the pool threads that are idle: a fresh page's first touch takes
// microseconds, which a render would otherwise pay in its first transforms. (The first workspace's
// arrays are those the plans are made and checked with.)
FftSetup make_fft_setup(std::size_t length, unsigned workers, unsigned touched);

// The spectrum of one point's impulse response, and the norms its error bound needs.
struct ImpulseSpectrum {
    FftComplex values;           // transform of h (scaled by 1 / length), h[d] = Σ gains of delay d
    std::int64_t largest_delay = 0;
    double gain_sum = 0.0;       // at least Σ |gainᵢ| over all images (≥ ‖h‖₁)
    double impulse_norm = 0.0;   // at least ‖h‖₂ of the rounded h the spectrum was made from
};

// Gives `spectrum` its array for transforms of `length`, written through once, unless it has one: a
// response built ahead of the plans has the pages of its spectrum before the first chunk waits for it.
void make_spectrum_array(ImpulseSpectrum& spectrum, std::size_t length);

// Transforms the gathered impulse response (its largest delay below the transform length) into
// `spectrum`, reusing its array when it has one, with one workspace; safe to call from several
// threads on different workspaces and spectra.
void make_impulse_spectrum(const GatheredResponse& gathered, const FftSetup& setup, FftWorkspace& workspace,
                           ImpulseSpectrum& spectrum);

// The same for the impulse response of `tables` (every delay below the transform length), gathered
// here as gather_response gathers it without the enclosure, in the workspace.
void make_impulse_spectrum(const ImageTables& tables, const FftSetup& setup, FftWorkspace& workspace,
                           ImpulseSpectrum& spectrum);
ImpulseSpectrum make_impulse_spectrum(const ImageTables& tables, const FftSetup& setup, FftWorkspace& workspace);

// The bytes one worker's workspace takes for transforms of `length`.
std::size_t fft_workspace_bytes(std::size_t length);

// Convolves the `count` output samples at now[0 .. count) (now[−largest_delay] onwards must exist;
// count + largest_delay ≤ length) and returns the bound on |result − reference sum| that holds for
// every one of them. The results are left in result_of(workspace, spectrum)[0 .. count).
double fft_convolution_block(const float* now, std::size_t count, const ImpulseSpectrum& spectrum,
                             const FftSetup& setup, FftWorkspace& workspace, std::size_t image_count);

inline const double* result_of(const FftWorkspace& workspace, const ImpulseSpectrum& spectrum) {
    return workspace.time + spectrum.largest_delay;
}

}  // namespace tavrenox
