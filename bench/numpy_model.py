#!/usr/bin/python3
"""The renderer's model written with numpy and scipy's FFT convolution, for speed comparison.

Usage: numpy_model.py INPUT.wav OUTPUT.wav PARAMETERS.txt

Same image-source tables (in double rather than extended precision), same switching schedule,
one FFT convolution per stretch of fixed tables, truncation and saturation to 16 bits. It prints
the seconds spent after the imports. Needs Debian's python3-numpy and python3-scipy
(apt-get install python3-numpy python3-scipy).
"""
import math
import struct
import sys
import time

import numpy as np
from scipy import signal


def read_scene(path):
    lines = open(path).read().splitlines()
    gain = float(lines[0].split()[0])
    path_flag = int(lines[1].split()[0])
    room = [float(v) for v in lines[2].split()[:3]]
    reflectivity = float(lines[3].split()[0])
    mirrored = int(lines[4].split()[0])
    listener = [float(v) for v in lines[5].split()[:3]]
    points = [[float(v) for v in line.split()[:4]] for line in lines[6:] if line.strip()]
    if not points:
        points = [[0.5 * room[0], 0.5 * room[1], 0.5 * room[2], 0.0]]
    return gain, path_flag, room, reflectivity, mirrored, listener, points


def impulse_response(room, source, listener, reflectivity, mirrored, rate, length):
    half = mirrored // 2
    n = np.arange(-half, half + 1)
    offsets = [np.abs(room[a] * np.fmod(n, 2)) + (-1.0) ** n * source[a] + room[a] * n - listener[a] for a in range(3)]
    dx, dy, dz = offsets
    distance = np.sqrt(dx[:, None, None] ** 2 + (dz[None, None, :] ** 2 + dy[None, :, None] ** 2))
    delay = np.trunc(distance * 0.0029940119760479044 * rate).astype(np.int64)
    reflections = np.abs(n)[:, None, None] + np.abs(n)[None, :, None] + np.abs(n)[None, None, :]
    gains = reflectivity ** reflections / (distance * distance)
    return np.bincount(delay.ravel(), weights=gains.ravel(), minlength=length)[:length]


def main():
    input_path, output_path, parameters_path = sys.argv[1:4]
    start = time.perf_counter()
    data = open(input_path, "rb").read()
    rate = struct.unpack_from("<I", data, 24)[0]
    samples = np.frombuffer(data[44:44 + (len(data) - 44) // 2 * 2], dtype="<i2")
    gain, path_flag, room, reflectivity, mirrored, listener, points = read_scene(parameters_path)

    half = mirrored // 2
    diagonal = math.sqrt(room[1] ** 2 + room[2] ** 2 + room[0] ** 2)
    history = int((half + 1) * diagonal * 0.0029940119760479044 * rate + 1.0)
    x = np.concatenate([np.zeros(history - 1, dtype=np.float32), (samples * gain).astype(np.float32)])
    out = np.empty(len(samples), dtype=np.float64)

    def successor_of(index):
        if index + 1 < len(points):
            return index + 1
        return 0 if path_flag != 0 else None

    def switch_count(dwell):
        n = max(int(math.floor(dwell * rate)), 0)
        while n / rate < dwell:
            n += 1
        return n

    # Stretches of fixed tables: after the switching test of pass t, the current point holds until
    # the first later pass at which its count of samples since the switch reaches its dwell.
    segments = []
    current, since, t = 0, 0, 0
    total = len(samples)
    while t < total:
        if successor_of(current) is not None and since >= switch_count(points[current][3]):
            current, since = successor_of(current), 0
        if successor_of(current) is None:
            following = total
        else:
            following = t + max(1, switch_count(points[current][3]) - since)
        end = min(total, following)
        if segments and segments[-1][2] == current and segments[-1][1] == t:
            segments[-1][1] = end
        else:
            segments.append([t, end, current])
        since += end - t
        t = end

    responses = {}
    for begin, end, point in segments:
        if point not in responses:
            responses[point] = impulse_response(room, points[point][:3], listener, reflectivity, mirrored, rate, history)
        stretch = x[begin:end + history - 1].astype(np.float64)
        out[begin:end] = signal.fftconvolve(stretch, responses[point], mode="valid")

    result = np.clip(np.trunc(out), -32768, 32767).astype("<i2")
    header = bytearray(data[:44])
    open(output_path, "wb").write(bytes(header) + result.tobytes())
    print(f"{time.perf_counter() - start:.3f}")


main()
