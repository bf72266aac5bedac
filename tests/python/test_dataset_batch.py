"""The batch on rows of the room model: outputs at the level and SNR asked without clipping (the
noise through its room or diffuse), designed reverberation measured on the responses, labels
from the geometry, bad rows failing alone in one line, resumes that redo only what is
incomplete, legacy rows as before."""

import csv
import json
import math
import os
import shutil
import subprocess

import numpy as np
import pytest
import soundfile

from tavrenox import batch, batch_room, dataset_sampler

PROGRAM = os.environ.get("TAVRENOX_PROGRAM")

RECIPE = """\
rows = 6
seed = 11
rate = 16000

[room]
size_min = [4.0, 3.5, 2.6]
size_max = [5.5, 4.5, 3.0]
rt60 = [0.25, 0.4]

[microphones]
array = "linear"
count = 2
spacing = [0.08, 0.12]
height = [1.2, 1.4]
wall_distance = 0.6

[source]
motion = ["still", "line"]
speed = [0.5, 1.0]
height = [1.3, 1.7]
wall_distance = 0.6
microphone_distance = 1.0

[dry]
synthetic = 2
seconds = 0.6

[noise]
synthetic = 1
seconds = 2.0
snr = [3.0, 15.0]

[output]
level = [-28.0, -22.0]

[render]
crossfade = 0.05
late_spacing = 0.3
"""


def read_csv(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


def write_csv(path, rows):
    with open(path, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def direction(point, centre, rotation):
    """Azimuth, elevation and distance by a rotation matrix and arc cosines."""
    turn = np.radians(rotation)
    inverse = np.array([[np.cos(turn), np.sin(turn), 0.0], [-np.sin(turn), np.cos(turn), 0.0],
                        [0.0, 0.0, 1.0]])
    local = inverse @ (np.asarray(point) - centre)
    distance = np.linalg.norm(local)
    azimuth = np.degrees(np.arccos(local[0] / np.linalg.norm(local[:2]))) * (1 if local[1] >= 0 else -1)
    return azimuth, np.degrees(np.arcsin(local[2] / distance)), distance


@pytest.fixture(scope="module")
def dataset(tmp_path_factory):
    """A sampled dataset, rendered once with extra rows: the same speech without its noise (for
    the SNR), a row too loud for its peak, a 24-bit row, and bad rows."""
    folder = tmp_path_factory.mktemp("dataset")
    (folder / "recipe.toml").write_text(RECIPE)
    manifest = dataset_sampler.sample_dataset(str(folder / "recipe.toml"), str(folder / "out"))
    rows = read_csv(manifest)
    extra = []
    for record in rows[:3]:
        extra.append({**record, "output": record["output"].replace(".wav", "_dry.wav"),
                      "noise": "", "noise_scene": "", "snr_db": ""})
    for record in rows[:3]:
        extra.append({**record, "output": record["output"].replace(".wav", "_diffuse.wav"),
                      "noise_mode": "diffuse", "noise_scene": ""})
    extra.append({**rows[0], "output": "audio/diffuse_again.wav", "noise_mode": "diffuse",
                  "noise_scene": ""})
    extra.append({**rows[0], "output": "audio/loud.wav", "level_db": "-0.5"})
    extra.append({**rows[1], "output": "audio/pcm24.wav", "format": "pcm24"})
    bad = [
        ({"noise": "noise/missing.wav"}, "noise/missing.wav is not a readable sound file"),
        ({"format": "mp3"}, "the row's format 'mp3' is not float32 or pcm24"),
        ({"snr_db": "loud"}, "the row's snr_db is not a number: 'loud'"),
        ({"scene": "scenes/missing.toml"}, "Unable to open"),
        ({"noise_scene": ""}, "the row has a noise but no noise_scene"),
        ({"noise_mode": "sphere"}, "the row's noise_mode 'sphere' is not room or diffuse"),
        ({"noise_mode": "diffuse"}, "the row's noise_mode is diffuse but it has a noise_scene"),
        ({"late_spacing": "-1"}, "the row's late_spacing -1.0 is not positive"),
    ]
    for index, (change, _) in enumerate(bad):
        extra.append({**rows[2], "output": f"audio/bad{index}.wav", **change})
    write_csv(manifest, rows + extra)
    summary = batch.run_batch(manifest, workers=2, threads=1)
    return {"folder": folder, "manifest": manifest, "rows": rows, "summary": summary,
            "bad": bad, "results": read_csv(summary.results_path)}


def output_of(dataset, name):
    samples, rate = soundfile.read(os.path.join(dataset["folder"], "out", name), dtype="float64",
                                   always_2d=True)
    with open(os.path.join(dataset["folder"], "out", os.path.splitext(name)[0] + ".json")) as file:
        return samples, rate, json.load(file)


def test_rows_render_at_their_level_and_snr_without_clipping(dataset):
    for index, record in enumerate(dataset["rows"]):
        samples, rate, metadata = output_of(dataset, record["output"])
        assert samples.shape[1] == 2 and rate == 16000
        dry = soundfile.info(os.path.join(dataset["folder"], "out", record["input"])).frames
        assert samples.shape[0] > dry  # the tail is kept
        assert np.max(np.abs(samples)) < 1.0
        level = 10.0 * math.log10(np.mean(samples ** 2))
        assert math.isclose(level, float(record["level_db"]), abs_tol=0.01)
        assert math.isclose(metadata["gain"], float(
            next(r for r in dataset["results"] if r["output"] == record["output"])["gain"]),
            rel_tol=1e-5)
        for key in ("t20", "t30", "drr_db", "c50_db", "distance", "direct_delay"):
            assert len(metadata[key]) == 2
        assert metadata["seed"] == 11 and metadata["rt60_target"] == pytest.approx(
            json.loads("[" + open(os.path.join(dataset["folder"], "out", record["scene"])).read()
                       .split("rt60 = ")[1].split("\n")[0] + "]")[0])
        if index < 3:
            # The noise is what the mix adds to the same render without it: its energy against
            # the speech's is the SNR asked.
            speech, _, speech_metadata = output_of(dataset, record["output"].replace(".wav", "_dry.wav"))
            speech /= speech_metadata["gain"]
            noise = samples / metadata["gain"] - speech
            snr = 10.0 * math.log10(np.sum(speech ** 2) / np.sum(noise ** 2))
            assert abs(snr - float(record["snr_db"])) < 0.1
            assert abs(metadata["snr_db"] - float(record["snr_db"])) < 0.1


def test_a_diffuse_noise_is_mixed_at_the_snr_asked_and_renders_to_the_same_samples(dataset):
    for record in dataset["rows"][:3]:
        name = record["output"].replace(".wav", "_diffuse.wav")
        samples, _, metadata = output_of(dataset, name)
        assert metadata["noise_mode"] == "diffuse"
        assert output_of(dataset, record["output"])[2]["noise_mode"] == "room"
        # Measured as for the noise through the room: what the mix adds to the speech alone.
        speech, _, speech_metadata = output_of(dataset, record["output"].replace(".wav", "_dry.wav"))
        noise = samples / metadata["gain"] - speech / speech_metadata["gain"]
        snr = 10.0 * math.log10(np.sum((speech / speech_metadata["gain"]) ** 2) / np.sum(noise ** 2))
        assert abs(snr - float(record["snr_db"])) < 0.1
        assert abs(metadata["snr_db"] - float(record["snr_db"])) < 0.1
        assert math.isclose(10.0 * math.log10(np.mean(samples ** 2)), float(record["level_db"]),
                            abs_tol=0.01)
    # The same row renders the same samples, to the bit (the files' bytes differ in the time
    # stamp of the PEAK chunk that the sound file library writes into a float WAV).
    first = dataset["rows"][0]["output"].replace(".wav", "_diffuse.wav")
    once, again = (soundfile.read(os.path.join(dataset["folder"], "out", name), dtype="float32")[0]
                   for name in (first, "audio/diffuse_again.wav"))
    assert once.tobytes() == again.tobytes()


def test_designed_reverberation_measured_within_five_percent(dataset):
    for record in dataset["rows"]:
        _, _, metadata = output_of(dataset, record["output"])
        for t20 in metadata["t20"]:
            assert abs(t20 / metadata["rt60_target"] - 1.0) < 0.05, (record["output"], metadata["t20"])
        # The direct sound travels the distance at the speed of sound.
        assert np.allclose(np.array(metadata["distance"]) / 343.0, metadata["direct_delay"])


def test_a_level_that_would_clip_is_limited_and_said(dataset):
    samples, _, metadata = output_of(dataset, "audio/loud.wav")
    assert metadata["limited"] and metadata["level_db"] < -0.5
    assert np.max(np.abs(samples)) <= 1.0 - 2.0 ** -23
    result = next(r for r in dataset["results"] if r["output"] == "audio/loud.wav")
    assert result["status"] == "rendered" and "scaled to its peak limit" in result["message"]
    pcm24, _, metadata = output_of(dataset, "audio/pcm24.wav")
    assert soundfile.info(os.path.join(dataset["folder"], "out", "audio/pcm24.wav")).subtype == "PCM_24"
    assert np.max(np.abs(pcm24)) < 1.0 and not metadata["limited"]


def test_labels_follow_the_scene(dataset):
    import tomllib
    for record in dataset["rows"]:
        with open(os.path.join(dataset["folder"], "out", record["scene"]), "rb") as file:
            scene = tomllib.load(file)
        labels = read_csv(os.path.join(dataset["folder"], "out",
                                       record["output"].replace(".wav", ".csv")))
        assert list(labels[0]) == ["frame", "class", "track", "azimuth", "elevation", "distance"]
        centre = np.mean([m["position"] for m in scene["microphones"]], axis=0)
        source = scene["source"]
        path = np.array(source.get("path", [[0.0, *source.get("position", [0, 0, 0])]]))
        duration = soundfile.info(os.path.join(dataset["folder"], "out", record["input"])).duration
        assert len(labels) == math.ceil(duration / 0.1 - 1e-9)
        for label in labels:
            t = (int(label["frame"]) + 0.5) * 0.1
            if len(path) == 1:
                point = path[0, 1:]
            else:
                fraction = min(1.0, t / path[-1, 0])
                point = path[0, 1:] + fraction * (path[-1, 1:] - path[0, 1:])
            expected = direction(point, centre, float(record["array_rotation"]))
            got = [float(label[key]) for key in ("azimuth", "elevation", "distance")]
            assert abs((got[0] - expected[0] + 180) % 360 - 180) < 0.006
            assert abs(got[1] - expected[1]) < 0.006 and abs(got[2] - expected[2]) < 0.0006


LATE_SPACINGS = [
    # path (t, x, y, z), spacing (m), crossfade (s), seconds between the late responses
    ([[0.0, 1.0, 1.0, 1.5], [2.0, 3.0, 1.0, 1.5]], 0.5, 0.005, 0.5),          # 1 m/s
    ([[0.0, 1.0, 1.0, 1.5], [4.0, 2.0, 1.0, 1.5]], 0.5, 0.005, 2.0),          # 0.25 m/s
    ([[0.0, 1.0, 1.0, 1.5], [1.0, 2.0, 1.0, 1.5], [3.0, 2.0, 2.0, 1.5]], 0.3, 0.005, 0.45),  # 2 m in 3 s
    ([[0.0, 1.0, 1.0, 1.5], [1.0, 3.0, 1.0, 1.5]], 0.01, 0.05, 0.05),        # the crossfade's
    ([[0.0, 1.0, 1.0, 1.5]], 0.5, 0.005, 0.1),                                # still: the default
]


@pytest.mark.parametrize("path, spacing, crossfade, expected", LATE_SPACINGS)
def test_late_responses_are_spaced_by_the_distance_travelled(path, spacing, crossfade, expected):
    # Over the path's mean speed (its length over its duration, piece by piece).
    assert math.isclose(batch_room.late_crossfade_for(path, spacing, crossfade), expected)


def test_bad_rows_fail_alone_in_one_line(dataset):
    results = {r["output"]: r for r in dataset["results"]}
    for index, (_, expected) in enumerate(dataset["bad"]):
        result = results[f"audio/bad{index}.wav"]
        assert result["status"] == "failed" and expected in result["message"], result["message"]
        assert "\n" not in result["message"]
        assert not os.path.exists(os.path.join(dataset["folder"], "out", f"audio/bad{index}.wav"))
        assert not os.path.exists(os.path.join(dataset["folder"], "out", f"audio/bad{index}.json"))
    ok = [r for r in dataset["results"] if not r["output"].startswith("audio/bad")]
    assert all(r["status"] == "rendered" for r in ok)
    assert not [name for name in os.listdir(os.path.join(dataset["folder"], "out", "audio"))
                if name.endswith(".partial")]


def test_a_rerun_redoes_only_what_is_incomplete(dataset, tmp_path):
    folder = tmp_path / "copy"
    shutil.copytree(os.path.join(dataset["folder"], "out"), folder)
    manifest = str(folder / "manifest.csv")
    rows = read_csv(manifest)[:4]
    write_csv(manifest, rows)
    first = rows[0]["output"].replace(".wav", "")
    wave = folder / rows[1]["output"]
    before = wave.read_bytes()
    os.unlink(folder / f"{first}.json")                     # killed before its metadata
    with open(folder / rows[2]["output"], "r+b") as file:   # a wave cut short
        file.truncate(1000)
    (folder / "audio" / ".row00004.wav.0123456789abcdef.partial").write_bytes(b"RIFF")
    summary = batch.run_batch(manifest, workers=1, threads=1)
    statuses = [result.status for result in summary.results]
    assert statuses == ["rendered", "skipped", "rendered", "skipped"]
    assert summary.results[1].metadata["t20"]  # a skipped row keeps its measures in the results
    assert wave.read_bytes() == before
    rerendered, _ = soundfile.read(folder / rows[2]["output"])
    original, _ = soundfile.read(os.path.join(dataset["folder"], "out", rows[2]["output"]))
    assert np.array_equal(rerendered, original)  # the same row renders the same samples
    summary = batch.run_batch(manifest, workers=1, threads=1, force=True)
    assert [result.status for result in summary.results] == ["rendered"] * 4


@pytest.mark.skipif(not PROGRAM, reason="needs the program (ctest sets TAVRENOX_PROGRAM)")
def test_legacy_rows_beside_room_rows_render_as_the_program(dataset, tmp_path):
    folder = tmp_path / "mixed"
    shutil.copytree(os.path.join(dataset["folder"], "out"), folder)
    rows = read_csv(folder / "manifest.csv")[:1]
    scene = folder / "legacy.txt"
    scene.write_text("1.0\n0\n6 5 3\n0.8\n5\n4 3 1.5\n1 1 1.5 0.1\n")
    legacy_input = folder / "legacy_in.wav"
    soundfile.write(legacy_input, (np.sin(np.arange(8000) * 0.05) * 0.3), 16000, subtype="PCM_16")
    rows.append({**{key: "" for key in rows[0]}, "input": "legacy_in.wav", "output": "legacy_out.wav",
                 "scene": "legacy.txt"})
    write_csv(folder / "manifest.csv", rows)
    summary = batch.run_batch(str(folder / "manifest.csv"), workers=1, threads=1, force=True)
    assert [result.status for result in summary.results] == ["rendered", "rendered"]
    subprocess.run([PROGRAM, str(legacy_input), str(tmp_path / "program.wav"), str(scene)],
                   check=True, capture_output=True)
    assert (folder / "legacy_out.wav").read_bytes() == (tmp_path / "program.wav").read_bytes()
    assert not (folder / "legacy_out.json").exists()
