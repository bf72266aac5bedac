"""What the commands info, ir and plot share: reading their scenes and inputs, and reporting a
failure of the work as one line."""

import io
import os
import sys
import warnings

import numpy as np

import tavrenox


class CommandFailure(Exception):
    """A failure of the work (a bad scene, an unreadable input): one line, exit code 1."""


def read_scene(path, scene_warnings=None):
    """The scene of a file; a bad one raises CommandFailure with the library's message line.

    The library's warnings about the file's text (a decimal comma, a source outside the room) are
    appended to the list `scene_warnings`; without one they are issued as UserWarnings.
    """
    try:
        if scene_warnings is None:
            return tavrenox.Scene.from_file(path)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", UserWarning)
            scene = tavrenox.Scene.from_file(path)
    except tavrenox.Error as error:
        raise CommandFailure(error.line) from None
    for warning in caught:
        if issubclass(warning.category, UserWarning):
            scene_warnings.append(str(warning.message))
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return scene


def point_index(scene, number, parser):
    """The index of path point `number` (from 1, None for 1); a point the scene lacks is a usage
    error."""
    if number is None:
        return 0
    if number > len(scene.path):
        count = len(scene.path)
        parser.error(f"--point {number}: the scene has {count} path point{'s' if count != 1 else ''}")
    return number - 1


def read_input(path):
    """(samples as int16, rate) of a 16-bit mono PCM WAV file; standard input and pipes work."""
    import soundfile

    try:
        if os.path.isfile(path):
            source = path
        else:
            with open(path, "rb") as stream:
                source = io.BytesIO(stream.read())
        with soundfile.SoundFile(source) as sound:
            if sound.channels != 1 or sound.subtype != "PCM_16":
                raise CommandFailure("Error: Input file must be a 16 bit mono PCM file")
            samples = sound.read(dtype="int16")
            return np.ascontiguousarray(samples, dtype=np.int16), sound.samplerate
    except OSError:
        raise CommandFailure(f"Unable to open {path} for input") from None
    except RuntimeError as error:  # soundfile's error for what libsndfile cannot read
        raise CommandFailure(f"Error: {path} is not a readable sound file: {error}") from None


def refuse_to_overwrite(output, *protected):
    """Raises CommandFailure when `output` is one of the files a command reads."""
    for path in protected:
        if path and os.path.exists(output) and os.path.exists(path) and os.path.samefile(output, path):
            raise CommandFailure(f"Error: {output} is the file {path}: it is read, not overwritten")


def reporting_failures(work, parser):
    """The run function of a command whose ``work(args, parser)`` may fail: the failure is
    reported by :func:`run_reporting_failures`."""
    return lambda args: run_reporting_failures(lambda args: work(args, parser), args)


def run_reporting_failures(work, args):
    """Runs a command's work; a failure becomes one line on standard error and exit code 1.

    A usage error found during the work (a point the scene lacks) has been reported by the parser
    already; its exit code 2 is returned."""
    try:
        return work(args)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2
    except CommandFailure as failure:
        print(str(failure), file=sys.stderr)
        return 1
    except tavrenox.Error as error:
        print(error.line, file=sys.stderr)
        return 1
    except OSError as error:
        print(f"Error: Unable to write to {error.filename}: {error.strerror or error}", file=sys.stderr)
        return 1
