"""Tutorial: a small reverberant data set with the commands sample and batch (run by the tests in a
scratch folder)."""

import csv
import json
import os
import subprocess
import sys

import numpy as np
import soundfile

import tavrenox

# A recipe of three rows: rooms designed for 0.2-0.3 s, a pair of microphones 10 cm apart, the source
# still or walking a line, synthetic utterances of half a second and a noise at 10-20 dB SNR. Short
# inputs keep it quick; examples/dataset/recipe.toml is the 100-row recipe.
recipe = """\
rows = 3
seed = 5
rate = 16000

[room]
size_min = [4.0, 3.5, 2.5]
size_max = [6.0, 5.0, 3.0]
rt60 = [0.2, 0.3]

[microphones]
array = "linear"
count = 2
spacing = 0.1
height = [1.2, 1.5]

[source]
motion = ["still", "line"]
speed = [0.5, 1.0]
height = [1.4, 1.8]

[dry]
synthetic = 2
seconds = 0.5

[noise]
synthetic = 1
seconds = 2.0
snr = [10.0, 20.0]
mode = "room"

[output]
format = "float32"
level = [-30.0, -20.0]

[render]
crossfade = 0.05
"""
with open("recipe.toml", "w", encoding="utf-8") as file:
    file.write(recipe)


def tavrenox_command(*arguments):
    """Runs `python3 -m tavrenox ARGUMENTS` with this interpreter and this tavrenox package."""
    environment = dict(os.environ)
    package_parent = os.path.dirname(os.path.dirname(tavrenox.__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, environment.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-m", "tavrenox", *arguments], capture_output=True, text=True,
                          env=environment, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


# `sample` draws every row from the seed: the same recipe gives the same manifest and scenes on any
# machine. `batch` renders the manifest (here on a local cluster of two workers).
tavrenox_command("sample", "recipe.toml", "data")
with open("data/manifest.csv", newline="", encoding="utf-8") as file:
    rows = list(csv.DictReader(file))
print(f"{len(rows)} rows in data/manifest.csv")
tavrenox_command("batch", "data/manifest.csv", "--workers", "2")

# Each output has its metadata beside it: the designed and measured reverberation per
# microphone, DRR and C50, the SNR and gain applied; and for a moving source, the labels of its
# direction of arrival per 100 ms frame.
for row in rows:
    output = os.path.join("data", row["output"])
    audio, rate = soundfile.read(output, always_2d=True)
    with open(output[:-len(".wav")] + ".json", encoding="utf-8") as file:
        meta = json.load(file)
    assert np.all(np.abs(np.array(meta["t20"]) / meta["rt60_target"] - 1) < 0.05)
    assert np.abs(audio).max() < 1.0
    print(f"{row['output']}: {audio.shape[1]} channels, {audio.shape[0] / rate:.2f} s; "
          f"T20 designed {meta['rt60_target']:.3f} s, measured",
          " ".join(f"{t:.3f}" for t in meta["t20"]), f"s; SNR {meta['snr_db']:.1f} dB")

# The labels of the first row: one line per 100 ms frame, the source's direction and distance
# from the array's centre (degrees, metres).
with open(os.path.join("data", rows[0]["output"][:-len(".wav")] + ".csv"), newline="", encoding="utf-8") as file:
    labels = list(csv.DictReader(file))
first = labels[0]
print(f"{len(labels)} label frames; frame 0: azimuth {float(first['azimuth']):.1f}, "
      f"elevation {float(first['elevation']):.1f}, distance {float(first['distance']):.2f}")
