#!/usr/bin/python3
"""bench/cores_pair.py BUILD_A BUILD_B ROUNDS

Core scaling of the program, two builds alternating (each first in every other round): the large
scene (20 x 15 x 10 m, 31 rooms, four points of 0.75 s) on 60 s and 600 s of 44.1 kHz noise, pinned
to 1, 2 and 15 CPUs, no plans file, ROUNDS rounds; wall and CPU time medians and the fastest, the ratios to one CPU of the medians,
of the fastest and by round (bench/pinned_runs.py); every output compared."""
import filecmp, os, statistics, subprocess, sys, tempfile
from pinned_runs import cpu_list, round_ratios, run_pinned
builds, rounds = sys.argv[1:-1], int(sys.argv[-1])
work = tempfile.mkdtemp()
env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"), TAVRENOX_BACKGROUND_PLANS="0")
open(f"{work}/scene.txt", "w").write("1.0\n1\n20 15 10\n0.85\n31\n6 4 1.7\n3 3 1.5 0.75\n15 4 2 0.75\n16 11 5 0.75\n5 12 8 0.75\n")
for s in (60, 600):
    subprocess.run([f"{builds[-1]}/make_dry_signal", f"{work}/in{s}.wav", str(s), "44100"], check=True, stdout=subprocess.DEVNULL)
print("load before:", open("/proc/loadavg").read().split()[:3])
sets = (("0", 1), ("0-1", 2), ("0-14", 15))
for seconds in (60, 600):
    runs = {(b, c): [] for b in builds for c, _ in sets}
    for r in range(rounds):
        for cpus, _ in sets:
            # The builds take turns in first place: a run seems to go faster second in its pair.
            for b in (builds if r % 2 == 0 else builds[::-1]):
                out = f"{work}/out-{builds.index(b)}-{cpus}.wav"
                runs[(b, cpus)].append(run_pinned(cpu_list(cpus), [f"{b}/tavrenox", f"{work}/in{seconds}.wav", out,
                                                                    f"{work}/scene.txt"], env))
                if not filecmp.cmp(f"{work}/out-0-0.wav", out, shallow=False):
                    sys.exit(f"bytes differ: {seconds} s, {b}, {cpus}")
    for b in builds:
        one_walls = [w for w, _ in runs[(b, "0")]]
        one, one_f = statistics.median(one_walls), min(one_walls)
        for cpus, count in sets:
            walls = [w for w, _ in runs[(b, cpus)]]
            m, f = statistics.median(walls), min(walls)
            cpu = statistics.median(c for _, c in runs[(b, cpus)])
            print(f"{os.path.basename(os.path.normpath(b)):>8} {seconds:>4} s {count:>3} CPUs  median {m*1000:6.1f} ms  "
                  f"fastest {f*1000:6.1f} ms  CPU {cpu*1000:6.1f} ms  vs 1 CPU {one/m:5.2f} / {one_f/f:5.2f}"
                  f"  by round {round_ratios(one_walls, walls):5.2f}")
print("load after:", open("/proc/loadavg").read().split()[:3])
