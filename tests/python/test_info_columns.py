"""info on long paths: the text and JSON written from columns a block at a time against
json.dumps of the per-point dicts and against one block, and the Eyring count's search against a
search over every point."""

import io
import json
import math
import random
import warnings
from contextlib import redirect_stderr, redirect_stdout

import numpy
import pytest

import tavrenox
from tavrenox import analysis
from tavrenox.cli import main
from tavrenox.commands import _columns_text as columns_text


def random_scene_text(rng, points):
    room = [round(rng.uniform(1.0, 12.0), 2) for _ in range(3)]
    listener = [round(rng.uniform(0.2, length - 0.2), 3) for length in room]
    lines = [str(rng.choice([1.0, -2.0])), str(rng.choice([0, 1])), " ".join(map(str, room)),
             str(rng.choice([0.0, 0.85, -0.6, 1.0])), str(rng.choice([1, 3, 5])), " ".join(map(str, listener))]
    for _ in range(points):
        position = [round(rng.uniform(-0.5, length + 0.5), rng.choice([1, 6])) for length in room]
        # Dwell times that recur, -0.0 among them (written "-0", unlike 0.0).
        lines.append(" ".join(map(str, position + [rng.choice([0.0, -0.0, 0.01, -1.0, 0.3])])))
    return "\n".join(lines) + "\n"


def info_output(*arguments):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        code = main([str(a) for a in arguments])
    return code, out.getvalue(), err.getvalue()


@pytest.mark.parametrize("seed", range(8))
def test_blocks_write_what_one_block_writes_and_json_dumps_of_the_dicts(seed, tmp_path, monkeypatch):
    rng = random.Random(seed)
    name = tmp_path / "scene.txt"
    name.write_text(random_scene_text(rng, rng.choice([1, 2, 11, 40]) if seed < 6 else 300))
    rate = rng.choice([8000, 22050.5])
    forms = ((), ("--json",))
    whole = {form: info_output("info", name, "--rate", rate, *form) for form in forms}
    # Blocks of 1, 3 and 100 rows: every table crosses block ends, the headings' row among them.
    for rows in (1, 3, 100):
        monkeypatch.setattr(columns_text, "BLOCK_ROWS", rows)
        for form in forms:
            assert info_output("info", name, "--rate", rate, *form) == whole[form]
    # The JSON is json.dumps of scene_info's dicts, byte for byte (what info printed before), with
    # the file's warnings first and without scene_info's second naming of the sources outside.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scene = tavrenox.Scene.from_file(name)
    info = analysis.scene_info(scene, float(rate))
    info["warnings"] = ([str(w.message) for w in caught]
                        + [line for line in info["warnings"] if not line.startswith("path point ")])
    code, out, err = whole[("--json",)]
    assert code == 0 and err == "" and out == json.dumps(_finite(info), indent=2) + "\n"


def _finite(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_finite(item) for item in value]
    return value


@pytest.mark.parametrize("rows", [1, 2, 5, 1000])
def test_json_list_is_json_dumps(rows, monkeypatch):
    monkeypatch.setattr(columns_text, "BLOCK_ROWS", rows)
    rng = numpy.random.default_rng(rows)
    for count in (0, 1, 7):
        values = rng.standard_normal(count) * 10.0 ** rng.integers(-30, 30, count)
        specials = [math.inf, -math.inf, math.nan]
        values[::3] = specials[:len(values[::3])]
        columns = {"n": numpy.arange(count, dtype=numpy.int64) - 3, "xyz": rng.standard_normal((count, 3)),
                   "value": values}
        rows_of = [{"n": int(n), "xyz": list(map(float, xyz)), "value": float(v)}
                   for n, xyz, v in zip(columns["n"], columns["xyz"], columns["value"])]
        document = {"first": 1.5, "rows": None, "last": [1, 2]}
        expected = json.dumps(_finite(dict(document, rows=rows_of)), indent=2)
        assert "".join(columns_text.json_text(document, {"rows": columns})) == expected


def smallest_count_point_by_point(scene, rate, seconds):
    """The smallest odd count with which every point's complete tail reaches `seconds`, counting up."""
    wanted = seconds * rate
    positions = numpy.array([point[:3] for point in scene.path])
    for count in range(1, 400, 2):
        if numpy.all(analysis._complete_tails(scene, rate, positions, count) >= wanted):
            return count
    raise AssertionError("no count below 400")


# name, how the points are ranked before the exact search: the search must not depend on it
RANKINGS = [
    ("as the library ranks them", None),
    ("all alike", lambda room, sources, listener, nearest, distance: numpy.zeros(len(sources))),
    ("the least needy first", lambda room, sources, listener, nearest, distance:
        -RANKED(room, sources, listener, nearest, distance)),
]
RANKED = analysis._rough_halves


@pytest.mark.parametrize("name, ranking", RANKINGS, ids=[row[0] for row in RANKINGS])
def test_count_for_tail_is_the_neediest_points_count(name, ranking, monkeypatch):
    if ranking is not None:
        monkeypatch.setattr(analysis, "_rough_halves", ranking)
    rng = random.Random(5)
    for _ in range(4):
        room = tuple(rng.uniform(1.0, 4.0) for _ in range(3))
        listener = tuple(rng.uniform(0.1, length - 0.1) for length in room)
        # More points than the exact search takes first (64), some far outside the room.
        path = [(*(rng.uniform(-3.0, length + 3.0) for length in room), 0.1) for _ in range(150)]
        scene = tavrenox.Scene(room=room, listener=listener, path=path, images_per_dimension=3)
        for seconds in (0.02, 0.06):
            assert analysis.count_for_tail(scene, 8000, seconds) == smallest_count_point_by_point(scene, 8000, seconds)
    flat = tavrenox.Scene(room=(2, 1.5, 0), listener=(1.5, 1, 0), path=[(0.3, 0.4, 0, 1)] * 70)
    assert analysis.count_for_tail(flat, 8000, 1.0) is None
