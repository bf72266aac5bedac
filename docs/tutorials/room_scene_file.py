"""Tutorial: the physical model's scene file, and the commands room and rir (run by the tests in a
scratch folder)."""

import json
import os
import subprocess
import sys

import numpy as np
import soundfile

import tavrenox

# A scene of the physical model: the room designed for a reverberation time, two microphones (an
# omni and a cardioid facing -x), a source walking from (1, 1) to (2, 4) in one second, the rate.
# Every key is checked; a misspelt one is refused with a line naming it.
scene_text = """\
[room]
size = [6.0, 5.0, 3.0]
rt60 = 0.3                        # the model's own T20; rt60_method = "simulated" by default

[[microphones]]
position = [4.0, 3.0, 1.2]

[[microphones]]
position = [4.1, 3.0, 1.2]
pattern = "cardioid"
direction = [180.0, 0.0]          # azimuth, elevation: facing -x

[source]
path = [[0.0, 1.0, 1.0, 1.5], [1.0, 2.0, 4.0, 1.5]]   # rows t, x, y, z

[render]
rate = 8000
"""
with open("walk.toml", "w", encoding="utf-8") as file:
    file.write(scene_text)

# A dry signal: 1 s of noise at the scene's rate, as a float WAV file.
rate = 8000
dry = 0.1 * np.random.default_rng(3).standard_normal(rate)
soundfile.write("dry.wav", dry, rate, subtype="FLOAT")


def tavrenox_command(*arguments):
    """Runs `python3 -m tavrenox ARGUMENTS` with this interpreter and this tavrenox package."""
    environment = dict(os.environ)
    package_parent = os.path.dirname(os.path.dirname(tavrenox.__file__))
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, environment.get("PYTHONPATH")]))
    done = subprocess.run([sys.executable, "-m", "tavrenox", *arguments], capture_output=True, text=True,
                          env=environment, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


# `room` renders the dry file through the scene: one channel per microphone, 32-bit float.
tavrenox_command("room", "walk.toml", "dry.wav", "wet.wav")
wet, wet_rate = soundfile.read("wet.wav", always_2d=True)
print(f"wet.wav: {wet.shape[1]} channels, {wet.shape[0] / wet_rate:.3f} s with the tail")

# The same scene from Python: the module reads it with the same reader, and renders the same.
scene = tavrenox.read_room_scene("walk.toml")
print(f"the designed room: α = {scene.room.absorption[0, 0]:.3f} on every wall and band")
again = tavrenox.render_room(scene.room, dry, scene.rate, scene.source_path, scene.microphones,
                             **scene.render_options())
assert np.allclose(wet.T, again, rtol=0, atol=1e-6 * np.abs(again).max())

# `rir` writes the responses of each point of the source's path: here two points, one file each
# with a channel per microphone, and responses.json describing them.
written = tavrenox_command("rir", "walk.toml", "irs", "--format", "npy").split()
print("rir wrote", *written)
with open("irs/responses.json", encoding="utf-8") as file:
    description = json.load(file)
first = np.load("irs/point-1.npy")
h = tavrenox.room_impulse_responses(scene.room, scene.source_path[0, 1:], scene.microphones, scene.rate,
                                    **scene.response_options())[0]
assert np.array_equal(first, h)
print(f"point-1.npy: {first.shape[0]} microphones x {first.shape[1]} samples; T20",
      " ".join(f"{t:.3f}" for t in tavrenox.reverberation_time(first, scene.rate)), "s")
