"""python3 -m tavrenox plot: a picture of the scene and the echogram of one path point."""

import os

import tavrenox
from tavrenox.room_scene import is_room_scene_file
from tavrenox.commands import _arguments as arguments
from tavrenox.commands import _scene_tools as tools

DESCRIPTION = """\
Draws one figure: the plan (x-y) and the elevation (x-z) of the room with the listener, the
numbered path points with their dwell times, the order of travel (and the way back when the path
repeats) and the images of first order of the chosen point; below, the echogram of that point
(level in dB against delay in ms, the direct sound marked) with its energy decay curve, the
reverberation time read off it and the delay up to which the response is complete. The format
follows the file name: .png, .svg or .pdf.

A TOML scene of the physical room model (a .toml name, or text that starts with a table or a key):
the plan with the microphones (their patterns named, an arrow on the axis of a directional one) and
the source's path with its times; below, the echogram per octave band (energy per millisecond, in
dB) of the response from the source's first point to --microphone."""

FORMATS = (".png", ".svg", ".pdf")


def add_parser(subparsers):
    parser = subparsers.add_parser("plot", help="draw the scene and an echogram", description=DESCRIPTION)
    arguments.make_errors_one_line(parser)
    parser.add_argument("scene", metavar="SCENE", help="the scene file")
    parser.add_argument("output", metavar="OUT.png|OUT.svg", help="the picture to write (replaced if it exists)")
    parser.add_argument("--rate", type=arguments.sample_rate, metavar="R", default=None,
                        help="samples per second of the echogram (default: 44100, or a TOML scene's "
                             "render.rate)")
    parser.add_argument("--microphone", type=arguments.point_number, metavar="M",
                        help="a TOML scene's microphone of the echogram, counted from 1 (default: 1)")
    parser.add_argument("--point", type=arguments.point_number, metavar="K",
                        help="the path point of the echogram and the images, counted from 1 (default: 1)")
    parser.add_argument("--dpi", type=arguments.dots_per_inch, default=100,
                        help=f"dots per inch of a PNG, at most {arguments.MOST_DOTS_PER_INCH} "
                             "(default: 100)")
    return arguments.finish_parser(parser, tools.reporting_failures(_draw, parser))


def _microphone_index(scene, number, parser):
    count = len(scene.values["microphones"])
    if number is None:
        return 0
    if number > count:
        parser.error(f"--microphone {number}: the scene has {count} microphone{'s' if count != 1 else ''}")
    return number - 1


def _draw(args, parser):
    extension = os.path.splitext(args.output)[1].lower()
    if extension not in FORMATS:
        parser.error(f"{args.output}: the picture's name must end in {', '.join(FORMATS)}")
    room = is_room_scene_file(args.scene)
    if room and args.point is not None:
        parser.error("--point is for legacy scene files; a TOML scene's echogram is of the source's "
                     "first point (choose the microphone with --microphone)")
    if not room and args.microphone is not None:
        parser.error("--microphone is for TOML scenes; a legacy scene has one listener")
    if room:
        scene = tavrenox.read_room_scene(args.scene)
        microphone = _microphone_index(scene, args.microphone, parser)
        rate = args.rate if args.rate is not None else (scene.rate or 44100.0)
    else:
        scene = tools.read_scene(args.scene)
        point = tools.point_index(scene, args.point, parser)
        rate = args.rate if args.rate is not None else 44100.0
    tools.refuse_to_overwrite(args.output, args.scene)
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    from tavrenox import atomic_files, plotting, room_scene_views

    figure = Figure(figsize=(10.0, 8.5))
    if room:
        room_scene_views.plot_room_scene(scene, rate, microphone, figure=figure)
    else:
        plotting.plot(scene, rate, point, figure=figure)
    atomic_files.replace_atomically(args.output, lambda target: figure.savefig(
        target, dpi=args.dpi, format=extension[1:]))
    print(args.output)
    return 0

