"""Tutorial: impulse responses of the physical room model, and pictures (run by the tests in a
scratch folder)."""

import matplotlib

matplotlib.use("Agg")  # pictures without a display

import matplotlib.pyplot as plt
import numpy as np

import tavrenox

# A 6 x 5 x 3 m room whose walls all absorb alike, designed so that this model's own responses
# have a reverberation time (T20) of 0.4 s: the default method, "simulated", searches α for it.
rate = 8000
size = (6, 5, 3)
asked = 0.4
room = tavrenox.Room.from_rt60(size, asked)
alpha = room.absorption[0, 0]
print(f"designed for T20 = {asked} s: α = {alpha:.3f} on every wall and band")

# A talker at head height and three microphones in a row, 10 cm apart: an omni, a cardioid
# pointing at the talker and one pointing away. Directions are (azimuth, elevation) in degrees:
# azimuth from +x toward +y, elevation from the floor's plane.
source = np.array([1.5, 1.2, 1.6])
positions = np.array([(4.5, 3.5, 1.2), (4.6, 3.5, 1.2), (4.7, 3.5, 1.2)])
toward = source - positions[1]
azimuth = np.degrees(np.arctan2(toward[1], toward[0]))
elevation = np.degrees(np.arctan2(toward[2], np.hypot(toward[0], toward[1])))
microphones = tavrenox.Microphones(positions, patterns=["omni", "cardioid", "cardioid"],
                                   directions=[(0, 0), (azimuth, elevation), (azimuth + 180, -elevation)])

# The responses: float64 of shape (sources, microphones, samples), sample n at n / rate seconds
# after emission (no global lag). Without `length` or `max_order` they last long enough to decay
# 60 dB.
h = tavrenox.room_impulse_responses(room, source, microphones, rate)
print(f"responses of shape {h.shape}: {h.shape[2] / rate:.3f} s at {rate} samples per second")

# The direct sound alone (max_order=0): its peak at the distance over the speed of sound, its area
# 1 / (4πr): pressure falls as 1/r, not 1/r² as in the legacy model.
direct = tavrenox.room_impulse_responses(room, source, microphones, rate, max_order=0)[0]
r = np.linalg.norm(source - positions[0])
arrival = r / room.speed_of_sound * rate
assert abs(np.argmax(direct[0]) - arrival) <= 0.5
assert abs(direct[0].sum() * 4 * np.pi * r - 1) < 0.01
print(f"direct sound over {r:.3f} m: after {arrival:.2f} samples, area {direct[0].sum():.5f} "
      f"= 1/(4πr) {1 / (4 * np.pi * r):.5f}")

# The cardioid hears its axis fully and nothing from behind.
facing, away = (direct[m].sum() * 4 * np.pi * np.linalg.norm(source - positions[m]) for m in (1, 2))
assert abs(facing - 1) < 0.01 and abs(away) < 0.01
print(f"cardioid's direct sound against 1/(4πr): facing {facing:.3f}, facing away {abs(away):.3f}")

# The reverberation time read off each response against the one asked, and the textbook
# formulas, which this model's decay does not follow (it decays more slowly).
t20 = tavrenox.reverberation_time(h, rate)[0]
assert np.all(np.abs(t20 / asked - 1) < 0.05)
formulas = room.formula_times()
print("T20 per microphone:", " ".join(f"{t:.3f}" for t in t20), f"s (asked {asked}); "
      f"Sabine {formulas['sabine'][0]:.3f} s, Eyring {formulas['eyring'][0]:.3f} s")
print("C50 per microphone:", " ".join(f"{c:.1f}" for c in tavrenox.clarity(h, rate)[0]), "dB; "
      "DRR:", " ".join(f"{d:.1f}" for d in tavrenox.direct_to_reverberant_ratio(h, rate)[0]), "dB")

# Pictures: the first 60 ms of each response, and the energy decay curves (Schroeder's backward
# integral) beside the line of the asked time.
names = ["omni", "cardioid facing", "cardioid away"]
figure, (early, decay) = plt.subplots(2, 1, figsize=(7, 6))
t = np.arange(h.shape[2]) / rate
shown = t < 0.06
for m, name in enumerate(names):
    early.plot(1000 * t[shown], h[0, m, shown], label=name, linewidth=0.8)
    energy = np.cumsum(h[0, m, ::-1] ** 2)[::-1]
    decay.plot(t, 10 * np.log10(energy / energy[0]), label=f"{name}: T20 {t20[m]:.3f} s")
decay.plot(t, -60 * t / asked, "k--", label=f"{asked} s asked")
early.set(xlabel="ms", ylabel="pressure per unit source", title="The first 60 ms")
decay.set(xlabel="s", ylabel="dB", ylim=(-70, 3), title="Energy decay")
early.legend()
decay.legend()
figure.tight_layout()
figure.savefig("room-responses.png", dpi=80)
print("wrote room-responses.png")
