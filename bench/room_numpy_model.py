#!/usr/bin/python3
"""The physical room model written plainly with numpy, for the speed comparison of room_bench.py.

The same model as tavrenox.room_impulse_responses for one omni source and one omni microphone in
a room whose walls absorb alike in every band (the broadband case, which needs no band filter
bank): every image within the response's reach by the mirror construction, pressure
1/(4πr) × β^order, arrival at r / c, a Hann-windowed sinc of `taps` taps centred on the exact
arrival, taps outside the response dropped. Written the way a numpy user would: the images as
arrays, the kernels as an (images × taps) array, the sum by numpy.add.at.
"""

import numpy as np


def axis_images(side, source, microphone, reach):
    """Image coordinates offsets and reflection counts along one axis, |offset| ≤ reach."""
    n = np.arange(-int(reach // (2 * side)) - 2, int(reach // (2 * side)) + 3)
    offsets, orders = [], []
    for parity in (0, 1):
        position = 2 * n * side + (source if parity == 0 else -source)
        offsets.append(position - microphone)
        orders.append(np.abs(n - parity) + np.abs(n))
    offsets = np.concatenate(offsets)
    orders = np.concatenate(orders)
    keep = np.abs(offsets) <= reach
    return offsets[keep], orders[keep]


def response(size, absorption, source, microphone, rate, samples, taps=81, speed_of_sound=343.0):
    """The response (`samples` long) and the number of images it sums."""
    half = (taps - 1) // 2
    reach = (samples - 1 + half + 1) / rate * speed_of_sound
    beta = np.sqrt(1.0 - absorption)
    axes = [axis_images(size[a], source[a], microphone[a], reach) for a in range(3)]
    dx, ox = axes[0]
    dy, oy = axes[1]
    dz, oz = axes[2]
    squared = dx[:, None, None] ** 2 + dy[None, :, None] ** 2 + dz[None, None, :] ** 2
    order = ox[:, None, None] + oy[None, :, None] + oz[None, None, :]
    keep = squared <= reach * reach
    r = np.sqrt(squared[keep])
    amplitude = beta ** order[keep] / (4 * np.pi * r)
    delay = r / speed_of_sound * rate
    h = np.zeros(samples)
    k = np.arange(taps) - half
    for start in range(0, len(r), 20000):  # in blocks, to bound the (images × taps) arrays
        d = delay[start:start + 20000, None]
        m = np.rint(d) + k[None, :]
        u = m - d
        weights = np.sinc(u) * (0.5 + 0.5 * np.cos(2 * np.pi * u / (taps + 1)))
        index = m.astype(np.int64)
        inside = (index >= 0) & (index < samples)
        np.add.at(h, index[inside], (amplitude[start:start + 20000, None] * weights)[inside])
    return h, len(r)
