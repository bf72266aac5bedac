#!/usr/bin/env python3
"""Wall time and peak memory of ``python3 -m tavrenox info`` on long random paths, for two or more
builds of the module side by side.

    bench/info_bench.py [--points 1000,10000,1000000] [--rounds 3] [--json] DIR PYTHONPATH...

For each count of points a scene is written into DIR (room 8 x 6 x 3 m, reflectivity 0.85,
5 mirrored rooms, a repeating path of random points inside the room, each held 10 ms) and `info`
runs at 8 kHz under ``/usr/bin/time -v`` once per build and round, the builds alternating. Prints
per count and build the median wall time and peak resident memory, the ratio to the first build,
whether every build printed the same bytes, and the load average before and after.
"""

import argparse
import hashlib
import os
import random
import re
import statistics
import subprocess
import sys


def write_path_scene(name, points, seed=1):
    """A scene file with a repeating path of `points` random points inside an 8 x 6 x 3 m room."""
    rng = random.Random(seed)
    with open(name, "w") as file:
        file.write("1.0\n1\n8 6 3\n0.85\n5\n6 4 1.7\n")
        for _ in range(points):
            file.write(f"{rng.uniform(0.1, 7.9):.4f} {rng.uniform(0.1, 5.9):.4f} {rng.uniform(0.1, 2.9):.4f} 0.01\n")


def timed_info(python_path, scene, as_json):
    """Run info once; returns (seconds, peak resident bytes, digest of standard output and error)."""
    command = ["/usr/bin/time", "-v", "/usr/bin/python3", "-m", "tavrenox", "info", scene, "--rate", "8000"]
    if as_json:
        command.append("--json")
    environment = dict(os.environ, PYTHONPATH=python_path)
    done = subprocess.run(command, env=environment, capture_output=True, check=False)
    report = done.stderr.decode(errors="replace")
    marker = report.rfind("\tCommand being timed:")
    own_error, report = done.stderr[:max(marker, 0)], report[max(marker, 0):]
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", report)
    hours, minutes, seconds = (float(part) if part else 0.0 for part in wall.groups())
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1)) * 1024
    digest = hashlib.sha256(done.stdout + b"\0" + own_error + f"\0{done.returncode}".encode()).hexdigest()
    return 3600 * hours + 60 * minutes + seconds, rss, digest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", metavar="DIR")
    parser.add_argument("paths", metavar="PYTHONPATH", nargs="+")
    parser.add_argument("--points", default="1000,10000,1000000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", action="store_true", help="time info --json instead of the text")
    args = parser.parse_args()
    os.makedirs(args.folder, exist_ok=True)
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    for count in (int(text) for text in args.points.split(",")):
        scene = os.path.join(args.folder, f"path-{count}.txt")
        write_path_scene(scene, count)
        runs = {path: [] for path in args.paths}
        for _ in range(args.rounds):
            for path in args.paths:
                runs[path].append(timed_info(path, scene, args.json))
        first = statistics.median(run[0] for run in runs[args.paths[0]])
        digests = {run[2] for path in args.paths for run in runs[path]}
        for path in args.paths:
            wall = statistics.median(run[0] for run in runs[path])
            rss = statistics.median(run[1] for run in runs[path])
            print(f"{count:>9} points  {path:<40} {wall:8.2f} s  {rss / 2 ** 20:8.0f} MiB  "
                  f"{wall / first:6.3f}x  (runs: {', '.join(f'{run[0]:.2f}' for run in runs[path])})")
        print(f"{count:>9} points  output {'identical' if len(digests) == 1 else 'DIFFERS'} across builds")
        sys.stdout.flush()
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
