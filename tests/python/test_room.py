"""The physical room model from Python: the shapes of the results, the forms of the arguments,
a still render against numpy's convolution, the designed reverberation against the formulas,
the measures on responses of known decay, and arguments refused with the argument named."""

import math
import threading

import numpy
import pytest

import tavrenox

ROOM = tavrenox.Room((6.0, 5.0, 3.0), 0.3)
SOURCE = (1.0, 1.2, 1.5)
MICROPHONES = [(4.0, 3.0, 1.2), (4.2, 3.0, 1.2), (5.0, 1.0, 2.0)]


def test_responses_are_float64_sources_by_microphones_by_samples():
    h = tavrenox.room_impulse_responses(ROOM, [SOURCE, (3, 4, 1)], MICROPHONES, 16000, length=0.1)
    assert h.dtype == numpy.float64
    assert h.shape == (2, 3, 1600)
    # The direct sound's peak is at r / c · rate: no global lag.
    r = math.dist(SOURCE, MICROPHONES[0])
    assert abs(int(numpy.argmax(h[0, 0])) - r / 343.0 * 16000) <= 0.5


def test_absorption_forms_and_plain_positions_mean_the_same():
    one = tavrenox.Room((6, 5, 3), 0.3)
    walls = tavrenox.Room((6, 5, 3), [0.3] * 6)
    table = tavrenox.Room((6, 5, 3), numpy.full((6, 7), 0.3))
    omni = tavrenox.Microphones(MICROPHONES)
    expected = tavrenox.room_impulse_responses(one, SOURCE, MICROPHONES, 8000, length=0.05)
    for room in (walls, table):
        assert numpy.array_equal(tavrenox.room_impulse_responses(room, SOURCE, omni, 8000, length=0.05), expected)
    assert one.absorption.shape == (6, 7)
    numpy.testing.assert_allclose(one.reflection, math.sqrt(0.7))


def test_microphone_patterns_and_directions():
    # The source lies along −x from the microphone: a cardioid facing +x hears no direct sound,
    # one facing the source hears it whole, one at 90° half.
    room = tavrenox.Room((10, 10, 10), 1.0)
    microphones = tavrenox.Microphones([(6, 5, 5)] * 3, patterns="cardioid",
                                       directions=[(0, 0), (180, 0), (90, 0)])
    h = tavrenox.room_impulse_responses(room, (3, 5, 5), microphones, 16000, max_order=0)
    areas = h[0].sum(axis=1) * 4 * math.pi * 3.0
    numpy.testing.assert_allclose(areas, [0.0, 1.0, 0.5], atol=0.01)


def test_source_directivity_from_a_microphones_object():
    # A cardioid source facing away from the microphone sends it no direct sound; facing it, all.
    room = tavrenox.Room((10, 10, 10), 1.0)
    sources = tavrenox.Microphones([(3, 5, 5), (3, 5, 5)], patterns="cardioid", directions=[(180, 0), (0, 0)])
    h = tavrenox.room_impulse_responses(room, sources, (6, 5, 5), 16000, max_order=0)
    numpy.testing.assert_allclose(h[:, 0].sum(axis=1) * 4 * math.pi * 3.0, [0.0, 1.0], atol=0.01)


def test_still_source_render_is_the_convolution_with_its_response():
    rng = numpy.random.default_rng(7)
    dry = rng.standard_normal(3000)
    microphones = tavrenox.Microphones(MICROPHONES[:2], patterns=["omni", "figure8"], directions=(45, 10))
    wet = tavrenox.render_room(ROOM, dry, 8000, [(0.0, *SOURCE)], microphones)
    h = tavrenox.room_impulse_responses(ROOM, SOURCE, microphones, 8000)
    assert wet.shape == (2, len(dry) + h.shape[2] - 1)
    for m in range(2):
        numpy.testing.assert_allclose(wet[m], numpy.convolve(dry, h[0, m]), rtol=0, atol=1e-10)
    short = tavrenox.render_room(ROOM, dry, 8000, (0.0, *SOURCE), MICROPHONES[:1], tail=False)
    numpy.testing.assert_allclose(short[0], wet[0, :len(dry)], rtol=0, atol=1e-10)


WITH_LENGTH = {"source_pattern": "cardioid", "source_direction": (120, -20), "length": 0.04, "fractional_taps": 21,
               "highpass": 60.0}
WITH_ORDER = {"source_pattern": "figure8", "source_direction": (30, 45), "max_order": 4}


WITH_SHORT_LENGTH = {"source_pattern": "cardioid", "source_direction": (120, -20), "length": 0.02,
                     "fractional_taps": 21}


# The Doppler engine's delay lines pass their images through the bank after the cut at the
# response's end, so with a high-pass (whose ringing the response cuts there) it is compared with
# a length alone; 20 ms cuts off some of the early images of order 3 in this room.
@pytest.mark.parametrize("motion, options", [("crossfade", WITH_LENGTH), ("crossfade", WITH_ORDER),
                                             ("doppler", WITH_ORDER), ("doppler", WITH_SHORT_LENGTH),
                                             ("doppler", {**WITH_ORDER, "max_order": 1})],
                         ids=["crossfade, length, taps and high-pass", "crossfade, max_order", "doppler, max_order",
                              "doppler, length below early arrivals", "doppler, max_order below early_order"])
def test_still_source_render_with_options_is_the_convolution_with_their_response(motion, options):
    rng = numpy.random.default_rng(8)
    dry = rng.standard_normal(2000)
    wet = tavrenox.render_room(ROOM, dry, 8000, [(0.0, *SOURCE)], MICROPHONES[:2], motion=motion, **options)
    source = tavrenox.Microphones(SOURCE, patterns=options["source_pattern"], directions=options["source_direction"])
    response_options = {key: value for key, value in options.items() if not key.startswith("source_")}
    h = tavrenox.room_impulse_responses(ROOM, source, MICROPHONES[:2], 8000, **response_options)
    assert wet.shape == (2, len(dry) + h.shape[2] - 1)
    for m in range(2):
        expected = numpy.convolve(dry, h[0, m])
        assert numpy.max(numpy.abs(wet[m] - expected)) <= 1e-9 * numpy.max(numpy.abs(expected))
    # The options act: an omni source and the default length give another render.
    plain = tavrenox.render_room(ROOM, dry, 8000, [(0.0, *SOURCE)], MICROPHONES[:2], motion=motion)
    assert plain.shape != wet.shape or not numpy.allclose(plain, wet)


def test_moving_source_render_passes_its_level_change():
    # Walking from far to near a microphone in a dead room: the late part is louder than the early.
    room = tavrenox.Room((12, 4, 3), 0.9)
    dry = numpy.random.default_rng(2).standard_normal(16000)
    wet = tavrenox.render_room(room, dry, 8000, [(0, 11, 2, 1.5), (2, 1.5, 2, 1.5)], (1, 2, 1.5), tail=False)
    early = numpy.mean(wet[0, 1000:3000] ** 2)
    late = numpy.mean(wet[0, 13000:15000] ** 2)
    assert late > 10 * early


def test_the_gil_is_released_during_a_render():
    finished = []
    worker = threading.Thread(target=lambda: finished.append(
        tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 16000, length=0.5, threads=1)))
    worker.start()
    ticks = 0
    while worker.is_alive():
        ticks += 1
        worker.join(0.001)
    assert finished and ticks > 1


def test_designed_rooms_invert_the_formulas_and_refuse_impossible_times():
    volume, surface = 90.0, 2 * (30 + 18 + 15)
    k = 24 * math.log(10) / 343.0
    sabine = tavrenox.Room.from_rt60((6, 5, 3), 0.6, "sabine")
    assert sabine.absorption[0, 0] == pytest.approx(k * volume / (surface * 0.6), rel=1e-12)
    eyring = tavrenox.Room.from_rt60((6, 5, 3), 0.6, method="eyring")
    assert eyring.absorption[3, 2] == pytest.approx(1 - math.exp(-k * volume / (surface * 0.6)), rel=1e-12)
    assert eyring.formula_times()["eyring"] == pytest.approx([0.6] * 7, rel=1e-12)
    with pytest.raises(tavrenox.Error, match="rt60 0.05"):
        tavrenox.Room.from_rt60((6, 5, 3), 0.05, "sabine")
    with pytest.raises(tavrenox.Error, match="magic"):
        tavrenox.Room.from_rt60((6, 5, 3), 0.5, "magic")
    # Simulated: the model's own T20, here at one position pair, within 5 %.
    room = tavrenox.Room.from_rt60((5, 4, 3), 0.4)
    h = tavrenox.room_impulse_responses(room, (1.2, 1.1, 1.4), (3.9, 2.8, 1.7), 16000, length=0.5)
    assert tavrenox.reverberation_time(h[0, 0], 16000) == pytest.approx(0.4, rel=0.05)


def _schroeder_t20(h, rate):
    """T20 from Schroeder's backward integral and a least-squares line from -5 to -25 dB."""
    tail = numpy.cumsum((h ** 2)[::-1])[::-1]
    level = 10 * numpy.log10(tail / tail[0])
    span = (level <= -5) & (level >= -25)
    slope = numpy.polyfit(numpy.arange(len(h))[span] / rate, level[span], 1)[0]
    return -60 / slope


def test_rooms_designed_at_given_positions_have_the_asked_t20_there():
    # A source and a cardioid array by a wall of a small room, at a time short enough for the
    # T20 to differ by several per cent over the room.
    size, rt60 = (7.6, 4.8, 2.69), 0.218
    source = [(3.39, 3.40, 1.77)]
    array = tavrenox.Microphones([(1.99, 2.74, 1.43), (2.02, 2.70, 1.38), (1.95, 2.70, 1.38)],
                                 patterns=["cardioid", "omni", "omni"], directions=[(0, 0)] * 3)
    room = tavrenox.Room.from_rt60(size, rt60, sources=source, microphones=array)
    h = tavrenox.room_impulse_responses(room, source, array, 16000, length=rt60 + 0.1)[0]
    for response in h:
        assert _schroeder_t20(response, 16000) == pytest.approx(rt60, rel=0.05)


def test_measures_of_a_response_of_known_decay():
    rate, t60 = 16000, 0.7
    n = numpy.arange(int(1.5 * rate))
    h = numpy.random.default_rng(4).standard_normal(len(n)) * 10 ** (-3 * n / (t60 * rate))
    h[0] = 0.0
    assert tavrenox.reverberation_time(h, rate) == pytest.approx(t60, rel=0.03)
    assert tavrenox.reverberation_time(h, rate, decay_db=30) == pytest.approx(t60, rel=0.03)
    assert tavrenox.early_decay_time(h, rate) == pytest.approx(t60, rel=0.06)
    stacked = numpy.stack([h, h])
    assert tavrenox.reverberation_time(stacked, rate).shape == (2,)
    g = numpy.zeros(4000)
    g[[10, 410, 1210]] = [1.0, 0.5, 0.25]
    assert tavrenox.clarity(g, rate) == pytest.approx(10 * math.log10(1.25 / 0.0625))
    assert tavrenox.direct_to_reverberant_ratio(g, rate) == pytest.approx(10 * math.log10(1 / 0.3125))
    with pytest.raises(tavrenox.Error, match="-25"):
        tavrenox.reverberation_time(g[:20], rate)


REFUSED = [
    ("size not numbers", lambda: tavrenox.Room((6, "x", 3), 0.3), TypeError, "size"),
    ("size NaN", lambda: tavrenox.Room((6, math.nan, 3), 0.3), ValueError, "size"),
    ("size of 2", lambda: tavrenox.Room((6, 5), 0.3), ValueError, "size"),
    ("absorption 1.2 on the ceiling", lambda: tavrenox.Room((6, 5, 3), [0.3] * 5 + [1.2]), tavrenox.Error,
     "wall 6 (z = Z, ceiling) in band 125 Hz is 1.2"),
    ("band table 6 x 6", lambda: tavrenox.Room((6, 5, 3), numpy.zeros((6, 6))), ValueError, "absorption"),
    ("absorption NaN", lambda: tavrenox.Room((6, 5, 3), math.nan), ValueError, "absorption"),
    ("speed a string", lambda: tavrenox.Room((6, 5, 3), 0.3, speed_of_sound="fast"), TypeError, "speed_of_sound"),
    ("air not a bool", lambda: tavrenox.Room((6, 5, 3), 0.3, air_absorption=1), TypeError, "air_absorption"),
    ("humidity above 100", lambda: tavrenox.Room((6, 5, 3), 0.3, humidity=120), tavrenox.Error, "humidity is 120"),
    ("microphone outside", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, (7, 1, 1), 8000), tavrenox.Error,
     "microphones[0] position (7, 1, 1) is outside the room"),
    ("source shape", lambda: tavrenox.room_impulse_responses(ROOM, [(1, 1)], MICROPHONES, 8000), ValueError,
     "sources"),
    ("source NaN", lambda: tavrenox.room_impulse_responses(ROOM, (1, math.nan, 1), MICROPHONES, 8000), ValueError,
     "sources"),
    ("room not a Room", lambda: tavrenox.room_impulse_responses("room", SOURCE, MICROPHONES, 8000), TypeError,
     "room"),
    ("rate zero", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 0), ValueError, "rate"),
    ("even taps", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 8000, fractional_taps=80),
     ValueError, "fractional_taps"),
    ("taps a float", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 8000, fractional_taps=81.0),
     TypeError, "fractional_taps"),
    ("length negative", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 8000, length=-1),
     ValueError, "length"),
    ("max_order a float", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 8000, max_order=2.5),
     TypeError, "max_order"),
    ("highpass at Nyquist", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 8000, highpass=4000),
     tavrenox.Error, "highpass cut-off is 4000 Hz"),
    ("threads zero", lambda: tavrenox.room_impulse_responses(ROOM, SOURCE, MICROPHONES, 8000, threads=0),
     ValueError, "threads"),
    ("unknown pattern", lambda: tavrenox.Microphones(MICROPHONES, patterns="shotgun"), ValueError, "patterns"),
    ("patterns miscounted", lambda: tavrenox.Microphones(MICROPHONES, patterns=["omni"]), ValueError, "patterns"),
    ("directions shape", lambda: tavrenox.Microphones(MICROPHONES, directions=[(0, 0, 0)]), ValueError,
     "directions"),
    ("dry two-dimensional", lambda: tavrenox.render_room(ROOM, numpy.zeros((2, 100)), 8000, (0, *SOURCE),
                                                         MICROPHONES), ValueError, "dry"),
    ("dry NaN", lambda: tavrenox.render_room(ROOM, [0.0, math.nan], 8000, (0, *SOURCE), MICROPHONES), ValueError,
     "dry"),
    ("path rows of 3", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, [SOURCE], MICROPHONES),
     ValueError, "source_path"),
    ("path times not increasing", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000,
                                                               [(0, *SOURCE), (0, 2, 2, 2)], MICROPHONES),
     tavrenox.Error, "source_path[1] time 0 s does not come after"),
    ("path outside", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, [(0, *SOURCE), (1, 9, 2, 2)],
                                                  MICROPHONES), tavrenox.Error, "source_path[1] position"),
    ("crossfade zero", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE), MICROPHONES,
                                                    crossfade=0), ValueError, "crossfade"),
    ("crossfade below a sample", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                              MICROPHONES, crossfade=1e-6, motion="crossfade"),
     tavrenox.Error,
     "shorter than one sample"),
    ("motion unknown", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE), MICROPHONES,
                                                    motion="warp"), ValueError, "motion"),
    ("rt60 of a century", lambda: tavrenox.Room.from_rt60((6, 5, 3), 100), tavrenox.Error,
     "rt60 100 s cannot be designed by simulation for the room (6, 5, 3)"),
    ("design sources without microphones", lambda: tavrenox.Room.from_rt60((6, 5, 3), 0.4, sources=[SOURCE]),
     ValueError, "sources and microphones must be given together"),
    ("design microphone outside", lambda: tavrenox.Room.from_rt60((6, 5, 3), 0.4, sources=[SOURCE],
                                                                  microphones=[(1, 1, 1), (7, 1, 1)]),
     tavrenox.Error, "design microphones[1] position (7, 1, 1) is outside the room (6, 5, 3)"),
    ("design source not finite", lambda: tavrenox.Room.from_rt60((6, 5, 3), 0.4, sources=[(1, math.nan, 1)],
                                                                 microphones=[(2, 2, 2)]),
     ValueError, "sources must be finite numbers"),
    ("design with no microphone", lambda: tavrenox.Room.from_rt60((6, 5, 3), 0.4, sources=[SOURCE],
                                                                  microphones=numpy.zeros((0, 3))),
     ValueError, "microphones must be of shape (N, 3) with N ≥ 1"),
    ("design positions with a formula", lambda: tavrenox.Room.from_rt60((6, 5, 3), 0.4, "eyring", sources=[SOURCE],
                                                                        microphones=[(2, 2, 2)]),
     tavrenox.Error, 'design positions are used only by the "simulated" rt60 method'),
    ("render source pattern unknown", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                                   MICROPHONES, source_pattern="shotgun"),
     ValueError, "source_pattern"),
    ("render source direction shape", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                                   MICROPHONES, source_direction=(0, 0, 1)),
     ValueError, "source_direction"),
    ("render even taps", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE), MICROPHONES,
                                                      fractional_taps=80), ValueError, "fractional_taps"),
    ("render length negative", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                            MICROPHONES, length=-1), ValueError, "length"),
    ("render max_order a float", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                              MICROPHONES, max_order=1.5), TypeError, "max_order"),
    ("render highpass at Nyquist", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                                MICROPHONES, highpass=4000),
     tavrenox.Error, "highpass cut-off is 4000 Hz"),
    ("late crossfade negative", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE),
                                                             MICROPHONES, late_crossfade=-0.1), ValueError,
     "late_crossfade"),
    ("late after NaN", lambda: tavrenox.render_room(ROOM, numpy.zeros(100), 8000, (0, *SOURCE), MICROPHONES,
                                                    late_after=float("nan")), ValueError, "late_after"),
]


@pytest.mark.parametrize("name, call, kind, named", REFUSED, ids=[case[0] for case in REFUSED])
def test_refused_arguments_name_themselves(name, call, kind, named):
    with pytest.raises(kind) as raised:
        call()
    text = str(raised.value)
    assert named in text
    assert "Unable to cast" not in text and "\n" not in text
