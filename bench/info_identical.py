#!/usr/bin/env python3
"""Prints `info`'s output (text and --json, with standard error and exit code) for random scenes
and paths, so two versions of the module can be compared byte for byte.

    PYTHONPATH=OLD bench/info_identical.py DIR COUNT SEED > old.txt
    PYTHONPATH=NEW bench/info_identical.py DIR COUNT SEED > new.txt
    cmp old.txt new.txt

DIR receives the scene files and an input (warnings name the files: use the same DIR for both);
the same COUNT and SEED give the same scenes.
"""

import contextlib
import io
import os
import random
import sys

from tavrenox.cli import main


def random_scene(rng):
    """A scene file's text: a random room, listener and path (points outside the room too; now
    and then a flat room, walls that absorb nothing, a long path or no position line at all)."""
    room = [round(rng.uniform(1.0, 12.0), rng.choice([0, 1, 3])) for _ in range(3)]
    if rng.random() < 0.05:
        room[rng.randrange(3)] = 0.0

    def position():
        return [round(rng.uniform(-0.5, length + 0.5), rng.choice([1, 2, 6])) for length in room]

    listener = [round(rng.uniform(0.2, length - 0.2), 3) if length else 0.0 for length in room]
    lines = [f"{rng.choice([0.5, 1.0, 2.0, 4.0])}", f"{rng.choice([0, 1])}", " ".join(map(str, room)),
             f"{rng.choice([0.0, 0.3, 0.7, 0.85, 0.95, -0.6, 1.0, -1.0])}", f"{rng.choice([1, 3, 5, 7, 9])}",
             " ".join(map(str, listener))]
    for _ in range(rng.choice([0, 1, 1, 2, 3, 7, 20, 60, 1300])):
        dwell = rng.choice([0.0, 0.01, 0.25, 1.5, -1.0, 1e-9, round(rng.uniform(0, 2), 4)])
        lines.append(" ".join(map(str, position() + [dwell])))
    return "\n".join(lines) + "\n"


# Scenes at the edges: the listener where the default point stands (refused), a still source, the
# default point moving to itself at every sample, a dwell too long to list, a flat room, walls that
# absorb nothing, a negative gain, sources far outside.
EDGE_SCENES = [
    "1.0\n0\n5 4 3\n0.8\n3\n2.5 2 1.5\n",
    "1.0\n0\n5 4 3\n0.8\n3\n2 1 1.5\n1 1 1 2.5\n",
    "1.0\n1\n5 4 3\n0.8\n3\n2 1 1.5\n",
    "1.0\n1\n5 4 3\n0.8\n5\n2 1 1.5\n1 1 1 1e300\n4 3 2 0.5\n",
    "2.0\n1\n5 4 0\n0.9\n5\n2 1 0\n1 1 0 0.5\n4 3 0 0.5\n",
    "1.0\n1\n5 4 3\n1.0\n3\n2 1 1.5\n1 1 1 0.5\n4 3 2 0.5\n",
    "-3.0\n0\n5 4 3\n-0.95\n7\n2 1 1.5\n1e6 -1e6 3 0.5\n-40 2 2 0\n4 3 2 -1\n",
]


def run(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = main(argv)
        except SystemExit as stop:
            code = stop.code
    return code, out.getvalue(), err.getvalue()


def write_input(name, rng):
    """A short 16-bit WAV file of random samples at 8 kHz."""
    import numpy as np
    import soundfile

    peak = rng.choice([100, 20000, 32767])
    samples = np.random.default_rng(rng.randrange(2 ** 32)).integers(-peak, peak + 1, rng.choice([1, 50, 3000]))
    soundfile.write(name, samples.astype(np.int16), 8000, subtype="PCM_16")


def main_compare(folder, count, seed):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    dry = os.path.join(folder, "dry.wav")
    write_input(dry, rng)
    for number in range(count):
        name = os.path.join(folder, f"scene{number}.txt")
        with open(name, "w") as file:
            file.write(EDGE_SCENES[number] if number < len(EDGE_SCENES) else random_scene(rng))
        rate = rng.choice(["8000", "16000", "44100", "48000", "22050.5"])
        for extra in ([], ["--json"], ["--tail", "0.3"], ["--input", dry], ["--input", dry, "--json"]):
            code, out, err = run(["info", name, "--rate", rate] + extra)
            sys.stdout.write(f"== {number} {rate} {extra} exit {code}\n{out}--\n{err}")


if __name__ == "__main__":
    main_compare(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
