"""A spherically isotropic (diffuse) noise field at a microphone array.

The rule is the C++ library's (``include/tavrenox/diffuse_field.hpp``):
M independent signals of one power spectrum are mixed, bin by bin of one
transform of their whole length, by the symmetric square root of the
coherence matrix Γ_ij(f) = sin(k d_ij) / (k d_ij), k = 2πf / c, d_ij the
distance between microphones i and j. This module checks and shapes the
arguments.
"""

from . import _tavrenox
from .room import _array, _positive, _rate, _transducers

__all__ = ["diffuse_noise"]


def diffuse_noise(signals, rate, microphones, *, speed_of_sound=343.0):
    """The diffuse noise field that omni microphones hear, from M independent signals.

    Parameters
    ----------
    signals : array_like of shape (M, N)
        One independent noise signal per microphone, all of one power
        spectrum (segments of one stationary noise, for instance). The mix
        is circular over N: the signals are taken as one period of a
        periodic noise.
    rate : float
        Samples per second.
    microphones : array_like of shape (M, 3), or Microphones
        Their positions in metres; omni microphones only (a pattern changes
        the coherence of the field).
    speed_of_sound : float, optional
        c in m/s (default 343), the room's.

    Returns
    -------
    numpy.ndarray of float64, shape (M, N)
        Each microphone has the signals' power spectrum and two of them,
        d apart, the coherence sin(kd) / (kd).

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or shape, or not finite.
    tavrenox.Error
        For a microphone that is not omni, or M signals for another count
        of microphones.

    Examples
    --------
    >>> import numpy, tavrenox
    >>> white = numpy.random.default_rng(1).standard_normal((2, 16000))
    >>> field = tavrenox.diffuse_noise(white, 16000, [(2, 2, 1.5), (2.05, 2, 1.5)])
    >>> field.shape
    (2, 16000)
    """
    signals = _array(signals, "signals")
    if signals.ndim != 2:
        raise ValueError(f"signals must be of shape (M, N), one row per microphone, not {signals.shape}")
    rate = _rate(rate)
    positions, patterns, directions = _transducers(microphones, "microphones")
    speed_of_sound = _positive(speed_of_sound, "speed_of_sound")
    return _tavrenox._diffuse_noise_field(signals, rate, positions, patterns, directions, speed_of_sound)
