// A spherically isotropic (diffuse) noise field at a set of microphones: the noise heard where
// sound arrives equally from every direction, uncorrelated between directions, as in the late
// reverberation of a room or the babble of a crowd around the listener.
//
// Conventions are room.hpp's. In addition:
// - Two omnidirectional microphones d metres apart in such a field have, at frequency f, the
//   spatial coherence Γ(f, d) = sin(kd) / (kd), k = 2πf / c (1 at kd = 0): the average of
//   e^{ik·u·d} over every direction u of the sphere (Cook et al., JASA 27 (1955) 1072).
// - The field is made from M independent signals x_m of one power spectrum (segments of one
//   stationary noise): one transform of the whole length per signal; at each bin k of frequency
//   f = k·rate / N (N the length) the bins of the M signals are mixed by the symmetric square root
//   of the coherence matrix Γ_ij = Γ(f, d_ij) (its tiny negative eigenvalues, rounding's, taken as
//   0, and each row then scaled to unit norm, so that every channel keeps exactly the power of the
//   signals), and transformed back. The root is a smooth function of f, so the mixing filters are
//   short: a transient of the signals stays where it was. The mix is circular over the length: the
//   signals are taken as one period of a periodic noise.
// - The mix C of each bin has C·Cᵀ = Γ with a unit diagonal, so each microphone has the signals'
//   power spectrum and two of them the cross-spectrum Γ(f, d_ij) times it (in expectation over
//   the signals' realisations, as any estimate of a spectrum is).
//
// Errors: RunError with one line naming the refused value, as in room.hpp.
#pragma once

#include <cstddef>
#include <vector>

#include "tavrenox/room.hpp"

namespace tavrenox {

// Γ(f, d) = sin(kd) / (kd), k = 2πf / c; 1 at kd = 0.
double diffuse_coherence(double frequency_hz, double distance_metres, double speed_of_sound);

// The diffuse field at `microphones` (omnidirectional, at finite positions) from M = their count
// signals of `length` samples each, signal m at signals[m·length + n], at `sample_rate` and the
// speed of sound c. Returns M × length samples, microphone m at [m·length + n]. Raises RunError
// for no microphone, a microphone that is not omnidirectional (a pattern changes the coherence)
// or at a position that is not finite, a length of 0, signals of another size or not finite, or a
// rate or speed of sound that is not positive and finite.
std::vector<double> diffuse_noise_field(const std::vector<Transducer>& microphones, const std::vector<double>& signals,
                                        std::size_t length, double sample_rate, double speed_of_sound);

}  // namespace tavrenox
