"""One physical row of a batch: a dry input rendered through a scene of the room model to an
M-channel file with its tail, a noise mixed in at the SNR asked, scaled to the level asked, and
the row's metadata and labels written beside it.

A row is physical when its scene is the room model's (a ``.toml`` file, or TOML text). Its manifest columns (all but input,
output and scene optional): ``noise`` (a mono sound file), ``noise_mode`` (``room``, the default:
the noise through its own room response; ``diffuse``: a diffuse field at the microphones, see
:func:`diffuse_noise_signals`), ``noise_scene`` (with ``room``: the same room and microphones with
the noise source, still, at a second place), ``noise_offset`` (seconds into the noise file where
the mix starts; the file is looped), ``snr_db``, ``level_db`` (dB full scale,
RMS over every microphone), ``format`` (``float32``, the default, or ``pcm24``), ``seed``,
``array_rotation`` (degrees, for the labels), ``class`` (the labels' class) and ``late_spacing``
(metres of the source's travel between the responses of a moving source's late reverberation: the
render's ``late_crossfade`` is that over the path's mean speed, or its crossfade if longer).

Beside ``NAME.wav`` the row writes ``NAME.json`` (the metadata) and ``NAME.csv`` (the labels of
:mod:`tavrenox.dataset_labels`). Every file is written under a temporary name and renamed; the
JSON file is renamed last and names the output's size, so a row counts as complete only when all
three are (see :func:`row_is_complete`).
"""

import json
import math
import os
import time

from .batch_render import _temporary_name, failed_outcome, unable_to_complete
from .batch_rows import METADATA_COLUMNS, RENDERED
from .scene_kind import is_room_scene_file

OUTPUT_SUBTYPES = {"float32": "FLOAT", "pcm24": "PCM_24"}

# The largest sample magnitude an output is scaled to: a 24-bit file holds up to 1 − 2⁻²³, and a
# float file read back as PCM by another program clips at 1.
PEAK_LIMIT = 1.0 - 2.0 ** -23

ROOM_COLUMNS = ("noise", "noise_scene", "noise_offset", "snr_db", "level_db", "format", "seed",
                "array_rotation", "class", "noise_mode", "late_spacing")

NOISE_MODES = ("room", "diffuse")


class RowError(ValueError):
    """A physical row that cannot be rendered; its text is the row's one-line message."""


def is_room_scene(scene_path):
    """Whether a row's scene is a scene of the room model: a ``.toml`` name, or TOML text (as
    ``info`` and ``plot`` tell them apart; a legacy scene starts with a number)."""
    return is_room_scene_file(scene_path)


def sidecar_paths(output_path):
    """The metadata (``NAME.json``) and labels (``NAME.csv``) beside an output."""
    stem = os.path.splitext(output_path)[0]
    return stem + ".json", stem + ".csv"


def remove_room_temporaries(output_path):
    """Removes the temporary files that attempts at a row left beside its output, its metadata
    and its labels (also those of a legacy row, whose output alone has them)."""
    from .batch_render import remove_temporaries
    for path in (output_path, *sidecar_paths(output_path)):
        remove_temporaries(path)


def row_is_complete(output_path, depends_on):
    """Whether a physical row's output, metadata and labels are complete: the metadata file
    names the output's size, and neither is older than any file the row depends on."""
    metadata_path, _ = sidecar_paths(output_path)
    try:
        with open(metadata_path, encoding="utf-8") as file:
            metadata = json.load(file)
        output_status = os.stat(output_path)
        newest = max((os.stat(path).st_mtime_ns for path in depends_on if path), default=0)
        if metadata.get("output_bytes") != output_status.st_size:
            return False
        if metadata.get("labels") and not os.path.isfile(sidecar_paths(output_path)[1]):
            return False
        return min(output_status.st_mtime_ns, os.stat(metadata_path).st_mtime_ns) >= newest
    except (OSError, ValueError, AttributeError):
        return False


def _room_columns(row):
    """The row's columns of ROOM_COLUMNS, with the noise files resolved like the paths."""
    columns = {name: row.extra.get(name, "") for name in ROOM_COLUMNS}
    for name in ("noise", "noise_scene"):
        if columns[name] and not os.path.isabs(columns[name]):
            columns[name] = os.path.join(row.folder, columns[name])
    return columns


def task_of(row):
    """What a worker needs to render a manifest row: its three paths, and for a row of the room
    model its other columns."""
    if not is_room_scene(row.scene_path):
        return (row.input_path, row.output_path, row.scene_path)
    return (row.input_path, row.output_path, row.scene_path, _room_columns(row))


def room_row_is_complete(row):
    """:func:`row_is_complete` for a manifest row."""
    columns = _room_columns(row)
    return row_is_complete(row.output_path, (row.input_path, row.scene_path, columns["noise"],
                                             columns["noise_scene"]))


def room_row_metadata(row):
    """The results CSV's metadata of a complete row, from its metadata file (None if unreadable)."""
    try:
        with open(sidecar_paths(row.output_path)[0], encoding="utf-8") as file:
            return metadata_columns(json.load(file))
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _number(text, name, default=None):
    if text is None or not str(text).strip():
        return default
    try:
        value = float(text)
    except ValueError:
        raise RowError(f"Error: the row's {name} is not a number: {text!r}") from None
    if not math.isfinite(value):
        raise RowError(f"Error: the row's {name} is not finite: {text!r}")
    return value


# ---- The scene ----------------------------------------------------------------------------------


def read_room_scene(path):
    """The room, microphones, source path and render options of a scene file, read by the
    library's scene reader (which designs a room given by ``rt60``).

    Returns
    -------
    dict
        ``room`` (tavrenox.Room), ``microphones`` (tavrenox.Microphones), ``positions`` (M, 3),
        ``path`` (P, 4), ``rt60`` (the designed time or None), ``rate`` (or None), ``options``
        (of :func:`tavrenox.render_room`) and ``response_options`` (of
        :func:`tavrenox.room_impulse_responses`).
    """
    import tavrenox
    scene = tavrenox.read_room_scene(path)
    options = scene.render_options()
    source = scene.values["source"]
    options.update(source_pattern=source["pattern"], source_direction=tuple(source["direction"]))
    return {"room": scene.room, "microphones": scene.microphones,
            "positions": scene.microphone_positions, "path": scene.source_path,
            "rt60": scene.values["room"]["rt60"], "rate": scene.rate,
            "options": options, "response_options": scene.response_options()}


# ---- Signals ------------------------------------------------------------------------------------


def _read_mono(path, what, rate):
    import soundfile
    try:
        samples, file_rate = soundfile.read(path, dtype="float64", always_2d=True)
    except (RuntimeError, OSError) as error:
        text = str(error).splitlines()[0] if str(error) else type(error).__name__
        raise RowError(f"Error: {what} {path} is not a readable sound file ({text})") from None
    if samples.shape[1] != 1:
        raise RowError(f"Error: {what} {path} has {samples.shape[1]} channels, not one")
    if samples.shape[0] == 0:
        raise RowError(f"Error: {what} {path} holds no samples")
    if rate is not None and file_rate != rate:
        raise RowError(f"Error: {what} {path} has the rate {file_rate}, not the scene's {rate}")
    return samples[:, 0], file_rate


def _looped(samples, start, count):
    """``count`` samples of a signal played in a loop from sample ``start``."""
    import numpy as np
    indices = (np.arange(count) + start) % len(samples)
    return samples[indices]


def _measures(responses, rate):
    """T20, T30, DRR and C50 of each microphone's response (None where the decay does not reach
    the end of its span, or a ratio is infinite)."""
    import tavrenox
    result = {"t20": [], "t30": [], "drr_db": [], "c50_db": []}
    for response in responses:
        for key, decay in (("t20", 20), ("t30", 30)):
            try:
                result[key].append(float(tavrenox.reverberation_time(response, rate, decay_db=decay)))
            except (tavrenox.Error, ValueError):
                result[key].append(None)
        result["drr_db"].append(_finite(tavrenox.direct_to_reverberant_ratio(response, rate)))
        result["c50_db"].append(_finite(tavrenox.clarity(response, rate, early=0.05)))
    return result


def _still_render(scene):
    """The scene's render options; for a still source and microphones the crossfading motion,
    which is then one convolution with the response (the Doppler render gives the same to 1e-9,
    through delay lines that cost far more)."""
    options = dict(scene["options"])
    if len(scene["path"]) == 1 and options.get("array_path") is None:
        options["motion"] = "crossfade"
    return options


def late_crossfade_for(path, spacing, crossfade):
    """The time between the late responses of a source moving along ``path`` (rows t, x, y, z)
    that spaces them ``spacing`` metres apart at its mean speed (at least ``crossfade``; the
    library's own spacing, 0.1 s, for a still source)."""
    import numpy as np
    path = np.asarray(path, dtype=float)
    duration = float(path[-1, 0] - path[0, 0]) if len(path) > 1 else 0.0
    travel = float(np.sum(np.linalg.norm(np.diff(path[:, 1:], axis=0), axis=1))) if len(path) > 1 else 0.0
    if duration <= 0.0 or travel <= 0.0:
        return 0.1
    return max(crossfade, spacing * duration / travel)


def _finite(value):
    value = float(value)
    return value if math.isfinite(value) else None


def diffuse_noise_signals(noise, offset, count, length):
    """The ``count`` independent signals a diffuse noise is made of: ``length`` samples each of the
    looped noise, the first from sample ``offset``, the others spread evenly around the loop
    (signal m from ``offset + m·F // count``, F the noise's length), so that they share its power
    spectrum and are disjoint pieces of it when F holds them all (else pieces F / count apart).

    Returns
    -------
    numpy.ndarray, shape (count, length)
    """
    import numpy as np
    return np.stack([_looped(noise, offset + m * len(noise) // count, length) for m in range(count)])


def _noise_input(row, rate):
    """The row's noise file and the sample its mix starts at."""
    noise, _ = _read_mono(row["noise"], "noise", rate)
    return noise, int(round(_number(row.get("noise_offset"), "noise_offset", 0.0) * rate))


def _diffuse_noise(row, scene, rate, length):
    """The noise as a diffuse field at the scene's microphones."""
    import tavrenox
    if row.get("noise_scene"):
        raise RowError("Error: the row's noise_mode is diffuse but it has a noise_scene (a diffuse "
                       "noise has no place)")
    noise, offset = _noise_input(row, rate)
    count = len(scene["positions"])
    if len(noise) < count:
        raise RowError(f"Error: noise {row['noise']} has {len(noise)} samples, too few for "
                       f"{count} independent signals of a diffuse noise")
    signals = diffuse_noise_signals(noise, offset, count, length)
    return tavrenox.diffuse_noise(signals, rate, scene["microphones"],
                                  speed_of_sound=scene["room"].speed_of_sound)


def _room_noise(row, scene, rate, length, response_length, threads):
    """The noise through its own room response from the place of the row's noise scene."""
    import numpy as np
    import tavrenox
    if not row.get("noise_scene"):
        raise RowError("Error: the row has a noise but no noise_scene (where it sounds)")
    noise_scene = read_room_scene(row["noise_scene"])
    if noise_scene["positions"].shape != scene["positions"].shape or not np.array_equal(
            noise_scene["positions"], scene["positions"]):
        raise RowError(f"Error: noise scene {row['noise_scene']} has other microphones than "
                       f"scene {row['scene']}")
    noise_dry, offset = _noise_input(row, rate)
    # The noise is rendered from before the output starts, so that its reverberation has
    # built up at the first output sample: a steady noise field, not one that swells in.
    lead = response_length or 0
    noise_input = _looped(noise_dry, offset - lead, length + lead)
    return tavrenox.render_room(noise_scene["room"], noise_input, rate, noise_scene["path"],
                                noise_scene["microphones"], threads=threads,
                                **{**_still_render(noise_scene), "tail": False})[:, lead:]


# ---- The row ------------------------------------------------------------------------------------


def render_room_row(row, threads=None):
    """Renders one physical row.

    Parameters
    ----------
    row : dict
        ``input``, ``output``, ``scene`` (resolved paths) and the columns of ROOM_COLUMNS
        (``noise`` and ``noise_scene`` resolved too).
    threads : int, optional

    Returns
    -------
    dict
        As :func:`tavrenox.batch_render.render_row` gives it, and ``metadata``.
    """
    import tavrenox
    started = time.monotonic()
    temporaries = []
    try:
        metadata = _render(row, threads, temporaries, tavrenox)
    except (RowError, tavrenox.Error) as error:
        _remove(temporaries)
        return failed_outcome(str(error).rstrip("\n"), started)
    except OSError as error:
        _remove(temporaries)
        return failed_outcome(unable_to_complete(row["output"], error), started)
    except BaseException:
        _remove(temporaries)
        raise
    message = ("Warning: the level asked would clip; the output was scaled to its peak limit "
               f"({metadata['level_db']:.2f} dB instead of {metadata['level_target_db']:.2f} dB)"
               if metadata["limited"] else "")
    return {"status": RENDERED, "message": message, "seconds": time.monotonic() - started,
            "saturated": 0, "metadata": metadata_columns(metadata)}


def metadata_columns(metadata):
    """The metadata of a row as the results CSV writes it."""
    def text(value):
        if value is None:
            return ""
        if isinstance(value, list):
            return " ".join("" if v is None else f"{v:.6g}" for v in value)
        return f"{value:.6g}"
    return {"rt60_target": text(metadata["rt60_target"]), "t20": text(metadata["t20"]),
            "t30": text(metadata["t30"]), "drr_db": text(metadata["drr_db"]),
            "c50_db": text(metadata["c50_db"]), "snr_db_applied": text(metadata["snr_db"]),
            "gain": text(metadata["gain"]), "level_db_applied": text(metadata["level_db"])}


def _render(row, threads, temporaries, tavrenox):
    import numpy as np
    from . import dataset_labels
    import soundfile
    output = row["output"]
    output_format = (row.get("format") or "float32").strip()
    if output_format not in OUTPUT_SUBTYPES:
        raise RowError(f"Error: the row's format {output_format!r} is not float32 or pcm24")
    if not output.lower().endswith(".wav"):
        raise RowError(f"Error: Output file {output} of a room scene must be a .wav file")
    if os.path.isdir(output):
        raise RowError(f"Unable to open {output} for output")
    level_db = _number(row.get("level_db"), "level_db", -26.0)
    if level_db > 0.0:
        raise RowError(f"Error: the row's level_db {level_db!r} is above full scale")
    snr_db = _number(row.get("snr_db"), "snr_db")
    rotation = _number(row.get("array_rotation"), "array_rotation", 0.0)
    label_class = int(_number(row.get("class"), "class", 0.0))
    seed = row.get("seed") or None

    late_spacing = _number(row.get("late_spacing"), "late_spacing")
    if late_spacing is not None and not late_spacing > 0.0:
        raise RowError(f"Error: the row's late_spacing {late_spacing!r} is not positive")

    scene = read_room_scene(row["scene"])
    dry, rate = _read_mono(row["input"], "input", scene["rate"])
    options = _still_render(scene)
    if late_spacing is not None:
        options["late_crossfade"] = late_crossfade_for(scene["path"], late_spacing, options["crossfade"])
    speech = tavrenox.render_room(scene["room"], dry, rate, scene["path"], scene["microphones"],
                                  threads=threads, **options)
    microphones, length = speech.shape
    response_length = length - len(dry) + 1 if options.get("tail", True) else None
    mix = speech
    applied_snr = None
    noise_mode = (row.get("noise_mode") or "room").strip()
    if noise_mode not in NOISE_MODES:
        raise RowError(f"Error: the row's noise_mode {noise_mode!r} is not room or diffuse")
    if row.get("noise"):
        if snr_db is None:
            raise RowError("Error: the row has a noise but no snr_db")
        if noise_mode == "diffuse":
            noise = _diffuse_noise(row, scene, rate, length)
        else:
            noise = _room_noise(row, scene, rate, length, response_length, threads)
        speech_energy = float(np.sum(speech ** 2))
        noise_energy = float(np.sum(noise ** 2))
        if speech_energy == 0.0 or noise_energy == 0.0:
            raise RowError("Error: the speech or the noise is silent at the microphones: no SNR "
                           "can be set")
        noise_gain = math.sqrt(speech_energy / (noise_energy * 10.0 ** (snr_db / 10.0)))
        mix = speech + noise_gain * noise
        applied_snr = 10.0 * math.log10(speech_energy / float(np.sum((noise_gain * noise) ** 2)))
    rms = math.sqrt(float(np.mean(mix ** 2)))
    if rms == 0.0:
        raise RowError("Error: the render is silent: no level can be set")
    gain = 10.0 ** (level_db / 20.0) / rms
    peak = float(np.max(np.abs(mix)))
    limited = peak * gain > PEAK_LIMIT
    if limited:
        gain = PEAK_LIMIT / peak
    scaled = (mix * gain).T.astype(np.float32)
    if output_format == "pcm24" or limited:
        # float32 rounding may take a sample just past the limit.
        np.clip(scaled, -PEAK_LIMIT, PEAK_LIMIT, out=scaled)

    first = scene["path"][0, 1:]
    responses = tavrenox.room_impulse_responses(scene["room"], first[None, :], scene["microphones"],
                                                rate, threads=threads,
                                                **scene["response_options"])[0]
    measures = _measures(responses, rate)
    distances = np.linalg.norm(scene["positions"] - first, axis=1)
    measures["direct_delay"] = [float(d) / scene["room"].speed_of_sound for d in distances]
    duration = len(dry) / rate
    centre = scene["positions"].mean(axis=0)
    labels = dataset_labels.label_rows(scene["path"], duration, centre, rotation, label_class)

    metadata_path, labels_path = sidecar_paths(output)
    # The metadata goes first so that an output left from an earlier render never counts as
    # complete while this one is being published.
    if os.path.lexists(metadata_path):
        os.unlink(metadata_path)
    wave_temporary = _temporary_name(output)
    temporaries.append(wave_temporary)
    soundfile.write(wave_temporary, scaled, rate, subtype=OUTPUT_SUBTYPES[output_format], format="WAV")
    labels_temporary = _temporary_name(labels_path)
    temporaries.append(labels_temporary)
    with open(labels_temporary, "w", encoding="utf-8", newline="") as file:
        dataset_labels.write_labels(file, labels)
    absorption = getattr(scene["room"], "absorption", None)
    metadata = {
        "output": os.path.basename(output), "input": row["input"], "scene": row["scene"],
        "rate": rate, "channels": microphones, "samples": length, "format": output_format,
        "room": {"size": [float(x) for x in np.asarray(getattr(scene["room"], "size", []), float)],
                 "absorption": None if absorption is None else np.asarray(absorption, float).tolist()},
        "rt60_target": scene["rt60"], **measures,
        "distance": [float(d) for d in distances],
        "snr_db": applied_snr, "snr_db_target": snr_db, "noise": row.get("noise") or None,
        "noise_mode": noise_mode if row.get("noise") else None,
        "gain": gain, "level_db": 20.0 * math.log10(rms * gain), "level_target_db": level_db,
        "limited": limited, "seed": None if seed is None else int(seed) if seed.isdigit() else seed,
        "array_centre": [float(x) for x in centre], "array_rotation": rotation,
        "source_path": scene["path"].tolist(), "labels": os.path.basename(labels_path),
        "measured_at": "the source path's first point",
    }
    metadata["output_bytes"] = os.stat(wave_temporary).st_size
    metadata_temporary = _temporary_name(metadata_path)
    temporaries.append(metadata_temporary)
    with open(metadata_temporary, "w", encoding="utf-8") as file:
        json.dump(metadata, file, allow_nan=False)
        file.write("\n")
    os.replace(labels_temporary, labels_path)
    os.replace(wave_temporary, output)
    os.replace(metadata_temporary, metadata_path)
    return metadata


def _remove(paths):
    for path in paths:
        try:
            os.unlink(path)
        except OSError:
            pass
