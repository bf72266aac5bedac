"""Many renders: the batch command against a shell loop and ``xargs -P`` over the program.

    PYTHONPATH=build/python /usr/bin/python3 bench/batch_bench.py [BUILD [RENDERS [SECONDS]]]

RENDERS renders (default 200) of a SECONDS-long dry signal (default 5 s, 44.1 kHz) through as many
scenes at 11 mirrored rooms per dimension (an 8 x 6 x 3 m room, a listener and a three-point
repeating path placed at random), on this machine in one run:

- a shell loop running the program once per render;
- ``xargs -P $(nproc)`` running the program (each run starting its own threads);
- ``python3 -m tavrenox batch`` as a user runs it: Python started, the batch's own worker
  processes forked, every output written under a temporary name and renamed;
- the batch on a local Dask cluster started and stopped for it (what the command did before it had
  workers of its own; timed from inside Python, so without the interpreter's start);
- the batch on a local Dask cluster already running (what a large batch sees once it is up).

Every output of every way is compared byte for byte with the shell loop's. Prints a Markdown table.
Every way renders without measured plans (a scratch cache folder, background plans off), unless
PLANS=1 is in the environment: then the plans of the renders' lengths are made first, and every
way uses them. BEFORE=BUILD adds the batch command of another build (an earlier commit's).
"""

import csv
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"


def scene_text(generator):
    def inside(limit):
        return round(generator.uniform(0.3, limit - 0.3), 3)
    points = [f"{inside(8)} {inside(6)} {inside(3)} {generator.choice((0.5, 0.8, 1.2))}"
              for _ in range(3)]
    return "\n".join(["1.0", "1", "8 6 3", "0.85", "11", f"{inside(8)} {inside(6)} {inside(3)}",
                      *points]) + "\n"


def timed(command, **kwargs):
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.monotonic() - started


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    renders = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 5.0
    program = os.path.join(build, "tavrenox")
    work = tempfile.mkdtemp(prefix="tavrenox-batch-bench-")
    # The user's cache folder is left alone; every way sees the same plans.
    os.environ["XDG_CACHE_HOME"] = os.path.join(work, "cache")
    os.environ["TAVRENOX_BACKGROUND_PLANS"] = "0"
    try:
        subprocess.run([os.path.join(build, "make_dry_signal"), os.path.join(work, "dry.wav"),
                        str(seconds), "44100"], check=True)
        generator = random.Random(12)
        rows = []
        for folder in ("loop", "xargs", "batch", "dask", "running"):
            os.mkdir(os.path.join(work, folder))
        for n in range(renders):
            with open(os.path.join(work, f"scene{n}.txt"), "w") as file:
                file.write(scene_text(generator))
            rows.append((n, "dry.wav", f"scene{n}.txt"))

        def arguments(folder):
            return [(os.path.join(work, "dry.wav"), os.path.join(work, folder, f"wet{n}.wav"),
                     os.path.join(work, f"scene{n}.txt")) for n, _, _ in rows]

        def write_manifest(folder):
            path = os.path.join(work, f"{folder}.csv")
            with open(path, "w", newline="") as file:
                writer = csv.writer(file)
                writer.writerow(["input", "output", "scene"])
                for n, dry, scene in rows:
                    writer.writerow([dry, f"{folder}/wet{n}.wav", scene])
            return path

        if os.environ.get("PLANS") == "1":
            subprocess.run([program + "-plans", "46080", "61440", "92160"], check=True,
                           stdout=subprocess.DEVNULL)

        loop = os.path.join(work, "loop.sh")
        with open(loop, "w") as file:
            file.writelines(f"{program} {a} {b} {c} >/dev/null\n" for a, b, c in arguments("loop"))
        times = {"shell loop": timed(["bash", loop])}
        listing = "".join(f"{a} {b} {c}\n" for a, b, c in arguments("xargs"))
        cpus = os.cpu_count()
        times[f"xargs -P {cpus}"] = timed(["xargs", "-P", str(cpus), "-n", "3", program],
                                          input=listing.encode())
        environment = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        times["batch (command, its own workers)"] = timed(
            [PYTHON, "-m", "tavrenox", "batch", write_manifest("batch")], env=environment)
        # BEFORE=BUILD: the batch command of another build (an earlier commit's), timed beside.
        before = os.environ.get("BEFORE")
        if before:
            os.mkdir(os.path.join(work, "before"))
            times[f"batch command of {before}"] = timed(
                [PYTHON, "-m", "tavrenox", "batch", write_manifest("before")],
                env=dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(before), "python")))

        sys.path.insert(0, os.path.join(build, "python"))
        import tavrenox
        from tavrenox import batch
        size = batch.cluster_size(tavrenox.allowed_cpus(), renders)
        started = time.monotonic()
        with batch.local_cluster(size.workers) as client:
            summary = batch.run_batch(write_manifest("dask"), client=client, threads=size.threads)
        times["batch, local Dask cluster started and stopped (in Python)"] = time.monotonic() - started
        assert summary.ok, summary.failed
        with batch.local_cluster(size.workers) as client:
            started = time.monotonic()
            summary = batch.run_batch(write_manifest("running"), client=client, threads=size.threads)
            times["batch, Dask cluster already running"] = time.monotonic() - started
        assert summary.ok, summary.failed

        for folder in ("xargs", "batch", "dask", "running") + (("before",) if before else ()):
            for n in range(renders):
                with open(os.path.join(work, "loop", f"wet{n}.wav"), "rb") as a, \
                        open(os.path.join(work, folder, f"wet{n}.wav"), "rb") as b:
                    assert a.read() == b.read(), (folder, n)

        print(f"{renders} renders of {seconds:g} s at 11 rooms per dimension, {cpus} CPUs, "
              f"batch of {size.workers} workers x {size.threads} thread(s); every output equal; "
              f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print()
        print("| way | wall time | renders per second | against xargs -P |")
        print("|---|---|---|---|")
        xargs = times[f"xargs -P {cpus}"]
        for way, wall in times.items():
            print(f"| {way} | {wall:.2f} s | {renders / wall:.0f} | {xargs / wall:.2f}x |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
