#!/usr/bin/env python3
"""Prints `info`'s output (text and --json, with standard error and exit code) for random scenes
and paths, so two versions of the module can be compared byte for byte.

    PYTHONPATH=OLD bench/info_identical.py DIR COUNT SEED > old.txt
    PYTHONPATH=NEW bench/info_identical.py DIR COUNT SEED > new.txt
    cmp old.txt new.txt

DIR receives the scene files; the same COUNT and SEED give the same scenes.
"""

import contextlib
import io
import os
import random
import sys

from tavrenox.cli import main


def random_scene(rng):
    """A scene file's text: a random room, listener and path (points outside the room too)."""
    room = [round(rng.uniform(1.0, 12.0), rng.choice([0, 1, 3])) for _ in range(3)]

    def position():
        return [round(rng.uniform(-0.5, length + 0.5), rng.choice([1, 2, 6])) for length in room]

    listener = [round(rng.uniform(0.2, length - 0.2), 3) for length in room]
    lines = [f"{rng.choice([0.5, 1.0, 2.0, 4.0])}", f"{rng.choice([0, 1])}", " ".join(map(str, room)),
             f"{rng.choice([0.0, 0.3, 0.7, 0.85, 0.95, -0.6])}", f"{rng.choice([1, 3, 5, 7, 9])}",
             " ".join(map(str, listener))]
    for _ in range(rng.choice([1, 1, 2, 3, 7, 20, 60])):
        dwell = rng.choice([0.0, 0.01, 0.25, 1.5, -1.0, round(rng.uniform(0, 2), 4)])
        lines.append(" ".join(map(str, position() + [dwell])))
    return "\n".join(lines) + "\n"


def run(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = main(argv)
        except SystemExit as stop:
            code = stop.code
    return code, out.getvalue(), err.getvalue()


def main_compare(folder, count, seed):
    rng = random.Random(seed)
    os.makedirs(folder, exist_ok=True)
    for number in range(count):
        name = os.path.join(folder, f"scene{number}.txt")
        with open(name, "w") as file:
            file.write(random_scene(rng))
        rate = rng.choice(["8000", "16000", "44100", "48000", "22050.5"])
        for extra in ([], ["--json"], ["--tail", "0.3"]):
            code, out, err = run(["info", name, "--rate", rate] + extra)
            sys.stdout.write(f"== {number} {rate} {extra} exit {code}\n{out}--\n{err}")


if __name__ == "__main__":
    main_compare(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
