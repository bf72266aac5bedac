"""The diffuse noise field against the physics of a spherically isotropic field: Welch's
coherence of microphones 5 cm and 20 cm apart follows sin(kd)/(kd) (and not the cylindrical
field's J0(kd)), every channel has the power of the signals, a transient stays where it was, the
same signals give the same bytes, and the refused arguments."""

import numpy as np
import pytest
import scipy.signal
import scipy.special

import tavrenox

RATE = 16000
SPEED = 300.0


def welch_coherence(a, b, segment):
    """The real part of the complex coherence P_ab / √(P_aa P_bb) (Hann windows, half overlap)."""
    frequencies, cross = scipy.signal.csd(a, b, RATE, nperseg=segment)
    _, power_a = scipy.signal.welch(a, RATE, nperseg=segment)
    _, power_b = scipy.signal.welch(b, RATE, nperseg=segment)
    return frequencies, cross / np.sqrt(power_a * power_b)


@pytest.fixture(scope="module")
def field():
    """60 s of the field at three microphones on a line: pairs 5 cm, 20 cm and 25 cm apart, at a
    speed of sound other than the default (the room's is used), from white noise."""
    positions = np.array([(2.0, 2.0, 1.5), (2.05, 2.0, 1.5), (2.25, 2.0, 1.5)])
    signals = np.random.default_rng(17).standard_normal((3, 60 * RATE))
    return positions, signals, tavrenox.diffuse_noise(signals, RATE, positions, speed_of_sound=SPEED)


def test_coherence_follows_sin_kd_over_kd(field):
    positions, _, samples = field
    segment = 512
    # The real part of the average of K independent segments' normalised cross-spectra has a
    # standard deviation of about (1 − γ²)/√(2K), largest at γ = 0: 1/√(2K). Counting only the
    # 1875 non-overlapping segments of 512 (the half-overlapped ones add information, so this is
    # conservative), 0.016; five deviations over 257 bins: a false alarm below 1e-4.
    independent = samples.shape[1] // segment
    tolerance = 5.0 / np.sqrt(2.0 * independent)
    for first, second, distance in ((0, 1, 0.05), (1, 2, 0.20)):
        frequencies, coherence = welch_coherence(samples[first], samples[second], segment)
        kd = 2.0 * np.pi * frequencies * distance / SPEED
        expected = np.sinc(kd / np.pi)  # numpy's sinc is sin(πx)/(πx)
        assert np.max(np.abs(coherence.real - expected)) < tolerance, distance
        # A real coherence: the field has no preferred direction, so no delay between the two.
        assert np.max(np.abs(coherence.imag)) < tolerance, distance
        # The tolerance tells the models apart: a cylindrically isotropic field (J0) or sound from
        # one side (cos kd) would fail it.
        for wrong in (scipy.special.j0(kd), np.cos(kd)):
            assert np.max(np.abs(coherence.real - wrong)) > 2.0 * tolerance, distance


def test_every_channel_has_the_power_of_the_signals(field):
    _, signals, samples = field
    # The mix keeps the signals' power in each bin; over 960,000 samples of unit white noise the
    # mean square of a channel deviates from its expectation by √(2/N) = 0.0014 (one deviation).
    expected = np.mean(signals ** 2)
    assert np.allclose(np.mean(samples ** 2, axis=1), expected, rtol=5.0 * np.sqrt(2.0 / signals.shape[1]))
    # And per band: the field has the spectrum of its signals on every microphone.
    frequencies, power = scipy.signal.welch(samples, RATE, nperseg=512)
    _, signal_power = scipy.signal.welch(signals, RATE, nperseg=512)
    average = signal_power.mean(axis=0)
    inner = (frequencies > 0) & (frequencies < RATE / 2)
    # A Welch power estimate over K segments deviates by about 1/√K of itself (one deviation).
    assert np.max(np.abs(power[:, inner] / average[inner] - 1.0)) < 5.0 / np.sqrt(signals.shape[1] // 512)


def test_a_transient_stays_where_it_was_and_the_same_signals_give_the_same_bytes():
    # A click in one signal: the mix's filters are short (the root varies smoothly with
    # frequency), so what each microphone hears of it lies within 5 ms of the click.
    positions = np.array([(2.0, 2.0, 1.5), (2.05, 2.0, 1.5), (2.2, 2.0, 1.5), (2.1, 2.1, 1.6)])
    click = np.zeros((4, 2 * RATE))
    click[0, RATE] = 1.0
    heard = tavrenox.diffuse_noise(click, RATE, positions)
    energy = np.sum(heard ** 2, axis=0)
    near = slice(RATE - RATE // 200, RATE + RATE // 200)
    assert energy[near].sum() > 0.9999 * energy.sum()
    # The click's energy is kept: the columns of a mix with unit rows and C·Cᵀ = Γ (trace M)
    # carry M in all; one column carries 1 on average over frequency.
    assert energy.sum() == pytest.approx(1.0, rel=0.05)
    noise = np.random.default_rng(3).standard_normal((4, 5 * RATE + 1))  # an odd length too
    once = tavrenox.diffuse_noise(noise, RATE, positions)
    assert once.tobytes() == tavrenox.diffuse_noise(noise.copy(), RATE, positions).tobytes()


@pytest.mark.parametrize("signals, microphones, options, error, text", [
    (np.zeros((2, 100)), tavrenox.Microphones([(1, 1, 1), (1.1, 1, 1)], patterns="cardioid"), {},
     tavrenox.Error, "microphones[0] is cardioid: a diffuse noise field is modelled for omni"),
    (np.zeros((3, 100)), [(1, 1, 1), (1.1, 1, 1)], {}, tavrenox.Error, "needs 2 signals of 100 samples"),
    (np.zeros((2, 0)), [(1, 1, 1), (1.1, 1, 1)], {}, tavrenox.Error, "at least one sample"),
    (np.zeros(100), [(1, 1, 1)], {}, ValueError, "signals must be of shape (M, N)"),
    (np.full((1, 10), np.nan), [(1, 1, 1)], {}, ValueError, "signals must be finite"),
    (np.zeros((1, 10)), [(1, 1, 1)], {"speed_of_sound": 0.0}, ValueError, "speed_of_sound must be positive"),
    (np.zeros((1, 10)), [(1, 1, 1)], {"rate": -1.0}, ValueError, "rate must be positive"),
], ids=["cardioid", "signals for other microphones", "no samples", "one dimension", "not finite",
        "speed zero", "rate negative"])
def test_refusals(signals, microphones, options, error, text):
    rate = options.pop("rate", RATE)
    with pytest.raises(error) as caught:
        tavrenox.diffuse_noise(signals, rate, microphones, **options)
    assert text in str(caught.value)
