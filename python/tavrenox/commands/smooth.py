"""``python3 -m tavrenox smooth``: a sound file through a scene with smooth motion."""

import importlib.util
import os
import sys

import numpy

from .. import Error, Scene, atomic_files, render_smooth, wav_limits
from . import _arguments as arguments
from ._stops import stopping_gracefully

# Bits of the integer output subtypes.
_INTEGER_SUBTYPES = {"PCM_16": 16, "PCM_24": 24}
_SUBTYPES = ("PCM_16", "PCM_24", "FLOAT")


def add_parser(subparsers):
    """Add the ``smooth`` command to ``subparsers``."""
    parser = subparsers.add_parser(
        "smooth",
        help="render a sound file with smooth motion (no clicks at the switches)",
        description="Render IN through SCENE with the smooth-motion model: each input sample "
        "through the response of the position it was emitted at, crossfading at each switch, "
        "and write OUT. IN is any mono file soundfile reads; the format of OUT follows its "
        "extension. The exact, clicking model is `tavrenox IN OUT SCENE`.",
    )
    arguments.make_errors_one_line(parser)
    parser.add_argument("input", metavar="IN",
                        help="the dry sound file (mono, or several channels with --mix)")
    parser.add_argument("output", metavar="OUT", help="the file to write (replaced when it exists)")
    parser.add_argument("scene", metavar="SCENE", help="the scene file")
    parser.add_argument("--crossfade", type=arguments.seconds, default=0.005, metavar="SECONDS",
                        help="length of each crossfade (default: 0.005)")
    parser.add_argument("--tail", action="store_true",
                        help="also write the reverberation after the input ends")
    parser.add_argument("--subtype", choices=_SUBTYPES, default="PCM_16",
                        help="sample format of OUT (default: PCM_16, rounded to nearest and "
                        "saturated)")
    parser.add_argument("--mix", action="store_true",
                        help="average the channels of a file with several")
    parser.add_argument("--threads", type=arguments.whole_number, default=None, metavar="N",
                        help="most worker threads (default: every CPU the process may use)")
    return arguments.finish_parser(parser, run)


def _read(path, mix):
    """The samples of ``path`` as one channel, their full scale, and the rate.

    16-bit files are read as their integers (full scale 32768), others as
    floats in [-1, 1] (full scale 1).
    """
    import soundfile

    info = soundfile.info(path)
    integers = info.subtype == "PCM_16"
    samples, rate = soundfile.read(path, dtype="int16" if integers else "float64", always_2d=True)
    if samples.shape[1] > 1:
        if not mix:
            raise Error(f"Error: {path} has {samples.shape[1]} channels; the smooth render takes "
                        "one: add --mix to average them")
        samples = samples.mean(axis=1)
    else:
        samples = samples[:, 0]
    return samples, (32768.0 if integers else 1.0), rate


def _encode(values, subtype):
    """The array soundfile writes for ``subtype`` and the count of saturated samples.

    ``values`` has full scale 1; integer subtypes are rounded to nearest
    and saturated.
    """
    if subtype == "FLOAT":
        return values.astype(numpy.float32), 0
    bits = _INTEGER_SUBTYPES[subtype]
    top = float(2 ** (bits - 1))
    scaled = numpy.rint(values * top)
    saturated = int(numpy.count_nonzero((scaled > top - 1) | (scaled < -top)))
    clipped = numpy.clip(scaled, -top, top - 1)
    if bits == 16:
        return clipped.astype(numpy.int16), saturated
    # 24-bit samples are written from the top 24 bits of 32-bit integers.
    return (clipped.astype(numpy.int32) << 8), saturated


def _replaceable(path):
    """Whether an existing output may be replaced: not a regular file (the write reports what
    stands in the way), empty, a sound file, or what a killed run of the program leaves (44 zero
    bytes). Anything else may be someone's data, as the program and batch judge it."""
    import soundfile

    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return True
    try:
        with open(path, "rb") as file:
            start = file.read(45)
    except OSError:
        return True
    if len(start) == 44 and not any(start):
        return True
    try:
        soundfile.info(path)
    except (RuntimeError, OSError, TypeError, ValueError):
        return False
    return True


def _write(path, data, rate, subtype, protected):
    """Write ``data`` to ``path`` through a temporary file beside it, never over ``protected``."""
    import soundfile

    target = os.path.realpath(path)
    if os.path.exists(target):
        for name in protected:
            if os.path.exists(name) and os.path.samefile(target, name):
                raise Error(f"Error: {path} is one of the inputs; choose another output file")
        if not _replaceable(target):
            raise Error(f"Error: Output file {path} is not a sound file; refusing to overwrite it")
    format_name = os.path.splitext(target)[1][1:].upper()
    if format_name not in soundfile.available_formats():
        raise Error(f"Error: {path}: the extension does not name a sound file format that "
                    "soundfile writes")
    if not soundfile.check_format(format_name, subtype):
        raise Error(f"Error: {path}: a {format_name} file cannot hold {subtype} samples")
    if format_name == "WAV" and not wav_limits.wav_can_hold(data.nbytes):
        raise Error(f"Error: {path}: {len(data)} samples of {subtype} are more than a WAV file can "
                    "hold (4 GiB); name the output .rf64 or .w64")
    atomic_files.replace_atomically(
        target, lambda temporary: soundfile.write(temporary, data, rate, subtype=subtype, format=format_name))


def run(args):
    """Render and write; returns the exit code (130 when stopped by Ctrl-C, SIGTERM or SIGHUP,
    the output then as it was)."""
    with stopping_gracefully():
        try:
            return _run(args)
        except KeyboardInterrupt:
            print("smooth: interrupted; the output was not written", file=sys.stderr)
            return 130


def _run(args):
    if importlib.util.find_spec("soundfile") is None:
        print("Error: the smooth command needs soundfile (Debian: python3-soundfile)",
              file=sys.stderr)
        return 1
    try:
        scene = Scene.from_file(args.scene)
        try:
            samples, full_scale, rate = _read(args.input, args.mix)
        except (RuntimeError, OSError, TypeError) as error:
            raise Error(f"Error: Unable to read {args.input}: {error}") from None
        output = render_smooth(samples, rate, scene, crossfade=args.crossfade, tail=args.tail,
                               threads=args.threads)
        not_finite = int(numpy.count_nonzero(~numpy.isfinite(output)))
        if not_finite:
            raise Error(f"Error: {not_finite} output samples are not finite numbers (the gain is "
                        "beyond the range of the arithmetic); nothing was written")
        data, saturated = _encode(output / full_scale, args.subtype)
        try:
            _write(args.output, data, rate, args.subtype, (args.input, args.scene))
        except Error:
            raise
        except (RuntimeError, OSError, TypeError, ValueError) as error:
            raise Error(f"Error: Unable to write {args.output}: {error}") from None
    except Error as error:
        print(error.line, file=sys.stderr)
        return 1
    if saturated:
        bits = _INTEGER_SUBTYPES[args.subtype]
        print(f"Warning: output samples saturated at the ends of the {bits}-bit range: {saturated}",
              file=sys.stderr)
    return 0
