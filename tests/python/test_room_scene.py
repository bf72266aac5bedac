"""The physical model's scene file from Python (read, written back, refused) and the commands room
and rir that render it. The model's physics is tested with the model, not here."""

import json
import os

import numpy
import pytest

import tavrenox
from tavrenox.cli import main

SCENE = """\
[room]
size = [5.0, 4.0, 3.0]
absorption = 0.5

[[microphones]]
position = [3.0, 2.0, 1.5]
pattern = "cardioid"
direction = [180.0, 0.0]

[[microphones]]
position = [3.2, 2.0, 1.5]

[[microphones]]
position = [3.4, 2.0, 1.5]

[source]
position = [1.0, 1.0, 1.5]

[render]
length = 0.05
"""

# The render takes the response length from the room unless the scene gives one.
RENDERED = SCENE.replace("length = 0.05\n", "")
MOVING = RENDERED.replace("position = [1.0, 1.0, 1.5]", "path = [[0.0, 1.0, 1.0, 1.5], [0.05, 2.0, 1.5, 1.5]]")


# ---- The scene file in the module -------------------------------------------------------------


def test_values_made_in_python_are_written_and_read_back_identically():
    rng = numpy.random.default_rng(4)
    values = {
        "room": {"size": (6.1, 5.3, 2.9), "absorption": rng.uniform(0.05, 0.9, (6, 7)), "air_absorption": True},
        "microphones": [{"position": tuple(p), "pattern": "figure8", "direction": (10.0 / 3.0, -5.0)}
                        for p in rng.uniform(0.5, 2.5, (4, 3))],
        "source": {"path": [[0.0, 1.0, 1.0, 1.0], [0.1 + 0.2, 2.0, 2.0, 1.0]], "pattern": "subcardioid"},
        "render": {"rate": 48000, "max_order": 3, "highpass": 30.0},
    }
    text = tavrenox.room_scene_to_text(values)
    scene = tavrenox.parse_room_scene(text)
    assert numpy.array_equal(scene.values["room"]["absorption_bands"], values["room"]["absorption"])
    assert numpy.array_equal(scene.microphone_positions, [m["position"] for m in values["microphones"]])
    assert numpy.array_equal(scene.source_path, values["source"]["path"])
    assert scene.source_path[1, 0] == 0.1 + 0.2
    assert scene.rate == 48000 and scene.moves
    assert scene.response_options() == {"length": None, "max_order": 3, "fractional_taps": 81, "highpass": 30.0}
    assert scene.to_text() == text


def test_read_from_a_file_and_its_text_agree(tmp_path):
    path = tmp_path / "scene.toml"
    path.write_text(SCENE)
    scene = tavrenox.read_room_scene(path)
    assert scene == tavrenox.parse_room_scene(SCENE)
    assert scene.values["microphones"][0]["pattern"] == "cardioid"
    assert not scene.moves and scene.rate is None
    assert tavrenox.parse_room_scene(scene.to_text()) == scene


@pytest.mark.parametrize("old, new, line", [
    ("absorption = 0.5", "absorption = [0.5, 0.5, 0.5, 0.5, 0.5, 1.2]",
     "Error: room.absorption[5] = 1.2 is outside [0, 1] (the ceiling)"),
    ("position = [3.4, 2.0, 1.5]", "position = [3.4, 4.5, 1.5]",
     "Error: microphones[2].position = [3.4, 4.5, 1.5] is outside the room [5.0, 4.0, 3.0]"),
    ("length = 0.05", "fractional_taps = 32", "Error: render.fractional_taps = 32 is not odd"),
    ("length = 0.05", "lenght = 0.05",
     "Error: render.lenght is not a key of [render] (rate, length, max_order, fractional_taps, highpass, "
     "crossfade, late_crossfade, late_after, tail, motion, early_order)"),
])
def test_refusals_are_one_line_naming_the_key(old, new, line):
    with pytest.raises(tavrenox.Error) as raised:
        tavrenox.parse_room_scene(SCENE.replace(old, new))
    # The whole line is kept; str() is its message.
    assert raised.value.line == line
    assert str(raised.value) == line.removeprefix("Error: ")


# ---- The commands -----------------------------------------------------------------------------

needs_model = pytest.mark.skipif(not hasattr(tavrenox, "render_room"),
                                 reason="the room model's Python functions are not built")
soundfile = pytest.importorskip("soundfile")


def write_inputs(folder, scene_text=SCENE, rate=16000, channels=1, loudness=0.3):
    scene = folder / "scene.toml"
    scene.write_text(scene_text)
    dry = folder / "dry.wav"
    rng = numpy.random.default_rng(1)
    samples = loudness * rng.uniform(-1, 1, (800, channels))
    soundfile.write(dry, samples, rate, subtype="PCM_16")
    return str(scene), str(dry)


@needs_model
@pytest.mark.parametrize("scene_text", [RENDERED, MOVING], ids=["still", "moving"])
def test_room_writes_one_channel_per_microphone(tmp_path, scene_text, capsys):
    scene, dry = write_inputs(tmp_path, scene_text)
    out = tmp_path / "wet.wav"
    assert main(["room", scene, dry, str(out)]) == 0
    wet, rate = soundfile.read(out, always_2d=True)
    info = soundfile.info(out)
    assert (rate, info.subtype, wet.shape[1]) == (16000, "FLOAT", 3)
    # The input's length and the tail of the room's responses (the same length at every position).
    read = tavrenox.read_room_scene(scene)
    length = tavrenox.room_impulse_responses(read.room, read.source_path[:1, 1:], read.microphones, 16000).shape[2]
    assert wet.shape[0] == 800 + length - 1
    assert capsys.readouterr().err == ""

    npy = tmp_path / "wet.npy"
    assert main(["room", scene, dry, str(npy)]) == 0
    array = numpy.load(npy)
    assert array.shape == (3, wet.shape[0]) and array.dtype == numpy.float64
    numpy.testing.assert_allclose(array.T, wet, atol=1e-6)


@needs_model
@pytest.mark.parametrize("scene_text", [RENDERED, MOVING], ids=["still", "moving"])
def test_room_passes_the_scenes_source_and_response_options_to_the_render(tmp_path, scene_text):
    # A cardioid source turned away, a short length, a short kernel and a high-pass: the command's
    # output is the render with those options, and for a still source the convolution of the input
    # with the response they give.
    text = scene_text.replace("[source]\n", '[source]\npattern = "cardioid"\ndirection = [200.0, 10.0]\n')
    text += 'length = 0.03\nfractional_taps = 21\nhighpass = 80.0\nmotion = "crossfade"\n'
    text += 'late_crossfade = 0.02\nlate_after = 0.001\n'
    scene, dry = write_inputs(tmp_path, text)
    out = tmp_path / "wet.npy"
    assert main(["room", scene, dry, str(out)]) == 0
    wet = numpy.load(out)
    assert wet.shape == (3, 800 + 480 - 1)
    read = tavrenox.read_room_scene(scene)
    samples, rate = soundfile.read(dry, dtype="float64")
    options = {"length": 0.03, "fractional_taps": 21, "highpass": 80.0, "source_pattern": "cardioid",
               "source_direction": (200.0, 10.0), "motion": "crossfade", "late_crossfade": 0.02,
               "late_after": 0.001}
    expected = tavrenox.render_room(read.room, samples, rate, read.source_path, read.microphones, **options)
    # The pieces of a moving source are summed in the order the workers finish them.
    numpy.testing.assert_allclose(wet, expected, rtol=0, atol=1e-12 * numpy.max(numpy.abs(expected)))
    if not read.moves:
        source = tavrenox.Microphones(read.source_path[0, 1:], patterns="cardioid", directions=(200.0, 10.0))
        h = tavrenox.room_impulse_responses(read.room, source, read.microphones, rate, length=0.03,
                                            fractional_taps=21, highpass=80.0)
        for m in range(3):
            convolved = numpy.convolve(samples, h[0, m])
            assert numpy.max(numpy.abs(wet[m] - convolved)) <= 1e-9 * numpy.max(numpy.abs(convolved))


@needs_model
def test_room_reports_clipping_to_pcm(tmp_path, capsys):
    scene, dry = write_inputs(tmp_path, RENDERED.replace("position = [1.0, 1.0, 1.5]", "position = [2.9, 2.0, 1.5]"),
                              loudness=0.99)
    out = tmp_path / "wet.wav"
    assert main(["room", scene, dry, str(out), "--format", "pcm16"]) == 0
    assert soundfile.info(out).subtype == "PCM_16"
    err = capsys.readouterr().err
    assert err.startswith("Warning: ") and "clipped to the 16-bit range" in err and err.count("\n") == 1


@needs_model
def test_rir_writes_the_responses_of_each_path_point(tmp_path):
    scene, _ = write_inputs(tmp_path, MOVING + "length = 0.05\nrate = 8000\n")
    outdir = tmp_path / "responses"
    assert main(["rir", scene, str(outdir)]) == 0
    description = json.loads((outdir / "responses.json").read_text())
    assert [p["file"] for p in description["points"]] == ["point-1.wav", "point-2.wav"]
    for point in description["points"]:
        h, rate = soundfile.read(outdir / point["file"], always_2d=True)
        assert (rate, h.shape) == (8000, (400, 3))
    assert main(["rir", scene, str(outdir), "--format", "npy"]) == 0
    assert numpy.load(outdir / "point-2.npy").shape == (3, 400)


BAD_RUNS = [
    ("alpha on the ceiling", lambda s: s.replace("absorption = 0.5", "absorption = [0.5, 0.5, 0.5, 0.5, 0.5, 1.2]"),
     {}, "Error: room.absorption[5] = 1.2 is outside [0, 1] (the ceiling)\n"),
    ("NaN position", lambda s: s.replace("[3.2, 2.0, 1.5]", "[3.2, nan, 1.5]"),
     {}, "Error: microphones[1].position = [3.2, nan, 1.5] is not finite\n"),
    ("rate of the scene", lambda s: s + "rate = 8000\n",
     {}, "Error: render.rate = 8000 differs from the input's rate 16000\n"),
    ("stereo input", lambda s: s, {"channels": 2},
     "has 2 channels; the room command takes one (mono)\n"),
]


@needs_model
@pytest.mark.parametrize("name, edit, inputs, line", BAD_RUNS, ids=[case[0] for case in BAD_RUNS])
def test_room_refusals_are_one_line_and_write_nothing(tmp_path, capsys, name, edit, inputs, line):
    scene, dry = write_inputs(tmp_path, edit(RENDERED), **inputs)
    out = tmp_path / "wet.wav"
    assert main(["room", scene, dry, str(out)]) == 1
    err = capsys.readouterr().err
    assert err.endswith(line) and err.count("\n") == 1
    assert sorted(os.listdir(tmp_path)) == ["dry.wav", "scene.toml"]


def test_usage_errors_and_unreadable_files(tmp_path, capsys):
    scene, dry = write_inputs(tmp_path)
    # Usage errors found after parsing end the command as argparse's do: SystemExit 2.
    with pytest.raises(SystemExit) as stop:
        main(["room", scene, dry, str(tmp_path / "wet.npy"), "--format", "pcm16"])
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert "an .npy output holds float64 samples" in err and err.count("\n") == 1
    with pytest.raises(SystemExit) as stop:
        main(["rir", scene, str(tmp_path / "out")])
    assert stop.value.code == 2
    err = capsys.readouterr().err
    assert "give --rate" in err and err.count("\n") == 1
    assert main(["rir", str(tmp_path / "missing.toml"), str(tmp_path / "out"), "--rate", "8000"]) == 1
    assert capsys.readouterr().err == f"Unable to open {tmp_path / 'missing.toml'} for input\n"
    assert sorted(os.listdir(tmp_path)) == ["dry.wav", "scene.toml"]


# ---- info and plot on a TOML scene ------------------------------------------------------------


@needs_model
def test_info_and_plot_take_a_toml_scene(tmp_path, capsys):
    scene, _ = write_inputs(tmp_path, MOVING)
    assert main(["info", scene]) == 0
    text = capsys.readouterr().out
    assert "cardioid" in text and "180, 0" in text and "Eyring" in text and "125 Hz" in text
    assert main(["info", scene, "--json"]) == 0
    info = json.loads(capsys.readouterr().out)
    assert [m["pattern"] for m in info["microphones"]] == ["cardioid", "omni", "omni"]
    assert len(info["source"]["path"]) == 2 and len(info["arrivals"]) == 6
    assert len(info["bands"]) == 7

    # Detected by content too: a TOML scene under another name.
    renamed = tmp_path / "scene.txt"
    renamed.write_text(MOVING)
    picture = tmp_path / "scene.png"
    assert main(["plot", str(renamed), str(picture), "--rate", "8000", "--microphone", "2"]) == 0
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_info_and_plot_refuse_a_bad_toml_scene_in_one_line(tmp_path, capsys):
    scene, _ = write_inputs(tmp_path, SCENE.replace("absorption = 0.5", "absorption = 1.5"))
    assert main(["info", scene]) == 1
    assert capsys.readouterr().err == "Error: room.absorption = 1.5 is outside [0, 1]\n"
    assert main(["plot", scene, str(tmp_path / "scene.png")]) == 1
    assert capsys.readouterr().err == "Error: room.absorption = 1.5 is outside [0, 1]\n"
    assert sorted(os.listdir(tmp_path)) == ["dry.wav", "scene.toml"]
