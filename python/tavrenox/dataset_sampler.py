"""Drawing a dataset from a recipe: a room, an array, a source path, a dry input and a noise per row,
written as scene files and a manifest that ``python3 -m tavrenox batch`` renders.

Reproducible on any machine: row n draws from its own stream, numpy's
``Generator(PCG64([seed, 2, n]))``, its values always in the same order; folders are listed in
sorted order; numbers are written as the shortest text that reads back as the same double. A row
therefore does not depend on the other rows: the first 100 rows of a recipe of 10,000 are the
rows of the same recipe with ``rows = 100``.

Rooms designed by reverberation time are written as ``rt60`` with the method ``"simulated"`` and
``rt60_source`` at the source's first point: the absorption is found by the library when the batch
reads the scene, measured at that point and the row's microphones (the noise scene names the same
point, so its room is the same); it costs responses, so ``sample`` stays fast; the search is
deterministic, so the rendered dataset is reproducible too.
"""

import csv
import io
import math
import os

import numpy as np

from . import atomic_files
from .dataset_recipe import Range, array_offsets, read_recipe

MAX_DRAWS = 1000

# The stream numbers under the seed: synthetic dry inputs, synthetic noises, rows.
DRY_STREAM, NOISE_STREAM, ROW_STREAM = 0, 1, 2

MANIFEST_COLUMNS = ("input", "output", "scene", "noise", "noise_scene", "noise_offset",
                    "snr_db", "level_db", "format", "seed", "array_rotation", "class", "noise_mode",
                    "late_spacing")

# Arcs are written as straight pieces of at most this many degrees: the chord falls short of the
# circle by at most r (1 − cos 2.5°), under 0.1 % of the radius.
ARC_STEP_DEGREES = 5.0


def _number(value):
    """The shortest text that reads back as the same double."""
    return repr(float(value))


def scene_text(size, rt60, absorption, microphones, path, rate, source_pattern="omni", crossfade=None,
               motion=None, rt60_source=None):
    """A physical scene as TOML text, written by the library's scene writer.

    Parameters
    ----------
    size : sequence of 3 float
    rt60 : float or None
        A designed room ("simulated"); else ``absorption``.
    absorption : float or sequence of 7 float, optional
        One α for every wall and band, or α per band on every wall.
    microphones : list of (position, pattern, (azimuth, elevation))
    path : list of (t, x, y, z)
        One row: a still source.
    rate : int
    source_pattern : str, optional
    crossfade : float, optional
        Seconds between the responses of a moving source (the library's default without).
    motion : str, optional
        The render's motion model of a moving source, ``"crossfade"`` or ``"doppler"`` (the
        library's default without).
    rt60_source : sequence of 3 float, optional
        Where the designed room is measured, with ``microphones`` (``room.rt60_source``); the
        design's typical pairs without.

    Raises
    ------
    tavrenox.Error
        For a value the scene file refuses (the writer's line).
    """
    import tavrenox
    room = {"size": list(size)}
    if rt60 is not None:
        room.update(rt60=rt60, rt60_method="simulated")
        if rt60_source is not None:
            room["rt60_source"] = list(rt60_source)
    elif np.ndim(absorption) == 0:
        room["absorption"] = absorption
    else:
        room["absorption"] = [list(absorption)] * 6
    source = {"pattern": source_pattern}
    if len(path) == 1:
        source["position"] = list(path[0][1:])
    else:
        source["path"] = [list(row) for row in path]
    render = {"rate": int(rate), "tail": True}
    if crossfade is not None and len(path) > 1:
        render["crossfade"] = crossfade
    if motion is not None and len(path) > 1:
        render["motion"] = motion
    return tavrenox.room_scene_to_text({
        "room": room, "source": source, "render": render,
        "microphones": [{"position": list(position), "pattern": pattern, "direction": list(direction)}
                        for position, pattern, direction in microphones]})


def _uniform(generator, bounds):
    return float(generator.uniform(bounds.low, bounds.high)) if bounds.high > bounds.low else bounds.low


def _segment_distance(a, b, point):
    """The distance from ``point`` to the segment a–b."""
    a, b, point = (np.asarray(v, dtype=float) for v in (a, b, point))
    span = b - a
    length = float(span @ span)
    along = 0.0 if length == 0.0 else min(1.0, max(0.0, float((point - a) @ span) / length))
    return float(np.linalg.norm(a + along * span - point))


def _path_fits(points, size, wall, heights, microphones, distance):
    """Whether every path point keeps ``wall`` from the walls (and stays in ``heights``) and
    every piece keeps ``distance`` from every microphone."""
    for point in points:
        if not all(wall <= point[axis] <= size[axis] - wall for axis in (0, 1)):
            return False
        if not heights.low - 1e-12 <= point[2] <= heights.high + 1e-12:
            return False
    pieces = list(zip(points[:-1], points[1:])) or [(points[0], points[0])]
    return all(_segment_distance(a, b, microphone) >= distance
               for a, b in pieces for microphone in microphones)


def _still_point(generator, recipe, size):
    wall = recipe.source_wall_distance
    return (_uniform(generator, Range(wall, size[0] - wall)),
            _uniform(generator, Range(wall, size[1] - wall)),
            _uniform(generator, recipe.source_height))


def _source_path(generator, recipe, size, microphones, centre, duration, motion):
    """A source path of the motion asked that fits the room and keeps its distances, drawn again
    until one does (at most MAX_DRAWS times)."""
    for _ in range(MAX_DRAWS):
        start = _still_point(generator, recipe, size)
        if motion == "still":
            points, times = [start], [0.0]
        elif motion == "line":
            heading = generator.uniform(0.0, 2.0 * math.pi)
            travel = _uniform(generator, recipe.speed) * duration
            end = (start[0] + travel * math.cos(heading), start[1] + travel * math.sin(heading), start[2])
            points, times = [start, end], [0.0, duration]
        else:
            radius = math.hypot(start[0] - centre[0], start[1] - centre[1])
            if radius == 0.0:
                continue
            first = math.atan2(start[1] - centre[1], start[0] - centre[0])
            sign = 1.0 if generator.uniform() < 0.5 else -1.0
            sweep = sign * _uniform(generator, recipe.speed) * duration / radius
            pieces = max(1, math.ceil(abs(math.degrees(sweep)) / ARC_STEP_DEGREES))
            times = [duration * k / pieces for k in range(pieces + 1)]
            points = [start] + [(centre[0] + radius * math.cos(first + sweep * k / pieces),
                                 centre[1] + radius * math.sin(first + sweep * k / pieces), start[2])
                                for k in range(1, pieces + 1)]
        if _path_fits(points, size, recipe.source_wall_distance, recipe.source_height, microphones,
                      recipe.microphone_distance):
            return [(t, *point) for t, point in zip(times, points)]
    return None


def _microphones(recipe, centre, rotation, spacing, radius):
    turn = math.radians(rotation)
    cos, sin = math.cos(turn), math.sin(turn)
    result = []
    for offset in array_offsets(recipe.array, recipe.count, spacing, radius, recipe.offsets):
        x = centre[0] + offset[0] * cos - offset[1] * sin
        y = centre[1] + offset[0] * sin + offset[1] * cos
        z = centre[2] + offset[2]
        # Microphones of a single or linear array face the array's front; those of the other
        # templates face outward from the centre (the front for one at the centre).
        horizontal = math.hypot(offset[0], offset[1])
        if recipe.array in ("single", "linear") or (horizontal == 0.0 and offset[2] == 0.0):
            direction = (rotation % 360.0, 0.0)
        else:
            direction = ((math.degrees(math.atan2(offset[1], offset[0])) + rotation) % 360.0,
                         math.degrees(math.atan2(offset[2], horizontal)))
        result.append(((x, y, z), recipe.pattern, direction))
    return result


def draw_row(recipe, row, durations, noise_durations):
    """The draws of one row (numbered from 1), in their fixed order.

    Returns
    -------
    dict
        size, rt60, absorption, microphones, centre, rotation, path, dry (index), noise (index or
        None), noise_offset, noise_path (None for a diffuse noise), snr_db, level_db.

    Raises
    ------
    ValueError
        When no source path (or noise position) fits after MAX_DRAWS draws.
    """
    generator = np.random.Generator(np.random.PCG64([recipe.seed, ROW_STREAM, row]))
    size = tuple(float(generator.uniform(low, high)) if high > low else low
                 for low, high in zip(recipe.size_min, recipe.size_max))
    rt60 = _uniform(generator, recipe.rt60) if recipe.rt60 is not None else None
    absorption = None
    if recipe.absorption is not None:
        values = [_uniform(generator, band) for band in recipe.absorption]
        absorption = values[0] if len(values) == 1 else values
    spacing = _uniform(generator, recipe.spacing) if recipe.spacing else 0.0
    radius = _uniform(generator, recipe.radius) if recipe.radius else 0.0
    reach = max(math.sqrt(sum(x * x for x in offset))
                for offset in array_offsets(recipe.array, recipe.count, spacing, radius, recipe.offsets))
    margin = recipe.array_wall_distance + reach
    centre = (_uniform(generator, Range(margin, size[0] - margin)),
              _uniform(generator, Range(margin, size[1] - margin)),
              _uniform(generator, recipe.array_height))
    rotation = _uniform(generator, recipe.array_rotation)
    microphones = _microphones(recipe, centre, rotation, spacing, radius)
    positions = [position for position, _, _ in microphones]
    dry = int(generator.integers(len(durations)))
    motion = recipe.motions[int(generator.integers(len(recipe.motions)))]
    path = _source_path(generator, recipe, size, positions, centre, durations[dry], motion)
    if path is None:
        raise ValueError(f"no {motion} source path keeps source.wall_distance and "
                         f"source.microphone_distance in room {list(size)} after {MAX_DRAWS} draws")
    values = {"size": size, "rt60": rt60, "absorption": absorption, "microphones": microphones,
              "centre": centre, "rotation": rotation, "path": path, "dry": dry, "noise": None,
              "noise_offset": None, "noise_path": None, "snr_db": None,
              "level_db": _uniform(generator, recipe.level)}
    if recipe.noise is not None:
        values["noise"] = int(generator.integers(len(noise_durations)))
        values["noise_offset"] = float(generator.uniform(0.0, noise_durations[values["noise"]]))
        values["snr_db"] = _uniform(generator, recipe.snr)
        # A diffuse noise comes from everywhere: it has no place to draw.
        if recipe.noise_mode == "room":
            values["noise_path"] = _source_path(generator, recipe, size, positions, centre, 0.0, "still")
            if values["noise_path"] is None:
                raise ValueError(f"no noise position keeps source.wall_distance and "
                                 f"source.microphone_distance in room {list(size)} after {MAX_DRAWS} draws")
    return values


def synthetic_speech(generator, seconds, rate):
    """A speech-like dry signal: voiced syllables (a harmonic series on a gliding fundamental of
    90–250 Hz, its partials falling as 1/k, under a raised-cosine envelope) and pauses, at a peak of
    0.5 of full scale."""
    count = int(round(seconds * rate))
    signal = np.zeros(count)
    start = int(0.05 * rate)
    while start < count:
        length = int(generator.uniform(0.12, 0.35) * rate)
        f0 = generator.uniform(90.0, 250.0) * np.linspace(1.0, generator.uniform(0.8, 1.2), length)
        phase = 2.0 * np.pi * np.cumsum(f0) / rate
        syllable = sum(np.sin(k * phase) / k for k in range(1, 16) if k * f0.max() < rate / 2)
        syllable *= 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(length) / length)
        end = min(count, start + length)
        signal[start:end] += syllable[:end - start] * generator.uniform(0.4, 1.0)
        start = end + int(generator.uniform(0.03, 0.25) * rate)
    peak = np.max(np.abs(signal))
    return signal * (0.5 / peak) if peak > 0 else signal


def synthetic_noise(generator, seconds, rate):
    """A noise with a spectrum falling 3 dB per octave (pink) at an RMS of 0.1 of full scale."""
    count = int(round(seconds * rate))
    spectrum = np.fft.rfft(generator.standard_normal(count))
    frequencies = np.fft.rfftfreq(count, 1.0 / rate)
    spectrum /= np.sqrt(np.maximum(frequencies, 20.0))
    signal = np.fft.irfft(spectrum, count)
    return signal * (0.1 / np.sqrt(np.mean(signal ** 2)))


def _write_synthetic(folder, stem, sounds, stream, recipe, make):
    import soundfile
    os.makedirs(folder, exist_ok=True)
    files = []
    for index in range(sounds.synthetic):
        generator = np.random.Generator(np.random.PCG64([recipe.seed, stream, index]))
        samples = make(generator, sounds.seconds, recipe.rate)
        path = os.path.join(folder, f"{stem}_{index:03d}.wav")
        atomic_files.replace_atomically(
            path, lambda temporary: soundfile.write(temporary, samples, recipe.rate, subtype="PCM_16",
                                                    format="WAV"))
        files.append((path, len(samples), recipe.rate))
    return files


def _write_text(path, text):
    # The folders' temporaries left by killed runs are removed once, before the rows are written.
    def write(temporary):
        with open(temporary, "w", encoding="utf-8", newline="") as file:
            file.write(text)
    atomic_files.replace_atomically(path, write, remove_left=False)


def sample_dataset(recipe_path, outdir):
    """Draws every row of a recipe and writes its scenes and ``OUTDIR/manifest.csv``.

    The manifest is written last (whole, under a temporary name first), so a sample that stops
    leaves no manifest. Synthetic dry inputs and noises (``synthetic = N`` in the recipe) are
    written to ``OUTDIR/dry`` and ``OUTDIR/noise``.

    Parameters
    ----------
    recipe_path, outdir : str or os.PathLike

    Returns
    -------
    str
        The manifest's path.

    Raises
    ------
    dataset_recipe.RecipeError
        For a recipe that cannot be sampled, with one line.
    """
    from .dataset_recipe import RecipeError
    recipe = read_recipe(recipe_path)
    outdir = os.fspath(outdir)
    try:
        os.makedirs(os.path.join(outdir, "scenes"), exist_ok=True)
        os.makedirs(os.path.join(outdir, "audio"), exist_ok=True)
        for folder in (outdir, os.path.join(outdir, "scenes")):
            atomic_files.remove_left_temporaries_in(folder)
        dry_files = (list(recipe.dry.files) if not recipe.dry.synthetic else _write_synthetic(
            os.path.join(outdir, "dry"), "dry", recipe.dry, DRY_STREAM, recipe, synthetic_speech))
        noise_files = []
        if recipe.noise is not None:
            noise_files = (list(recipe.noise.files) if not recipe.noise.synthetic else _write_synthetic(
                os.path.join(outdir, "noise"), "noise", recipe.noise, NOISE_STREAM, recipe,
                synthetic_noise))
    except OSError as error:
        raise RecipeError(f"Error: Unable to write into {outdir} ({error.strerror})") from None
    durations = [frames / rate for _, frames, rate in dry_files]
    noise_durations = [frames / rate for _, frames, rate in noise_files]
    width = max(5, len(str(recipe.rows)))
    manifest = io.StringIO()
    writer = csv.writer(manifest, lineterminator="\n")
    writer.writerow(MANIFEST_COLUMNS)

    def relative(path):
        return os.path.relpath(path, outdir).replace(os.sep, "/")

    try:
        for row in range(1, recipe.rows + 1):
            try:
                draws = draw_row(recipe, row, durations, noise_durations)
            except ValueError as error:
                raise RecipeError(f"Error: {recipe.path}: row {row}: {error}") from None
            name = f"row{row:0{width}d}"
            scene = os.path.join(outdir, "scenes", f"{name}.toml")
            _write_text(scene, scene_text(draws["size"], draws["rt60"], draws["absorption"],
                                          draws["microphones"], draws["path"], recipe.rate,
                                          crossfade=recipe.crossfade, motion=recipe.render_motion,
                                          rt60_source=draws["path"][0][1:]))
            noise = noise_scene = noise_offset = snr = noise_mode = ""
            if draws["noise"] is not None:
                if draws["noise_path"] is not None:
                    noise_scene = os.path.join(outdir, "scenes", f"{name}_noise.toml")
                    _write_text(noise_scene, scene_text(draws["size"], draws["rt60"], draws["absorption"],
                                                        draws["microphones"], draws["noise_path"],
                                                        recipe.rate, rt60_source=draws["path"][0][1:]))
                    noise_scene = relative(noise_scene)
                noise = relative(noise_files[draws["noise"]][0])
                noise_mode = recipe.noise_mode
                noise_offset = _number(draws["noise_offset"])
                snr = _number(draws["snr_db"])
            writer.writerow([relative(dry_files[draws["dry"]][0]), f"audio/{name}.wav",
                             relative(scene), noise, noise_scene, noise_offset, snr,
                             _number(draws["level_db"]), recipe.output_format, recipe.seed,
                             _number(draws["rotation"]), recipe.dry_class, noise_mode,
                             _number(recipe.late_spacing) if recipe.late_spacing and len(draws["path"]) > 1
                             else ""])
        manifest_path = os.path.join(outdir, "manifest.csv")
        _write_text(manifest_path, manifest.getvalue())
    except OSError as error:
        raise RecipeError(f"Error: Unable to write into {outdir} ({error.strerror})") from None
    return manifest_path
