"""Tutorial: a source walking past a pair of microphones, in the physical room model (run by the
tests in a scratch folder)."""

import numpy as np

import tavrenox

rate = 8000
# A 500 Hz tone, 2 s long, in any units: the output is in the same units.
t = np.arange(2 * rate) / rate
dry = np.sin(2 * np.pi * 500 * t)

# The path: rows (t, x, y, z). The source walks in a straight line from (1, 4) to (7, 4) at head
# height in 2 s (3 m/s), passing 1.5 m from the pair at t = 1 s.
path = [(0.0, 1.0, 4.0, 1.5), (2.0, 7.0, 4.0, 1.5)]
pair = np.array([(3.9, 2.5, 1.5), (4.1, 2.5, 1.5)])
start, closest = np.hypot(4.0 - 1.0, 1.5), 1.5


def level_swing(wet):
    """dB from the first 100 ms to the 100 ms around the closest approach, at the first microphone
    (the direct sound's travel time of about 5 ms is small beside the frame)."""
    frame = rate // 10
    first = np.sqrt(np.mean(wet[0, :frame] ** 2))
    middle = np.sqrt(np.mean(wet[0, rate - frame // 2:rate + frame // 2] ** 2))
    return 20 * np.log10(middle / first)


# Walls that absorb everything: only the direct sound, whose level follows 1/r. From 3.35 m to
# 1.5 m that is +7.0 dB (the legacy model's 1/r² would give twice as many).
anechoic = tavrenox.Room((8, 6, 3), 1.0)
wet = tavrenox.render_room(anechoic, dry, rate, path, pair)
print(f"output of shape {wet.shape}: {wet.shape[1] - len(dry)} samples of tail after the input")
expected = 20 * np.log10(start / closest)
assert abs(level_swing(wet) - expected) < 0.3
print(f"anechoic: the level rises {level_swing(wet):.1f} dB as the source comes close; "
      f"1/r gives {expected:.1f} dB")

# The pitch: by default (motion="doppler") the direct sound and the early reflections are delay
# lines read at each image's retarded time, so the tone is heard at f·c/(c − v_r), v_r the speed
# toward the microphone when the sound left the source: higher while the source approaches, lower
# once it has passed, with no step anywhere. (motion="crossfade" changes the responses every 5 ms
# instead; at walking speed its mean pitch follows too, in steps.)
c = anechoic.speed_of_sound


def frequency(signal, begin, end):
    """The mean frequency between two times (seconds) from upward zero crossings."""
    part = signal[int(begin * rate):int(end * rate)]
    up = np.flatnonzero((part[:-1] < 0) & (part[1:] >= 0))
    crossings = up + part[up] / (part[up] - part[up + 1])
    return (len(crossings) - 1) / ((crossings[-1] - crossings[0]) / rate)


def heard(emitted_at):
    """f·c/(c − v_r) for the sound the source emits at that time (x = 1 + 3t, y = 4)."""
    toward = pair[0, :2] - (1 + 3 * emitted_at, 4.0)
    return 500 * c / (c - 3 * toward[0] / np.hypot(*toward))


for begin, end, when in ((0.2, 0.4, "approaching"), (1.6, 1.8, "receding")):
    lag = np.hypot(*(pair[0, :2] - (1 + 3 * (begin + end) / 2, 4.0))) / c
    assert abs(frequency(wet[0], begin, end) / heard((begin + end) / 2 - lag) - 1) < 1e-3
    print(f"{when}: {frequency(wet[0], begin, end):.1f} Hz (f·c/(c − v_r) "
          f"{heard((begin + end) / 2 - lag):.1f} Hz)")

# A reverberant room: the reverberation adds a level that hardly depends on where the source is,
# so the swing is smaller than 1/r's. Each response costs as much as the room reverberates; a response every 20 ms
# (6 cm of the walk) instead of every 5 ms makes this render four times cheaper.
room = tavrenox.Room.from_rt60((8, 6, 3), 0.3)
wet = tavrenox.render_room(room, dry, rate, path, pair, crossfade=0.02)
assert level_swing(wet) < expected
print(f"T20 0.3 s: the level rises {level_swing(wet):.1f} dB")

# A still source (a path of one row) renders as the convolution of the input with the response
# room_impulse_responses gives with the same defaults.
still = tavrenox.render_room(room, dry, rate, [(0.0, 1.0, 4.0, 1.5)], pair)
h = tavrenox.room_impulse_responses(room, (1.0, 4.0, 1.5), pair, rate)[0]
convolved = np.array([np.convolve(dry, h[m]) for m in range(len(pair))])
assert still.shape == convolved.shape
assert np.abs(still - convolved).max() <= 1e-9 * np.abs(convolved).max()
print("a still source: the convolution with its response")
