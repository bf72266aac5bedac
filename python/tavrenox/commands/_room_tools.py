"""What the commands room and rir share: the physical model's scene read with one-line failures,
its source for the model's functions, and arrays written whole or not at all."""

import os

import numpy

import tavrenox
from tavrenox import atomic_files, wav_limits

# --format names: soundfile subtype and, for integers, bits.
SAMPLE_FORMATS = {"float32": ("FLOAT", None), "pcm16": ("PCM_16", 16), "pcm24": ("PCM_24", 24)}


def read_room_scene(path):
    """The scene of a TOML file; a bad one raises tavrenox.Error with the library's line."""
    return tavrenox.read_room_scene(path)


def sources_of(scene, positions):
    """The sources at `positions` (S, 3) with the scene's source pattern and direction: a plain
    array for an omnidirectional source, as the model's functions take it."""
    source = scene.values["source"]
    positions = numpy.asarray(positions, dtype=float).reshape(-1, 3)
    if source["pattern"] == "omni":
        return positions
    return tavrenox.Microphones(positions, patterns=source["pattern"],
                                directions=numpy.tile(numpy.asarray(source["direction"], dtype=float),
                                                      (len(positions), 1)))


def encode(channels, sample_format):
    """(frames × channels array soundfile writes, subtype, clipped sample count) of an (M, L)
    array of full scale 1; integer formats are rounded to nearest and clipped."""
    subtype, bits = SAMPLE_FORMATS[sample_format]
    frames = numpy.ascontiguousarray(numpy.asarray(channels).T)
    if bits is None:
        return frames.astype(numpy.float32), subtype, 0
    top = float(2 ** (bits - 1))
    scaled = numpy.rint(frames * top)
    clipped = int(numpy.count_nonzero((scaled > top - 1) | (scaled < -top)))
    scaled = numpy.clip(scaled, -top, top - 1)
    if bits == 16:
        return scaled.astype(numpy.int16), subtype, clipped
    # 24-bit samples are written from the top 24 bits of 32-bit integers.
    return scaled.astype(numpy.int32) << 8, subtype, clipped


def refuse_inputs_as_output(output, inputs):
    """Raises tavrenox.Error when `output` is one of the files a command reads."""
    for name in inputs:
        if os.path.exists(output) and os.path.exists(name) and os.path.samefile(output, name):
            raise tavrenox.Error(f"Error: {output} is one of the inputs; choose another output file")


def sound_writer(path, frames, rate, subtype):
    """A function that writes `frames` as the sound file `path` names (its extension gives the
    format) into a temporary file; checks first, so that nothing is written for a refusal."""
    import soundfile

    format_name = os.path.splitext(path)[1][1:].upper()
    if format_name not in soundfile.available_formats():
        raise tavrenox.Error(f"Error: {path}: the extension does not name a sound file format that "
                             "soundfile writes (or .npy)")
    if not soundfile.check_format(format_name, subtype):
        raise tavrenox.Error(f"Error: {path}: a {format_name} file cannot hold {subtype} samples")
    if format_name == "WAV" and not wav_limits.wav_can_hold(frames.nbytes):
        raise tavrenox.Error(f"Error: {path}: {frames.size} samples of {subtype} are more than a WAV "
                             "file can hold (4 GiB); name the output .rf64 or .w64")
    return lambda temporary: soundfile.write(temporary, frames, int(rate), subtype=subtype, format=format_name)


def npy_writer(array):
    """A function that writes `array` as float64 .npy into a temporary file."""
    def write(temporary):
        with open(temporary, "wb") as stream:
            numpy.save(stream, numpy.asarray(array, dtype=numpy.float64))
    return write


def write_whole(path, write):
    """Writes `path` through a temporary beside it; an OSError becomes one line."""
    try:
        atomic_files.replace_atomically(path, write)
    except (OSError, RuntimeError) as error:
        raise tavrenox.Error(f"Error: Unable to write {path}: {error}") from None
