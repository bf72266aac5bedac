// The error of a pair of real transforms, measured: against a transform computed in extended
// precision (thorough, for tests and for plans being made), or by a round trip (cheap, for plans
// being loaded).
#pragma once

#include <fftw3.h>

#include "streaming/real_transform.hpp"

#include <cstddef>
#include <cstdint>

namespace tavrenox {

// The measured error of a plan must stay below the constant the bound assumes
// (assumed_transform_error) by this factor: the bound's sixteenfold widening is then left whole.
constexpr long double transform_error_safety_factor = 16.0L;

struct TransformErrors {
    long double forward = 0.0L;   // ‖computed − exact‖₂ / ‖exact‖₂ of a random real signal's transform
    long double backward = 0.0L;  // the same of a random Hermitian spectrum's inverse transform
};

// Both errors against an extended-precision mixed-radix transform (radices 2, 3, 5), with arrays
// `time` (length values) and `spectrum` (length / 2 + 1) aligned as the plans' own, which it
// overwrites.
// In about length · log(length) extended operations: a millisecond per thousand values.
TransformErrors measured_transform_errors(const RealTransforms& transforms, double* time, fftw_complex* spectrum,
                                          std::uint64_t seed);

// ‖backward(forward(x)) / length − x‖₂ / ‖x‖₂ of a random real signal, in two transforms: about
// the sum of the two transforms' errors (of random sign, they do not cancel on a random signal).
long double round_trip_error(const RealTransforms& transforms, double* time, fftw_complex* spectrum,
                             std::uint64_t seed);

}  // namespace tavrenox
