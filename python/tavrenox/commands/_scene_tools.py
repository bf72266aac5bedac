"""What the commands info, ir and plot share: reading their arguments, scenes and inputs, and
reporting a failure as one line."""

import io
import math
import os
import sys
import types

import numpy as np

import tavrenox


class CommandFailure(Exception):
    """A failure of the work (a bad scene, an unreadable input): one line, exit code 1."""


def _one_line_error(parser, message):
    # argparse prints the whole usage before the message; one line says the same and names --help.
    parser.exit(2, f"{parser.prog}: error: {message} (see --help)\n")


def _parse_known_args_strictly(parser, args=None, namespace=None):
    # A subcommand's parser leaves arguments it does not know to the main parser, which would
    # report them with its whole usage: they are refused here, as one line naming the command.
    namespace, extras = type(parser).parse_known_args(parser, args, namespace)
    if extras:
        parser.error(f"unrecognized arguments: {' '.join(extras)}")
    return namespace, extras


def make_errors_one_line(parser):
    """Makes the parser report a usage error as one line on standard error, with exit code 2."""
    parser.error = types.MethodType(_one_line_error, parser)
    parser.parse_known_args = types.MethodType(_parse_known_args_strictly, parser)
    return parser


def sample_rate(text):
    """argparse type: a positive, finite number of samples per second."""
    import argparse

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of samples per second: {text!r}") from None
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"the rate must be positive and finite: {text!r}")
    return value


def seconds(text):
    """argparse type: a non-negative, finite number of seconds."""
    import argparse

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"the time must be zero or more and finite: {text!r}")
    return value


def point_number(text):
    """argparse type: a path point counted from 1."""
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a point number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"points are counted from 1: {text!r}")
    return value


def read_scene(path):
    """The scene of a file; a bad one raises CommandFailure with the library's message line."""
    try:
        return tavrenox.Scene.from_file(path)
    except tavrenox.Error as error:
        raise CommandFailure(str(error).rstrip("\n")) from None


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
        print(str(error).rstrip("\n"), file=sys.stderr)
        return 1
    except OSError as error:
        print(f"Error: Unable to write to {error.filename}: {error.strerror or error}", file=sys.stderr)
        return 1
