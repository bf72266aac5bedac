"""``python3 -m tavrenox room``: a sound file through the physical room model's scene."""

import inspect
import sys

import numpy

import tavrenox
from . import _arguments as arguments
from . import _room_tools as tools

DESCRIPTION = """\
Renders the mono sound file IN (any file soundfile reads) through the physical room model's TOML
scene SCENE and writes OUT with one channel per microphone, in the scene's order: the source moves
along its path, rendered by the crossfading engine with the scene's [render] options, at the input's
rate (the scene's render.rate, when given, must be the same). OUT is a float32 WAV by default,
--format pcm16 or pcm24 for integer samples (rounded, clipped to full scale, the clipped samples
reported), or a float64 numpy array (M, L) when its name ends in .npy. Samples keep the input's
scale: a 16-bit input is read as values in [-1, 1). OUT is written whole or not at all."""


def add_parser(subparsers):
    """Add the ``room`` command to ``subparsers``."""
    parser = arguments.add_command_parser(
        subparsers, "room", "render a sound file through a physical room scene (TOML)", DESCRIPTION)
    parser.add_argument("scene", metavar="SCENE", help="the TOML scene file")
    parser.add_argument("input", metavar="IN", help="the dry mono sound file")
    parser.add_argument("output", metavar="OUT", help="the file to write (.wav, another soundfile format, or .npy)")
    parser.add_argument("--format", choices=tuple(tools.SAMPLE_FORMATS), default=None,
                        help="samples of a sound file OUT (default: float32)")
    arguments.add_threads_argument(parser)
    return arguments.finish_parser(parser, lambda args: run(args, parser))


def _read_mono(path):
    import soundfile

    try:
        samples, rate = soundfile.read(path, dtype="float64", always_2d=True)
    except (OSError, RuntimeError, TypeError) as error:
        raise tavrenox.Error(f"Error: Unable to read {path}: {error}") from None
    if samples.shape[1] != 1:
        raise tavrenox.Error(f"Error: {path} has {samples.shape[1]} channels; the room command takes one (mono)")
    return numpy.ascontiguousarray(samples[:, 0]), rate


def _render_keywords(scene):
    """The scene's options and its source's pattern and direction as keywords of
    tavrenox.render_room. An option set in the scene that render_room does not take is refused,
    never dropped in silence."""
    accepted = inspect.signature(tavrenox.render_room).parameters
    defaults = inspect.signature(tavrenox.room_impulse_responses).parameters
    options = {}
    for key, value in scene.render_options().items():
        if key in accepted:
            options[key] = value
        elif value is not None and not (key in defaults and defaults[key].default == value):
            raise tavrenox.Error(f"Error: render.{key} = {value!r} is not taken by the render of a moving source "
                                 "(tavrenox.render_room) yet")
    source = scene.values["source"]
    options["source_pattern"] = source["pattern"]
    options["source_direction"] = tuple(source["direction"])
    return options


def run(args, parser):
    """Render and write; returns the exit code."""
    npy = args.output.lower().endswith(".npy")
    if npy and args.format is not None:
        parser.error(f"--format {args.format}: an .npy output holds float64 samples")
    scene = tools.read_room_scene(args.scene)
    dry, rate = _read_mono(args.input)
    if scene.rate is not None and scene.rate != rate:
        raise tavrenox.Error(f"Error: render.rate = {scene.rate} differs from the input's rate {rate}")
    tools.refuse_inputs_as_output(args.output, (args.input, args.scene))
    options = _render_keywords(scene)
    wet = tavrenox.render_room(scene.room, dry, rate, scene.source_path, scene.microphones,
                               threads=args.threads, **options)
    clipped = 0
    if npy:
        write = tools.npy_writer(wet)
    else:
        frames, subtype, clipped = tools.encode(wet, args.format or "float32")
        write = tools.sound_writer(args.output, frames, rate, subtype)
    tools.write_whole(args.output, write)
    if clipped:
        bits = tools.SAMPLE_FORMATS[args.format][1]
        print(f"Warning: {clipped} output samples clipped to the {bits}-bit range", file=sys.stderr)
    return 0
