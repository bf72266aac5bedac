#!/usr/bin/python3
"""The T20 of designed dataset rooms against the time asked, at the rows' own microphones.

    PYTHONPATH=build/python /usr/bin/python3 bench/t20_check.py [WORKDIR [ROWS]]

Samples ROWS rows (default 75: 300 microphones) of the recipe of bench/dataset_bench.py with T60
0.2–0.3 s, and for each row measures the T20 of the response at the path's first point at each
microphone (as the batch's metadata does) in the room designed two ways: at the design's typical
pairs (the scene without ``room.rt60_source``) and at the row's own source point and microphones
(the scene as written). Prints how many microphones are within 5 % of the time asked, and the
mean, standard deviation and worst of the error; rows whose design is refused are counted apart.
"""

import multiprocessing
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from dataset_bench import RECIPE  # noqa: E402


def row_errors(path):
    """{"typical": [...] or refusal line, "own": [...] or refusal line}: relative T20 errors."""
    import tavrenox
    from tavrenox.batch_room import read_room_scene
    with open(path) as file:
        text = file.read()
    typical = os.path.splitext(path)[0] + "_typical.toml"
    with open(typical, "w") as file:
        file.write("".join(line for line in text.splitlines(True) if not line.startswith("rt60_source")))
    result = {}
    for name, scene_path in (("typical", typical), ("own", path)):
        try:
            scene = read_room_scene(scene_path)
        except tavrenox.Error as error:
            result[name] = str(error).strip()
            continue
        first = np.asarray(scene["path"])[0, 1:]
        responses = tavrenox.room_impulse_responses(scene["room"], first[None, :], scene["microphones"],
                                                    scene["rate"], **scene["response_options"])[0]
        result[name] = [tavrenox.reverberation_time(h, scene["rate"]) / scene["rt60"] - 1.0 for h in responses]
    return result


def summary(name, rows):
    errors = np.array([e for row in rows if isinstance(row[name], list) for e in row[name]])
    refused = sum(1 for row in rows if not isinstance(row[name], list))
    within = int(np.sum(np.abs(errors) <= 0.05))
    worst = errors[np.argmax(np.abs(errors))]
    return (f"| {name} | {within} of {errors.size} ({100.0 * within / errors.size:.1f} %) | "
            f"{100 * errors.mean():+.2f} % | {100 * errors.std():.2f} % | {100 * worst:+.1f} % | {refused} |")


def main():
    work = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="t20_check_")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 75
    recipe = RECIPE.replace("rows = 10000", f"rows = {rows}").replace("rt60 = [0.2, 1.0]", "rt60 = [0.2, 0.3]")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "recipe.toml"), "w") as file:
        file.write(recipe)
    out = os.path.join(work, "data")
    if os.path.exists(out):
        raise SystemExit(f"{out} exists: give a new WORKDIR")
    subprocess.run(["/usr/bin/python3", "-m", "tavrenox", "sample", os.path.join(work, "recipe.toml"), out], check=True)
    scenes = sorted(os.path.join(out, "scenes", f) for f in os.listdir(os.path.join(out, "scenes"))
                    if f.endswith(".toml") and "_noise" not in f and "_typical" not in f)
    workers = max(1, min(len(os.sched_getaffinity(0)) // 4, 4))
    with multiprocessing.Pool(workers) as pool:
        results = pool.map(row_errors, scenes)
    print(f"{len(scenes)} rows, T60 0.2–0.3 s: T20 / asked − 1 at each microphone\n")
    print("| design at | within 5 % | mean | standard deviation | worst | rows refused |")
    print("|---|---|---|---|---|---|")
    for name in ("typical", "own"):
        print(summary(name, results))
    for scene, row in zip(scenes, results):
        for name in ("typical", "own"):
            if not isinstance(row[name], list):
                print(f"{os.path.basename(scene)} {name}: {row[name]}")


if __name__ == "__main__":
    main()
