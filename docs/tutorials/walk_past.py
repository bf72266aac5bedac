"""Tutorial: a source walking past the listener, in the exact and in the smooth model (run by the
tests in a scratch folder)."""

import numpy as np

import tavrenox

rate = 16000
# A 440 Hz tone, 2 s long, as 16-bit samples.
t = np.arange(2 * rate) / rate
dry = np.round(4600 * np.sin(2 * np.pi * 440 * t)).astype(np.int16)

# The source walks from one end of the room to the other at 2.4 m/s; a new position every 0.1 s.
path = tavrenox.trajectory([(1, 3.5, 1.5), (9, 3.5, 1.5)], speed=2.4, step=0.1)
scene = tavrenox.Scene(room=(10, 8, 3), listener=(5, 2, 1.5), path=path, reflectivity=0.8)
print(f"{len(scene.path)} positions")

# The exact model: the response changes for the whole history at each move, a click each time.
exact = tavrenox.render(dry, rate, scene)
# The smooth model: each sample sounds through the response of the position it was emitted at,
# crossfaded over 5 ms at each move; float64 out, with the reverberation after the input's end.
smooth = tavrenox.render_smooth(dry, rate, scene, crossfade=0.005, tail=True)
print(f"exact: {len(exact)} samples; smooth: {len(smooth)} samples (with the tail)")

# The largest one-sample step near a move, against the steady tone's largest step.
samples, _ = tavrenox.switch_samples(scene, rate, len(dry))


def largest_step_near_moves(signal):
    steps = np.abs(np.diff(np.asarray(signal, dtype=float)))
    return max(steps[max(0, s - 200):s + 200].max() for s in samples[1:-1])


print(f"largest step near a move: exact {largest_step_near_moves(exact):.0f}, "
      f"smooth {largest_step_near_moves(smooth[:len(dry)]):.0f}")
assert largest_step_near_moves(smooth[:len(dry)]) < largest_step_near_moves(exact)

# A source that never moves gives the exact model's output before its rounding: within a step.
still = tavrenox.Scene(room=(10, 8, 3), listener=(5, 2, 1.5), path=[(1, 3.5, 1.5, 1.0)], reflectivity=0.8)
difference = tavrenox.render_smooth(dry, rate, still) - tavrenox.render(dry, rate, still)
assert np.abs(difference).max() <= 1.0
