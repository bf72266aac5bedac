"""The scene tools: info's figures against hand computations and against the library's own
tables and renders, impulse-response files, the figure, and the commands' errors."""

import json
import math
import os
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy
import pytest
import soundfile

import tavrenox
from tavrenox import analysis
from tavrenox.cli import main

RECIPROCAL = 0.0029940119760479044


def scene_of(room, listener, path, **values):
    return tavrenox.Scene(room=room, listener=listener, path=path, **values)


def saturations(samples, rate, scene):
    """The render's saturated-sample count, read from its warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavrenox.render(samples, rate, scene)
    counts = [int(str(w.message).rsplit(" ", 1)[-1]) for w in caught if issubclass(w.category, RuntimeWarning)]
    return counts[0] if counts else 0


# ---- Direct sound, moves, complete tail ---------------------------------------------------------

# name, room, listener, source, rate: the direct sound worked out with pencil and the formulas
DIRECT_CASES = [
    ("5 x 4 x 3 at 8 kHz", (5, 4, 3), (4, 3, 2), (1, 1, 1), 8000, 14.0, 89),
    ("example room, point 2", (8, 6, 3), (6, 4, 1.7), (4, 5, 1.5), 44100, 5.04, 296),
    ("10 x 8 x 3 at 16 kHz", (10, 8, 3), (8, 6, 1.5), (2, 2, 1), 16000, 52.25, 346),
]


@pytest.mark.parametrize("name, room, listener, source, rate, squared, delay", DIRECT_CASES,
                         ids=[case[0] for case in DIRECT_CASES])
def test_direct_sound_against_hand_computation(name, room, listener, source, rate, squared, delay):
    # squared distance by hand; delay = trunc(distance · rate / 334)
    for count in (1, 3, 7):
        scene = scene_of(room, listener, [(*source, 1.0)], images_per_dimension=count)
        point = analysis.scene_info(scene, rate)["points"][0]
        assert point["distance"] == pytest.approx(math.sqrt(squared), rel=1e-12)
        assert point["direct_delay_samples"] == delay
        assert point["direct_delay_ms"] == pytest.approx(1000.0 * delay / rate)
        assert point["direct_gain"] == pytest.approx(1.0 / squared, rel=1e-12)


def test_switches_and_period_against_hand_computation():
    rate = 8000
    path = [(1, 1, 1, 0.5), (4, 1, 1, 0.25), (2, 3, 2, 0.75)]
    # 0.5, 0.25 and 0.75 s are exact: the moves fall on 4000, 4000 + 2000, 6000 + 6000 samples.
    info = analysis.scene_info(scene_of((5, 4, 3), (4, 3, 2), path, repeat=True, images_per_dimension=3), rate)
    assert [(s["sample"], s["point"]) for s in info["switches"]] == [(4000, 2), (6000, 3), (12000, 1)]
    assert [s["seconds"] for s in info["switches"]] == [0.5, 0.75, 1.5]
    assert [s["index"] for s in info["switches"]] == [1, 2, 0]
    assert info["period_samples"] == 12000 and info["period_seconds"] == 1.5

    info = analysis.scene_info(scene_of((5, 4, 3), (4, 3, 2), path, repeat=False, images_per_dimension=3), rate)
    assert [(s["sample"], s["point"]) for s in info["switches"]] == [(4000, 2), (6000, 3)]
    assert info["period_samples"] is None

    # 0.1 as a double lies just above one tenth: 1000 samples at 10 kHz fall short of it, so the
    # source moves at sample 1001, and the period is twice that.
    tenth = [(1, 1, 1, 0.1), (3, 2, 1, 0.1)]
    info = analysis.scene_info(scene_of((5, 4, 3), (4, 3, 2), tenth, repeat=True, images_per_dimension=1), 10000)
    assert [(s["sample"], s["point"]) for s in info["switches"]] == [(1001, 2), (2002, 1)]
    assert info["period_samples"] == 2002

    # A dwell time of 0 on the first point moves the source before the first sample.
    zero = [(1, 1, 1, 0.0), (3, 2, 1, 0.25)]
    info = analysis.scene_info(scene_of((5, 4, 3), (4, 3, 2), zero, repeat=True, images_per_dimension=1), rate)
    assert [(s["sample"], s["point"]) for s in info["switches"]] == [(0, 2), (2000, 1)]
    assert info["period_samples"] == 2001

    single = analysis.scene_info(scene_of((5, 4, 3), (4, 3, 2), [], images_per_dimension=1), rate)
    assert single["switches"] == [] and single["period_samples"] is None
    every_sample = analysis.scene_info(scene_of((5, 4, 3), (4, 3, 2), [], repeat=True, images_per_dimension=1), rate)
    assert [s["sample"] for s in every_sample["switches"]] == [0] and every_sample["period_samples"] == 1


def test_complete_tail_against_hand_computation():
    # Room 5 x 4 x 3, source (1, 1, 1), listener (4, 3, 2). One room per dimension: the nearest
    # left-out images lie at offsets 5 (x), 4 (y), 3 (z) against 3, 2, 1 of the direct path, so
    # the nearest is the z one, at √(9 + 4 + 9) = √22 m. Three rooms: offsets 7, 6, 5, nearest
    # √(9 + 4 + 25) = √38 m.
    for count, squared in ((1, 22.0), (3, 38.0)):
        scene = scene_of((5, 4, 3), (4, 3, 2), [(1, 1, 1, 1.0)], images_per_dimension=count)
        expected = math.floor(math.sqrt(squared) * RECIPROCAL * 8000)
        assert analysis.complete_tail(scene, 8000) == expected
        assert analysis.scene_info(scene, 8000)["complete_tail_samples"] == expected
    assert analysis.complete_tail(scene_of((5, 4, 3), (4, 3, 2), [(1, 1, 1, 1.0)], images_per_dimension=1), 8000) == 112


# name, room, listener, path: sources inside, on the walls and outside the room
TAIL_SCENES = [
    ("small room", (2, 1.5, 1), (1.5, 1, 0.6), [(0.3, 0.4, 0.5, 1)]),
    ("example room", (8, 6, 3), (6, 4, 1.7), [(1, 1, 1.5, 1), (7, 1, 2.5, 1)]),
    ("on the walls", (3, 2, 2), (3, 2, 0), [(0, 0, 2, 1)]),
    ("source outside", (3, 2, 2), (1, 1, 1), [(-4.5, 1.2, 0.9, 1), (7.5, 6, 2.5, 1)]),
]


@pytest.mark.parametrize("name, room, listener, path", TAIL_SCENES, ids=[case[0] for case in TAIL_SCENES])
def test_complete_tail_is_where_a_larger_count_first_adds_an_image(name, room, listener, path):
    rate = 8000
    for count in (1, 3, 5):
        scene = scene_of(room, listener, path, images_per_dimension=count, reflectivity=0.9)
        larger = scene_of(room, listener, path, images_per_dimension=count + 6, reflectivity=0.9)
        half = count // 2
        indices = numpy.arange(-(half + 3), half + 4)
        i, j, k = numpy.meshgrid(indices, indices, indices, indexing="ij")
        left_out = ((numpy.abs(i) > half) | (numpy.abs(j) > half) | (numpy.abs(k) > half)).ravel()
        for point in range(len(path)):
            delays, _ = tavrenox.image_sources(larger, rate, point)
            assert analysis.complete_tail(scene, rate, point) == delays[left_out].min()


def test_recommended_counts_model_the_tail():
    rate = 8000
    scene = scene_of((2, 1.5, 1), (1.5, 1, 0.6), [(0.3, 0.4, 0.5, 1), (1.8, 1.2, 0.2, 1)], reflectivity=0.9)
    for tail in (0.01, 0.03, 0.05):
        count = analysis.count_for_tail(scene, rate, tail)
        assert count % 2 == 1
        wanted = math.ceil(tail * rate)
        for point in range(len(scene.path)):
            def response(n):
                return tavrenox.impulse_response(scene_of(scene.room, scene.listener, scene.path,
                                                          reflectivity=0.9, images_per_dimension=n), rate, point)
            # That count and the next larger agree up to the tail...
            assert numpy.array_equal(response(count)[:wanted], response(count + 2)[:wanted])
        # ...and the next smaller count misses an image before it, at some point.
        if count > 1:
            smaller = [numpy.array_equal(
                tavrenox.impulse_response(scene_of(scene.room, scene.listener, scene.path, reflectivity=0.9,
                                                   images_per_dimension=count - 2), rate, p)[:wanted],
                tavrenox.impulse_response(scene_of(scene.room, scene.listener, scene.path, reflectivity=0.9,
                                                   images_per_dimension=count), rate, p)[:wanted])
                for p in range(len(scene.path))]
            assert not all(smaller)
        info = analysis.scene_info(scene, rate, tail=tail)
        assert info["count_for_tail"] == count
    # A room of no height never gets farther images on that axis: no count reaches a long tail.
    flat = scene_of((2, 1.5, 0), (1.5, 1, 0), [(0.3, 0.4, 0, 1)])
    assert analysis.count_for_tail(flat, rate, 1.0) is None


# ---- Reverberation -------------------------------------------------------------------------------


def test_reverberation_times_against_the_formulas():
    constant = 24.0 * math.log(10.0) / 334.0
    # The example room: V = 144 m³, S = 180 m², a = 1 − 0.85² = 0.2775.
    scene = scene_of((8, 6, 3), (6, 4, 1.7), [], reflectivity=0.85)
    times = analysis.reverberation_times(scene)
    assert times["absorption"] == pytest.approx(0.2775)
    assert times["sabine_seconds"] == pytest.approx(constant * 144 / (180 * 0.2775))
    assert times["eyring_seconds"] == pytest.approx(constant * 144 / (-180 * math.log(1 - 0.2775)))
    assert times["sabine_seconds"] == pytest.approx(0.47699, abs=1e-5)
    assert times["eyring_seconds"] == pytest.approx(0.40723, abs=1e-5)
    # The sign of the reflectivity does not change the energy a wall keeps.
    assert analysis.reverberation_times(scene_of((8, 6, 3), (6, 4, 1.7), [], reflectivity=-0.85)) == times
    anechoic = analysis.reverberation_times(scene_of((8, 6, 3), (6, 4, 1.7), [], reflectivity=0.0))
    assert anechoic["eyring_seconds"] == 0.0 and anechoic["sabine_seconds"] == pytest.approx(constant * 144 / 180)
    lossless = analysis.reverberation_times(scene_of((8, 6, 3), (6, 4, 1.7), [], reflectivity=1.0))
    assert math.isinf(lossless["sabine_seconds"]) and math.isinf(lossless["eyring_seconds"])


def test_decay_time_of_an_exponential_decay():
    rate = 8000
    for seconds in (0.2, 0.7):
        n = numpy.arange(int(2 * seconds * rate))
        # Amplitude falling 60 dB in `seconds`: energy falls 10^-6 over seconds·rate samples.
        h = 10.0 ** (-3.0 * n / (seconds * rate))
        read = analysis.decay_time(h, rate)
        assert read["method"] == "T20"
        assert read["seconds"] == pytest.approx(seconds, rel=0.01)
    # A flat start falls only 3 dB within its first half.
    assert analysis.decay_time(numpy.ones(100), rate, end=50) is None


def test_warnings():
    rate = 8000
    calm = analysis.scene_info(scene_of((8, 6, 3), (6, 4, 1.7), [(1, 1, 1.5, 1)], reflectivity=0.5,
                                        images_per_dimension=31), rate)
    assert calm["warnings"] == []
    cases = [
        ("listener lies outside the room (x < 0)", dict(listener=(-1, 4, 1.7))),
        ("path point 2 lies outside the room (y > 6, z < 0)", dict(path=[(1, 1, 1.5, 1), (1, 7, -1, 1)])),
        ("|reflectivity| >= 1", dict(reflectivity=-1.0)),
        ("less than half the Eyring time", dict(reflectivity=0.85, images_per_dimension=5)),
    ]
    for text, changes in cases:
        values = dict(room=(8, 6, 3), listener=(6, 4, 1.7), path=[(1, 1, 1.5, 1)], reflectivity=0.5,
                      images_per_dimension=31)
        values.update(changes)
        found = analysis.scene_info(tavrenox.Scene(**values), rate)["warnings"]
        assert len(found) == 1 and text in found[0], found


# ---- Levels ---------------------------------------------------------------------------------------


def test_response_sums():
    scene = scene_of((3, 2.5, 2), (2, 1.5, 1), [(0.5, 0.5, 0.5, 1)], reflectivity=-0.8, images_per_dimension=5)
    h = tavrenox.impulse_response(scene, 8000)
    point = analysis.scene_info(scene, 8000)["points"][0]
    assert point["dc_gain"] == pytest.approx(h.sum()) and point["magnitude_sum"] == pytest.approx(abs(h).sum())
    assert point["dc_gain"] < point["magnitude_sum"]  # the odd reflections are negative
    # An offset of the input comes out multiplied by gain · dc_gain once the response is filled.
    steady = numpy.full(len(h) + 200, 1000, dtype=numpy.int16)
    wet = tavrenox.render(steady, 8000, scene)
    assert abs(wet[-1] - 1000 * point["dc_gain"]) <= 1


def crafted_worst_case(h, peak=32767):
    """The input whose last output sample is as large as the response allows: every sample at
    full scale with the sign of the tap that weighs it."""
    signs = numpy.sign(h[::-1])
    return (peak * signs).astype(numpy.int16)


def test_safe_gain_is_safe_and_one_step_above_saturates():
    rate = 8000
    room, listener = (3, 2.5, 2), (2, 1.5, 1)
    for name, reflectivity, path in (("positive walls", 0.8, [(0.5, 0.5, 0.5, 1)]),
                                     ("negative walls", -0.8, [(0.5, 2.0, 1.5, 1)])):
        scene = scene_of(room, listener, path, reflectivity=reflectivity)
        samples = crafted_worst_case(tavrenox.impulse_response(scene, rate))
        safe = analysis.safe_gain(samples, rate, scene)
        for gain, expected in ((safe, False), (safe * (1 + 1e-6), True)):
            rendered = scene_of(room, listener, path, reflectivity=reflectivity, gain=gain)
            assert (saturations(samples, rate, rendered) > 0) == expected, (name, gain)
            assert analysis.saturating_samples(samples, rate, rendered) == saturations(samples, rate, rendered)
        # The negative of the same gain mirrors the output: the limit at −32769 is one step wider.
        negative = scene_of(room, listener, path, reflectivity=reflectivity, gain=-1.0)
        assert analysis.safe_gain(samples, rate, negative) < 0


def test_safe_gain_of_a_moving_source_and_noise():
    rate = 8000
    rng = numpy.random.default_rng(11)
    samples = rng.integers(-12000, 12001, 6000).astype(numpy.int16)
    path = [(0.5, 0.5, 0.5, 0.1), (2.5, 2.0, 1.5, 0.15), (1.0, 2.2, 0.4, 0.05)]
    scene = scene_of((3, 2.5, 2), (2, 1.5, 1), path, reflectivity=0.85, repeat=True)
    safe = analysis.safe_gain(samples, rate, scene)
    assert saturations(samples, rate, scene_of((3, 2.5, 2), (2, 1.5, 1), path, reflectivity=0.85, repeat=True,
                                               gain=safe)) == 0
    louder = scene_of((3, 2.5, 2), (2, 1.5, 1), path, reflectivity=0.85, repeat=True, gain=safe * 1.001)
    assert saturations(samples, rate, louder) > 0
    info = analysis.scene_info(louder, rate, samples=samples)
    assert info["safe_gain"] == safe and info["saturating_samples"] == saturations(samples, rate, louder)
    assert info["input_peak"] == int(numpy.abs(samples.astype(int)).max())
    # The sums at gain 1 are the render's output divided by the gain, to within the truncation.
    y = analysis.time_varying_response(samples, rate, scene)
    wet = tavrenox.render(samples, rate, scene_of((3, 2.5, 2), (2, 1.5, 1), path, reflectivity=0.85, repeat=True,
                                                  gain=safe))
    assert numpy.max(numpy.abs(wet - safe * y)) < 1.001
    assert analysis.safe_gain(numpy.zeros(10, dtype=numpy.int16), rate, scene) == math.inf


def test_sums_of_a_long_input_by_blocks_equal_a_direct_convolution():
    scene = scene_of((5, 4, 3), (4, 3, 2), [(1, 1, 1, 1)], reflectivity=0.8, images_per_dimension=7)
    h = tavrenox.impulse_response(scene, 8000)
    x = numpy.random.default_rng(5).integers(-30000, 30001, 150000).astype(numpy.int16)
    expected = numpy.convolve(x.astype(float), h)[:len(x)]
    assert numpy.allclose(analysis.time_varying_response(x, 8000, scene), expected, rtol=0, atol=1e-8)


# ---- Impulse-response files -----------------------------------------------------------------------


def test_impulse_response_files_read_back(tmp_path):
    rate = 16000
    scene = scene_of((5, 4, 3), (4, 3, 2), [(1, 1, 1, 0.5), (3.5, 1, 2.5, 0.5)], reflectivity=0.7,
                     images_per_dimension=7)
    wav = analysis.write_impulse_responses(scene, rate, tmp_path / "wav")
    npy = analysis.write_impulse_responses(scene, rate, tmp_path / "npy", file_format="npy")
    assert [os.path.basename(p) for p in wav] == ["point-1.wav", "point-2.wav", "responses.json"]
    for point in (0, 1):
        h = tavrenox.impulse_response(scene, rate, point)
        read, read_rate = soundfile.read(wav[point], dtype="float32")
        assert read_rate == rate and soundfile.info(wav[point]).subtype == "FLOAT"
        assert numpy.array_equal(read, h.astype(numpy.float32))
        assert numpy.array_equal(numpy.load(npy[point]), h)
    description = json.loads((tmp_path / "wav" / "responses.json").read_text())
    assert description["sample_rate"] == rate
    assert [(r["point"], r["position"], r["file"], r["factor"]) for r in description["responses"]] == [
        (1, [1, 1, 1], "point-1.wav", 1.0), (2, [3.5, 1, 2.5], "point-2.wav", 1.0)]

    normalized = analysis.write_impulse_responses(scene, rate, tmp_path / "n", [1], file_format="npy", normalize=True)
    h = tavrenox.impulse_response(scene, rate, 1)
    factor = json.loads((tmp_path / "n" / "responses.json").read_text())["responses"][0]["factor"]
    assert factor == pytest.approx(1.0 / numpy.abs(h).max())
    assert numpy.abs(numpy.load(normalized[0])).max() == pytest.approx(1.0)
    assert numpy.allclose(numpy.load(normalized[0]), h * factor)
    assert sorted(os.listdir(tmp_path / "n")) == ["point-2.npy", "responses.json"]  # no temporary left


def test_impulse_responses_refuse_what_they_cannot_write(tmp_path):
    scene = scene_of((5, 4, 3), (4, 3, 2), [])
    with pytest.raises(ValueError, match="whole number"):
        analysis.write_impulse_responses(scene, 8000.5, tmp_path)
    with pytest.raises(ValueError, match="unknown format"):
        analysis.write_impulse_responses(scene, 8000, tmp_path, file_format="flac")
    assert os.listdir(tmp_path) == []


# ---- The figure -----------------------------------------------------------------------------------


def test_figure_is_written_with_a_marker_for_the_listener_and_each_point(tmp_path):
    from matplotlib.figure import Figure
    import matplotlib.image

    path = [(1, 1, 1.5, 0.8), (4, 5, 1.5, 0.8), (7, 1, 2.5, 0.8), (2, 4, 1, 0.2)]
    for repeat in (True, False):
        scene = scene_of((8, 6, 3), (6, 4, 1.7), path, repeat=repeat, reflectivity=0.85, images_per_dimension=9)
        figure = Figure(figsize=(10, 8.5))
        _, artists = tavrenox.plot(scene, 8000, 1, figure=figure)
        for view in ("plan", "elevation"):
            drawn = artists[view]
            ax = drawn["listener"].axes
            children = ax.get_children()
            assert drawn["listener"] in children
            assert len(drawn["points"]) == len(path) and all(p in children for p in drawn["points"])
            assert len(drawn["travel"]) == len(path) - 1 + (1 if repeat else 0)
            numbers = [t.get_text() for t in drawn["labels"] if t.get_text().isdigit()]
            assert numbers == ["1", "2", "3", "4"]
            # Four images of one reflection in the view's two axes, each in its mirrored room.
            assert len(drawn["images"]) == 4 and len(drawn["mirrored_rooms"]) == 4
        dwell = [t.get_text() for t in artists["plan"]["labels"] if not t.get_text().isdigit()]
        assert dwell == ["0.8 s", "0.8 s", "0.8 s", "0.2 s" if repeat else "stays"]
        response = artists["response"]
        assert response["direct"].get_xdata()[0] == pytest.approx(1000.0 * 53 / 8000)  # 2.245 m
        assert response["decay_time"] is not None and response["fit"] is not None
        out = tmp_path / f"scene-{repeat}.png"
        figure.savefig(out, dpi=60)
        picture = matplotlib.image.imread(out)
        ink = numpy.mean(numpy.any(picture[:, :, :3] < 0.9, axis=2))
        assert 0.03 < ink < 0.6  # drawn on, not blank, not a solid block

    # A long walk (95 points, one repeated) is a line with a few arrows and time marks: the first
    # and last point numbered, not a label per point.
    walk = tavrenox.trajectory([(1, 3.5, 1.5), (9, 3.5, 1.5), (9, 6, 1.5), (2, 7, 2)], speed=1.0, step=0.2)
    walk = walk[:40] + [walk[39]] + walk[40:]
    for repeat in (True, False):
        scene = scene_of((10, 8, 3), (5, 2, 1.5), walk, repeat=repeat)
        figure = Figure(figsize=(10, 8.5))
        _, artists = tavrenox.plot(scene, 8000, figure=figure)
        drawn = artists["plan"]
        line = drawn["travel"][0]
        assert len(line.get_xdata()) == len(walk) and len(drawn["travel"]) == 1 + 4 + (1 if repeat else 0)
        assert [t.get_text() for t in drawn["labels"] if t.get_text().isdigit()] == ["1", str(len(walk))]
        times = [t.get_text() for t in drawn["labels"] if t.get_text().endswith(" s")]
        arrivals = numpy.concatenate([[0.0], numpy.cumsum([p[3] for p in walk[:-1]])])
        assert times[0] == "0 s" and times[-1] == f"{arrivals[-1]:.3g} s" and len(times) == 5
        figure.savefig(tmp_path / "walk.png", dpi=60)

    # plot_scene into a user's own axes, and into the current axes.
    import matplotlib.pyplot as plt

    scene = scene_of((5, 4, 3), (4, 3, 2), [])
    fig, ax = plt.subplots()
    drawn = tavrenox.plot_scene(scene, ax, view="elevation", images_of=None)
    assert drawn["listener"].axes is ax and drawn["images"] == [] and drawn["travel"] == []
    assert tavrenox.plot_scene(scene)["listener"].axes is plt.gca()
    plt.close("all")
    with pytest.raises(ValueError, match="unknown view"):
        tavrenox.plot_scene(scene, view="side")


# ---- Commands -------------------------------------------------------------------------------------

SCENE_TEXT = "2.0\n1\n5 4 3\n0.8\n7\n4 3 2\n1 1 1 0.5\n4 1 1 0.25\n2 3 2 0.75\n"


@pytest.fixture
def files(tmp_path):
    scene = tmp_path / "scene.txt"
    scene.write_text(SCENE_TEXT)
    dry = tmp_path / "dry.wav"
    rng = numpy.random.default_rng(3)
    soundfile.write(dry, rng.integers(-8000, 8001, 4000).astype(numpy.int16), 8000, subtype="PCM_16")
    stereo = tmp_path / "stereo.wav"
    soundfile.write(stereo, numpy.zeros((100, 2), dtype=numpy.int16), 8000, subtype="PCM_16")
    bad = tmp_path / "bad.txt"
    bad.write_text("1.0\n1\n5 4\n")
    # The default point at the room's centre, where the listener stands.
    coinciding = tmp_path / "coinciding.txt"
    coinciding.write_text("1.0\n0\n5 4 3\n0.8\n3\n2.5 2 1.5\n")
    return {"dir": tmp_path, "scene": str(scene), "dry": str(dry), "stereo": str(stereo), "bad": str(bad),
            "coinciding": str(coinciding)}


def command(capsys, *arguments):
    code = main([str(a) for a in arguments])
    out, err = capsys.readouterr()
    return code, out, err


def test_info_text_and_json(files, capsys):
    code, out, err = command(capsys, "info", files["scene"], "--rate", 8000, "--tail", 0.2)
    assert code == 0 and err.startswith("warning: ") and "Eyring" in err
    assert "Sabine" in out and "sample 4000" in out and "repeats every 12000 samples" in out
    code, out, err = command(capsys, "info", files["scene"], "--input", files["dry"], "--tail", 0.2, "--json")
    assert code == 0 and err == ""
    info = json.loads(out)
    for key in ("points", "switches", "complete_tail_seconds", "count_for_tail", "sabine_seconds", "eyring_seconds",
                "safe_gain", "saturating_samples", "warnings"):
        assert key in info, key
    for key in ("position", "distance", "direct_delay_samples", "direct_gain", "dc_gain", "magnitude_sum"):
        assert key in info["points"][0], key
    assert [(s["sample"], s["point"]) for s in info["switches"]] == [(4000, 2), (6000, 3), (12000, 1)]
    samples, _ = soundfile.read(files["dry"], dtype="int16")
    scene = tavrenox.Scene.from_file(files["scene"])
    assert info["sample_rate"] == 8000 and info["saturating_samples"] == saturations(samples, 8000, scene)
    assert info == json.loads(json.dumps(analysis.scene_info(scene, 8000, samples=samples, tail=0.2)))


def test_commands_show_the_scene_files_warnings_as_warning_lines(files, capsys):
    comma = files["dir"] / "comma.txt"
    comma.write_text("1.0\n1\n8 6 3\n0,85\n3\n6 4 1.7\n1 1 1.5 0.5\n")
    warning = (f'warning: {comma}: Line 4: "0,85" reads as 0; the text from "," on is ignored '
               '(the decimal point is ".")')
    code, out, err = command(capsys, "info", comma, "--rate", 8000)
    assert code == 0 and err.startswith(warning), err
    code, out, err = command(capsys, "info", comma, "--rate", 8000, "--json")
    assert code == 0 and json.loads(out)["warnings"][0] == warning[len("warning: "):]
    code, out, err = command(capsys, "ir", comma, "--rate", 8000, files["dir"] / "comma-irs")
    assert code == 0 and err.startswith(warning), err


def test_info_names_each_source_outside_the_room_once(files, capsys):
    # Points 1 and 3 lie outside the 8 x 6 x 3 m room (z above it; x and y below it), point 2 inside.
    outside = files["dir"] / "outside.txt"
    outside.write_text("1.0\n1\n8 6 3\n0.5\n31\n6 4 1.7\n1 1 3.5 0.5\n4 5 1.5 0.5\n-1 -2 1 0.5\n")
    expected = [f"{outside}: Line 7: the source at 1, 1, 3.5 is outside the room, which spans 0 to 8, 6, 3 m",
                f"{outside}: Line 9: the source at -1, -2, 1 is outside the room, which spans 0 to 8, 6, 3 m"]
    code, out, err = command(capsys, "info", outside, "--rate", 8000)
    assert code == 0 and err.splitlines() == ["warning: " + line for line in expected], err
    code, out, err = command(capsys, "info", outside, "--rate", 8000, "--json")
    assert code == 0 and err == "" and json.loads(out)["warnings"] == expected
    # A scene made in Python has no reader to name them: scene_info does.
    scene = tavrenox.Scene.from_file(outside)
    found = analysis.scene_info(tavrenox.Scene(room=scene.room, listener=scene.listener, path=scene.path,
                                               reflectivity=0.5, images_per_dimension=31), 8000)["warnings"]
    assert found == ["path point 1 lies outside the room (z > 3)", "path point 3 lies outside the room (x < 0, y < 0)"]


def test_ir_and_plot_commands_write_their_files(files, capsys):
    out_dir = files["dir"] / "irs"
    code, out, err = command(capsys, "ir", files["scene"], "--rate", 8000, out_dir, "--all", "--format", "npy")
    assert code == 0 and err == ""
    assert out.split() == [str(out_dir / n) for n in ("point-1.npy", "point-2.npy", "point-3.npy", "responses.json")]
    scene = tavrenox.Scene.from_file(files["scene"])
    assert numpy.array_equal(numpy.load(out_dir / "point-3.npy"), tavrenox.impulse_response(scene, 8000, 2))
    code, out, err = command(capsys, "ir", files["scene"], "--rate", 8000, out_dir, "--point", 2, "--normalize")
    assert code == 0 and out.split() == [str(out_dir / "point-2.wav"), str(out_dir / "responses.json")]
    assert numpy.abs(soundfile.read(out_dir / "point-2.wav")[0]).max() == pytest.approx(1.0)

    picture = files["dir"] / "scene.svg"
    code, out, err = command(capsys, "plot", files["scene"], picture, "--rate", 8000, "--point", 3)
    assert code == 0 and out.strip() == str(picture) and picture.read_text().startswith("<?xml")


# (arguments, exit code, start of the one line on standard error); {name} are the fixture's files
ERROR_CASES = [
    (["info", "{scene}"], 2, "python3 -m tavrenox info: error: give --rate"),
    (["info", "{scene}", "--rate", "0"], 2, "python3 -m tavrenox info: error: argument --rate"),
    (["info", "{scene}", "--rate", "nan"], 2, "python3 -m tavrenox info: error: argument --rate"),
    (["info", "{scene}", "--rate", "8000", "--tail", "-1"], 2, "python3 -m tavrenox info: error: argument --tail"),
    (["info", "{scene}", "--rate", "8000", "--colour"], 2, "python3 -m tavrenox info: error: unrecognized arguments"),
    (["info", "{dir}/none.txt", "--rate", "8000"], 1, "Unable to open {dir}/none.txt for input"),
    (["info", "{bad}", "--rate", "8000"], 1, "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions"),
    (["info", "{scene}", "--input", "{stereo}"], 1, "Error: Input file must be a 16 bit mono PCM file"),
    (["info", "{scene}", "--input", "{dir}/none.wav"], 1, "Unable to open {dir}/none.wav for input"),
    (["info", "{scene}", "--input", "{scene}"], 1, "Error: {scene} is not a readable sound file"),
    (["ir", "{scene}", "{dir}/o"], 2, "python3 -m tavrenox ir: error: the following arguments are required: --rate"),
    (["ir", "{scene}", "{dir}/o", "--rate", "8000", "--point", "4"], 2,
     "python3 -m tavrenox ir: error: --point 4: the scene has 3 path points"),
    (["ir", "{scene}", "{dir}/o", "--rate", "8000", "--point", "0"], 2, "python3 -m tavrenox ir: error: argument --point"),
    (["ir", "{scene}", "{dir}/o", "--rate", "8000", "--point", "1", "--all"], 2,
     "python3 -m tavrenox ir: error: argument --all: not allowed with argument --point"),
    (["ir", "{scene}", "{dir}/o", "--rate", "8000.5"], 2, "python3 -m tavrenox ir: error: --rate 8000.5: a WAV file"),
    (["ir", "{bad}", "{dir}/o", "--rate", "8000"], 1, "Error: Line 3 requires 3 parameters"),
    (["ir", "{scene}", "{scene}", "--rate", "8000"], 1, "Error: "),
    (["plot", "{scene}", "{dir}/p.jpg"], 2, "python3 -m tavrenox plot: error: {dir}/p.jpg: the picture's name must end"),
    (["plot", "{scene}", "{dir}/p.png", "--point", "9"], 2, "python3 -m tavrenox plot: error: --point 9"),
    (["plot", "{bad}", "{dir}/p.png"], 1, "Error: Line 3 requires 3 parameters"),
    (["plot", "{scene}", "{dir}/p.png", "--rate", "-5"], 2, "python3 -m tavrenox plot: error: argument --rate"),
    (["plot", "{scene}", "{dir}/p.png", "--dpi", "100000"], 2,
     "python3 -m tavrenox plot: error: argument --dpi: at most 1200 dots per inch, not 100000"),
    (["plot", "{scene}", "{dir}/p.png", "--dpi", "0"], 2, "python3 -m tavrenox plot: error: argument --dpi: must be"),
    (["plot", "{scene}", "{dir}/p.png", "--dpi", "7.5"], 2, "python3 -m tavrenox plot: error: argument --dpi: not a"),
    (["ir", "{scene}", "{dir}/o", "--rate", "3e9"], 1,
     "Error: a WAV file holds rates below 2147483648 samples per second, not 3000000000.0: use the npy"),
]
COINCIDING = "Error: Source position 1 (2.5, 2, 1.5) puts the listener on the source or one of its reflections"
ERROR_CASES += [
    (["info", "{coinciding}", "--rate", "8000"], 1, COINCIDING),
    (["ir", "{coinciding}", "{dir}/o", "--rate", "8000"], 1, COINCIDING),
    (["plot", "{coinciding}", "{dir}/p.png"], 1, COINCIDING),
]


@pytest.mark.parametrize("arguments, code, message", ERROR_CASES, ids=[" ".join(c[0]) for c in ERROR_CASES])
def test_command_errors_are_one_line(files, capsys, arguments, code, message):
    names = {k: v for k, v in files.items()}
    exit_code, out, err = command(capsys, *[a.format(**names) for a in arguments])
    assert exit_code == code
    assert out == ""
    assert err.count("\n") == 1 and err.startswith(message.format(**names)), err
    assert not os.path.exists(files["dir"] / "p.png") and not os.path.exists(files["dir"] / "o")


def test_plot_refuses_to_overwrite_the_scene(files, capsys):
    shown = files["dir"] / "scene.png"
    shown.write_text(SCENE_TEXT)
    code, out, err = command(capsys, "plot", shown, shown)
    assert code == 1 and err.startswith("Error: ") and err.count("\n") == 1
    assert shown.read_text() == SCENE_TEXT


def test_commands_as_a_shell_runs_them(files):
    environment = dict(os.environ)
    run = [sys.executable, "-m", "tavrenox"]
    for name in ("info", "ir", "plot"):
        shown = subprocess.run(run + [name, "--help"], capture_output=True, text=True, env=environment)
        assert shown.returncode == 0 and shown.stdout.startswith(f"usage: python3 -m tavrenox {name}")
    with open(files["dry"], "rb") as stdin:
        read = subprocess.run(run + ["info", files["scene"], "--input", "/dev/stdin", "--json"], stdin=stdin,
                              capture_output=True, text=True, env=environment)
    assert read.returncode == 0 and json.loads(read.stdout)["input_samples"] == 4000
    refused = subprocess.run(run + ["plot", files["scene"]], capture_output=True, text=True, env=environment)
    assert refused.returncode == 2 and refused.stderr.count("\n") == 1


def test_a_reader_that_stops_early_ends_the_command_without_a_traceback():
    # `path ... | head -1`: the lines after the first meet a closed pipe.
    run = [sys.executable, "-m", "tavrenox", "path", "--waypoints", "1,1,1 4,3,1", "--speed", "0.001",
           "--step", "0.01"]
    walker = subprocess.Popen(run, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = walker.stdout.readline()
    walker.stdout.close()
    _, err = walker.communicate(timeout=120)
    assert [float(value) for value in first.split()[:3]] == [1.0, 1.0, 1.0]
    assert err == b"" and walker.returncode == 1


def test_ir_refuses_a_response_longer_than_a_wav_file_holds(files, capsys, monkeypatch):
    # A WAV file's sizes are 32-bit: a longer response would be written with a wrapped size and
    # read back cut short. The limit is lowered here to below this scene's responses.
    from tavrenox import wav_limits

    out_dir = files["dir"] / "irs"
    longest = max(len(tavrenox.impulse_response(tavrenox.Scene.from_file(files["scene"]), 8000, p)) for p in range(3))
    monkeypatch.setattr(wav_limits, "WAV_DATA_LIMIT", 4 * longest - 4)
    code, out, err = command(capsys, "ir", files["scene"], "--rate", 8000, out_dir, "--all")
    assert code == 1 and out == ""
    assert err.startswith("Error: the impulse response of point ") and "use the npy format" in err
    assert err.count("\n") == 1 and not out_dir.exists()
    code, out, err = command(capsys, "ir", files["scene"], "--rate", 8000, out_dir, "--all", "--format", "npy")
    assert code == 0 and err == ""


def test_info_and_responses_of_a_long_path_are_each_points_own_tables():
    # Each point's tables come from a scene of that point alone once the path is checked: the
    # same figures as the point's tables in the whole scene, and the whole path's refusals.
    rate = 8000
    path = tavrenox.trajectory([(1, 1, 1.5), (7, 5, 2.5), (2, 5, 1)], 1.3, 0.05)
    scene = tavrenox.Scene(room=(8, 6, 3), listener=(6, 4, 1.7), path=path, reflectivity=-0.7,
                           images_per_dimension=7, gain=0.3)
    info = analysis.scene_info(scene, rate)
    responses = analysis.impulse_responses(scene, rate)
    middle = (7 ** 3 - 1) // 2
    for index in range(0, len(path), 9):
        delays, gains = tavrenox.image_sources(scene, rate, index)
        h = tavrenox.impulse_response(scene, rate, index)
        point = info["points"][index]
        assert (point["direct_delay_samples"], point["direct_gain"]) == (delays[middle], gains[middle])
        assert (point["dc_gain"], point["response_samples"]) == (float(numpy.sum(h)), len(h))
        assert numpy.array_equal(responses[index]["response"], h)
    coinciding = list(path)
    coinciding[3] = (6.0, 4.0, 1.7, 0.05)
    scene = tavrenox.Scene(room=(8, 6, 3), listener=(6, 4, 1.7), path=coinciding)
    with pytest.raises(tavrenox.Error, match=r"^Source position 4 \(6, 4, 1.7\) puts the listener"):
        analysis.scene_info(scene, rate)
    with pytest.raises(tavrenox.Error, match=r"^Source position 4 "):
        analysis.impulse_responses(scene, rate)
