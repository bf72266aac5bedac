"""``python3 -m tavrenox rir``: the room responses of a physical room scene as files."""

import json
import os

import numpy

import tavrenox
from . import _arguments as arguments
from . import _room_tools as tools

DESCRIPTION = """\
Writes the responses of the physical room model's TOML scene SCENE into OUTDIR (created when
missing): for each point of the source's path (one for a still source) one file with a channel
per microphone, in the scene's order, point-K.wav (float32 WAV) or point-K.npy (float64, microphones
x samples), K counted from 1, and responses.json beside them (rate, microphones, points, files). One
file per source position holds the M channels together because they are one measurement of an
array: same length, same rate, aligned in time, as multichannel convolution takes them. The rate is
the scene's render.rate, or --rate when the scene has none. Files are written whole or not at all."""


def add_parser(subparsers):
    """Add the ``rir`` command to ``subparsers``."""
    parser = arguments.add_command_parser(
        subparsers, "rir", "write the room responses of a physical room scene (TOML)", DESCRIPTION)
    parser.add_argument("scene", metavar="SCENE", help="the TOML scene file")
    parser.add_argument("outdir", metavar="OUTDIR", help="the folder for the files")
    parser.add_argument("--rate", type=arguments.sample_rate, default=None, metavar="R",
                        help="samples per second, where the scene gives no render.rate")
    parser.add_argument("--format", choices=("wav", "npy"), default="wav",
                        help="wav: float32 WAV (default); npy: float64 numpy array")
    arguments.add_threads_argument(parser)
    return arguments.finish_parser(parser, lambda args: run(args, parser))


def run(args, parser):
    """Compute and write; returns the exit code."""
    scene = tools.read_room_scene(args.scene)
    rate = scene.rate
    if rate is None and args.rate is None:
        parser.error("the scene gives no render.rate: give --rate")
    if rate is not None and args.rate is not None and float(args.rate) != rate:
        raise tavrenox.Error(f"Error: render.rate = {rate} differs from --rate {args.rate:g}")
    rate = rate if rate is not None else args.rate
    if args.format == "wav" and not float(rate).is_integer():
        parser.error(f"--rate {rate:g}: a WAV file needs a whole number of samples per second (use --format npy)")
    path = scene.source_path
    responses = tavrenox.room_impulse_responses(scene.room, tools.sources_of(scene, path[:, 1:]), scene.microphones,
                                                rate, threads=args.threads, **scene.response_options())
    # Every file is checked and encoded before the first is written.
    writers = []
    for k, response in enumerate(responses, start=1):
        name = f"point-{k}.{args.format}"
        if args.format == "npy":
            write = tools.npy_writer(response)
        else:
            frames, subtype, _ = tools.encode(response, "float32")
            write = tools.sound_writer(os.path.join(args.outdir, name), frames, rate, subtype)
        writers.append((name, write))
    description = {
        "sample_rate": float(rate),
        "format": args.format,
        "samples": int(responses.shape[2]),
        "microphones": scene.values["microphones"],
        "points": [{"point": k, "time": float(row[0]), "position": [float(v) for v in row[1:]], "file": name}
                   for k, (row, (name, _)) in enumerate(zip(path, writers), start=1)],
    }
    try:
        os.makedirs(args.outdir, exist_ok=True)
    except OSError as error:
        raise tavrenox.Error(f"Error: Unable to create {args.outdir}: {error}") from None
    for name, write in writers:
        tools.write_whole(os.path.join(args.outdir, name), write)
        print(os.path.join(args.outdir, name))

    def write_description(temporary):
        with open(temporary, "w", encoding="utf-8") as stream:
            json.dump(description, stream, indent=2, default=list)
            stream.write("\n")

    tools.write_whole(os.path.join(args.outdir, "responses.json"), write_description)
    print(os.path.join(args.outdir, "responses.json"))
    return 0
