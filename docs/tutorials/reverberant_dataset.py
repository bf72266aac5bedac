"""Tutorial: a small reverberant data set from numpy arrays (run by the tests in a scratch folder).

Each dry signal is rendered through rooms drawn at random, one thread per render, and stored with
the scene that made it, so that every example can be made again exactly.
"""

import json

import numpy as np

import tavrenox

rate = 16000
generator = np.random.default_rng(7)
dry_signals = [np.round(3000 * generator.standard_normal(rate // 4)).astype(np.int16) for _ in range(3)]

examples = []
for number, dry in enumerate(dry_signals):
    room = generator.uniform((3, 3, 2.4), (10, 8, 4))
    listener = generator.uniform(0.1, 0.9, 3) * room
    source = generator.uniform(0.1, 0.9, 3) * room
    scene = tavrenox.Scene(room=tuple(room), listener=tuple(listener), path=[(*source, 1.0)],
                           reflectivity=float(generator.uniform(0.5, 0.9)), images_per_dimension=7)
    wet = tavrenox.render(dry, rate, scene, threads=1)
    np.save(f"wet-{number}.npy", wet)
    examples.append({"wet": f"wet-{number}.npy", "scene": scene.to_text()})

with open("dataset.json", "w") as file:
    json.dump(examples, file, indent=1)
# The stored scene text reads back to the identical scene, and renders the identical samples.
again = tavrenox.Scene.parse(examples[0]["scene"])
assert np.array_equal(tavrenox.render(dry_signals[0], rate, again), np.load("wet-0.npy"))
print(f"{len(examples)} examples in dataset.json")
