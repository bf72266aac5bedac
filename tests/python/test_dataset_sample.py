"""The sample command: rows drawn from a recipe reproducibly, inside their ranges and distances,
labels that match the geometry, and every bad recipe refused in one line."""

import csv
import filecmp
import math
import os
import subprocess
import sys
import tomllib

import numpy as np
import pytest
import soundfile

from tavrenox import dataset_labels, dataset_sampler, dataset_recipe

PYTHON = sys.executable


def spec_text(**changes):
    """A small recipe; ``changes`` replace whole lines by key ("section.key": "text" or None to
    drop the line)."""
    sections = {
        "": {"rows": "24", "seed": "5", "rate": "16000"},
        "room": {"size_min": "[4.0, 3.5, 2.6]", "size_max": "[7.0, 5.0, 3.2]",
                 "rt60": "[0.3, 0.7]"},
        "microphones": {"array": '"circular"', "count": "4", "radius": "[0.04, 0.08]",
                        "height": "[1.0, 1.5]", "rotation": "[0.0, 360.0]",
                        "wall_distance": "0.5", "pattern": '"cardioid"'},
        "source": {"motion": '["still", "line", "arc"]', "speed": "[0.4, 1.2]",
                   "height": "[1.2, 1.8]", "wall_distance": "0.5", "microphone_distance": "1.0"},
        "dry": {"synthetic": "3", "seconds": "1.5"},
        "noise": {"synthetic": "2", "seconds": "2.0", "snr": "[5.0, 20.0]"},
        "output": {"format": '"pcm24"', "level": "[-30.0, -20.0]"},
    }
    for key, text in changes.items():
        section, _, name = key.rpartition(".")
        if text is None:
            sections[section].pop(name, None)
        else:
            sections.setdefault(section, {})[name] = text
    lines = []
    for section, values in sections.items():
        if section:
            lines.append(f"[{section}]")
        lines += [f"{name} = {text}" for name, text in values.items()]
        lines.append("")
    return "\n".join(lines)


def write_recipe(folder, **changes):
    path = os.path.join(folder, "recipe.toml")
    with open(path, "w") as file:
        file.write(spec_text(**changes))
    return path


def read_manifest(outdir):
    with open(os.path.join(outdir, "manifest.csv"), newline="") as file:
        return list(csv.DictReader(file))


def read_scene(outdir, name):
    with open(os.path.join(outdir, name), "rb") as file:
        return tomllib.load(file)


def run_sample(recipe, outdir):
    return subprocess.run([PYTHON, "-m", "tavrenox", "sample", recipe, outdir], capture_output=True,
                          text=True, env={**os.environ})


# ---- Reproducible ------------------------------------------------------------------------------


def test_same_seed_same_files_and_rows_independent_of_count(tmp_path):
    recipe = write_recipe(str(tmp_path))
    for name in ("a", "b"):
        result = run_sample(recipe, str(tmp_path / name))
        assert result.returncode == 0, result.stderr
    comparison = filecmp.dircmp(tmp_path / "a", tmp_path / "b")
    assert not comparison.left_only and not comparison.right_only
    for folder in ("", "scenes", "dry", "noise"):
        names = sorted(os.listdir(tmp_path / "a" / folder))
        names = [n for n in names if os.path.isfile(tmp_path / "a" / folder / n)]
        match, mismatch, errors = filecmp.cmpfiles(tmp_path / "a" / folder, tmp_path / "b" / folder,
                                                   names, shallow=False)
        assert not mismatch and not errors, (folder, mismatch, errors)

    # Another seed draws other rows; more rows keep the first ones as they were.
    other = write_recipe(str(tmp_path), **{".seed": "6"})
    assert dataset_sampler.sample_dataset(other, str(tmp_path / "c"))
    assert read_manifest(tmp_path / "c") != read_manifest(tmp_path / "a")
    more = write_recipe(str(tmp_path), **{".rows": "40"})
    dataset_sampler.sample_dataset(more, str(tmp_path / "d"))
    assert read_manifest(tmp_path / "d")[:24] == read_manifest(tmp_path / "a")
    assert filecmp.cmp(tmp_path / "a/scenes/row00007.toml", tmp_path / "d/scenes/row00007.toml",
                       shallow=False)


def test_a_diffuse_noise_draws_the_same_rows_without_a_place(tmp_path):
    # The mode changes nothing that is drawn before the noise's place: the rows of a diffuse noise
    # are the rows of the noise through the room, without the noise's scene.
    room = write_recipe(str(tmp_path), **{"microphones.pattern": '"omni"'})
    dataset_sampler.sample_dataset(room, str(tmp_path / "room"))
    diffuse = write_recipe(str(tmp_path), **{"microphones.pattern": '"omni"', "noise.mode": '"diffuse"'})
    dataset_sampler.sample_dataset(diffuse, str(tmp_path / "diffuse"))
    room_rows, diffuse_rows = read_manifest(tmp_path / "room"), read_manifest(tmp_path / "diffuse")
    assert [row["noise_mode"] for row in room_rows] == ["room"] * 24
    assert diffuse_rows == [{**row, "noise_scene": "", "noise_mode": "diffuse"} for row in room_rows]
    assert not [name for name in os.listdir(tmp_path / "diffuse" / "scenes") if "noise" in name]
    assert filecmp.cmp(tmp_path / "room/scenes/row00003.toml", tmp_path / "diffuse/scenes/row00003.toml",
                       shallow=False)


# ---- Inside the ranges -------------------------------------------------------------------------


def segment_distance(a, b, point, steps=400):
    # Sampled densely rather than solved: independent of the sampler's closed form.
    t = np.linspace(0.0, 1.0, steps)[:, None]
    return float(np.min(np.linalg.norm(a + t * (b - a) - point, axis=1)))


def test_rows_keep_ranges_and_distances(tmp_path):
    recipe = write_recipe(str(tmp_path), **{".rows": "60", "render.motion": '"crossfade"',
                                        "render.late_spacing": "0.75"})
    dataset_sampler.sample_dataset(recipe, str(tmp_path / "out"))
    motions = set()
    for record in read_manifest(tmp_path / "out"):
        scene = read_scene(tmp_path / "out", record["scene"])
        # A moving source's render: the motion asked and its late spacing in the manifest.
        moving = "path" in scene["source"]
        assert scene["render"]["motion"] == ("crossfade" if moving else "doppler")
        assert record["late_spacing"] == ("0.75" if moving else "")
        size = np.array(scene["room"]["size"])
        assert np.all(size >= [4.0, 3.5, 2.6]) and np.all(size <= [7.0, 5.0, 3.2])
        assert 0.3 <= scene["room"]["rt60"] <= 0.7
        assert scene["room"]["rt60_method"] == "simulated"
        # The room is designed at the source's first point and the row's microphones.
        first = scene["source"]["position"] if "position" in scene["source"] else scene["source"]["path"][0][1:]
        assert scene["room"]["rt60_source"] == first
        microphones = np.array([m["position"] for m in scene["microphones"]])
        assert microphones.shape == (4, 3)
        centre = microphones.mean(axis=0)
        radii = np.linalg.norm(microphones - centre, axis=1)
        assert np.allclose(radii, radii[0]) and 0.04 <= radii[0] <= 0.08
        assert np.allclose(microphones[:, 2], centre[2]) and 1.0 <= centre[2] <= 1.5
        assert np.all(microphones >= 0.5) and np.all(microphones <= size - 0.5)
        for microphone in scene["microphones"]:
            # A cardioid of a circular array faces away from the centre.
            outward = np.degrees(np.arctan2(*(np.array(microphone["position"]) - centre)[1::-1]))
            assert math.isclose((microphone["direction"][0] - outward + 180) % 360 - 180, 0,
                                abs_tol=1e-9)
        source = scene["source"]
        path = np.array(source["path"]) if "path" in source else np.array([[0.0, *source["position"]]])
        duration = soundfile.info(os.path.join(tmp_path / "out", record["input"])).duration
        points = path[:, 1:]
        assert np.all(points[:, :2] >= 0.5 - 1e-9) and np.all(points[:, :2] <= size[:2] - 0.5 + 1e-9)
        assert np.all((points[:, 2] >= 1.2) & (points[:, 2] <= 1.8))
        pieces = list(zip(points[:-1], points[1:])) or [(points[0], points[0])]
        assert min(segment_distance(a, b, m) for a, b in pieces for m in microphones) >= 1.0 - 1e-3
        if len(path) > 1:
            assert math.isclose(path[-1, 0], duration)
            travelled = np.sum(np.linalg.norm(np.diff(points, axis=0), axis=1))
            # An arc's chords fall short of the arc by under 0.1 %.
            assert 0.4 * duration * 0.999 <= travelled <= 1.2 * duration * 1.0001
            around = np.linalg.norm(points[:, :2] - centre[:2], axis=1)
            motions.add("arc" if len(path) > 2 and np.allclose(around, around[0]) else "line")
            if len(path) == 2:
                assert math.isclose(np.linalg.norm(points[1] - points[0]) / duration,
                                    travelled / duration)
        else:
            motions.add("still")
        assert 5.0 <= float(record["snr_db"]) <= 20.0
        assert -30.0 <= float(record["level_db"]) <= -20.0
        noise = read_scene(tmp_path / "out", record["noise_scene"])
        assert noise["microphones"] == scene["microphones"] and noise["room"] == scene["room"]
        assert "position" in noise["source"]
    assert motions == {"still", "line", "arc"}


# ---- Labels against geometry -------------------------------------------------------------------


def expected_direction(point, centre, rotation):
    """Azimuth, elevation and distance by a rotation matrix and arc cosines (not the labels'
    arc tangents)."""
    turn = np.radians(rotation)
    inverse = np.array([[np.cos(turn), np.sin(turn), 0.0], [-np.sin(turn), np.cos(turn), 0.0],
                        [0.0, 0.0, 1.0]])
    local = inverse @ (np.asarray(point) - centre)
    distance = np.linalg.norm(local)
    horizontal = np.linalg.norm(local[:2])
    azimuth = np.degrees(np.arccos(local[0] / horizontal)) * (1 if local[1] >= 0 else -1)
    elevation = np.degrees(np.arcsin(local[2] / distance))
    return azimuth, elevation, distance


def test_labels_follow_the_geometry():
    centre = np.array([2.0, 3.0, 1.4])
    # A still source: its direction from the array's centre, in every frame.
    for rotation in (0.0, 30.0, 250.0):
        rows = dataset_labels.label_rows([[0.0, 4.0, 5.0, 1.9]], 0.95, centre, rotation, 3, 1)
        assert [row[0] for row in rows] == list(range(10))
        for _, label_class, track, azimuth, elevation, distance in rows:
            assert (label_class, track) == (3, 1)
            expected = expected_direction([4.0, 5.0, 1.9], centre, rotation)
            assert np.allclose((azimuth, elevation, distance), expected, atol=1e-9)
    # A source walking 3 m along a line past the array in 3 s: each frame at its centre time.
    start, end = np.array([0.5, 4.5, 1.4]), np.array([3.5, 4.5, 1.4])
    rows = dataset_labels.label_rows([[0.0, *start], [3.0, *end]], 3.0, centre, 90.0)
    assert len(rows) == 30
    azimuths = []
    for frame, _, _, azimuth, elevation, distance in rows:
        point = start + (end - start) * (frame + 0.5) / 30.0
        assert np.allclose((azimuth, elevation, distance),
                           expected_direction(point, centre, 90.0), atol=1e-9)
        azimuths.append(azimuth)
    # Facing +y, the walk goes from the left (+45°) through the front to the right (−45°).
    assert azimuths[0] > 40 and azimuths[-1] < -40 and np.all(np.diff(azimuths) < 0)


def test_a_rerun_removes_what_killed_writes_left(tmp_path):
    recipe = write_recipe(str(tmp_path), **{".rows": "3"})
    out = tmp_path / "out"
    left = [out / "scenes" / ".row00002.k3j_x9q0.partial.toml", out / ".manifest.a1b2c3d4.partial.csv"]
    kept = out / "scenes" / "notes.partial.txt"
    (out / "scenes").mkdir(parents=True)
    for path in (*left, kept):
        path.write_text("cut short")
    dataset_sampler.sample_dataset(recipe, str(out))
    assert not any(path.exists() for path in left)
    assert kept.exists() and len(read_manifest(out)) == 3


# ---- Bad recipes ---------------------------------------------------------------------------------


BAD_SPECS = [
    ({".colour": '"blue"'}, "unknown key colour"),
    ({"microphones.spacng": "[0.1, 0.2]"}, "unknown key microphones.spacng"),
    ({".rows": '"many"'}, "rows = 'many' is not a whole number"),
    ({".seed": None}, "seed is missing"),
    ({"room.rt60": "[0.9, 0.4]"}, "room.rt60 = [0.9, 0.4] has its low end above its high end"),
    ({"room.absorption": "0.3"}, "room.rt60 or room.absorption: give exactly one"),
    ({"room.rt60": None, "room.absorption": "[0.2, 1.3]"}, "room.absorption goes above 1"),
    ({"room.rt60": None, "room.absorption": "[[0.1, 0.2], [0.1, 0.2]]"},
     "room.absorption has 2 band ranges, not 7"),
    ({"room.rt60": "[0.05, 0.5]"}, "room.rt60 low end 0.05 s is shorter than any absorption"),
    ({"room.size_min": "[1.0, 3.5, 2.6]"}, "room.size_min x = 1.0 m is too small for the array"),
    ({"microphones.height": "[0.2, 1.5]"}, "microphones.height = [0.2, 1.5] m does not keep"),
    ({"microphones.array": '"spiral"'}, "microphones.array = 'spiral' is not one of"),
    ({"microphones.radius": None}, "microphones.radius is missing"),
    ({"source.motion": '["still", "fly"]'}, "source.motion = ['still', 'fly'] is not a list"),
    ({"source.speed": None}, "source.speed is missing"),
    ({"output.level": "[-10.0, 3.0]"}, "goes above 0 dB"),
    ({"output.format": '"mp3"'}, "output.format = 'mp3' is not one of float32, pcm24"),
    ({"dry.synthetic": None, "dry.folder": '"no-such-folder"'}, "is not a folder"),
    ({"dry.folder": '"dry"'}, "dry.folder and synthetic exclude each other"),
    ({"source.microphone_distance": "9.0"}, "row 1: no "),
    ({"noise.mode": '"isotropic"'}, "noise.mode = 'isotropic' is not one of room, diffuse"),
    ({"noise.mode": '"diffuse"'},
     "noise.mode = 'diffuse' needs microphones.pattern = 'omni', not 'cardioid'"),
    ({"render.motion": '"teleport"'}, "render.motion = 'teleport' is not one of crossfade, doppler"),
    ({"render.late_spacing": "0.0"}, "render.late_spacing = 0.0 must be above 0.0"),
]


@pytest.mark.parametrize("changes, expected", BAD_SPECS)
def test_bad_specs_refused_in_one_line(tmp_path, changes, expected):
    recipe = write_recipe(str(tmp_path), **changes)
    with pytest.raises(dataset_recipe.RecipeError) as caught:
        dataset_sampler.sample_dataset(recipe, str(tmp_path / "out"))
    message = str(caught.value)
    assert expected in message and "\n" not in message
    if expected == "row 1: no ":
        assert "source path keeps source.wall_distance and source.microphone_distance" in message
    assert message.startswith(f"Error: {recipe}:")
    assert not os.path.exists(tmp_path / "out" / "manifest.csv")


def test_bad_files_and_the_command_line(tmp_path):
    folder = tmp_path / "dry"
    folder.mkdir()
    soundfile.write(folder / "a.wav", np.zeros(1600), 16000, subtype="PCM_16")
    (folder / "b.wav").write_bytes(b"RIFF not a sound file at all")
    recipe = write_recipe(str(tmp_path), **{"dry.synthetic": None, "dry.folder": '"dry"'})
    result = run_sample(recipe, str(tmp_path / "out"))
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.count("\n") == 1 and "b.wav is not a readable sound file" in result.stderr
    os.unlink(folder / "b.wav")
    soundfile.write(folder / "b.wav", np.zeros((1600, 2)), 16000, subtype="PCM_16")
    result = run_sample(recipe, str(tmp_path / "out"))
    assert result.returncode == 1 and "b.wav has 2 channels, not one" in result.stderr
    os.unlink(folder / "b.wav")
    soundfile.write(folder / "b.wav", np.zeros(1600), 8000, subtype="PCM_16")
    result = run_sample(recipe, str(tmp_path / "out"))
    assert "b.wav has the rate 8000, not the recipe's rate 16000" in result.stderr
    os.unlink(folder / "b.wav")
    result = run_sample(recipe, str(tmp_path / "out"))
    assert result.returncode == 0, result.stderr
    assert {row["input"] for row in read_manifest(tmp_path / "out")} == {"../dry/a.wav"}
    (tmp_path / "broken.toml").write_text("rows = [")
    result = run_sample(str(tmp_path / "broken.toml"), str(tmp_path / "out2"))
    assert result.returncode == 1 and result.stderr.count("\n") == 1
    assert "is not a TOML file" in result.stderr
    result = run_sample(str(tmp_path / "missing.toml"), str(tmp_path / "out2"))
    assert result.returncode == 1 and result.stderr.startswith("Unable to open")
    result = subprocess.run([PYTHON, "-m", "tavrenox", "sample", recipe], capture_output=True, text=True)
    assert result.returncode == 2 and result.stderr.count("\n") == 1


def test_absorption_per_band_reads_back_through_the_scene_reader(tmp_path):
    import tavrenox
    bands = [[0.05 * (b + 1), 0.05 * (b + 2)] for b in range(7)]
    recipe = write_recipe(str(tmp_path), **{".rows": "5", "room.rt60": None,
                                        "room.absorption": repr(bands)})
    dataset_sampler.sample_dataset(recipe, str(tmp_path / "out"))
    for record in read_manifest(tmp_path / "out"):
        scene = tavrenox.read_room_scene(os.path.join(tmp_path / "out", record["scene"]))
        table = np.asarray(scene.values["room"]["absorption_bands"])
        assert table.shape == (6, 7) and scene.values["room"]["rt60"] is None
        assert np.all(table == table[0])  # every wall alike
        for band, (low, high) in enumerate(bands):
            assert low <= table[0, band] <= high
