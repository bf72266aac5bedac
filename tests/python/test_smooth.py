"""Smooth motion from Python: render_smooth against render, its inputs and errors, trajectory,
and the smooth and path commands."""

import json
import math
import time
import os

import numpy
import pytest

import tavrenox
from tavrenox.cli import main

soundfile = pytest.importorskip("soundfile")

ROOM = "5 4 3\n0.8\n5\n4 3 2\n"


def scene_text(path_lines, gain=1.0, repeat=1):
    return f"{gain}\n{repeat}\n{ROOM}{path_lines}"


MOVING = scene_text("1 1 1 0.05\n4 1 2 0.08\n2 3 1 0.03\n")


def signal(length, seed, loudness=6000):
    rng = numpy.random.default_rng(seed)
    tone = 0.5 * loudness * numpy.sin(0.05 * numpy.arange(length))
    return numpy.round(tone + rng.uniform(-loudness / 2, loudness / 2, length)).astype(numpy.int16)


# ---- render_smooth ------------------------------------------------------------------------------

STATIC_CASES = [
    ("one point", scene_text("1.5 1.2 1.1 1.0\n", repeat=0), 8000),
    ("gain 0.4", scene_text("1.5 1.2 1.1 1.0\n", gain=0.4, repeat=0), 8000),
    ("default point", scene_text(""), 11025),
    ("one position, three path points", scene_text("2 2 2 0.01\n2 2 2 0.003\n2 2 2 0\n"), 8000),
]


@pytest.mark.parametrize("name, text, rate", STATIC_CASES, ids=[case[0] for case in STATIC_CASES])
def test_static_source_gives_render_within_one_step(name, text, rate):
    samples = signal(5000, seed=len(name))
    scene = tavrenox.Scene.parse(text)
    exact = tavrenox.render(samples, rate, scene)
    smooth = tavrenox.render_smooth(samples, rate, scene)
    assert smooth.dtype == numpy.float64 and smooth.shape == samples.shape
    # render truncates toward zero and keeps each scaled input sample as a float.
    assert numpy.all(numpy.abs(smooth - exact) <= 1.0 + 1e-6 * numpy.abs(smooth))


def test_int16_and_float_inputs_agree_after_scaling():
    samples = signal(4000, seed=1)
    scene = tavrenox.Scene.parse(MOVING)
    reference = tavrenox.render_smooth(samples, 8000, scene)
    peak = numpy.abs(reference).max()
    for dtype in (numpy.float64, numpy.float32):
        scaled = (samples / 32768.0).astype(dtype)
        rendered = tavrenox.render_smooth(scaled, 8000, scene) * 32768.0
        assert numpy.abs(rendered - reference).max() <= 1e-9 * peak
    # A strided view renders as its contiguous copy; the input is not changed.
    wide = numpy.repeat(samples, 3)
    before = wide.copy()
    view = tavrenox.render_smooth(wide[::3], 8000, scene)
    assert numpy.array_equal(view, reference)
    assert numpy.array_equal(wide, before)


def test_threads_give_the_same_result():
    samples = signal(6000, seed=2)
    scene = tavrenox.Scene.parse(MOVING)
    one = tavrenox.render_smooth(samples, 8000, scene, threads=1, crossfade=0.01)
    every = tavrenox.render_smooth(samples, 8000, scene, crossfade=0.01)
    assert one.tobytes() == every.tobytes()


def test_tail_length_and_decay():
    samples = signal(6000, seed=3)
    scene = tavrenox.Scene.parse(MOVING)
    plain = tavrenox.render_smooth(samples, 8000, scene)
    tailed = tavrenox.render_smooth(samples, 8000, scene, tail=True)
    longest = max(int(tavrenox.image_sources(scene, 8000, point)[0].max()) for point in range(3))
    assert len(tailed) == len(samples) + longest
    assert numpy.abs(tailed[: len(plain)] - plain).max() <= 1e-9 * numpy.abs(plain).max()
    tail = tailed[len(samples):]
    quarter = len(tail) // 4
    assert numpy.mean(tail[-quarter:] ** 2) < 0.05 * numpy.mean(tail[:quarter] ** 2)


def test_crossfade_removes_the_jump_at_a_switch():
    # A tone through two positions: the exact model jumps at the switch, the smooth one does not.
    rate = 16000
    scene = tavrenox.Scene.parse(scene_text("1 1 1 0.5\n4.5 1 2 0.5\n", repeat=0))
    time = numpy.arange(rate) / rate
    tone = numpy.round(5000 * numpy.sin(2 * numpy.pi * 300 * time)).astype(numpy.int16)
    (switch,), _ = tavrenox.switch_samples(scene, rate, len(tone))
    window = slice(switch - 160, switch + 160)
    steady = slice(switch - 2000, switch - 400)
    for output, bound in ((tavrenox.render(tone, rate, scene).astype(float), None),
                          (tavrenox.render_smooth(tone, rate, scene), 2.0)):
        near = numpy.abs(numpy.diff(output[window])).max()
        calm = numpy.abs(numpy.diff(output[steady])).max()
        if bound is None:
            assert near > 5 * calm
        else:
            assert near <= bound * calm


@pytest.mark.parametrize(
    "samples, error",
    [
        (numpy.zeros(10, dtype=numpy.int32), TypeError),
        (numpy.zeros(10, dtype=numpy.complex128), TypeError),
        (numpy.zeros(10, dtype=bool), TypeError),
        ([0.0, 1.0], TypeError),
        (numpy.zeros((10, 2)), ValueError),
    ],
    ids=["int32", "complex", "bool", "list", "two channels"],
)
def test_wrong_samples_raise(samples, error):
    with pytest.raises(error):
        tavrenox.render_smooth(samples, 8000, tavrenox.Scene.parse(MOVING))


@pytest.mark.parametrize(
    "samples, rate, options, message",
    [
        (numpy.zeros(4), 0.0, {},
         "Error: The sample rate must be a positive, finite number of samples per second"),
        (numpy.zeros(4), 8000, {"crossfade": -0.1},
         "Error: The crossfade must be a finite number of seconds, 0 or more"),
        (numpy.array([0.0, numpy.inf]), 8000, {}, "Error: Input sample 1 is not a finite number"),
    ],
    ids=["rate 0", "negative crossfade", "infinite sample"],
)
def test_library_errors(samples, rate, options, message):
    with pytest.raises(tavrenox.Error) as raised:
        tavrenox.render_smooth(samples, rate, tavrenox.Scene.parse(MOVING), **options)
    assert raised.value.line == message
    with pytest.raises(ValueError):
        tavrenox.render_smooth(numpy.zeros(4), 8000, tavrenox.Scene.parse(MOVING), threads=0)


# ---- trajectory ---------------------------------------------------------------------------------

TRAJECTORY_CASES = [
    # name, waypoints, speed, step, repeat, positions
    ("straight, whole steps", [(0, 0, 1), (2, 0, 1)], 1.0, 0.5, False, 5),
    ("straight, a remainder", [(0, 0, 1), (2.2, 0, 1)], 1.0, 0.5, False, 6),
    ("corner", [(0, 0, 1), (1, 0, 1), (1, 2, 1)], 2.0, 0.1, False, 16),
    ("repeating square", [(0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)], 1.0, 0.25, True, 16),
    ("step longer than the walk", [(0, 0, 1), (1, 0, 1)], 1.0, 5.0, False, 2),
    ("one waypoint", [(1, 2, 3)], 1.0, 0.5, False, 1),
    ("one place twice", [(1, 2, 3), (1, 2, 3)], 1.0, 0.5, True, 1),
]


def polyline_distance(corners, point):
    """Distance from ``point`` to the polyline through ``corners``."""
    best = math.inf
    for a, b in zip(corners, corners[1:]):
        a, b, p = numpy.array(a, float), numpy.array(b, float), numpy.array(point, float)
        span = b - a
        share = 0.0
        if span.any():
            share = numpy.clip(numpy.dot(p - a, span) / numpy.dot(span, span), 0, 1)
        best = min(best, float(numpy.linalg.norm(a + share * span - p)))
    return best if len(corners) > 1 else float(numpy.linalg.norm(numpy.subtract(corners[0], point)))


@pytest.mark.parametrize("name, waypoints, speed, step, repeat, count", TRAJECTORY_CASES,
                         ids=[case[0] for case in TRAJECTORY_CASES])
def test_trajectory_walks_at_speed(name, waypoints, speed, step, repeat, count):
    path = tavrenox.trajectory(waypoints, speed, step, repeat=repeat)
    assert len(path) == count
    assert all(isinstance(p, tuple) and len(p) == 4 for p in path)
    assert path[0][:3] == tuple(float(c) for c in waypoints[0])
    corners = list(waypoints) + ([waypoints[0]] if repeat else [])
    length = sum(math.dist(a, b) for a, b in zip(corners, corners[1:]))
    walked = path if repeat else path[:-1]
    if length > 0:
        # The walk takes its length at the speed; every position lies on the walk, one step apart.
        assert sum(p[3] for p in walked) == pytest.approx(length / speed)
        assert all(p[3] == step for p in walked[:-1])
        for k, p in enumerate(walked):
            assert polyline_distance(corners, p[:3]) < 1e-9
        if len(corners) == 2:
            for a, b in zip(walked, walked[1:]):
                assert math.dist(a[:3], b[:3]) == pytest.approx(speed * step)
    if not repeat:
        assert path[-1][:3] == tuple(float(c) for c in waypoints[-1])
    # Ready for a scene.
    tavrenox.Scene(room=(10, 10, 10), listener=(9, 9, 9), path=path, repeat=repeat)


@pytest.mark.parametrize(
    "waypoints, speed, step",
    [([], 1, 1), ([(1, 2)], 1, 1), ([(1, 2, "x")], 1, 1), ([(0, 0, math.nan)], 1, 1),
     ([(0, 0, 0)], 0, 1), ([(0, 0, 0)], 1, -1), ([(0, 0, 0)], math.inf, 1)],
    ids=["none", "two numbers", "not a number", "nan", "speed 0", "negative step",
         "infinite speed"],
)
def test_trajectory_errors(waypoints, speed, step):
    with pytest.raises(ValueError):
        tavrenox.trajectory(waypoints, speed, step)


# ---- the path command ---------------------------------------------------------------------------

def test_path_command_prints_position_lines(capsys):
    assert main(["path", "--waypoints", "0,0,1 1,0,1 1,2,1", "--speed", "2", "--step", "0.1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    printed = [tuple(float(word) for word in line.split()) for line in lines]
    assert printed == tavrenox.trajectory([(0, 0, 1), (1, 0, 1), (1, 2, 1)], 2, 0.1)
    arguments = ["--waypoints", "0,0,1 1,0,1", "--speed", "1", "--step", "0.25", "--repeat"]
    assert main(["path"] + arguments + ["--json"]) == 0
    walked = json.loads(capsys.readouterr().out)
    expected = tavrenox.trajectory([(0, 0, 1), (1, 0, 1)], 1, 0.25, repeat=True)
    assert [tuple(p) for p in walked] == expected


@pytest.mark.parametrize(
    "arguments, code, complaint",
    [
        (["--waypoints", "0,0,1 1,0,1", "--speed", "1", "--step", "1e-300"], 2,
         "positions a path may have: make the step longer"),
        (["--waypoints", "0,0,1 1,0,1", "--speed", "1e-300", "--step", "1"], 2,
         "positions a path may have"),
        (["--waypoints", "0,0,1 1,0,1", "--speed", "1e-300", "--step", "1e-300"], 2,
         "positions a path may have"),
        (["--waypoints", "1e308,0,0 -1e308,0,0", "--speed", "1", "--step", "1"], 2,
         "longer than a float can measure"),
        (["--waypoints", "0,0,1 1,0,1", "--speed", "1e300", "--step", "1e300"], 0, ""),
        (["--waypoints", "0,0,1 1e300,0,1", "--speed", "1e300", "--step", "0.5"], 0, ""),
    ],
    ids=["tiny step", "tiny speed", "both tiny", "waypoints at 1e308", "huge stride",
         "huge walk, huge speed"],
)
def test_path_command_extreme_numbers(capsys, arguments, code, complaint):
    started = time.monotonic()
    assert main(["path"] + arguments) == code
    assert time.monotonic() - started < 10
    captured = capsys.readouterr()
    if code:
        assert captured.out == "" and captured.err.count("\n") == 1 and complaint in captured.err
    else:
        numbers = [float(word) for line in captured.out.splitlines() for word in line.split()]
        assert numbers and all(math.isfinite(number) for number in numbers)


@pytest.mark.parametrize(
    "arguments, complaint",
    [
        (["--waypoints", "0,0,1 1,0", "--speed", "1", "--step", "1"], "waypoint 2"),
        (["--waypoints", "", "--speed", "1", "--step", "1"], "at least one waypoint"),
        (["--waypoints", "0,0,1", "--speed", "0", "--step", "1"], "positive"),
        (["--waypoints", "0,0,1", "--speed", "1", "--step", "nan"], "positive"),
        (["--waypoints", "0,0,1", "--step", "1"], "--speed"),
    ],
    ids=["short waypoint", "no waypoint", "speed 0", "step nan", "no speed"],
)
def test_path_command_usage_errors(capsys, arguments, complaint):
    assert main(["path"] + arguments) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and complaint in captured.err


# ---- the smooth command -------------------------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    """A mono 16-bit WAV, a scene file and an output path."""
    dry = tmp_path / "dry.wav"
    samples = signal(8000, seed=9)
    soundfile.write(dry, samples, 8000, subtype="PCM_16")
    scene = tmp_path / "scene.txt"
    scene.write_text(MOVING)
    return tmp_path, dry, samples, scene


def expected_pcm16(values):
    return numpy.clip(numpy.rint(values), -32768, 32767).astype(numpy.int16)


def test_smooth_command_writes_each_subtype(files, capsys):
    folder, dry, samples, scene_file = files
    scene = tavrenox.Scene.from_file(str(scene_file))
    smooth = tavrenox.render_smooth(samples, 8000, scene)
    out = folder / "wet.wav"
    assert main(["smooth", str(dry), str(out), str(scene_file)]) == 0
    written, rate = soundfile.read(out, dtype="int16")
    assert rate == 8000 and soundfile.info(out).subtype == "PCM_16"
    assert numpy.array_equal(written, expected_pcm16(smooth))
    assert capsys.readouterr().err == ""

    command = ["smooth", str(dry), str(out), str(scene_file)]
    assert main(command + ["--subtype", "FLOAT", "--tail"]) == 0
    floats, _ = soundfile.read(out, dtype="float64")
    tailed = tavrenox.render_smooth(samples, 8000, scene, tail=True)
    assert len(floats) == len(tailed)
    assert numpy.abs(floats * 32768 - tailed).max() <= 1e-6 * numpy.abs(tailed).max()

    assert main(command + ["--subtype", "PCM_24", "--crossfade", "0"]) == 0
    assert soundfile.info(out).subtype == "PCM_24"
    wide, _ = soundfile.read(out, dtype="int32")
    hard = tavrenox.render_smooth(samples, 8000, scene, crossfade=0)
    expected = numpy.clip(numpy.rint(hard * 256), -2**23, 2**23 - 1).astype(numpy.int32)
    assert numpy.array_equal(wide >> 8, expected)


def test_smooth_command_saturates_and_counts(files, capsys):
    folder, dry, samples, _ = files
    loud = folder / "loud.txt"
    loud.write_text(scene_text("1 1 1 0.05\n4 1 2 0.08\n", gain=400.0))
    out = folder / "wet.wav"
    assert main(["smooth", str(dry), str(out), str(loud)]) == 0
    smooth = tavrenox.render_smooth(samples, 8000, tavrenox.Scene.from_file(str(loud)))
    clipped = int(numpy.count_nonzero((numpy.rint(smooth) > 32767) | (numpy.rint(smooth) < -32768)))
    assert clipped > 0
    warning = f"Warning: output samples saturated at the ends of the 16-bit range: {clipped}\n"
    assert capsys.readouterr().err == warning
    written, _ = soundfile.read(out, dtype="int16")
    assert numpy.array_equal(written, expected_pcm16(smooth))


def test_smooth_command_reads_float_files_and_mixes_channels(files, capsys):
    folder, _, samples, scene_file = files
    scene = tavrenox.Scene.from_file(str(scene_file))
    stereo = folder / "stereo.wav"
    channels = numpy.stack([samples / 32768.0, numpy.zeros(len(samples))], axis=1)
    soundfile.write(stereo, channels, 8000, subtype="FLOAT")
    out = folder / "wet.wav"
    assert main(["smooth", str(stereo), str(out), str(scene_file)]) == 1
    assert "--mix" in capsys.readouterr().err
    assert not out.exists()
    command = ["smooth", str(stereo), str(out), str(scene_file)]
    assert main(command + ["--mix", "--subtype", "FLOAT"]) == 0
    written, _ = soundfile.read(out, dtype="float64")
    mixed = tavrenox.render_smooth(samples.astype(numpy.float64), 8000, scene) / 2 / 32768
    assert numpy.abs(written - mixed).max() <= 1e-6 * numpy.abs(mixed).max()


def test_smooth_command_errors(files, capsys):
    folder, dry, _, scene_file = files
    out = folder / "wet.wav"
    bad_scene = folder / "bad.txt"
    bad_scene.write_text("1.0\n0\n5 4\n")
    huge = folder / "huge.txt"
    huge.write_text(scene_text("1 1 1 0.05\n4 1 2 0.08\n", gain=1e308))
    notes = folder / "notes.wav"
    notes.write_text("my notes, not a sound\n")
    dry_bytes = dry.read_bytes()
    cases = [
        (["smooth", str(dry), str(notes), str(scene_file)], 1,
         f"Error: Output file {notes} is not a sound file; refusing to overwrite it"),
        (["smooth", str(dry), str(out), str(huge)], 1, "output samples are not finite numbers"),
        (["smooth", str(dry), str(out), str(huge), "--subtype", "FLOAT"], 1, "are not finite"),
        (["smooth", str(folder / "missing.wav"), str(out), str(scene_file)], 1, "missing.wav"),
        (["smooth", str(dry), str(out), str(bad_scene)], 1,
         "Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions"),
        (["smooth", str(dry), str(dry), str(scene_file)], 1, "one of the inputs"),
        (["smooth", str(dry), str(folder / "wet.unknown"), str(scene_file)], 1,
         "Error: " + str(folder / "wet.unknown") + ": the extension"),
        (["smooth", str(dry), str(folder / "no" / "wet.wav"), str(scene_file)], 1,
         "Error: Unable to write"),
        (["smooth", str(dry), str(folder / "wet.flac"), str(scene_file), "--subtype", "FLOAT"], 1,
         "cannot hold FLOAT samples"),
        (["smooth", str(dry), str(out), str(scene_file), "--crossfade", "-1"], 2, "--crossfade"),
        (["smooth", str(dry), str(out), str(scene_file), "--subtype", "PCM_8"], 2, "--subtype"),
        (["smooth", str(dry), str(out)], 2, "SCENE"),
    ]
    for arguments, code, complaint in cases:
        assert main(arguments) == code, arguments
        captured = capsys.readouterr()
        assert complaint in captured.err, arguments
        assert captured.err.count("Error:") <= 1, captured.err
        assert captured.out == ""
    assert dry.read_bytes() == dry_bytes
    assert notes.read_text() == "my notes, not a sound\n"
    assert not out.exists()
    assert [p.name for p in folder.iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("command", ["smooth", "path"])
def test_help(command, capsys):
    assert main([command, "--help"]) == 0
    assert "usage:" in capsys.readouterr().out


def test_smooth_command_refuses_more_than_a_wav_file_holds(files, capsys, monkeypatch):
    # A WAV file's sizes are 32-bit: a longer output would be written with a wrapped size. The
    # limit is lowered here to below this output's 16,000 bytes.
    from tavrenox import wav_limits

    folder, dry, _, scene_file = files
    monkeypatch.setattr(wav_limits, "WAV_DATA_LIMIT", 15998)
    out = folder / "wet.wav"
    assert main(["smooth", str(dry), str(out), str(scene_file)]) == 1
    err = capsys.readouterr().err
    assert "more than a WAV file can hold" in err and ".rf64" in err and err.count("\n") == 1
    assert not out.exists() and [p.name for p in folder.iterdir() if p.name.startswith(".")] == []
    # An RF64 file holds any length.
    assert main(["smooth", str(dry), str(folder / "wet.rf64"), str(scene_file)]) == 0
    assert soundfile.read(folder / "wet.rf64")[0].shape == (8000,)



def test_smooth_removes_what_killed_writes_of_its_output_left(files, capsys):
    folder, dry, _, scene_file = files
    # Temporary files of writes of wet.wav killed before they could remove them, and others'.
    left = [folder / ".wet.k3j_9x0a.partial.wav", folder / ".wet.00000000.partial.wav"]
    kept = [folder / ".wet.backup.wav", folder / ".other.k3j_9x0a.partial.wav",
            folder / ".wet.k3j_9x0a.partial.flac"]
    for path in left + kept:
        path.write_bytes(b"left")
    assert main(["smooth", str(dry), str(folder / "wet.wav"), str(scene_file)]) == 0
    assert [path.exists() for path in left + kept] == [False] * len(left) + [True] * len(kept)


def test_smooth_output_has_the_permissions_of_a_file_opened_for_writing(files, capsys):
    # Written through a private temporary file, the output must not keep its mode 0600.
    folder, dry, _, scene_file = files
    out = folder / "wet.wav"
    umask = os.umask(0o022)
    try:
        assert main(["smooth", str(dry), str(out), str(scene_file)]) == 0
        assert out.stat().st_mode & 0o777 == 0o644
        # A file replaced keeps its own permissions.
        out.chmod(0o640)
        assert main(["smooth", str(dry), str(out), str(scene_file)]) == 0
        assert out.stat().st_mode & 0o777 == 0o640
    finally:
        os.umask(umask)
