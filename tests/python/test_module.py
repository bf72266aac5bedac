"""The Python module against the program: renders byte for byte, the source's moves, the tables,
scenes and their text, errors, and the GIL released while rendering."""

import math
import os
import random
import re
import struct
import threading
import time
import warnings

import numpy
import pytest

import tavrenox
from program_runs import run_program


def signal(length, seed, loudness=20000):
    """A reproducible dry signal: noise with silences and a few full-scale samples."""
    rng = numpy.random.default_rng(seed)
    samples = rng.integers(-loudness, loudness + 1, length)
    samples[rng.random(length) < 0.1] = 0
    if length > 10:
        samples[::97] = 32767
        samples[5::89] = -32768
    return samples.astype(numpy.int16)


# name, scene text, rate, input length
RENDER_CASES = [
    ("four points repeating",
     "1.0\n1\n5 4 3\n0.8\n5\n4 3 2\n1 1 1 0.01\n4 1 1 0.005\n2 3 2 0.02\n", 8000, 3000),
    ("ending path", "0.5\n0\n6 4 3\n0.9\n7\n4.5 2 1.6\n1 1 1.5 0.02\n5 3 1.5 0.02\n", 11025, 2500),
    ("saturation", "40.0\n0\n3 3 3\n0.9\n3\n1 1 1\n2 2 2 1\n", 8000, 1500),
    ("reflectivity 0", "1.0\n0\n5 4 3\n0\n5\n4 3 2\n1 1 1 1\n", 16000, 1200),
    ("negative reflectivity", "-2.0\n3\n4 3 2.5\n-0.7\n5\n3 2 1\n1 1 1 0.004\n3.5 2.5 2 0.003\n", 7919, 2000),
    ("default point, ending", "1.0\n0\n5 4 3\n0.8\n3\n4 3 2\n", 22050, 1000),
    ("default point moving every sample", "0.8\n1\n5 4 3\n0.7\n3\n4 3 2\n", 8000, 700),
    ("dwell 0 on the first point", "1.0\n0\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 0\n3 2 1 0.01\n", 8000, 600),
    ("negative dwell, repeating", "1.0\n1\n5 4 3\n0.8\n3\n4 3 2\n1 1 1 -0.5\n3 2 1 0.002\n", 8000, 600),
    ("0.1 s at 44.1 kHz", "1.0\n1\n3 3 3\n0.5\n1\n2 2 2\n1 1 1 0.1\n2.5 1 1 0.1\n", 44100, 9000),
    ("source beyond the walls",
     "1.0\n1\n3 2 2\n0.6\n3\n1 1 1\n-0.7 1.2 0.9 0.01\n4.5 3 2.5 0.01\n", 8000, 800),
    ("odd rate 1 Hz", "1.0\n1\n1 1 1\n0.9\n3\n0.5 0.5 0.5\n0.2 0.2 0.2 3\n0.8 0.8 0.8 2\n", 1, 40),
    ("empty input", "1.0\n1\n5 4 3\n0.8\n5\n4 3 2\n1 1 1 0.5\n", 8000, 0),
    ("one sample", "3.0\n1\n5 4 3\n0.8\n5\n4 3 2\n1 1 1 0\n", 8000, 1),
]


@pytest.mark.parametrize("name, text, rate, length", RENDER_CASES, ids=[case[0] for case in RENDER_CASES])
def test_render_equals_the_program(tmp_path, name, text, rate, length):
    samples = signal(length, seed=len(name))
    program = run_program(str(tmp_path), samples, rate, text)
    assert program.code == 0, program.stdout
    scene = tavrenox.Scene.parse(text)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rendered = tavrenox.render(samples, rate, scene)
    assert rendered.dtype == numpy.int16 and rendered.shape == samples.shape
    assert rendered.tobytes() == program.output.tobytes()

    # The saturation warning is the program's standard-error line, and only when it printed one.
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert messages == program.stderr.splitlines()
    if name == "saturation":
        assert messages and messages[0].startswith("Warning: output samples saturated")

    # render_file writes the program's bytes and returns the saturated count.
    output = tmp_path / "module.wav"
    saturated = tavrenox.render_file(tmp_path / "dry.wav", output, str(tmp_path / "scene.txt"), threads=2)
    assert output.read_bytes() == (tmp_path / "wet.wav").read_bytes()
    assert saturated == (int(program.stderr.split()[-1]) if program.stderr else 0)


def random_scene_text(rng):
    """A random scene of a few rooms: odd counts, every kind of reflectivity and dwell time, gains that
    saturate, sources beyond the walls. Returns the scene text and a sample rate."""
    rate = rng.choice([8000, 7919, 11025, 16000, 22050])
    room = [rng.uniform(0.5, 3.0) for _ in range(3)]
    listener = [rng.uniform(0.02, 1.0) * r for r in room]
    reflectivity = rng.choice([0.0, -rng.uniform(0.1, 0.95), rng.uniform(0.1, 1.0), rng.uniform(0.1, 1.0)])
    gain = rng.uniform(0.02, 40.0 if rng.random() < 0.2 else 1.5) * (-1 if rng.random() < 0.2 else 1)
    lines = [repr(gain), str(rng.choice([0, 0, 1, 2, 5])), " ".join(map(repr, room)), repr(reflectivity),
             str(rng.choice([1, 3, 5, 7])), " ".join(map(repr, listener))]
    for _ in range(rng.randrange(0, 5)):
        beyond = rng.random() < 0.1
        point = [r * (rng.uniform(-1.0, -0.05) if beyond else rng.uniform(0.02, 1.0)) for r in room]
        dwell = rng.choice([0.0, -rng.uniform(0, 0.01), rng.randrange(1, 200) / rate,
                            rng.uniform(0.0005, 0.03)])
        lines.append(" ".join(map(repr, point + [dwell])))
    return "\n".join(lines) + "\n", rate


def test_random_scenes_render_as_the_program_or_fail_with_its_line(tmp_path):
    rng = random.Random(2026)
    for seed in range(40):
        text, rate = random_scene_text(rng)
        samples = signal(rng.randrange(0, 900), seed)
        program = run_program(str(tmp_path), samples, rate, text)
        scene = tavrenox.Scene.parse(text)
        if program.code != 0:
            with pytest.raises(tavrenox.Error) as raised:
                tavrenox.render(samples, rate, scene)
            assert str(raised.value) == program.last_line, text
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            rendered = tavrenox.render(samples, rate, scene, threads=rng.choice([None, 1, 2]))
        assert rendered.tobytes() == program.output.tobytes(), text


def passes_of(transcript):
    """The line kinds of the streaming passes: 'P' progress, 'U' update, in order."""
    kinds = []
    for line in transcript.splitlines():
        if line.endswith("percent done"):
            kinds.append("P")
        elif line == "Updating impulse response":
            kinds.append("U")
    return kinds


def replayed_switches(scene, rate, count):
    """The source's moves, replayed pass by pass with 80-bit quotients as the loop compares them."""
    path = scene.path
    successor = [i + 1 for i in range(len(path) - 1)] + [0 if scene.repeat else None]
    moves, current, since = [], 0, 0
    for sample in range(count):
        following = successor[current]
        elapsed = numpy.longdouble(since) / numpy.longdouble(rate)
        if following is not None and elapsed >= numpy.longdouble(path[current][3]):
            current, since = following, 0
            moves.append((sample, current))
        since += 1
    return moves


@pytest.mark.parametrize("name, text, rate, length", RENDER_CASES, ids=[case[0] for case in RENDER_CASES])
def test_switch_samples_match_the_update_lines(tmp_path, name, text, rate, length):
    scene = tavrenox.Scene.parse(text)
    samples, points = tavrenox.switch_samples(scene, rate, length)
    assert samples.dtype == numpy.int64 and points.dtype == numpy.int64
    moves = list(zip(samples.tolist(), points.tolist()))
    assert moves == replayed_switches(scene, rate, length)

    # The transcript, pass by pass: a progress line where the ring position is a multiple of 500,
    # then an update line where the source moves; the final pass (sample `length`, which finds
    # the end of the input) may move the source too.
    program = run_program(str(tmp_path), signal(length, 1), rate, text)
    ring = tavrenox.history_length(scene, rate)
    final_samples, _ = tavrenox.switch_samples(scene, rate, length + 1)
    moved = set(final_samples.tolist())
    assert moved - set(samples.tolist()) <= {length}
    expected = []
    for sample in range(length + 1):
        if sample % ring % 500 == 0:
            expected.append("P")
        if sample in moved:
            expected.append("U")
    assert passes_of(program.stdout) == expected


def test_strided_views_render_as_their_contiguous_copies():
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 0.01), (3, 1, 2, 0.01)],
                           reflectivity=0.8, repeat=True)
    base = signal(6000, 3)
    matrix = base.reshape(2000, 3)
    swapped = base.astype(">i2")
    views = {
        "every third": base[::3],
        "reversed": base[::-1],
        "column": matrix[:, 1],
        "offset slice": base[7:4007],
        "other byte order": swapped,
    }
    before = base.copy()
    for name, view in views.items():
        expected = tavrenox.render(numpy.ascontiguousarray(view, dtype=numpy.int16), 8000, scene)
        assert tavrenox.render(view, 8000, scene).tobytes() == expected.tobytes(), name
    assert numpy.array_equal(base, before)
    readonly = base.copy()
    readonly.flags.writeable = False
    assert tavrenox.render(readonly, 8000, scene).tobytes() == tavrenox.render(base, 8000, scene).tobytes()


def test_one_thread_and_all_threads_give_the_same_bytes():
    scene = tavrenox.Scene(room=(10, 8, 4), listener=(6, 4, 1.7),
                           path=[(1, 1, 1, 0.3), (8, 2, 2, 0.2), (4, 6, 3, 0.25)],
                           reflectivity=0.85, images_per_dimension=9, repeat=True)
    samples = signal(3 * 16000, 4, loudness=3000)
    default = tavrenox.render(samples, 16000, scene)
    assert tavrenox.render(samples, 16000, scene, threads=1).tobytes() == default.tobytes()
    assert tavrenox.render(samples, 16000, scene, threads=3).tobytes() == default.tobytes()
    assert tavrenox.render(samples, 16000, scene, threads=10_000).tobytes() == default.tobytes()
    assert tavrenox.render(samples, 16000, scene, threads=2**70).tobytes() == default.tobytes()


def test_renders_in_parallel_threads_equal_renders_one_after_another():
    scenes = [tavrenox.Scene(room=(6 + k, 5, 3), listener=(4, 3, 2),
                             path=[(1, 1, 1, 0.05 + 0.01 * k), (5, 4, 2, 0.05)],
                             reflectivity=0.8, images_per_dimension=7, repeat=True) for k in range(6)]
    samples = signal(20000, 5, loudness=3000)
    expected = [tavrenox.render(samples, 16000, scene, threads=1).tobytes() for scene in scenes]
    results = [None] * len(scenes)

    def work(k):
        for _ in range(3):
            results[k] = tavrenox.render(samples, 16000, scenes[k], threads=2).tobytes()

    workers = [threading.Thread(target=work, args=(k,)) for k in range(len(scenes))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert results == expected


def test_the_gil_is_released_while_rendering():
    # Many moves of a source among 31 rooms per dimension: every move recomputes 29,791 images,
    # long enough to see whether another Python thread runs in the middle of the render.
    scene = tavrenox.Scene(room=(20, 15, 10), listener=(6, 4, 1.7),
                           path=[(3, 3, 1.5, 0.002), (15, 4, 2, 0.002)], reflectivity=0.85,
                           images_per_dimension=31, repeat=True)
    samples = signal(44100, 6, loudness=1000)
    window = {}

    def render():
        window["start"] = time.perf_counter()
        tavrenox.render(samples, 44100, scene, threads=1)
        window["end"] = time.perf_counter()

    renderer = threading.Thread(target=render)
    ticks = []
    renderer.start()
    while renderer.is_alive():
        ticks.append(time.perf_counter())
    renderer.join()
    start, end = window["start"], window["end"]
    assert end - start > 0.05, "the render is too short to tell"
    middle = [t for t in ticks if start + 0.3 * (end - start) < t < start + 0.7 * (end - start)]
    assert len(middle) > 100


def test_errors_carry_the_program_line(tmp_path):
    good = "1.0\n1\n5 4 3\n0.8\n5\n4 3 2\n"
    cases = [
        ("1.0\n1\n5 4\n", "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions"),
        ("1.0\n1\n5 4 3\n", "Error: EOF reached before all parameters input"),
        ("", "Error: EOF reached before all parameters input"),
        ("1.0\n1\n5 4 3\n0.8\n4\n4 3 2\n",
         "Error: The number of reflected rooms per dimension must be odd (for symmetry)"),
        ("1.0\n1\n5 4 3\n0.8\n5\n6 3 2\n", "Error: Listener position puts listener outside of room "),
        (good + "1 1 1 0.5\n1 1 1\n",
         "Error: Line 8 requires 4 parameters (X,Y,Z,t): sound position position and time"),
        ("x\n", "Error: Line 1 requires 1 parameter the gain for the input file"),
    ]
    for text, line in cases:
        with pytest.raises(tavrenox.Error) as raised:
            tavrenox.Scene.parse(text)
        # The whole line is kept; str() is its message.
        assert raised.value.line == line
        assert str(raised.value) == line.removeprefix("Error: ").rstrip(" ")
        assert isinstance(raised.value, ValueError)
        scene_file = tmp_path / "bad.txt"
        scene_file.write_text(text)
        with pytest.raises(tavrenox.Error) as from_file:
            tavrenox.Scene.from_file(scene_file)
        assert from_file.value.line == line
        # The program prints the same line for the same file.
        program = run_program(str(tmp_path), signal(10, 1), 8000, text)
        assert program.code == 255 and program.last_line == line

    missing = str(tmp_path / "missing.txt")
    with pytest.raises(tavrenox.Error, match=r"^Unable to open .*missing\.txt for input$"):
        tavrenox.Scene.from_file(missing)
    with pytest.raises(tavrenox.Error, match="^Unable to open .* for input$"):
        tavrenox.render_file(tmp_path / "none.wav", tmp_path / "out.wav", missing)

    # Values are checked as the lines of a scene file.
    with pytest.raises(tavrenox.Error, match="^The number of reflected rooms"):
        tavrenox.Scene(room=(5, 4, 3), listener=(1, 1, 1), images_per_dimension=4)
    room_line = r"^Line 3 requires 3 parameters \(X,Y,Z\): the room dimensions$"
    with pytest.raises(tavrenox.Error, match=room_line):
        tavrenox.Scene(room=(5, math.inf, 3), listener=(1, 1, 1))
    with pytest.raises(tavrenox.Error, match=r"^Line 8 requires 4 parameters"):
        tavrenox.Scene(room=(5, 4, 3), listener=(1, 1, 1), path=[(1, 1, 1, 0), (1, 1, math.nan, 0)])
    with pytest.raises(tavrenox.Error, match="^Listener position puts listener outside of room$"):
        tavrenox.Scene(room=(5, 4, 3), listener=(1, 5, 1))
    with pytest.raises(TypeError):
        tavrenox.Scene(room=(5, 4), listener=(1, 1, 1))
    with pytest.raises(TypeError):
        tavrenox.Scene(room=(5, 4, 3), listener=(1, 1, 1), path=[(1, 1, 1)])

    scene = tavrenox.Scene.parse(good)
    samples = signal(100, 2)
    for rate in (0, -8000, math.nan, math.inf, -math.inf):
        for refused in (lambda: tavrenox.render(samples, rate, scene),
                        lambda: tavrenox.image_sources(scene, rate),
                        lambda: tavrenox.switch_samples(scene, rate, 10)):
            with pytest.raises(tavrenox.Error) as raised:
                refused()
            assert raised.value.line.startswith("Error: The sample rate")
            assert str(raised.value).startswith("The sample rate")
    two_points = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 1), (2, 1, 1, 1)])
    for refused_scene, count, point in ((scene, "1 point", 1), (scene, "1 point", -1),
                                        (scene, "1 point", 10**6), (two_points, "2 points", 2),
                                        (two_points, "2 points", -2**63)):
        no_point = f"^The path has {count}; there is no point {point}$"
        with pytest.raises(tavrenox.Error, match=no_point):
            tavrenox.impulse_response(refused_scene, 8000, point)
        with pytest.raises(tavrenox.Error, match=no_point):
            tavrenox.image_sources(refused_scene, 8000, point)
    # A source on an image of the listener is refused as by the program.
    coinciding = "1.0\n0\n5 4 3\n0.8\n3\n4 3 2\n4 3 2 1\n"
    program = run_program(str(tmp_path), samples, 8000, coinciding)
    with pytest.raises(tavrenox.Error) as raised:
        tavrenox.render(samples, 8000, tavrenox.Scene.parse(coinciding))
    assert program.code == 255 and raised.value.line == program.last_line
    for threads in (0, -1, -2**70):
        with pytest.raises(ValueError):
            tavrenox.render(samples, 8000, scene, threads=threads)
    for threads in ("2", 2.0, True):
        with pytest.raises(TypeError):
            tavrenox.render(samples, 8000, scene, threads=threads)


@pytest.mark.parametrize("dtype", ["float64", "float32", "int32", "uint16", "int8", "int64", "bool",
                                   "complex128"])
def test_other_dtypes_raise_type_error_naming_the_dtype(dtype):
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2))
    samples = numpy.zeros(10, dtype=dtype)
    with pytest.raises(TypeError) as raised:
        tavrenox.render(samples, 8000, scene)
    text = str(raised.value)
    assert str(samples.dtype) in text and "astype(numpy.int16)" in text


def test_inputs_that_are_not_one_dimensional_int16_arrays():
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2))
    with pytest.raises(TypeError, match="numpy array"):
        tavrenox.render([1, 2, 3], 8000, scene)
    with pytest.raises(ValueError, match="one-dimensional"):
        tavrenox.render(numpy.zeros((4, 2), dtype=numpy.int16), 8000, scene)
    with pytest.raises(ValueError, match="one-dimensional"):
        tavrenox.render(numpy.zeros((), dtype=numpy.int16), 8000, scene)


def random_double(rng):
    """A finite double drawn from all bit patterns: subnormals, -0.0 and huge values included."""
    while True:
        value = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(value):
            return value


def bits(value):
    return struct.pack("<d", value)


def test_to_text_reads_back_to_the_identical_scene():
    rng = random.Random(11)
    for _ in range(200):
        room = tuple(random_double(rng) for _ in range(3))
        listener = tuple(min(random_double(rng), r) for r in room)
        path = [tuple(random_double(rng) for _ in range(4)) for _ in range(rng.randrange(0, 4))]
        scene = tavrenox.Scene(room=room, listener=listener, path=path, gain=random_double(rng),
                               reflectivity=random_double(rng),
                               images_per_dimension=rng.choice([1, 3, 5, 31, 1001]),
                               repeat=rng.choice([False, True, 7, -3]))
        again = tavrenox.Scene.parse(scene.to_text())
        assert again == scene
        assert again.to_text() == scene.to_text()
        for name in ("gain", "reflectivity"):
            assert bits(getattr(again, name)) == bits(getattr(scene, name))
        for a, b in zip(again.room + again.listener, room + listener):
            assert bits(a) == bits(b)
        flat = [v for point in again.path for v in point]
        if path:
            assert [bits(v) for v in flat] == [bits(v) for p in path for v in p]
        assert eval(repr(scene), {"tavrenox": tavrenox}) == scene


def test_scene_attributes_and_equality():
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 0.5), (4, 1, 1, 0.25)],
                           gain=0.5, reflectivity=-0.3, images_per_dimension=7, repeat=True)
    assert scene.room == (5.0, 4.0, 3.0) and scene.listener == (4.0, 3.0, 2.0)
    assert scene.path == ((1.0, 1.0, 1.0, 0.5), (4.0, 1.0, 1.0, 0.25))
    assert (scene.gain, scene.reflectivity, scene.images_per_dimension) == (0.5, -0.3, 7)
    assert scene.repeat is True and scene.path_flag == 1
    assert tavrenox.Scene.parse(scene.to_text()) == scene
    assert scene != tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 0.5), (4, 1, 1, 0.25)],
                                   gain=0.5, reflectivity=-0.3, images_per_dimension=7, repeat=False)
    assert scene != "a scene"
    default = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2))
    assert default.path == ((2.5, 2.0, 1.5, 0.0),)
    defaults = (default.gain, default.reflectivity, default.images_per_dimension, default.repeat)
    assert defaults == (1.0, 0.9, 5, False)
    assert tavrenox.Scene.parse("1\n0\n5 4 3\n0.9\n5\n4 3 2\n") == default
    with pytest.raises(AttributeError):
        scene.gain = 2.0


def test_scenes_pickle_with_every_protocol_and_from_earlier_pickles():
    import pickle
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 0.5), (4, 1, 1, 0.1)],
                           gain=0.1, reflectivity=-0.3, images_per_dimension=7, repeat=3)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(scene, protocol=protocol)) == scene
    # What a pickle made with __getstate__ (before __reduce__) does when it is loaded.
    earlier = tavrenox.Scene.__new__(tavrenox.Scene)
    earlier.__setstate__(scene.__getstate__())
    assert earlier == scene


class _FailingFloat:
    def __float__(self):
        raise ArithmeticError("no value")


class _FailingIndex:
    def __index__(self):
        raise ArithmeticError("no value")


# argument, value, exception, text the message holds
HOSTILE_SCENE_ARGUMENTS = [
    ("room", ("a", 6, 3), TypeError, "room[0] must be a number, not str"),
    ("room", None, TypeError, "room must be a sequence of 3 numbers"),
    ("room", "563", TypeError, "room must be a sequence of 3 numbers"),
    ("room", (5, 4), TypeError, "room must be a sequence of 3 numbers"),
    ("room", (10**400, 4, 3), ValueError, "room[0] is too large for a float"),
    ("room", (5, _FailingFloat(), 3), ValueError, "room[1] could not be read as a number: no value"),
    ("listener", (1, 1, None), TypeError, "listener[2] must be a number, not NoneType"),
    ("path", [(1, 1, 1)], TypeError, "path[0] must be a sequence of 4 numbers"),
    ("path", [(1, 1, 1, 0.5), (1, 1, 1, "x")], TypeError, "path[1][3] must be a number, not str"),
    ("path", 5, TypeError, "path must be a sequence of (x, y, z, t), not int"),
    ("gain", None, TypeError, "gain must be a number, not NoneType"),
    ("gain", 10**400, ValueError, "gain is too large for a float"),
    ("gain", _FailingFloat(), ValueError, "gain could not be read as a number: no value"),
    ("reflectivity", "0.8", TypeError, "reflectivity must be a number, not str"),
    ("images_per_dimension", 5.0, TypeError, "images_per_dimension must be an int, not float"),
    ("images_per_dimension", 2**70, ValueError, "images_per_dimension must be from"),
    ("images_per_dimension", _FailingIndex(), ValueError, "images_per_dimension could not be read"),
    ("repeat", 2**70, ValueError, "repeat must be from -2147483648 to 2147483647"),
    ("repeat", "yes", TypeError, "repeat must be a bool or an int"),
]


@pytest.mark.parametrize("argument, value, error, text", HOSTILE_SCENE_ARGUMENTS,
                         ids=[f"{case[0]}={case[1]!r}"[:40] for case in HOSTILE_SCENE_ARGUMENTS])
def test_scene_arguments_that_are_not_values_name_the_argument(argument, value, error, text):
    arguments = {"room": (5, 4, 3), "listener": (4, 3, 2), argument: value}
    with pytest.raises(error) as raised:
        tavrenox.Scene(**arguments)
    assert text in str(raised.value)
    assert not isinstance(raised.value, tavrenox.Error)


def test_numpy_scalars_are_values_of_a_scene():
    scene = tavrenox.Scene(room=numpy.array([5.0, 4.0, 3.0]), listener=(numpy.float32(4), numpy.int64(3), 2),
                           images_per_dimension=numpy.int16(3), gain=numpy.float64(0.5))
    assert scene == tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), images_per_dimension=3, gain=0.5)


def test_a_scene_never_initialised_is_refused_everywhere():
    import pickle
    empty = tavrenox.Scene.__new__(tavrenox.Scene)
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2))
    samples = signal(50, 3)
    uses = [repr, str, pickle.dumps, lambda s: s.to_text(), lambda s: s.gain, lambda s: s.path,
            lambda s: s == scene, lambda s: scene == s, lambda s: tavrenox.render(samples, 8000, s),
            lambda s: tavrenox.render_smooth(samples, 8000, s), lambda s: tavrenox.image_sources(s, 8000),
            lambda s: tavrenox.impulse_response(s, 8000), lambda s: tavrenox.switch_samples(s, 8000, 10),
            lambda s: tavrenox.history_length(s, 8000)]
    for use in uses:
        with pytest.raises(TypeError, match="never initialised"):
            use(empty)


def test_paths_that_are_not_utf8_are_shown_escaped(tmp_path):
    missing = os.fsencode(tmp_path) + b"/missing\xff.wav"
    with pytest.raises(tavrenox.Error) as raised:
        tavrenox.render_file(missing, tmp_path / "out.wav", tmp_path / "scene.txt")
    assert str(raised.value).endswith("/missing\\xff.wav for input")
    assert raised.value.line.startswith("Unable to open ")
    with pytest.raises(tavrenox.Error, match=r"missing\\xff\.txt for input$"):
        tavrenox.Scene.from_file(os.fsencode(tmp_path) + b"/missing\xff.txt")


def test_error_keeps_the_line_and_travels_whole():
    import pickle
    error = tavrenox.Error("Error: Listener position puts listener outside of room \n")
    assert error.line == "Error: Listener position puts listener outside of room "
    assert str(error) == "Listener position puts listener outside of room"
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.line, str(copy)) == (tavrenox.Error, error.line, str(error))
    assert str(tavrenox.Error("Unable to open x for input")) == "Unable to open x for input"


MEMORY_REFUSALS = """
import resource, sys, numpy, tavrenox
scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), images_per_dimension=1)
inputs = {"byte-swapped": numpy.zeros(60_000_000, dtype=">i2"),
          "strided": numpy.zeros(120_000_000, dtype=numpy.int16)[::2]}
def size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
# Room for the interpreter, not for a converted copy of the input.
resource.setrlimit(resource.RLIMIT_AS, (size() + 60_000_000, resource.RLIM_INFINITY))
for name, samples in inputs.items():
    for render in (tavrenox.render, tavrenox.render_smooth):
        try:
            render(samples, 8000, scene, threads=1)
            print(name, render.__name__, "rendered")
        except MemoryError:
            print(name, render.__name__, "MemoryError")
        except tavrenox.Error as error:
            print(name, render.__name__, error.line)
print("alive")
"""


def test_inputs_whose_copy_does_not_fit_raise_memory_error():
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", MEMORY_REFUSALS], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[-1] == "alive" and len(lines) == 5
    for line in lines[:-1]:
        assert line.endswith("MemoryError") or "allocate" in line, line


def test_image_sources_and_impulse_response_against_the_tables():
    scene = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 0.5), (2, 3, 1.5, 0.5)],
                           reflectivity=0.7, images_per_dimension=5)
    rate = 8000
    for point in (0, 1):
        delays, gains = tavrenox.image_sources(scene, rate, point)
        assert delays.dtype == numpy.int32 and gains.dtype == numpy.float64 and len(delays) == 125
        h = tavrenox.impulse_response(scene, rate, point)
        assert h.dtype == numpy.float64 and len(h) == delays.max() + 1
        folded = numpy.zeros(len(h))
        numpy.add.at(folded, delays, gains)
        assert numpy.allclose(h, folded, rtol=1e-14, atol=0)
        assert set(numpy.flatnonzero(h)) <= set(delays.tolist())
    # Point 1's tables are those of a scene that starts there.
    moved = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(2, 3, 1.5, 0.5)], reflectivity=0.7)
    for a, b in zip(tavrenox.image_sources(scene, rate, 1), tavrenox.image_sources(moved, rate)):
        assert a.tobytes() == b.tobytes()

    # The direct path alone (one room, reflectivity 0): 1/distance² at the truncated travel time.
    direct = tavrenox.Scene(room=(5, 4, 3), listener=(4, 3, 2), path=[(1, 1, 1, 1)], reflectivity=0,
                            images_per_dimension=3)
    delays, gains = tavrenox.image_sources(direct, rate)
    distance = math.sqrt(3 * 3 + 2 * 2 + 1 * 1)
    assert delays[13] == int(distance * 0.0029940119760479044 * rate)
    assert gains[13] == pytest.approx(1 / distance**2, rel=1e-15)
    assert numpy.count_nonzero(gains) == 1


def test_render_of_an_impulse_is_the_impulse_response():
    scene = tavrenox.Scene(room=(6, 4, 3), listener=(4.5, 2, 1.6), path=[(1, 1, 1.5, 10)], gain=0.5,
                           reflectivity=0.8, images_per_dimension=7)
    rate = 16000
    h = tavrenox.impulse_response(scene, rate)
    impulse = numpy.zeros(len(h) + 10, dtype=numpy.int16)
    impulse[0] = 30000
    rendered = tavrenox.render(impulse, rate, scene).astype(float)
    expected = numpy.trunc(scene.gain * 30000 * h)
    assert numpy.max(numpy.abs(rendered[: len(h)] - expected)) <= 1
    assert not rendered[len(h):].any()


def test_module_prints_nothing_and_documents_every_name(capfd):
    scene = tavrenox.Scene(room=(3, 3, 3), listener=(1, 1, 1), gain=40.0, reflectivity=0.9,
                           images_per_dimension=3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tavrenox.render(signal(2000, 1), 8000, scene)
    tavrenox.switch_samples(scene, 8000, 100)
    tavrenox.impulse_response(scene, 8000)
    assert capfd.readouterr() == ("", "")
    for name in tavrenox.__all__:
        assert getattr(tavrenox, name).__doc__, name
    import pydoc
    text = pydoc.render_doc(tavrenox)
    for name in tavrenox.__all__:
        assert name in text
    assert 1 <= tavrenox.allowed_cpus() <= (os.cpu_count() or 1)


def test_command_line_without_a_command_prints_help_and_exits_2(capsys):
    from tavrenox import cli
    assert cli.main([]) == 2
    assert "usage" in capsys.readouterr().err
    assert cli.main(["no-such-command"]) == 2


def test_commands_are_found_by_name_and_their_errors_end_with_1(monkeypatch, capsys):
    import sys
    import types
    from tavrenox import cli

    def add_parser(subparsers):
        parser = subparsers.add_parser("info", help="a stand-in")
        parser.add_argument("scene")
        parser.set_defaults(run=lambda args: tavrenox.Scene.from_file(args.scene) and 0)

    stand_in = types.ModuleType("tavrenox.commands.info")
    stand_in.add_parser = add_parser
    monkeypatch.setitem(sys.modules, "tavrenox.commands.info", stand_in)
    assert cli.main(["info", "/nonexistent/scene.txt"]) == 1
    assert capsys.readouterr().err == "Unable to open /nonexistent/scene.txt for input\n"
    assert cli.main(["info"]) == 2


INTERRUPTED_RENDERS = """
import numpy, os, signal, struct, sys, threading, time, tavrenox
folder = sys.argv[1]
# Costly samples: the source switching among 1,000 positions, 31 rooms (about 15 s on 2 CPUs).
scene = tavrenox.Scene(room=(8, 6, 3), listener=(6, 4, 1.7), images_per_dimension=31,
                       path=[(1 + (k % 6), 1, 1.5, 0.0001) for k in range(1000)],
                       reflectivity=0.85, repeat=True)
dry = numpy.random.default_rng(1).integers(-8000, 8000, 44100 * 3).astype(numpy.int16)
with open(os.path.join(folder, "scene.txt"), "w") as file:
    file.write(scene.to_text())
with open(os.path.join(folder, "dry.wav"), "wb") as file:
    file.write(b"RIFF" + struct.pack("<I", 36 + 2 * len(dry)) + b"WAVEfmt "
               + struct.pack("<IHHIIHH", 16, 1, 1, 44100, 88200, 2, 16)
               + b"data" + struct.pack("<I", 2 * len(dry)) + dry.tobytes())
renders = {
    "render": lambda: tavrenox.render(dry, 44100, scene, threads=2),
    "render_file": lambda: tavrenox.render_file(os.path.join(folder, "dry.wav"),
                                                os.path.join(folder, "wet.wav"),
                                                os.path.join(folder, "scene.txt"), threads=2),
    "render_smooth": lambda: tavrenox.render_smooth(dry, 44100, scene, threads=2),
}
for name, render in renders.items():
    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    started = time.monotonic()
    try:
        render()
        print(name, "completed")
    except KeyboardInterrupt:
        print(name, "interrupted", round(time.monotonic() - started - 0.5, 1))
"""


def test_ctrl_c_stops_a_render_between_its_steps(tmp_path):
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", INTERRUPTED_RENDERS, str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert [line.split()[:2] for line in lines] == [["render", "interrupted"],
                                                   ["render_file", "interrupted"],
                                                   ["render_smooth", "interrupted"]]
    # Seen within a step of a tenth of a second, not when the render ends (seconds later).
    assert all(float(line.split()[2]) < 2.0 for line in lines), lines
    # The output is left as a run killed at that moment leaves it: the unfinished mark, then a
    # prefix of the samples.
    written = (tmp_path / "wet.wav").read_bytes()
    assert written[:44] == bytes(44) and len(written) < 44 + 2 * 44100 * 3


def test_scene_text_read_otherwise_than_written_gives_the_librarys_user_warnings(tmp_path):
    fixed = "1\n1\n8 6 3\n{reflectivity}\n5\n6 4 1.7\n"
    text = fixed.format(reflectivity="0,85") + "1 1 1.5 0.8\n1 1 1.5 0.4\n9 1 1.5 0.8\n"
    expected = [
        'Line 4: "0,85" reads as 0; the text from "," on is ignored (the decimal point is ".")',
        "Line 8: the source position 1, 1, 1.5 repeats the one of line 7",
        "Line 9: the source at 9, 1, 1.5 is outside the room, which spans 0 to 8, 6, 3 m",
    ]
    path = tmp_path / "scene.txt"
    path.write_text(text)
    for read, prefix in ((lambda: tavrenox.Scene.parse(text), ""),
                         (lambda: tavrenox.Scene.from_file(path), f"{path}: ")):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            scene = read()
        assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, prefix + e) for e in expected]
        # Only warnings: the scene is the reader's.
        assert scene.reflectivity == 0.0 and len(scene.path) == 3
    # A scene written as meant gives none, and warnings made errors raise the first.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tavrenox.Scene.parse(fixed.format(reflectivity="0.85") + "1 1 1.5 0.8\n")
        with pytest.raises(UserWarning, match="Line 4"):
            tavrenox.Scene.parse(text)


def test_version_of_the_package_and_of_the_command_line(capsys):
    from tavrenox import cli
    assert re.fullmatch(r"\d+\.\d+\.\d+", tavrenox.__version__)
    assert cli.main(["--version"]) == 0
    assert capsys.readouterr().out == f"tavrenox {tavrenox.__version__}\n"


def test_measured_plans_are_made_in_the_cache_folder_and_change_no_byte(tmp_path):
    import json
    import subprocess
    import sys
    # The command and every render below see a scratch cache folder, never the user's.
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    script = """
import json, sys, numpy, tavrenox
scene = tavrenox.Scene(room=(3, 3, 3), listener=(2, 2, 1.5), images_per_dimension=3,
                       path=[(1, 1, 1, 0.2)], reflectivity=0.85)
dry = numpy.random.default_rng(2).integers(-10000, 10000, 16000).astype(numpy.int16)
numpy.save(sys.argv[1], tavrenox.render(dry, 8000, scene, threads=2))
print(json.dumps(tavrenox.plans_path()))
"""
    before = subprocess.run([sys.executable, "-c", script, str(tmp_path / "before.npy")], env=env,
                            capture_output=True, text=True, check=True)
    made = subprocess.run([sys.executable, "-m", "tavrenox", "plans", "--json", "512", "768", "1024", "1536",
                           "2048", "3072"], env=env, capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    report = json.loads(made.stdout)
    assert [plan["kept"] for plan in report["plans"]] == [True] * 6
    path = report["file"]
    assert path == json.loads(before.stdout) and path.startswith(str(tmp_path / "cache" / "tavrenox") + os.sep)
    assert os.path.getsize(path) > 0
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "after.npy")], env=env, check=True)
    assert (tmp_path / "before.npy").read_bytes() == (tmp_path / "after.npy").read_bytes()
    bad = subprocess.run([sys.executable, "-m", "tavrenox", "plans", "1"], env=env, capture_output=True, text=True)
    assert bad.returncode == 2 and len(bad.stderr.strip().splitlines()) == 1


    # In the background: a render in a fresh cache folder has this interpreter make the plans of
    # its length (only there: the lock beside them, no temporary left); the bytes stay the same.
    import time
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "fresh"), TAVRENOX_BACKGROUND_PLANS="1")
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "first.npy")], env=env, check=True)
    folder = tmp_path / "fresh" / "tavrenox"
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not any(name.endswith(".wisdom") for name in os.listdir(folder)):
        time.sleep(0.05)
    names = sorted(os.listdir(folder))
    assert [name.rsplit(".", 1)[1] for name in names] == ["lock", "wisdom"], names
    assert b"\nlength " in (folder / names[1]).read_bytes()
    subprocess.run([sys.executable, "-c", script, str(tmp_path / "second.npy")], env=env, check=True)
    assert (tmp_path / "first.npy").read_bytes() == (tmp_path / "second.npy").read_bytes()
    assert (tmp_path / "first.npy").read_bytes() == (tmp_path / "before.npy").read_bytes()
