"""Continuous motion from Python, against physics measured independently of the library: the
instantaneous frequency of a pass-by from the analytic signal (scipy's hilbert) against
f·c/(c − v_r(τ)), a microphone array moving toward a still source against the moving observer's
f·(c + v)/c, and a still scene that both engines render alike."""

import math

import numpy
import pytest
from scipy.signal import hilbert

import tavrenox

C = 343.0
ANECHOIC = tavrenox.Room((60.0, 10.0, 10.0), 1.0)


def emission_time(start, velocity, listener, t):
    """The root τ ≤ t of |start + vτ − listener| = c(t − τ), at each t (the closed form of a line)."""
    d = start - listener
    a = velocity @ velocity - C * C
    b = 2 * (d @ velocity + C * C * t)
    k = d @ d - C * C * t ** 2
    root = numpy.sqrt(b * b - 4 * a * k)
    one, two = (-b + root) / (2 * a), (-b - root) / (2 * a)
    return numpy.where(one <= t, one, two)


def instantaneous_frequency(signal, rate):
    """Hz at each sample midpoint, from the unwrapped phase of the analytic signal."""
    phase = numpy.unwrap(numpy.angle(hilbert(signal)))
    return numpy.diff(phase) * rate / (2 * math.pi)


def test_pass_by_frequency_follows_the_doppler_shift_at_the_retarded_time():
    rate, f, v = 48000, 1000.0, 20.0
    start = numpy.array([10.0, 2.0, 5.0])
    microphone = numpy.array([30.0, 5.0, 5.0])
    t = numpy.arange(2 * rate) / rate
    wet = tavrenox.render_room(ANECHOIC, numpy.sin(2 * math.pi * f * t), rate,
                               [(0, *start), (2, *(start + [2 * v, 0, 0]))], microphone, tail=False,
                               motion="doppler")[0]
    measured = instantaneous_frequency(wet, rate)
    # Averaged over 1 ms to quiet the phase's rounding; the edges of the analytic signal dropped.
    window = rate // 1000
    measured = numpy.convolve(measured, numpy.ones(window) / window, mode="same")
    reception = (numpy.arange(len(measured)) + 0.5) / rate
    velocity = numpy.array([v, 0, 0])
    tau = emission_time(start, velocity, microphone, reception)
    toward = microphone - (start + numpy.outer(tau, velocity))
    radial = toward @ velocity / numpy.linalg.norm(toward, axis=1)
    expected = f * C / (C - radial)
    closest = 1.0 + 3.0 / C
    keep = (reception > 0.3) & (reception < 1.9) & (numpy.abs(reception - closest) > 0.15)
    assert numpy.max(numpy.abs(measured[keep] / expected[keep] - 1)) < 1e-3
    # And it is shifted: up by about v/c before, down after.
    assert expected[keep].max() > 1.05 * f and expected[keep].min() < 0.95 * f
    # The waveform itself: the tone at the retarded time over 4πr, once the sound has arrived.
    tau = emission_time(start, velocity, microphone, t)
    heard = tau >= 0
    r = C * (t - tau)
    exact = numpy.where(heard, numpy.sin(2 * math.pi * f * tau) / (4 * math.pi * r), 0.0)
    settled = t > 0.1
    assert numpy.max(numpy.abs(wet[settled] - exact[settled])) < 1e-5 * numpy.max(numpy.abs(exact))


def test_an_array_moving_toward_a_still_source_hears_the_observer_shift():
    rate, f, v = 16000, 500.0, 15.0
    t = numpy.arange(rate) / rate
    # Two omni microphones 0.2 m apart across the direction of motion, the array driving along +x
    # toward the source at (55, 5, 5).
    array_path = [(0, 5, 5, 5, 0, 0, 0), (1, 5 + v, 5, 5, 0, 0, 0)]
    wet = tavrenox.render_room(ANECHOIC, numpy.sin(2 * math.pi * f * t), rate, (0, 55, 5, 5),
                               [(0, 0.1, 0), (0, -0.1, 0)], tail=False, array_path=array_path)
    assert wet.shape == (2, rate)
    for channel in wet:
        measured = instantaneous_frequency(channel, rate)[int(0.3 * rate):int(0.9 * rate)]
        assert abs(numpy.median(measured) / (f * (C + v) / C) - 1) < 1e-3


def test_a_still_scene_is_rendered_alike_by_both_engines():
    room = tavrenox.Room((6, 5, 3), 0.3)
    dry = numpy.random.default_rng(4).standard_normal(3000)
    both = [tavrenox.render_room(room, dry, 16000, (0, 1.5, 1.2, 1.4), [(4, 3, 1.6)], motion=motion)
            for motion in ("doppler", "crossfade")]
    numpy.testing.assert_allclose(both[0], both[1], rtol=0, atol=1e-9 * numpy.abs(both[1]).max())


@pytest.mark.parametrize("arguments, kind, named", [
    ({"motion": "crossfade", "array_path": [(0, 3, 2, 1.5, 0, 0, 0)]}, ValueError, "array_path"),
    ({"array_path": [(0, 3, 2, 1.5, 0, 0)]}, ValueError, "array_path"),
    ({"early_order": 11}, ValueError, "early_order"),
    ({"array_path": [(0, 3, 2, 1.5, 0, 0, 0), (0.001, 3.5, 2, 1.5, 0, 0, 0)]}, tavrenox.Error,
     "not below the speed of sound"),
])
def test_refused_motion_arguments_name_what_is_wrong(arguments, kind, named):
    with pytest.raises(kind) as raised:
        tavrenox.render_room(tavrenox.Room((6, 5, 3), 0.3), numpy.zeros(100), 8000, (0, 1, 1, 1), [(0, 0, 0)],
                             **arguments)
    assert named in str(raised.value)
