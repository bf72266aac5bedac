"""Tutorial: impulse responses and pictures of a scene (run by the tests in a scratch folder)."""

import matplotlib

matplotlib.use("Agg")  # pictures without a display

import numpy as np

import tavrenox

# An 8 x 6 x 3 m room, walls of reflectivity 0.85, the listener near a corner and a source that
# moves between three positions, 0.8 s at each. 31 mirrored rooms per dimension model the
# reverberation for longer than the 5 of a quick sketch.
scene = tavrenox.Scene(room=(8, 6, 3), listener=(6, 4, 1.7),
                       path=[(1, 1, 1.5, 0.8), (4, 5, 1.5, 0.8), (7, 1, 2.5, 0.8)],
                       reflectivity=0.85, images_per_dimension=31, repeat=True)
rate = 16000

# The response of the first position: h[d] is the sum of the gains of the images that arrive d
# samples late. The direct sound comes first, at the distance over the speed of sound, with the
# gain 1 / distance² of this model.
h = tavrenox.impulse_response(scene, rate, point=0)
distance = np.linalg.norm(np.subtract(scene.listener, scene.path[0][:3]))
direct = int(distance / tavrenox.analysis.SPEED_OF_SOUND * rate)
assert np.flatnonzero(h)[0] == direct
assert np.isclose(h[direct], 1 / distance**2)
print(f"direct sound after {direct} samples ({distance:.3f} m), gain {h[direct]:.4f}")

# Every image with its own delay and gain, in table order.
delays, gains = tavrenox.image_sources(scene, rate, point=0)
print(f"{len(delays)} image sources, the latest after {delays.max() / rate:.3f} s")

# Reverberation: the room's Sabine and Eyring times, and the time read off the response's energy
# decay curve, up to the delay the count of mirrored rooms models completely (shorter than the
# room's: amplitudes here fall with the square of the distance, not with the distance).
room = tavrenox.reverberation_times(scene)
complete = tavrenox.complete_tail(scene, rate, point=0)
decay = tavrenox.decay_time(h, rate, end=complete)
print(f"Sabine {room['sabine_seconds']:.3f} s, Eyring {room['eyring_seconds']:.3f} s, "
      f"read off the response ({decay['method']}) {decay['seconds']:.3f} s")
assert decay["seconds"] < room["eyring_seconds"] < room["sabine_seconds"]

# The responses of every position as files (32-bit float WAV, or npy), with a description.
written = tavrenox.write_impulse_responses(scene, rate, "irs", file_format="npy")
print("wrote", *written)
assert np.array_equal(np.load("irs/point-1.npy"), h)

# The figure of `python3 -m tavrenox plot`: plan, elevation and the echogram of one point.
figure, artists = tavrenox.plot(scene, rate, point=0)
figure.savefig("scene.png", dpi=80)
print("wrote scene.png")
