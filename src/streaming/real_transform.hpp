// Real transforms of an even length N by complex transforms of N / 2.
//
// The N real values x are read as N / 2 complex ones z[m] = x[2m] + i·x[2m + 1] and transformed
// (Z = DFT(z)); the spectrum of x follows bin by bin, X[k] = E[k] + Wᵏ·O[k] with W = e^(−2πi/N),
// E[k] = (Z[k] + conj Z[N/2 − k]) / 2 and O[k] = (Z[k] − conj Z[N/2 − k]) / 2i the spectra of the
// even and odd values. The inverse runs the same steps backwards, and its complex transform is the
// forward one of the index-reversed input (Σ Z[k]·e^(+2πikm/M) = Σ Z[−k mod M]·e^(−2πikm/M)): the
// pass before it stores each bin at the other's place, so one plan serves both ways. The complex
// transforms plan in a tenth of the time the library takes for its own real ones of these lengths
// (a render plans once, before its first block), and run no slower; one plan instead of two halves
// that again, and more for measured plans, whose two directions share no twiddle factors. The
// extra step is one radix-2 stage with its twiddle factors, which the error bound counts.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <memory>

namespace tavrenox {

struct FftwFree {
    void operator()(void* memory) const { fftw_free(memory); }
};
// FFTW's planner is shared by the whole process and not thread-safe (only executing a plan is):
// plans are made and destroyed under one lock, so that renders in several threads of one process
// can run at once.
struct FftwPlanDestroy {
    void operator()(fftw_plan plan) const;
};
using SharedFftPlan = std::shared_ptr<std::remove_pointer_t<fftw_plan>>;

// The planner flags of the complex transform; measured plans add FFTW_MEASURE to these (and wisdom
// only holds a plan made with the same flags). The input is kept, as the forward transform
// promises of its time array.
constexpr unsigned half_forward_flags = 0;

// The two real transforms of `length` (a multiple of 4): a time array of `length` doubles and a
// spectrum of length / 2 + 1 complex bins, both aligned as the arrays they were planned with.
struct RealTransforms {
    std::size_t length = 0;
    // Complex, length / 2, e^(−2πi·km/(N/2)), planned from the time array to the spectrum and run
    // that way for the forward transform, from the spectrum to the time array for the inverse.
    SharedFftPlan forward;
    // Wᵏ = e^(−2πik/N) for k ≤ N/4, each the double nearest the extended-precision root (within
    // 2⁻⁶⁰ of it before rounding): real and imaginary part in turn.
    std::shared_ptr<const double[]> roots;
};

// The complex plan of `length` / 2 from the array `time` to `spectrum`, with `flags` added to the
// planner flags above; null where the planner gives none. Under the planner lock.
fftw_plan plan_half_forward(std::size_t length, double* time, fftw_complex* spectrum, unsigned flags);

// The transforms of `length` from a plan made above (taken over: it is destroyed under the planner
// lock when the last transform using it goes) and the roots, made here. Called under the planner
// lock; throws std::bad_alloc, the plan destroyed, when the plan is null or the roots find no
// memory.
RealTransforms real_transforms(std::size_t length, fftw_plan forward);

// spectrum[0 .. N/2] = DFT(time), unnormalised (as an r2c transform; time is kept).
void forward_real_transform(const RealTransforms& transforms, double* time, fftw_complex* spectrum);

// time = the unnormalised inverse DFT of the Hermitian spectrum given by spectrum[0 .. N/2] (as a
// c2r transform: the imaginary parts of bins 0 and N/2 are not read; the spectrum is overwritten).
void backward_real_transform(const RealTransforms& transforms, fftw_complex* spectrum, double* time);

// time = inverse DFT(DFT(time) ⊙ by), unnormalised, with `work` (N/2 + 1 bins) in between: the
// two transforms and one pass between them that forms each bin of the forward transform, takes its
// product with `by` (each part a·c − b·d and a·d + b·c, rounded once per operation) and turns it back into the inverse's
// input. The same roundings as the forward transform, the product and the inverse one by one.
void convolve_by_real_transforms(const RealTransforms& transforms, double* time, fftw_complex* work,
                                 const fftw_complex* by);

}  // namespace tavrenox
