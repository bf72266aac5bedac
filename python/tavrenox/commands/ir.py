"""python3 -m tavrenox ir: impulse responses of path points as files."""

import json

import tavrenox
from tavrenox import analysis
from tavrenox.commands import _arguments as arguments
from tavrenox.commands import _scene_tools as tools

DESCRIPTION = """\
Writes the impulse response of path points into OUTDIR (created when missing): point-K.wav
(32-bit float WAV) or point-K.npy (float64), K counted from 1 as the scene file's position lines,
full length and unquantised, and responses.json beside them with each file's point, position and
the rate. Sample d of a response is the sum of the gains of the images that reach the listener d
samples late; the scene's gain is not in it, and the samples are not scaled unless --normalize
asks for a peak of 1 (the factor is recorded). Existing files of these names are replaced."""


def add_parser(subparsers):
    parser = subparsers.add_parser("ir", help="write impulse responses of path points", description=DESCRIPTION)
    arguments.make_errors_one_line(parser)
    parser.add_argument("scene", metavar="SCENE", help="the scene file")
    parser.add_argument("outdir", metavar="OUTDIR", help="the folder for the files")
    parser.add_argument("--rate", type=arguments.sample_rate, metavar="R", required=True, help="samples per second")
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--point", type=arguments.point_number, metavar="K",
                       help="the path point, counted from 1 (default: 1)")
    which.add_argument("--all", action="store_true", help="every path point")
    parser.add_argument("--format", choices=("wav", "npy"), default="wav",
                        help="wav: 32-bit float WAV (default); npy: float64 numpy array")
    parser.add_argument("--normalize", action="store_true",
                        help="scale each response so that its peak magnitude is 1 (the factor goes into "
                             "responses.json)")
    return arguments.finish_parser(parser, tools.reporting_failures(_write, parser),
                                   json_help="print the description written as JSON")


def _write(args, parser):
    scene = tools.read_scene(args.scene)
    points = None if args.all else [tools.point_index(scene, args.point, parser)]
    if args.format == "wav" and not float(args.rate).is_integer():
        parser.error(f"--rate {args.rate:g}: a WAV file needs a whole number of samples per second "
                     "(use --format npy)")
    try:
        written = analysis.write_impulse_responses(scene, args.rate, args.outdir, points,
                                                   file_format=args.format, normalize=args.normalize)
    except tavrenox.Error:
        raise  # the library's own line, reported as it is
    except ValueError as error:
        raise tools.CommandFailure(f"Error: {error}") from None
    if args.json:
        with open(written[-1], encoding="utf-8") as stream:
            print(json.dumps(json.load(stream), indent=2))
    else:
        for path in written:
            print(path)
    return 0

