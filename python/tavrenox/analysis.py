"""The numbers a user needs before a render: direct sound, source moves, how much of the
response a count of mirrored rooms models, reverberation times, levels and safe gains, and the
impulse responses themselves as files.

Everything here is computed from the library's own tables (`image_sources`,
`impulse_response`, `switch_samples`, `render`), so it describes exactly what a render does. The
geometry of the image model is repeated only where a figure needs the images the tables leave
out: the complete-tail delay is the delay of the nearest image beyond the modelled ones.
"""

import json
import math
import os
import warnings

import numpy as np

import tavrenox
from tavrenox import _tavrenox as _native
from tavrenox import atomic_files, wav_limits

__all__ = [
    "SPEED_OF_SOUND",
    "complete_tail",
    "count_for_tail",
    "reverberation_times",
    "energy_decay_curve",
    "decay_time",
    "time_varying_response",
    "safe_gain",
    "saturating_samples",
    "scene_info",
    "scene_figures",
    "impulse_responses",
    "write_impulse_responses",
]

#: The speed of sound of the model, in metres per second.
SPEED_OF_SOUND = 334.0

# The reciprocal by which the library multiplies distances (1/334 stored as a double).
_RECIPROCAL_SPEED = 0.0029940119760479044

# Sabine's constant for this speed of sound: 60 dB of decay is ln(10⁶) nepers of energy, and a
# diffuse field meets the walls c·S/(4·V) times per second, so T = 24·ln(10)·V / (c·S·a).
_SABINE_CONSTANT = 24.0 * math.log(10.0) / SPEED_OF_SOUND

# The largest count the library accepts (its cube still fits a signed 64-bit count).
_LARGEST_COUNT = 2097151

# The complete-tail delay of images too far for any delay to reach.
_UNREACHED = 2 ** 63 - 1

# Output limits: a sum at or beyond these saturates (the sum is truncated toward zero).
_POSITIVE_LIMIT = 32768.0
_NEGATIVE_LIMIT = 32769.0


# ---- The images a count leaves out ------------------------------------------------------------


def _axis_offsets(length, source, listener):
    """Offsets from the listener of the images along one axis, as two progressions.

    Image n lies at n·L + s for even n and at n·L + |L| − s for odd n; the offsets are those
    minus the listener's coordinate. Returns (c_even, c_odd): offset(n) = c + n·L.
    """
    return source - listener, abs(length) - source - listener


def _smallest_offset(c, length, parity, lowest=None, highest=None):
    """Smallest |c + n·L| over integers n of the given parity within [lowest, highest], for each
    offset c of an array (one per path point)."""
    if length == 0.0:
        anchor = np.zeros_like(c)
    else:
        anchor = -c / length
    anchor = np.where(np.isfinite(anchor), anchor, 0.0)
    if lowest is not None:
        anchor = np.maximum(anchor, lowest)
    if highest is not None:
        anchor = np.minimum(anchor, highest)
    # |c + n·L| is convex in n: the best allowed n of that parity is the nearest one at or below
    # the clamped real minimiser, or the next one above it.
    below = parity + 2.0 * np.floor((anchor - parity) / 2.0)
    best = np.full_like(c, np.inf)
    for n in (below - 2.0, below, below + 2.0, below + 4.0):
        allowed = np.ones(c.shape, dtype=bool)
        if lowest is not None:
            allowed &= n >= lowest
        if highest is not None:
            allowed &= n <= highest
        best = np.where(allowed, np.minimum(best, np.abs(c + n * length)), best)
    return best


def _nearest_on_axes(room, sources, listener):
    """Per axis, the smallest offset of any image from the listener, for each source position
    (rows of an n x 3 array): it does not depend on the count, so a search over counts takes it
    once."""
    nearest_any = []
    for axis, (length, l) in enumerate(zip(room, listener)):
        c_even, c_odd = _axis_offsets(length, sources[:, axis], l)
        nearest_any.append(np.minimum(_smallest_offset(c_even, length, 0),
                                      _smallest_offset(c_odd, length, 1)))
    return nearest_any


def _nearest_left_out(room, sources, listener, half, nearest_any=None):
    """Distance of the nearest image with an index beyond ±half on some axis, for each source
    position (rows of an n x 3 array); `nearest_any` is `_nearest_on_axes` when known."""
    if nearest_any is None:
        nearest_any = _nearest_on_axes(room, sources, listener)
    nearest_beyond = []
    for axis, (length, l) in enumerate(zip(room, listener)):
        c_even, c_odd = _axis_offsets(length, sources[:, axis], l)
        beyond = np.full(len(sources), np.inf)
        for c, parity in ((c_even, 0), (c_odd, 1)):
            beyond = np.minimum(beyond, _smallest_offset(c, length, parity, lowest=half + 1))
            beyond = np.minimum(beyond, _smallest_offset(c, length, parity, highest=-half - 1))
        nearest_beyond.append(beyond)
    # Left out on axis a, the nearest such image takes the nearest offsets on the other two.
    distance = np.full(len(sources), np.inf)
    for a in range(3):
        others = [b for b in range(3) if b != a]
        distance = np.minimum(distance, np.sqrt(nearest_beyond[a] ** 2 + (nearest_any[others[0]] ** 2
                                                                          + nearest_any[others[1]] ** 2)))
    return distance


def _delay_floor(distance, sample_rate):
    # A delay is the truncated product distance·r·rate in extended precision; figured here in
    # doubles, an exact integer product is taken one sample lower so the figure never claims
    # a sample the tables could leave out. (For each distance of an array; int64 results.)
    product = distance * _RECIPROCAL_SPEED * sample_rate
    finite = np.isfinite(product)
    floors = np.floor(np.where(finite, product, 0.0) * (1.0 - 1e-12))
    # Beyond the 64-bit range a delay is as unreached as an infinite one.
    reached = finite & (floors < float(_UNREACHED))
    delays = np.maximum(0.0, np.where(reached, floors, 0.0)).astype(np.int64)
    delays[~reached] = _UNREACHED
    return delays


def _complete_tails(scene, sample_rate, sources, count, nearest_any=None):
    """complete_tail of each source position (rows of an n x 3 array) with `count` rooms."""
    distance = _nearest_left_out(scene.room, sources, scene.listener, count // 2, nearest_any)
    return _delay_floor(distance, sample_rate)


def _point_tables(scene, sample_rate, count):
    """The functions (image_sources, impulse_response) that give the tables of `count` points of
    `scene`, each in the time its point takes.

    The library's image_sources and impulse_response check the whole path at every call (a cost
    growing with the path, so n points cost n²). For more than one point the whole path is checked
    once here, with the library's lines (the listener on an image of point K, sizes that do not
    fit); then each point's tables come with the checks of that point alone.
    """
    if count < 2:
        return tavrenox.image_sources, tavrenox.impulse_response
    tavrenox.history_length(scene, sample_rate)
    return _native._point_image_sources, _native._point_impulse_response


def _point_figures(scene, sample_rate, middle):
    """Per path point, as arrays: the direct delay and gain, the response's sum and sum of
    magnitudes, its length, and the point's distance to the listener.

    A path of many points is checked once and its figures come from the library in one call
    (the per-point work in Python was most of info's time on long paths); a single point keeps
    the checks of image_sources and impulse_response.
    """
    if len(scene.path) >= 2:
        tavrenox.history_length(scene, sample_rate)
        return _native._point_figures(scene, sample_rate)
    delays, gains = tavrenox.image_sources(scene, sample_rate, 0)
    h = tavrenox.impulse_response(scene, sample_rate, 0)
    (x, y, z, _), = scene.path
    lx, ly, lz = scene.listener
    distance = math.sqrt((x - lx) ** 2 + (y - ly) ** 2 + (z - lz) ** 2)
    return (np.array([int(delays[middle])], dtype=np.int64), np.array([float(gains[middle])]),
            np.array([float(np.sum(h))]), np.array([float(np.sum(np.abs(h)))]),
            np.array([len(h)], dtype=np.int64), np.array([distance]))


def _path(scene):
    """The path as an n x 4 array of (x, y, z, dwell) (scene.path builds a tuple per point)."""
    return _native._path_array(scene)


def _positions(scene):
    """The path's positions as an n x 3 array."""
    return _path(scene)[:, :3]


def complete_tail(scene, sample_rate, point=0, *, images_per_dimension=None):
    """How much of a path point's response the count of mirrored rooms models completely.

    The tables hold the images with indices −h .. h on each axis (h = count // 2). Every image
    beyond them is farther from the listener than the nearest one of them, so every delay below
    that image's delay holds all the images the room has: beyond it the response thins out.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
        Samples per second.
    point : int, optional
        Index of the path point (0 for the first).
    images_per_dimension : int, optional
        The count to evaluate instead of the scene's own.

    Returns
    -------
    int
        The complete-tail delay D in samples: response samples 0 .. D − 1 are complete.
    """
    count = scene.images_per_dimension if images_per_dimension is None else images_per_dimension
    source = np.array([scene.path[point][:3]], dtype=float)
    return int(_complete_tails(scene, sample_rate, source, count)[0])


def count_for_tail(scene, sample_rate, seconds):
    """The smallest odd count of mirrored rooms whose response is complete for `seconds`.

    Every path point's response must be complete up to that delay.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
    seconds : float
        The length of the response to model completely.

    Returns
    -------
    int or None
        The count, or None when no count the library accepts reaches it (a room with a
        dimension of zero never models more than a few images on that axis).
    """
    wanted = seconds * sample_rate
    sources = _positions(scene)
    nearest_any = _nearest_on_axes(scene.room, sources, scene.listener)

    # The count is that of the point that needs the most rooms. A few points that a rough figure
    # ranks first are searched exactly; one pass over the path then shows whether any other
    # point needs more, and only such points are searched beyond. Each point's test is monotone,
    # so the result is exact however well the rough figure ranks them.
    rough = _rough_halves(scene.room, sources, scene.listener, nearest_any, wanted / (_RECIPROCAL_SPEED * sample_rate))
    candidates = np.argpartition(-rough, min(len(rough), 64) - 1)[:64]
    half = _smallest_half(scene, sample_rate, sources, nearest_any, candidates, wanted, 0)
    if half is None:
        return None
    tails = _complete_tails(scene, sample_rate, sources, 2 * half + 1, nearest_any)
    short = np.nonzero(~(tails >= wanted))[0]
    if len(short):
        half = _smallest_half(scene, sample_rate, sources, nearest_any, short, wanted, half + 1)
        if half is None:
            return None
    return 2 * half + 1


def _rough_halves(room, sources, listener, nearest_any, distance):
    """A rough half count, per source position, whose left-out images lie `distance` away: on an
    axis of length L, the images beyond index ±h lie about (h + 1)·|L| minus the source's offset
    away. Only ranks the points (inf for an axis of length 0, which never recedes)."""
    halves = np.zeros(len(sources))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        for axis, (length, l) in enumerate(zip(room, listener)):
            c_even, c_odd = _axis_offsets(length, sources[:, axis], l)
            others = sum(nearest_any[b] ** 2 for b in range(3) if b != axis)
            beyond = np.sqrt(np.maximum(distance * distance - others, 0.0))
            offset = np.maximum(np.abs(c_even), np.abs(c_odd))
            halves = np.maximum(halves, (beyond + offset) / abs(length) - 1.0)
    return np.where(np.isnan(halves), np.inf, halves)


def _smallest_half(scene, sample_rate, sources, nearest_any, chosen, wanted, lowest):
    """The smallest half count from `lowest` up with which every chosen source position (indices
    into the rows of `sources`) is complete for `wanted` samples; None when the largest count the
    library accepts is not enough."""
    sources = sources[chosen]
    nearest_any = [nearest[chosen] for nearest in nearest_any]

    def enough(half):
        tails = _complete_tails(scene, sample_rate, sources, 2 * half + 1, nearest_any)
        return bool(np.all(tails >= wanted))

    # The left-out images only recede as the count grows, so the test is monotone.
    low, high = lowest, _LARGEST_COUNT // 2
    if not enough(high):
        return None
    while low < high:
        middle = (low + high) // 2
        if enough(middle):
            high = middle
        else:
            low = middle + 1
    return low


# ---- Reverberation ----------------------------------------------------------------------------


def reverberation_times(scene):
    """Sabine and Eyring reverberation times of the scene's room.

    The reflectivity of a scene is a pressure (amplitude) coefficient: a reflection keeps
    reflectivity² of the energy, so the absorption coefficient is a = 1 − reflectivity².
    With c = 334 m/s, V the volume and S the surface of the walls:
    Sabine T = 24·ln(10)·V / (c·S·a), Eyring T = 24·ln(10)·V / (−c·S·ln(1 − a)).

    The render's own tail decays faster than these: its amplitudes fall with the square of
    the distance, not with the distance, so its energy falls by a further 1/t².

    Parameters
    ----------
    scene : tavrenox.Scene

    Returns
    -------
    dict
        ``absorption``, ``sabine_seconds`` and ``eyring_seconds`` (``math.inf`` when the
        walls absorb nothing or amplify, ``|reflectivity| ≥ 1``).
    """
    x, y, z = (abs(v) for v in scene.room)
    volume = x * y * z
    surface = 2.0 * (x * y + y * z + z * x)
    kept = scene.reflectivity * scene.reflectivity
    absorption = 1.0 - kept
    if volume == 0.0:
        return {"absorption": absorption, "sabine_seconds": 0.0, "eyring_seconds": 0.0}
    if absorption <= 0.0:
        return {"absorption": absorption, "sabine_seconds": math.inf, "eyring_seconds": math.inf}
    sabine = _SABINE_CONSTANT * volume / (surface * absorption)
    eyring = 0.0 if kept == 0.0 else _SABINE_CONSTANT * volume / (-surface * math.log(kept))
    return {"absorption": absorption, "sabine_seconds": sabine, "eyring_seconds": eyring}


def energy_decay_curve(response):
    """Schroeder's backward integral of a response, in dB relative to its whole energy.

    Parameters
    ----------
    response : numpy.ndarray
        An impulse response.

    Returns
    -------
    numpy.ndarray
        ``edc[n] = 10·log10(sum(h[n:]²) / sum(h²))``; −inf where no energy is left.
    """
    energy = np.asarray(response, dtype=np.float64) ** 2
    remaining = np.cumsum(energy[::-1])[::-1]
    total = remaining[0] if len(remaining) else 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        if total <= 0.0:
            return np.full(len(energy), -np.inf)
        return 10.0 * np.log10(remaining / total)


def decay_time(response, sample_rate, *, end=None):
    """The reverberation time read off a response's energy decay curve.

    A line is fitted (least squares) to the decay curve between −5 dB and −25 dB (T20), or
    between −5 dB and −15 dB (T10) when the curve does not reach −25 dB within `end`, and
    extended to 60 dB of decay.

    Parameters
    ----------
    response : numpy.ndarray
    sample_rate : float
    end : int, optional
        Use the curve only below this delay (samples), e.g. the complete-tail delay, beyond
        which a truncated response bends it down.

    Returns
    -------
    dict or None
        ``seconds``, ``method`` ("T20" or "T10"), ``start`` and ``stop`` (delays in samples of
        the fitted span), ``slope_db_per_second`` and ``intercept_db``; None when the curve
        does not fall 15 dB.
    """
    edc = energy_decay_curve(response)
    if end is not None:
        edc = edc[:max(0, int(end))]
    for method, low in (("T20", -25.0), ("T10", -15.0)):
        inside = np.nonzero((edc <= -5.0) & (edc >= low))[0]
        below = np.nonzero(edc < low)[0]
        if len(inside) < 2 or len(below) == 0:
            continue
        times = inside / sample_rate
        slope, intercept = np.polyfit(times, edc[inside], 1)
        if slope >= 0.0:
            continue
        return {"seconds": float(-60.0 / slope), "method": method, "start": int(inside[0]),
                "stop": int(inside[-1]), "slope_db_per_second": float(slope),
                "intercept_db": float(intercept)}
    return None


# ---- Levels ---------------------------------------------------------------------------------


def _as_samples(samples):
    x = np.asarray(samples)
    if x.ndim != 1:
        raise ValueError("the input must be one channel: a one-dimensional array of samples")
    return x.astype(np.float64)


def _switches(scene, sample_rate, sample_count):
    """The source's moves within `sample_count` samples as a list of (sample, point index)."""
    found = tavrenox.switch_samples(scene, sample_rate, int(sample_count))
    if isinstance(found, tuple) and len(found) == 2 and hasattr(found[0], "__len__"):
        return [(int(s), int(p)) for s, p in zip(found[0], found[1])]
    moves = []
    for entry in found:
        if hasattr(entry, "sample"):
            moves.append((int(entry.sample), int(entry.point)))
        else:
            moves.append((int(entry[0]), int(entry[1])))
    return moves


def _convolve(x, h):
    """Full linear convolution of two float64 arrays: directly when one is short, else by FFT
    in blocks (overlap-add), so a long input needs memory for a few blocks only."""
    size = len(x) + len(h) - 1
    if size <= 0:
        return np.zeros(0)
    if min(len(x), len(h)) <= 64:
        return np.convolve(x, h)
    block = max(1 << 16, 4 * len(h))
    n = 1 << (block + len(h) - 2).bit_length()
    spectrum = np.fft.rfft(h, n)
    out = np.zeros(size)
    for start in range(0, len(x), block):
        segment = x[start:start + block]
        part = np.fft.irfft(np.fft.rfft(segment, n) * spectrum, n)[:len(segment) + len(h) - 1]
        out[start:start + len(part)] += part
    return out


def time_varying_response(samples, sample_rate, scene, *, magnitude=False):
    """The render's sums at gain 1, before rounding: each stretch of the input convolved with the
    response of the path point the source stands at.

    ``render`` gives about ``trunc(scene.gain · y)`` of this y (the scaled input is held as
    32-bit floats, so the two differ by about 2⁻²⁴ of the sum of magnitudes).

    Parameters
    ----------
    samples : array_like
        The input samples (one channel).
    sample_rate : float
    scene : tavrenox.Scene
    magnitude : bool, optional
        Convolve ``|x|`` with ``|h|`` instead: the bound of every sum's magnitude.

    Returns
    -------
    numpy.ndarray
        One float64 value per input sample.
    """
    x = _as_samples(samples)
    if magnitude:
        x = np.abs(x)
    count = len(x)
    moves = _switches(scene, sample_rate, count) if count else []
    # Stretches at one point: a move to the point the source stands at changes nothing.
    starts, points = [0], [0]
    for sample, point in moves:
        if point != points[-1]:
            starts.append(sample)
            points.append(point)
    ends = starts[1:] + [count]
    y = np.zeros(count)
    responses = {}
    for start, end, point in zip(starts, ends, points):
        if end <= start:
            continue
        if point not in responses:
            h = tavrenox.impulse_response(scene, sample_rate, point)
            responses[point] = np.abs(h) if magnitude else h
        h = responses[point]
        first = max(0, start - len(h) + 1)
        y[start:end] = _convolve(x[first:end], h)[start - first:end - first]
    return y


def safe_gain(samples, sample_rate, scene):
    """The largest gain with which no output sample of this input can saturate.

    The render's sum for a sample is gain · y + e, with y the exact convolution of the input
    with the responses the source passes through (`time_varying_response`) and e the error of
    holding gain·x as 32-bit floats, at most ``2⁻²⁴ · gain · (|x| ∗ |h|)``. A sum saturates at
    32768 or above, or −32769 or below. The gain returned keeps every sum inside by that
    error's bound, so it is safe; a slightly larger one saturates the loudest sample.

    Parameters
    ----------
    samples : array_like
        The input samples.
    sample_rate : float
    scene : tavrenox.Scene
        Its gain is not used, except for its sign: a negative gain mirrors the output, and the
        gain returned then has the same sign.

    Returns
    -------
    float
        The safe gain; ``math.inf`` when the output is silent at any gain.
    """
    y = time_varying_response(samples, sample_rate, scene)
    if len(y) == 0:
        return math.inf
    bound = time_varying_response(samples, sample_rate, scene, magnitude=True)
    # 2⁻²³: the float rounding of the scaled input (2⁻²⁴), with as much again for the rounding
    # of these double-precision sums and of the FFT.
    allowance = 2.0 ** -23 * bound
    sign = -1.0 if scene.gain < 0 else 1.0
    upward = sign * y
    largest = max(float(np.max((upward + allowance) / _POSITIVE_LIMIT)),
                  float(np.max((allowance - upward) / _NEGATIVE_LIMIT)))
    if largest <= 0.0:
        return math.inf
    return sign / largest


def saturating_samples(samples, sample_rate, scene):
    """How many output samples saturate when this input is rendered with the scene's gain.

    Renders the input (``tavrenox.render``) and counts the samples it reports.

    Parameters
    ----------
    samples : numpy.ndarray of int16
    sample_rate : float
    scene : tavrenox.Scene

    Returns
    -------
    int

    Raises
    ------
    TypeError
        For samples that are not int16.
    """
    x = np.asarray(samples)
    if x.dtype != np.int16:
        raise TypeError(f"the input must be 16-bit samples (int16), not {x.dtype}")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tavrenox.render(x, sample_rate, scene)
    for warning in caught:
        if issubclass(warning.category, RuntimeWarning):
            text = str(warning.message).strip()
            digits = text.rsplit(" ", 1)[-1].rstrip(".")
            if digits.isdigit():
                return int(digits)
    return 0


# ---- Everything about a scene ------------------------------------------------------------------


def _outside(position, room):
    sides = []
    for axis, value, length in zip("xyz", position, room):
        low, high = min(0.0, length), max(0.0, length)
        if value < low:
            sides.append(f"{axis} < 0")
        elif value > high:
            sides.append(f"{axis} > {length:g}")
    return sides


def _first_pass(scene, sample_rate, dwells):
    """The source's moves in the first pass over the path, as arrays (samples, point indices), the
    period of a repeating path and whether the moves are complete; `dwells` are the path's dwell
    times."""
    count = len(dwells)
    if count == 1 and not scene.repeat:
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=np.int64), None, True
    # A negative dwell time is used up at once; one that is not a number never is. The cumulative
    # sum adds in order, one point after the other.
    used = np.where(dwells >= 0.0, dwells, np.where(dwells < 0.0, 0.0, np.inf))
    total = float(np.cumsum(used * sample_rate + 1.0)[-1])
    # Two passes of a repeating path: the period is the distance of a move to the same one a
    # path further on.
    wanted = count + 1 if scene.repeat else count - 1
    horizon = 2.0 * total + 4.0 if scene.repeat else total + 2.0
    whole = math.isfinite(horizon) and horizon < 2.0 ** 62
    samples, points = tavrenox.switch_samples(scene, sample_rate, int(horizon) if whole else 2 ** 62)
    period = None
    if scene.repeat and len(samples) > count:
        period = int(samples[count] - samples[0])
    first = count if scene.repeat else count - 1
    return samples[:first], points[:first], period, len(samples) >= wanted


def _rows(columns):
    """A dict of per-row columns (arrays, an n x 3 array giving a list per row) as a list of dicts
    with the same keys in the same order."""
    keys = list(columns)
    values = [column.tolist() for column in columns.values()]
    return [dict(zip(keys, row)) for row in zip(*values)]


def scene_figures(scene, sample_rate, *, samples=None, tail=None, source_warnings=True):
    """`scene_info` with the points and the moves as columns: a path of a million points takes a
    few arrays, not a dictionary per point.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
        Samples per second of the render.
    samples : array_like of int16, optional
        As for `scene_info`.
    tail : float, optional
        As for `scene_info`.
    source_warnings : bool, optional
        False leaves the path points outside the room out of the warnings (the reader of a
        scene file has named each of them already).

    Returns
    -------
    dict
        The keys and values of `scene_info`, except that ``points`` and ``switches`` are dicts
        of numpy arrays with the keys of `scene_info`'s dicts in their order, one row per point
        or move (``position`` an n x 3 array).

    Raises
    ------
    tavrenox.Error
        For a rate that is not positive and finite, or a scene the library refuses.
    """
    rate = float(sample_rate)
    if not (math.isfinite(rate) and rate > 0.0):
        raise tavrenox.Error(f"Error: The sample rate must be positive and finite, not {sample_rate!r}")
    count = scene.images_per_dimension
    middle = (count ** 3 - 1) // 2
    warnings_found = []
    side = _outside(scene.listener, scene.room)
    if side:
        warnings_found.append(f"the listener lies outside the room ({', '.join(side)})")

    path = _path(scene)
    positions = path[:, :3]
    tails = _complete_tails(scene, rate, positions, count)
    delays, gains, sums, magnitudes, lengths, distances = _point_figures(scene, rate, middle)
    number = np.arange(1, len(path) + 1, dtype=np.int64)
    # Beyond the last image of the tables the response is silent, and rightly so up to the
    # complete-tail delay: the figure may exceed the response's length.
    points = {
        "point": number,
        "index": number - 1,
        "position": positions,
        "dwell_seconds": path[:, 3],
        "distance": distances,
        "direct_delay_samples": delays,
        "direct_delay_ms": 1000.0 * delays / rate,
        "direct_gain": gains,
        "dc_gain": sums,
        "magnitude_sum": magnitudes,
        "response_samples": lengths,
        "complete_tail_samples": tails,
        "complete_tail_seconds": tails / rate,
    }
    if source_warnings:
        room = scene.room
        inside = np.ones(len(path), dtype=bool)
        for axis in range(3):
            inside &= (0.0 <= positions[:, axis]) & (positions[:, axis] <= room[axis])
        for index in np.nonzero(~inside)[0].tolist():
            side = _outside(positions[index].tolist(), room)
            if side:
                warnings_found.append(f"path point {index + 1} lies outside the room ({', '.join(side)})")

    move_samples, move_points, period, whole = _first_pass(scene, rate, path[:, 3])
    switches = {"sample": move_samples, "seconds": move_samples / rate, "point": move_points + 1,
                "index": move_points}

    reverberation = reverberation_times(scene)
    shortest = int(np.argmin(tails))
    info = {
        "sample_rate": rate,
        "gain": scene.gain,
        "reflectivity": scene.reflectivity,
        "images_per_dimension": count,
        "repeat": bool(scene.repeat),
        "points": points,
        "switches": switches,
        "period_samples": period,
        "period_seconds": None if period is None else period / rate,
        "complete_tail_samples": int(tails[shortest]),
        "complete_tail_seconds": float(points["complete_tail_seconds"][shortest]),
        **reverberation,
    }
    if not whole:
        warnings_found.append("a dwell time is too long for the first pass to be listed completely")
    if abs(scene.reflectivity) >= 1.0:
        warnings_found.append(
            f"reflectivity {scene.reflectivity:g}: |reflectivity| >= 1, the walls absorb nothing "
            "and the reverberation never decays")
    eyring = reverberation["eyring_seconds"]
    if math.isfinite(eyring):
        info["count_for_eyring"] = count_for_tail(scene, rate, eyring)
        if info["complete_tail_seconds"] < 0.5 * eyring:
            suggestion = info["count_for_eyring"]
            warnings_found.append(
                f"{count} mirrored rooms per dimension model the response completely for "
                f"{1000.0 * info['complete_tail_seconds']:.1f} ms only, less than half the Eyring "
                f"time ({eyring:.3g} s)"
                + (f"; {suggestion} model all of it" if suggestion is not None else ""))
    else:
        info["count_for_eyring"] = None
    if tail is not None:
        info["count_for_tail"] = count_for_tail(scene, rate, float(tail))
        if info["count_for_tail"] is None:
            warnings_found.append(f"no count of mirrored rooms models {tail:g} s of this room completely")
    if samples is not None:
        x = np.asarray(samples)
        if x.dtype != np.int16:
            raise TypeError(f"the input must be 16-bit samples (int16), not {x.dtype}")
        info["input_samples"] = int(len(x))
        info["input_peak"] = int(np.max(np.abs(x.astype(np.int32)))) if len(x) else 0
        info["input_mean"] = float(np.mean(x)) if len(x) else 0.0
        info["safe_gain"] = safe_gain(x, rate, scene)
        info["saturating_samples"] = saturating_samples(x, rate, scene)
        if info["saturating_samples"]:
            warnings_found.append(
                f"{info['saturating_samples']} output samples saturate with gain {scene.gain:g}; "
                f"gain {info['safe_gain']:.4g} or less keeps them all")
    info["warnings"] = warnings_found
    return info


def scene_info(scene, sample_rate, *, samples=None, tail=None):
    """Everything worth knowing about a scene before rendering it.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
        Samples per second of the render.
    samples : array_like of int16, optional
        The input to be rendered: adds its safe gain and how many samples saturate with the
        scene's gain.
    tail : float, optional
        A length of response in seconds: adds the smallest count that models it completely.

    Returns
    -------
    dict
        ``sample_rate``, ``gain``, ``reflectivity``, ``images_per_dimension``, ``repeat``;
        ``points``: per path point ``point`` (counted from 1), ``index`` (from 0),
        ``position``, ``dwell_seconds``, ``distance`` (m), ``direct_delay_samples``,
        ``direct_delay_ms``, ``direct_gain``, ``dc_gain`` (the response's sum: the output's
        offset per unit of input offset, before the scene's gain), ``magnitude_sum``,
        ``response_samples``, ``complete_tail_samples``, ``complete_tail_seconds``;
        ``switches``: the moves of the first pass, each ``sample``, ``seconds``, ``point`` and
        ``index`` (the point moved to); ``period_samples`` and ``period_seconds`` (a repeating
        path, else None); ``complete_tail_samples`` and ``complete_tail_seconds`` (the
        smallest over the points); ``count_for_tail`` (with `tail`; None when no count
        reaches it); ``count_for_eyring``; ``absorption``, ``sabine_seconds``,
        ``eyring_seconds``; with `samples`: ``input_samples``, ``input_peak``,
        ``input_mean``, ``safe_gain``, ``saturating_samples``; ``warnings``: a list of texts.

    Raises
    ------
    tavrenox.Error
        For a rate that is not positive and finite, or a scene the library refuses.
    """
    info = scene_figures(scene, sample_rate, samples=samples, tail=tail)
    info["points"] = _rows(info["points"])
    info["switches"] = _rows(info["switches"])
    return info


# ---- Impulse responses as files -------------------------------------------------------------


def impulse_responses(scene, sample_rate, points=None, *, normalize=False):
    """The impulse responses of path points, as the render applies them (without the gain).

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
    points : sequence of int, optional
        Indices of the path points (from 0); all points when omitted.
    normalize : bool, optional
        Scale each response so that its largest magnitude is 1.

    Returns
    -------
    list of dict
        One per point: ``index``, ``point`` (from 1), ``position``, ``response`` (float64
        array: sample d is the sum of the gains of the images with delay d) and ``factor`` (the
        scale applied: 1.0 unless normalized).
    """
    chosen = range(len(scene.path)) if points is None else list(points)
    results = []
    _, impulse_response = _point_tables(scene, sample_rate, len(chosen))
    for index in chosen:
        h = impulse_response(scene, sample_rate, index)
        factor = 1.0
        if normalize:
            peak = float(np.max(np.abs(h))) if len(h) else 0.0
            if peak > 0.0:
                factor = 1.0 / peak
                h = h * factor
        x, y, z, _ = scene.path[index]
        results.append({"index": index, "point": index + 1, "position": [x, y, z],
                        "response": h, "factor": factor})
    return results


def write_impulse_responses(scene, sample_rate, folder, points=None, *, file_format="wav", normalize=False):
    """Writes impulse responses into a folder, one file per path point, and a description.

    Files are named ``point-K.wav`` (32-bit float WAV) or ``point-K.npy`` (float64), K counted
    from 1, with ``responses.json`` beside them: the rate, and for each file the point, its
    position, the number of samples and the factor it was scaled by (1 unless normalized). The
    samples are the response as it is; the scene's gain is not in them.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
        Samples per second; a whole number for WAV files.
    folder : str or path-like
        Created when missing.
    points : sequence of int, optional
        Indices of the path points (from 0); all when omitted.
    file_format : {"wav", "npy"}
    normalize : bool, optional
        Scale each response so that its peak magnitude is 1.

    Returns
    -------
    list of str
        The paths written, the description last.

    Raises
    ------
    ValueError
        For an unknown format, a WAV at a rate that is not a whole number, or a response too
        long for a WAV file (checked before anything is written).
    OSError
        When a file cannot be written.
    """
    if file_format not in ("wav", "npy"):
        raise ValueError(f"unknown format {file_format!r}: wav or npy")
    rate = float(sample_rate)
    if file_format == "wav" and not rate.is_integer():
        raise ValueError(f"a WAV file needs a whole number of samples per second, not {sample_rate!r}: "
                         "use the npy format")
    if file_format == "wav" and not 0 < rate < 2 ** 31:
        raise ValueError(f"a WAV file holds rates below 2147483648 samples per second, not {sample_rate!r}: "
                         "use the npy format")
    responses = impulse_responses(scene, rate, points, normalize=normalize)
    if file_format == "wav":
        for entry in responses:
            if not wav_limits.wav_can_hold(4 * len(entry["response"])):
                raise ValueError(f"the impulse response of point {entry['point']} has {len(entry['response'])} "
                                 "samples, more than a WAV file can hold (4 GiB): use the npy format")
    os.makedirs(folder, exist_ok=True)
    written = []
    entries = []
    for entry in responses:
        name = f"point-{entry['point']}.{file_format}"
        path = os.path.join(folder, name)
        h = entry["response"]
        if file_format == "wav":
            import soundfile

            def write(target, h=h):
                soundfile.write(target, h.astype(np.float32), int(rate), subtype="FLOAT", format="WAV")
        else:
            def write(target, h=h):
                with open(target, "wb") as stream:
                    np.save(stream, h)
        atomic_files.replace_atomically(path, write)
        written.append(path)
        entries.append({"point": entry["point"], "index": entry["index"], "position": entry["position"],
                        "file": name, "samples": int(len(h)), "factor": entry["factor"]})
    description = {"sample_rate": rate, "format": file_format, "normalized": bool(normalize),
                   "responses": entries}
    path = os.path.join(folder, "responses.json")

    def write_description(target):
        with open(target, "w", encoding="utf-8") as stream:
            json.dump(description, stream, indent=2)
            stream.write("\n")

    atomic_files.replace_atomically(path, write_description)
    written.append(path)
    return written
