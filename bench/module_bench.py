"""Speed of the Python module against the program on the same samples.

1. ``tavrenox.render`` on the large scene (room 20 x 15 x 10 m,
   reflectivity 0.85, 31 mirrored rooms per dimension, listener
   (6, 4, 1.7), a repeating path of four points of 0.75 s; 60 s at
   44.1 kHz by default) against the program rendering the same samples
   from a WAV file (process start, file reading and writing included).
2. Calls per second on a short signal (0.1 s at 44.1 kHz, 5 mirrored
   rooms per dimension): ``render`` in a loop against starting the
   program once per signal (WAV and scene files written, the output
   read back).

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/module_bench.py PROGRAM [SECONDS [REPEATS]]
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy

import tavrenox

FOUR_POINTS = [(3, 3, 1.5, 0.75), (15, 4, 2, 0.75), (16, 11, 5, 0.75), (5, 12, 8, 0.75)]


def large_room(images_per_dimension):
    return tavrenox.Scene(room=(20, 15, 10), listener=(6, 4, 1.7), path=FOUR_POINTS, reflectivity=0.85,
                          images_per_dimension=images_per_dimension, repeat=True)


def dry_signal(samples, rate):
    """Drifting tones with noise bursts and silences, near -6 dBFS (as the C++ benchmark's)."""
    t = numpy.arange(samples) / rate
    envelope = (numpy.fmod(t, 2.0) < 1.6).astype(float)
    tone = numpy.sin(2 * numpy.pi * (220 + 30 * numpy.sin(t)) * t) + 0.5 * numpy.sin(2 * numpy.pi * 1375 * t)
    noise = numpy.random.default_rng(7).standard_normal(samples)
    burst = numpy.where(numpy.fmod(t, 3.0) < 0.2, 0.6 * noise, 0.0)
    return numpy.clip(numpy.round(9000 * envelope * (tone + burst)), -16000, 16000).astype(numpy.int16)


def wave_bytes(samples, rate):
    data = samples.astype("<i2").tobytes()
    header = (b"RIFF" + (36 + len(data)).to_bytes(4, "little") + b"WAVEfmt " + (16).to_bytes(4, "little")
              + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") + rate.to_bytes(4, "little")
              + (2 * rate).to_bytes(4, "little") + (2).to_bytes(2, "little") + (16).to_bytes(2, "little")
              + b"data" + len(data).to_bytes(4, "little"))
    return header + data


def write_inputs(folder, samples, rate, scene):
    """Write the dry WAV and the scene file; return the program's three arguments."""
    dry, wet, scene_file = (os.path.join(folder, name) for name in ("dry.wav", "wet.wav", "scene.txt"))
    with open(dry, "wb") as file:
        file.write(wave_bytes(samples, rate))
    with open(scene_file, "w") as file:
        file.write(scene.to_text())
    return [dry, wet, scene_file]


def run_program(program, arguments):
    subprocess.run([program, *arguments], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def program_render(program, folder, samples, rate, scene):
    """Render with the program as a user would: files written, the process run, the output read."""
    arguments = write_inputs(folder, samples, rate, scene)
    run_program(program, arguments)
    with open(arguments[1], "rb") as file:
        return numpy.frombuffer(file.read()[44:], dtype="<i2")


def best_of(repeats, work):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return min(times)


def calls_per_second(work, seconds=2.0):
    calls, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        work()
        calls += 1
    return calls / (time.perf_counter() - start)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    program = argv[1]
    seconds = float(argv[2]) if len(argv) > 2 else 60.0
    repeats = int(argv[3]) if len(argv) > 3 else 5
    rate = 44100
    cpus = tavrenox.allowed_cpus()
    with tempfile.TemporaryDirectory(prefix="tavrenox-module-bench-") as folder:
        scene = large_room(31)
        samples = dry_signal(int(seconds * rate), rate)
        print(f"large scene, 31 mirrored rooms, {seconds:g} s at {rate} Hz ({len(samples)} samples), "
              f"{cpus} CPUs allowed, best of {repeats}")
        same = numpy.array_equal(tavrenox.render(samples, rate, scene),
                                 program_render(program, folder, samples, rate, scene))
        # Measured in turns, so that a change of the machine's load falls on both.
        module_times, program_times, whole_times, one_thread_times = [], [], [], []
        arguments = write_inputs(folder, samples, rate, scene)
        for _ in range(repeats):
            module_times.append(best_of(1, lambda: tavrenox.render(samples, rate, scene)))
            program_times.append(best_of(1, lambda: run_program(program, arguments)))
            whole_times.append(best_of(1, lambda: program_render(program, folder, samples, rate, scene)))
            one_thread_times.append(best_of(1, lambda: tavrenox.render(samples, rate, scene, threads=1)))
        module_time, program_time, whole_time = min(module_times), min(program_times), min(whole_times)
        print(f"  render, all CPUs: {module_time:.3f} s; the program's process: {program_time:.3f} s "
              f"(render / program = {module_time / program_time:.2f}); with writing the input and reading "
              f"the output: {whole_time:.3f} s")
        print(f"  render, 1 thread: {min(one_thread_times):.3f} s")
        print(f"  samples identical to the program's: {'yes' if same else 'NO'}")

        short_scene = large_room(5)
        short = dry_signal(int(0.1 * rate), rate)
        print(f"short signal: 0.1 s ({len(short)} samples), 5 mirrored rooms")
        module_rate = calls_per_second(lambda: tavrenox.render(short, rate, short_scene))
        module_rate_1 = calls_per_second(lambda: tavrenox.render(short, rate, short_scene, threads=1))
        program_rate = calls_per_second(lambda: program_render(program, folder, short, rate, short_scene))
        print(f"  render, all CPUs: {module_rate:.0f} calls/s; 1 thread: {module_rate_1:.0f} calls/s; "
              f"program started per signal: {program_rate:.1f} signals/s "
              f"(render on 1 thread: {module_rate_1 / program_rate:.0f}x as many per second)")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
