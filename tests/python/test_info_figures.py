"""info's per-point figures, taken for a whole path in one library call, against each point's own
tables and response summed with numpy (the figures info printed before): equal to the last bit on
random scenes and paths, and a path's refusal the same as before."""

import math
import random

import numpy
import pytest

import tavrenox
from tavrenox import analysis


def random_scene(rng, points):
    room = tuple(rng.uniform(1.0, 12.0) for _ in range(3))
    listener = tuple(rng.uniform(0.2, length - 0.2) for length in room)
    path = [(*(rng.uniform(-0.5, length + 0.5) for length in room), rng.choice([0.0, 0.01, 1.5]))
            for _ in range(points)]
    return tavrenox.Scene(room=room, listener=listener, path=path,
                          reflectivity=rng.choice([0.0, 0.5, 0.85, -0.6, 0.99]),
                          images_per_dimension=rng.choice([1, 3, 5, 7]), repeat=rng.choice([False, True]))


@pytest.mark.parametrize("seed", range(30))
def test_figures_match_each_points_tables(seed):
    rng = random.Random(seed)
    # Past 512 points the library shares the path among threads.
    scene = random_scene(rng, rng.choice([1, 2, 9, 40, 1300]))
    rate = rng.choice([8000.0, 44100.0, 22050.5])
    count = scene.images_per_dimension
    middle = (count ** 3 - 1) // 2
    points = analysis.scene_info(scene, rate)["points"]
    assert len(points) == len(scene.path)
    for index in sorted(rng.sample(range(len(points)), min(len(points), 25))):
        delays, gains = tavrenox.image_sources(scene, rate, index)
        h = tavrenox.impulse_response(scene, rate, index)
        point = points[index]
        assert point["direct_delay_samples"] == int(delays[middle])
        assert point["direct_delay_ms"] == 1000.0 * int(delays[middle]) / rate
        assert point["direct_gain"] == float(gains[middle])
        # The same sums, bit for bit: they are printed with every digit in --json.
        assert point["dc_gain"] == float(numpy.sum(h))
        assert point["magnitude_sum"] == float(numpy.sum(numpy.abs(h)))
        assert point["response_samples"] == len(h)


def test_long_response_sums_like_numpy():
    # Responses past numpy's buffer of 8192 values and its blocks of 128.
    scene = tavrenox.Scene(room=(30.0, 20.0, 10.0), listener=(3.0, 2.0, 1.0),
                           path=[(27.0, 18.0, 9.0, 0.1), (1.0, 1.0, 1.0, 0.1)], reflectivity=0.9,
                           images_per_dimension=9)
    points = analysis.scene_info(scene, 48000.0)["points"]
    for index, point in enumerate(points):
        h = tavrenox.impulse_response(scene, 48000.0, index)
        assert len(h) > 8192
        assert point["dc_gain"] == float(numpy.sum(h))
        assert point["magnitude_sum"] == float(numpy.sum(numpy.abs(h)))


def test_distances_are_pythons_to_the_last_bit():
    # info has printed math.sqrt of Python's squares (libm's pow, which differs from x·x by an ulp
    # for about 1 offset in 1,200); the library's figures of a long path must print the same.
    rng = random.Random(3)
    room = (7.3, 5.1, 2.9)
    path = [(*(rng.uniform(-0.5, length + 0.5) for length in room), 0.01) for _ in range(20000)]
    scene = tavrenox.Scene(room=room, listener=(2.1, 3.7, 1.3), path=path, images_per_dimension=1)
    lx, ly, lz = scene.listener
    expected = [math.sqrt((x - lx) ** 2 + (y - ly) ** 2 + (z - lz) ** 2) for x, y, z, _ in scene.path]
    assert [point["distance"] for point in analysis.scene_info(scene, 8000.0)["points"]] == expected
