#!/usr/bin/python3
"""The dataset batch's work written as a numpy user would: plain numpy, scipy's FFT convolution
and a multiprocessing pool, for the speed comparison of bench/dataset_bench.py.

    dataset_numpy_peer.py MANIFEST.csv OUTDIR [--processes N] [--rows K]

For each of the first K rows of a manifest written by ``python3 -m tavrenox sample`` (rooms of
uniform absorption or a designed reverberation time, omni microphones): the image-source
responses of the same model (pressure 1/(4πr) × β^reflections, 81-tap Hann-windowed sinc at the
exact delay, every image within the response's length of twice the Eyring time plus the
diagonal's travel), a response every ``crossfade`` seconds along the source path with the same
raised-cosine emission windows (for a row with ``late_spacing``, as the batch renders it: the
arrivals beyond the room's diagonal plus 50 ms of travel from responses that many metres of travel
apart, the nearer ones every ``crossfade``), the noise through its own response from its place, the same SNR
and level arithmetic, T20/T30/DRR/C50 from a response at the path's first point, and the same
files (float32 WAV, JSON, labels CSV). It prints the seconds and rows per second.

One simplification favours this peer: a designed room takes its α from Eyring's formula at the
asked time divided by 1.6 (roughly the ratio the image model's decay shows against Eyring) instead
of the library's search on simulated responses, which would cost this peer ten responses more.
"""

import argparse
import csv
import json
import math
import multiprocessing
import os
import sys
import time
import tomllib

import numpy as np
from scipy import signal

TAPS = 81
CHUNK = 200_000


def eyring_alpha(size, rt60, c=343.0):
    volume = size[0] * size[1] * size[2]
    surface = 2 * (size[0] * size[1] + size[0] * size[2] + size[1] * size[2])
    return 1.0 - math.exp(-24 * math.log(10) * volume / (c * surface * rt60))


def response_length(size, alpha, rate, c=343.0):
    volume = size[0] * size[1] * size[2]
    surface = 2 * (size[0] * size[1] + size[0] * size[2] + size[1] * size[2])
    eyring = 24 * math.log(10) * volume / (c * surface * -math.log(1 - alpha))
    return int(math.ceil((2 * eyring + math.sqrt(sum(s * s for s in size)) / c) * rate))


def axis_images(length, source, microphone, reach):
    """Image coordinates and reflection counts along one axis within ``reach`` of the microphone."""
    low = math.floor((microphone - reach - length) / (2 * length)) - 1
    high = math.ceil((microphone + reach + length) / (2 * length)) + 1
    n = np.arange(low, high + 1)
    coordinates = np.concatenate([2 * n * length + source, 2 * n * length - source])
    reflections = np.concatenate([2 * np.abs(n), np.abs(n - 1) + np.abs(n)])
    keep = np.abs(coordinates - microphone) <= reach
    return coordinates[keep] - microphone, reflections[keep]


def impulse_response(size, beta, source, microphone, rate, length, c=343.0, nearest=0.0,
                     farthest=math.inf):
    reach = length / rate * c
    (dx, rx), (dy, ry), (dz, rz) = (axis_images(size[a], source[a], microphone[a], reach)
                                    for a in range(3))
    distance = np.sqrt(dx[:, None, None] ** 2 + dy[None, :, None] ** 2 + dz[None, None, :] ** 2)
    order = rx[:, None, None] + ry[None, :, None] + rz[None, None, :]
    keep = (distance <= min(reach, farthest)) & (distance > nearest)
    distance, order = distance[keep], order[keep]
    h = np.zeros(length + TAPS)
    half = TAPS // 2
    taps = np.arange(-half, half + 1)
    for first in range(0, len(distance), CHUNK):
        r = distance[first:first + CHUNK]
        gain = beta ** order[first:first + CHUNK] / (4 * np.pi * r)
        delay = r / c * rate
        centre = np.round(delay).astype(np.int64)
        where = centre[:, None] + taps[None, :]
        offset = where - delay[:, None]
        weight = np.sinc(offset) * (0.5 + 0.5 * np.cos(2 * np.pi * offset / (TAPS + 1)))
        valid = (where >= 0) & (where < length)
        h += np.bincount(where[valid], (gain[:, None] * weight)[valid], minlength=length + TAPS)
    return h[:length]


def responses(size, beta, source, microphones, rate, length, nearest=0.0, farthest=math.inf):
    return np.stack([impulse_response(size, beta, source, m, rate, length, nearest=nearest,
                                      farthest=farthest) for m in microphones])


def position_at(path, t):
    return np.array([np.interp(t, path[:, 0], path[:, a]) for a in (1, 2, 3)])


def crossfade_pass(dry, rate, path, step_seconds, transfer, length, out):
    """Adds the input cut by raised-cosine windows every ``step_seconds``, each piece convolved
    with ``transfer(position)`` (responses of ``length``), into ``out``."""
    count = len(dry)
    step = step_seconds * rate
    windows = int(math.ceil((count - 1) / step)) + 1
    n = np.arange(count)
    for k in range(windows):
        begin = 0 if k == 0 else int(math.floor((k - 1) * step)) + 1
        end = min(count, int(math.floor((k + 1) * step)) + 1)
        if begin >= end:
            continue
        x = (n[begin:end] - k * step) / step
        window = 0.5 + 0.5 * np.cos(np.pi * np.clip(x, -1, 1))
        piece = dry[begin:end] * window
        h = transfer(position_at(path, k * step / rate))
        for m in range(len(h)):
            out[m, begin:begin + len(piece) + length - 1] += signal.fftconvolve(piece, h[m])


def render(size, beta, dry, rate, path, microphones, length, crossfade, tail=True, late=None,
           c=343.0):
    """The crossfading render; with ``late`` (seconds) the arrivals from farther than the room's
    diagonal plus 50 ms of travel come from responses that far apart, the nearer ones from
    responses every ``crossfade`` (holding the images within that distance only), as the library's
    render splits them."""
    count = len(dry)
    if len(path) == 1:
        h = responses(size, beta, path[0, 1:], microphones, rate, length)
        out = np.stack([signal.fftconvolve(dry, row) for row in h])
        return out if tail else out[:, :count]
    out = np.zeros((len(microphones), count + length - 1))
    split = math.sqrt(sum(s * s for s in size)) + 0.05 * c
    early = int(math.ceil(split / c * rate)) + TAPS // 2 + 1
    if late is None or late <= crossfade or early >= length:
        crossfade_pass(dry, rate, path, crossfade,
                       lambda at: responses(size, beta, at, microphones, rate, length), length, out)
    else:
        crossfade_pass(dry, rate, path, crossfade,
                       lambda at: responses(size, beta, at, microphones, rate, early, farthest=split),
                       early, out)
        crossfade_pass(dry, rate, path, late,
                       lambda at: responses(size, beta, at, microphones, rate, length, nearest=split),
                       length, out)
    return out if tail else out[:, :count]


def decay(h, rate, db):
    energy = np.cumsum((h ** 2)[::-1])[::-1]
    curve = 10 * np.log10(np.maximum(energy / energy[0], 1e-300))
    span = np.nonzero((curve <= -5) & (curve >= -5 - db))[0]
    slope = np.polyfit(span / rate, curve[span], 1)[0]
    return -60.0 / slope


def ratios(h, rate, window):
    onset = int(np.argmax(h ** 2 >= np.max(h ** 2) / 100))
    cut = onset + int(round(window * rate))
    return 10 * math.log10(np.sum(h[:cut] ** 2) / np.sum(h[cut:] ** 2))


def read_sound(path):
    import soundfile
    samples, rate = soundfile.read(path, dtype="float64")
    return samples, rate


def render_row(task):
    import soundfile
    record, folder, outdir = task
    started = time.monotonic()
    with open(os.path.join(folder, record["scene"]), "rb") as file:
        scene = tomllib.load(file)
    size = scene["room"]["size"]
    rt60 = scene["room"].get("rt60")
    alpha = eyring_alpha(size, rt60 / 1.6) if rt60 else float(scene["room"]["absorption"])
    beta = math.sqrt(1 - alpha)
    microphones = np.array([m["position"] for m in scene["microphones"]])
    source = scene["source"]
    path = np.array(source["path"] if "path" in source else [[0.0, *source["position"]]])
    crossfade = scene.get("render", {}).get("crossfade", 0.005)
    dry, rate = read_sound(os.path.join(folder, record["input"]))
    length = response_length(size, alpha, rate)
    late = None
    if record.get("late_spacing") and len(path) > 1:
        travel = np.sum(np.linalg.norm(np.diff(path[:, 1:], axis=0), axis=1))
        late = max(crossfade, float(record["late_spacing"]) * (path[-1, 0] - path[0, 0]) / travel)
    speech = render(size, beta, dry, rate, path, microphones, length, crossfade, late=late)
    mix = speech
    if record["noise"]:
        with open(os.path.join(folder, record["noise_scene"]), "rb") as file:
            noise_path = np.array([[0.0, *tomllib.load(file)["source"]["position"]]])
        noise_dry, _ = read_sound(os.path.join(folder, record["noise"]))
        start = int(round(float(record["noise_offset"]) * rate)) - length
        noise_input = noise_dry[(np.arange(speech.shape[1] + length) + start) % len(noise_dry)]
        noise = render(size, beta, noise_input, rate, noise_path, microphones, length, crossfade,
                       tail=False)[:, length:]
        gain = math.sqrt(np.sum(speech ** 2) / (np.sum(noise ** 2) * 10 ** (float(record["snr_db"]) / 10)))
        mix = speech + gain * noise
    gain = 10 ** (float(record["level_db"]) / 20) / math.sqrt(np.mean(mix ** 2))
    gain = min(gain, (1 - 2 ** -23) / np.max(np.abs(mix)))
    h = responses(size, beta, path[0, 1:], microphones, rate, length)
    metadata = {"gain": gain, "rt60_target": rt60,
                "t20": [decay(r, rate, 20) for r in h], "t30": [decay(r, rate, 30) for r in h],
                "drr_db": [ratios(r, rate, 0.0025) for r in h],
                "c50_db": [ratios(r, rate, 0.05) for r in h]}
    name = os.path.join(outdir, os.path.basename(record["output"]))
    soundfile.write(name, (mix * gain).T.astype(np.float32), rate, subtype="FLOAT")
    with open(os.path.splitext(name)[0] + ".json", "w") as file:
        json.dump(metadata, file)
    centre = microphones.mean(axis=0)
    turn = math.radians(float(record["array_rotation"]))
    with open(os.path.splitext(name)[0] + ".csv", "w") as file:
        file.write("frame,class,track,azimuth,elevation,distance\n")
        for frame in range(int(math.ceil(len(dry) / rate / 0.1 - 1e-9))):
            v = position_at(path, (frame + 0.5) * 0.1) - centre
            front = v[0] * math.cos(turn) + v[1] * math.sin(turn)
            left = -v[0] * math.sin(turn) + v[1] * math.cos(turn)
            file.write(f"{frame},0,0,{math.degrees(math.atan2(left, front)):.2f},"
                       f"{math.degrees(math.atan2(v[2], math.hypot(front, left))):.2f},"
                       f"{np.linalg.norm(v):.3f}\n")
    return time.monotonic() - started


def render_indexed_row(task):
    index, row = task
    return index, render_row(row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest")
    parser.add_argument("outdir")
    parser.add_argument("--processes", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--rows", type=int)
    args = parser.parse_args()
    with open(args.manifest, newline="") as file:
        records = list(csv.DictReader(file))[:args.rows]
    os.makedirs(args.outdir, exist_ok=True)
    folder = os.path.dirname(os.path.abspath(args.manifest))
    started = time.monotonic()
    seconds = [None] * len(records)
    with multiprocessing.Pool(args.processes) as pool:
        # Each row's time as it completes (stderr), so that a run stopped early still tells.
        for index, row_seconds in pool.imap_unordered(render_indexed_row, [
                (index, (r, folder, args.outdir)) for index, r in enumerate(records)]):
            seconds[index] = row_seconds
            print(f"row {records[index]['output']}: {row_seconds:.1f} s", file=sys.stderr, flush=True)
    elapsed = time.monotonic() - started
    print(json.dumps({"rows": len(records), "seconds": elapsed, "rows_per_second": len(records) / elapsed,
                      "row_seconds": seconds}))


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    sys.exit(main())
