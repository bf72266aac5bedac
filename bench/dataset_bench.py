#!/usr/bin/python3
"""A reverberant dataset of 10,000 rows: the sample and batch commands against a plain numpy +
multiprocessing peer doing the same work (bench/dataset_numpy_peer.py).

    PYTHONPATH=build/python /usr/bin/python3 bench/dataset_bench.py [WORKDIR [BATCH_ROWS [PEER_ROWS]]]

The recipe: 10,000 rows of 3 s speech-like utterances at 16 kHz, a tetrahedral array of four
microphones, sources moving on lines and arcs at 0.3–1.2 m/s (the crossfading render: the direct
sound and the early reflections from a response every 5 ms along the path, the late
reverberation from responses 1 m of travel apart), rooms of 3.5 × 3 × 2.5 to 8 × 6 × 3.5 m
designed for T60 0.2–1.0 s, a noise from a second place at 5–25 dB SNR, float32 outputs with
metadata and labels.

Measured in one run:
1. ``sample`` of all 10,000 rows;
2. ``batch`` of the first BATCH_ROWS rows (default 10,000) on all allowed CPUs, cluster start
   included: rows per second (and the 10,000 rows extrapolated from it when fewer);
3. PEER_ROWS rows (default 8) spread over the T60 range (among the first BATCH_ROWS, the one
   nearest to the middle of each of PEER_ROWS equal bands of 0.2–1.0 s) rendered by the batch and
   by the peer, each with PEER_ROWS processes of one thread: the ratio of their times, and per row.

Prints a Markdown summary.
"""

import csv
import json
import os
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

RECIPE = """\
rows = 10000
seed = 2026
rate = 16000

[room]
size_min = [3.5, 3.0, 2.5]
size_max = [8.0, 6.0, 3.5]
rt60 = [0.2, 1.0]

[microphones]
array = "tetrahedral"
radius = [0.03, 0.05]
height = [1.0, 1.6]

[source]
motion = ["line", "arc"]
speed = [0.3, 1.2]
height = [1.2, 1.9]

[dry]
synthetic = 20
seconds = 3.0

[noise]
synthetic = 4
seconds = 10.0
snr = [5.0, 25.0]

[output]
level = [-30.0, -20.0]

[render]
motion = "crossfade"
late_spacing = 1.0
"""


def run(command, **kwargs):
    started = time.monotonic()
    subprocess.run(command, check=True, **kwargs)
    return time.monotonic() - started


def read_rows(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


def write_rows(path, rows):
    with open(path, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)


def rt60_of(folder, record):
    with open(os.path.join(folder, record["scene"])) as file:
        for line in file:
            if line.startswith("rt60 = "):
                return float(line.split("=")[1])
    return 0.0


def main():
    workdir = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="dataset-bench-")
    batch_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    peer_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    os.makedirs(workdir, exist_ok=True)
    recipe = os.path.join(workdir, "recipe.toml")
    with open(recipe, "w") as file:
        file.write(RECIPE)
    data = os.path.join(workdir, "data")
    sample_seconds = run([PYTHON, "-m", "tavrenox", "sample", recipe, data], stdout=subprocess.DEVNULL)
    rows = read_rows(os.path.join(data, "manifest.csv"))

    first = os.path.join(data, "first.csv")
    write_rows(first, rows[:batch_rows])
    batch_seconds = run([PYTHON, "-m", "tavrenox", "batch", "--force", first],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = read_rows(os.path.join(data, "first.results.csv"))
    failed = [r for r in results if r["status"] != "rendered"]

    times = [rt60_of(data, r) for r in rows[:batch_rows]]
    chosen = []
    for band in range(peer_rows):
        middle = 0.2 + 0.8 * (band + 0.5) / peer_rows
        chosen.append(rows[min(range(len(times)), key=lambda k: abs(times[k] - middle))])
    same = os.path.join(data, "same.csv")
    write_rows(same, chosen)
    ours = run([PYTHON, "-m", "tavrenox", "batch", "--force", "--workers", str(peer_rows),
                "--threads", "1", same], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ours_rows = [float(r["seconds"]) for r in read_rows(os.path.join(data, "same.results.csv"))]
    peer_out = os.path.join(workdir, "peer")
    started = time.monotonic()
    report = subprocess.run([PYTHON, os.path.join(HERE, "dataset_numpy_peer.py"), same, peer_out,
                             "--processes", str(peer_rows)], check=True, capture_output=True,
                            text=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    peer = time.monotonic() - started
    peer_report = json.loads(report.stdout)

    cpus = len(os.sched_getaffinity(0))
    rate = batch_rows / batch_seconds
    ratio = peer / ours
    print(f"| | figure |\n|---|---|")
    print(f"| `sample`, 10,000 rows | {sample_seconds:.2f} s |")
    print(f"| `batch`, first {batch_rows} rows, {cpus} CPUs, cluster start included | "
          f"{batch_seconds:.1f} s, {rate:.3f} rows/s ({len(failed)} failed) |")
    if batch_rows < 10000:
        print(f"| `batch`, 10,000 rows extrapolated | {10000 / rate / 60:.0f} min |")
    print(f"| {peer_rows} rows of T60 {', '.join(f'{rt60_of(data, r):.2f}' for r in chosen)} s, "
          f"{peer_rows} processes of one thread: batch | {ours:.1f} s (rows "
          f"{', '.join(f'{s:.1f}' for s in ours_rows)} s) |")
    print(f"| the same rows: numpy peer | {peer:.1f} s (rows {', '.join(f'{s:.0f}' for s in peer_report['row_seconds'])} s) |")
    print(f"| ratio | **{ratio:.1f}×** (per row "
          f"{', '.join(f'{p / o:.0f}' for p, o in zip(peer_report['row_seconds'], ours_rows))}×) |")
    print(f"| numpy peer, 10,000 rows extrapolated by the ratio | {10000 / rate * ratio / 3600:.0f} h |")


if __name__ == "__main__":
    main()
