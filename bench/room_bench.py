#!/usr/bin/python3
"""Speed and memory of the physical room model's responses.

Usage: PYTHONPATH=build/python bench/room_bench.py

Responses per second for a 6 × 5 × 3 m room at α = 0.3, 16 kHz, 0.45 s, on one CPU and on all,
against the plain numpy implementation of the same model in room_numpy_model.py (and the largest
difference between the two); the cost per image; the peak memory of each; and a 1 s, 48 kHz,
32-microphone call, which must not fail for memory. Then a moving source: render_room (motion
"crossfade") of 3 s at 16 kHz, 4 microphones, a walk at 1 m/s in the same room designed for
T60 0.5 s, on all CPUs, with
the default late part (responses 0.1 s apart) and with every part at every 5 ms window (the exact
crossfading render), their difference beside what moving the whole walk by 5 mm changes.
"""

import os
import subprocess
import sys
import time

import numpy as np

import tavrenox

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import room_numpy_model  # noqa: E402

SIZE = (6.0, 5.0, 3.0)
RATE = 16000
LENGTH = 0.45
SOURCE = (1.3, 1.1, 1.6)
MICROPHONE = (4.4, 3.7, 1.2)


def best_of(call, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def peak_in_child(code):
    """Peak resident memory (MiB) of a fresh interpreter running `code`, and its own output."""
    # VmHWM belongs to the new program (getrusage's maximum would carry the parent's over).
    run = subprocess.run([sys.executable, "-c", code + "\nprint([int(line.split()[1]) / 1024 for line in "
                          "open('/proc/self/status') if line.startswith('VmHWM')][0])"],
                         capture_output=True, text=True, check=True, env=os.environ)
    lines = run.stdout.split()
    return float(lines[-1]), lines[:-1]


def main():
    room = tavrenox.Room(SIZE, 0.3)
    samples = int(round(LENGTH * RATE))
    library = tavrenox.room_impulse_responses(room, SOURCE, MICROPHONE, RATE, length=LENGTH, threads=1)[0, 0]
    plain, images = room_numpy_model.response(SIZE, 0.3, SOURCE, MICROPHONE, RATE, samples)
    difference = np.max(np.abs(library - plain)) / np.max(np.abs(plain))
    one = best_of(lambda: tavrenox.room_impulse_responses(room, SOURCE, MICROPHONE, RATE, length=LENGTH,
                                                          threads=1), 5)
    numpy_seconds = best_of(lambda: room_numpy_model.response(SIZE, 0.3, SOURCE, MICROPHONE, RATE, samples), 2)
    cpus = tavrenox.allowed_cpus()
    many = 4 * cpus
    microphones = np.column_stack([np.linspace(3.0, 5.5, many), np.full(many, 3.7), np.full(many, 1.2)])
    all_seconds = best_of(lambda: tavrenox.room_impulse_responses(room, SOURCE, microphones, RATE, length=LENGTH), 3)
    print(f"room 6 x 5 x 3 m, alpha 0.3, {RATE} Hz, {LENGTH} s ({samples} samples), 81 taps: {images} images")
    print(f"library vs numpy model: largest difference {difference:.2e} of the peak")
    print(f"library, 1 CPU:       {1 / one:8.1f} responses/s  ({one * 1e3:.1f} ms, {one / images * 1e9:.0f} ns per image)")
    print(f"library, {cpus} CPUs:     {many / all_seconds:8.1f} responses/s  ({many} responses in {all_seconds:.3f} s)")
    print(f"numpy model, 1 call:  {1 / numpy_seconds:8.2f} responses/s  ({numpy_seconds * 1e3:.0f} ms, "
          f"{numpy_seconds / images * 1e9:.0f} ns per image)")
    print(f"ratio on one CPU: {numpy_seconds / one:.1f}x")
    here = os.path.dirname(os.path.abspath(__file__))
    library_setup = "import tavrenox, numpy as np\n"
    numpy_setup = f"import sys\nsys.path.insert(0, {here!r})\nimport numpy as np, room_numpy_model\n"
    library_peak, _ = peak_in_child(library_setup + "room = tavrenox.Room((6, 5, 3), 0.3)\n"
                                    f"tavrenox.room_impulse_responses(room, {SOURCE}, {MICROPHONE}, {RATE}, "
                                    f"length={LENGTH}, threads=1)")
    library_base, _ = peak_in_child(library_setup)
    numpy_peak, _ = peak_in_child(numpy_setup + f"room_numpy_model.response({SIZE}, 0.3, {SOURCE}, {MICROPHONE}, "
                                  f"{RATE}, {samples})")
    numpy_base, _ = peak_in_child(numpy_setup)
    print(f"peak memory above the imports: library {library_peak - library_base:.1f} MiB "
          f"(of {library_peak:.0f}), numpy model {numpy_peak - numpy_base:.1f} MiB (of {numpy_peak:.0f})")
    setup = library_setup
    large_peak, timing = peak_in_child(
        setup + "import time\nroom = tavrenox.Room((6, 5, 3), 0.3)\n"
        "mics = np.column_stack([np.linspace(0.5, 5.5, 32), np.full(32, 2.5), np.full(32, 1.5)])\n"
        "start = time.perf_counter()\n"
        "h = tavrenox.room_impulse_responses(room, (1.3, 1.1, 1.6), mics, 48000, length=1.0)\n"
        "print(time.perf_counter() - start, h.shape[2], h.nbytes / 2**20)")
    print(f"1 s, 48 kHz, 32 microphones: {float(timing[0]):.2f} s on {cpus} CPUs, result {float(timing[2]):.1f} MiB, "
          f"peak {large_peak - library_base:.0f} MiB above the imports")

    moving_source(cpus)


def moving_source(cpus):
    room = tavrenox.Room.from_rt60(SIZE, 0.5)
    dry = np.random.default_rng(7).standard_normal(3 * RATE)
    walk = np.array([(0.0, 1.0, 1.0, 1.5), (3.0, 4.0, 1.0, 1.5)])  # 1 m/s
    moved = walk + np.array([0.0, 0.005, 0.0, 0.0])
    microphones = np.array([(4.5, 3.5, 1.2), (4.6, 3.5, 1.2), (4.5, 3.6, 1.2), (4.6, 3.6, 1.2)])
    results = {}

    def render(name, path, **options):
        results[name] = tavrenox.render_room(room, dry, RATE, path, microphones, motion="crossfade", **options)

    # Interleaved, best of two each.
    fast = exact = float("inf")
    for _ in range(2):
        fast = min(fast, best_of(lambda: render("fast", walk), 1))
        exact = min(exact, best_of(lambda: render("exact", walk, late_crossfade=0.0), 1))
    render("moved", moved, late_crossfade=0.0)
    reference = results["exact"]
    energy = np.sum(reference ** 2)
    change = np.sum((results["fast"] - reference) ** 2) / energy
    shift = np.sum((results["moved"] - reference) ** 2) / energy
    level = 10 * np.log10(np.sum(results["fast"] ** 2) / energy)
    audio = len(dry) / RATE * microphones.shape[0]
    print(f"moving source, 3 s x 4 microphones, 1 m/s, T60 0.5 s, {RATE} Hz, {cpus} CPUs:")
    print(f"  exact (every part every 5 ms): {exact:7.2f} s  ({exact / audio:.3f} s per second per microphone)")
    print(f"  late part every 0.1 s (default): {fast:5.2f} s  ({fast / audio:.3f} s per second per microphone), "
          f"{exact / fast:.1f}x faster")
    print(f"  difference from exact: {change:.2e} of the energy, level {level:+.3f} dB; "
          f"moving the walk by 5 mm changes {shift:.2e}")


if __name__ == "__main__":
    main()
