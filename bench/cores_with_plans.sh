#!/bin/bash
# Core scaling of the program: the large scene (20 x 15 x 10 m, 31 rooms, four points of 0.75 s)
# on 60 s and 600 s of 44.1 kHz noise, pinned to 1, 2 and 15 CPUs, ROUNDS rounds in turn, wall and
# CPU time, medians and the fastest, the ratios to one CPU of the medians, of the fastest and by
# round (bench/pinned_runs.py); every output compared with the one-CPU output.
#   bench/cores_with_plans.sh BUILD [ROUNDS]
set -euo pipefail
build=$(cd "$1" && pwd); rounds=${2:-7}
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
printf '1.0\n1\n20 15 10\n0.85\n31\n6 4 1.7\n3 3 1.5 0.75\n15 4 2 0.75\n16 11 5 0.75\n5 12 8 0.75\n' > "$work/scene.txt"
for s in 60 600; do "$build/make_dry_signal" "$work/in$s.wav" $s 44100 >/dev/null; done
# Measured plans made first, as the background maker would have left them.
# (a render that finds none starts the maker; it is waited for here)
for s in 60 600; do
  "$build/tavrenox" "$work/in$s.wav" "$work/warm.wav" "$work/scene.txt" >/dev/null
  while pgrep -f "$build/tavrenox-plans" >/dev/null; do sleep 1; done
done
ls -l "$XDG_CACHE_HOME"/tavrenox/ 2>/dev/null | tail -n +2
export TAVRENOX_BACKGROUND_PLANS=0
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$(dirname "$0")" python3 - "$build" "$work" "$rounds" <<'PY'
import filecmp, statistics, sys
from pinned_runs import cpu_list, round_ratios, run_pinned
build, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
sets = (("0", 1), ("0-1", 2), ("0-14", 15))
for seconds in (60, 600):
    runs = {cpus: [] for cpus, _ in sets}
    for _ in range(rounds):
        for cpus, _ in sets:
            out = f"{work}/out{seconds}-{cpus}.wav"
            runs[cpus].append(run_pinned(cpu_list(cpus), [f"{build}/tavrenox", f"{work}/in{seconds}.wav", out,
                                                          f"{work}/scene.txt"]))
            if not filecmp.cmp(f"{work}/out{seconds}-0.wav", out, shallow=False):
                sys.exit(f"bytes differ: {seconds} s on {cpus}")
    one_walls = [w for w, _ in runs["0"]]
    one_median, one_fastest = statistics.median(one_walls), min(one_walls)
    for cpus, count in sets:
        walls = [w for w, _ in runs[cpus]]
        median, fastest = statistics.median(walls), min(walls)
        cpu = statistics.median(c for _, c in runs[cpus])
        print(f"{seconds:>4} s {count:>3} CPUs  median {median * 1000:6.1f} ms  fastest {fastest * 1000:6.1f} ms  "
              f"CPU {cpu * 1000:6.1f} ms  vs 1 CPU {one_median / median:5.2f} / {one_fastest / fastest:5.2f}"
              f"  by round {round_ratios(one_walls, walls):5.2f}")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
