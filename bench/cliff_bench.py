"""Cliffs of the program: scenes whose cost should stay close to a cheaper twin, timed in pairs.

    /usr/bin/python3 bench/cliff_bench.py [--rounds N] [--cpus LIST] [--only NAME] LABEL=PROGRAM ...

Each PROGRAM (a build's ``tavrenox``, e.g. ``new=build-bench/tavrenox``) renders every scene below
in every round, the programs taking turns (their order reversed every other round), under
``taskset -c LIST`` when --cpus is given (default: every CPU the process may use). Each run is a
fresh process: wall seconds and the peak resident memory of the whole process (``wait4``). The
first round compares every program's output bytes and console lines with the first program's.
The runs find no measured plans (an empty cache folder) and start no plan maker.
Prints medians, each scene's ratio to its twin, and each program's time against the first's.

The scenes (44.1 kHz, 16-bit noise from a fixed seed; position lines made by ``python3 -m tavrenox
path`` of the first program's build that has the module, ``BUILD/python``):

- long path: the large room (20 x 15 x 10 m, reflectivity 0.85, 31 mirrored rooms, listener
  6 4 1.7, gain 1), a repeating walk round the rectangle (2,2)-(18,2)-(18,13)-(2,13) at 1.5 m,
  positions of 0.05 s: 40,000 of them (0.027 m/s) against 40 (27 m/s), 1 s of input (20 switches
  either way);
- walk at 101 / 151: a bathroom (3 x 2.5 x 2.5 m, reflectivity 0.9, listener 2.2 1.8 1.6,
  gain 0.3, path flag 0), a walk from (0.5,0.5,1.2) to (2.5,1,1.2) at 0.209 m/s, positions of
  0.23 s (44 of them, each visited once in 10 s of input), against the source still at the first
  position;
- three points at 151: the same bathroom, the three points (0.5,0.5,1.2), (2.5,1,1.2), (1.5,0.7,2)
  of 0.23 s repeating (path flag 1), 10 s of input, against the first point still;
- 400 points: the large room, a repeating walk round the same rectangle at 0.18 m/s, positions of
  0.75 s (400 of them, 80 visited in 60 s of input), against the four points of the standard
  benchmark (3 3 1.5, 15 4 2, 16 11 5, 5 12 8, 0.75 s each, repeating).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

PYTHON = "/usr/bin/python3"
RATE = 44100

LARGE_ROOM = "20 15 10\n0.85\n31\n6 4 1.7\n"
RECTANGLE = "2,2,1.5 18,2,1.5 18,13,1.5 2,13,1.5"
BATHROOM = "3 2.5 2.5\n0.9\n{rooms}\n2.2 1.8 1.6\n"
BATHROOM_WALK = "0.5,0.5,1.2 2.5,1.0,1.2"
THREE_POINTS = "0.5 0.5 1.2 0.23\n2.5 1.0 1.2 0.23\n1.5 0.7 2.0 0.23\n"
FOUR_POINTS = "3 3 1.5 0.75\n15 4 2 0.75\n16 11 5 0.75\n5 12 8 0.75\n"


def walk(module_dir, waypoints, speed, step, repeat):
    command = [PYTHON, "-m", "tavrenox", "path", "--waypoints", waypoints, "--speed", str(speed),
               "--step", str(step)] + (["--repeat"] if repeat else [])
    environment = dict(os.environ, PYTHONPATH=module_dir)
    return subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout


def still(lines, dwell="100"):
    """The first position line alone, held `dwell` seconds."""
    x, y, z, _ = lines.splitlines()[0].split()
    return f"{x} {y} {z} {dwell}\n"


def scene_pairs(module_dir):
    """(name, seconds of input, slow scene, its twin, the twin's name) for every pair."""
    long_walk = walk(module_dir, RECTANGLE, 0.027, 0.05, True)
    short_walk = walk(module_dir, RECTANGLE, 27, 0.05, True)
    bath_walk = walk(module_dir, BATHROOM_WALK, 0.209, 0.23, False)
    many = walk(module_dir, RECTANGLE, 0.18, 0.75, True)
    pairs = []
    pairs.append((f"long path, {len(long_walk.splitlines()):,} points of 0.05 s", 1,
                  "1\n1\n" + LARGE_ROOM + long_walk, "1\n1\n" + LARGE_ROOM + short_walk,
                  f"{len(short_walk.splitlines())} points"))
    for rooms in (101, 151):
        room = BATHROOM.format(rooms=rooms)
        pairs.append((f"walk at {rooms}, {len(bath_walk.splitlines())} points of 0.23 s", 10,
                      "0.3\n0\n" + room + bath_walk, "0.3\n0\n" + room + still(bath_walk), "still source"))
    room = BATHROOM.format(rooms=151)
    pairs.append(("three points at 151, 0.23 s repeating", 10, "0.3\n1\n" + room + THREE_POINTS,
                  "0.3\n1\n" + room + still(THREE_POINTS), "still source"))
    pairs.append((f"{len(many.splitlines())} points of 0.75 s, 31 rooms", 60, "1\n1\n" + LARGE_ROOM + many,
                  "1\n1\n" + LARGE_ROOM + FOUR_POINTS, "4 points"))
    return pairs


def write_noise(path, seconds):
    samples = np.random.default_rng(20).integers(-8000, 8000, int(seconds * RATE), dtype=np.int16)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(samples.tobytes())


def run_once(program, input_path, output_path, scene_path, cpus, environment):
    command = ([] if cpus is None else ["taskset", "-c", cpus]) + [program, input_path, output_path, scene_path]
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=environment)
    lines = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{program} {scene_path}: exit code {child.returncode}")
    return seconds, usage.ru_maxrss / 1024.0, lines


def load():
    return "/".join(f"{value:.1f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("programs", nargs="+", metavar="LABEL=PROGRAM")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", help="run under taskset -c CPUS")
    parser.add_argument("--only", help="only the pairs whose name contains this")
    args = parser.parse_args()
    programs = [tuple(item.split("=", 1)) if "=" in item else (item, item) for item in args.programs]
    beside = [os.path.join(os.path.dirname(os.path.abspath(program)), "python") for _, program in programs]
    module_dir = next((folder for folder in beside if os.path.isdir(os.path.join(folder, "tavrenox"))), None)
    if module_dir is None:
        sys.exit("no program's build has the Python module (BUILD/python) for the path command")

    with tempfile.TemporaryDirectory(prefix="cliff_bench.") as folder:
        pairs = [pair for pair in scene_pairs(module_dir) if args.only is None or args.only in pair[0]]
        inputs = {}
        runs = []  # (pair index, member, scene path, input path)
        for index, (name, seconds, slow, twin, _) in enumerate(pairs):
            if seconds not in inputs:
                inputs[seconds] = os.path.join(folder, f"noise_{seconds}s.wav")
                write_noise(inputs[seconds], seconds)
            for member, text in (("slow", slow), ("twin", twin)):
                path = os.path.join(folder, f"scene_{index}_{member}.txt")
                with open(path, "w") as scene:
                    scene.write(text)
                runs.append((index, member, path, inputs[seconds]))
        output = os.path.join(folder, "out.wav")
        # No measured plans, and no maker of them started in the background by a run.
        environment = dict(os.environ, XDG_CACHE_HOME=os.path.join(folder, "cache"), TAVRENOX_BACKGROUND_PLANS="0")
        print(f"load average at the start {load()}; {args.rounds} rounds; CPUs {args.cpus or 'all'}", flush=True)
        times = {}
        first_output = {}
        for round_index in range(args.rounds):
            order = programs if round_index % 2 == 0 else programs[::-1]
            for index, member, scene_path, input_path in runs:
                for label, program in order:
                    seconds, peak, lines = run_once(program, input_path, output, scene_path, args.cpus, environment)
                    times.setdefault((index, member, label), []).append((seconds, peak))
                    if round_index == 0:
                        with open(output, "rb") as rendered:
                            result = (rendered.read(), lines)
                        key = (index, member)
                        if key not in first_output:
                            first_output[key] = (label, result)
                        elif first_output[key][1] != result:
                            print(f"DIFFERENT OUTPUT: {pairs[index][0]} ({member}), {label} against "
                                  f"{first_output[key][0]}", flush=True)
            print(f"round {round_index + 1} done, load average {load()}", flush=True)

        print()
        print(f"{'scene':<46} {'program':<10} {'median s':>9} {'peak MiB':>9} {'ratio to twin':>14}")
        for index, (name, seconds, _, _, twin_name) in enumerate(pairs):
            for label, _ in programs:
                slow = times[(index, "slow", label)]
                twin = times[(index, "twin", label)]
                slow_s = statistics.median(t for t, _ in slow)
                twin_s = statistics.median(t for t, _ in twin)
                print(f"{name + f' ({seconds} s)':<46} {label:<10} {slow_s:>9.3f} "
                      f"{max(p for _, p in slow):>9.1f} {slow_s / twin_s:>13.2f}x")
                print(f"{'  ' + twin_name:<46} {label:<10} {twin_s:>9.3f} {max(p for _, p in twin):>9.1f}")
        if len(programs) > 1:
            base = programs[0][0]
            print()
            print(f"time against {base} (medians)")
            for index, (name, _, _, _, twin_name) in enumerate(pairs):
                for member, title in (("slow", name), ("twin", "  " + twin_name)):
                    reference = statistics.median(t for t, _ in times[(index, member, base)])
                    ratios = "  ".join(
                        f"{label} {statistics.median(t for t, _ in times[(index, member, label)]) / reference:.2f}"
                        for label, _ in programs[1:])
                    print(f"{title:<46} {ratios}")
        print(f"load average at the end {load()}")


if __name__ == "__main__":
    main()
