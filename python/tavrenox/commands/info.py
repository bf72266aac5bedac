"""python3 -m tavrenox info: the numbers to know before a render."""

import json
import math
import sys

import numpy as np

import tavrenox
from tavrenox import analysis
from tavrenox.room_scene import is_room_scene_file
from tavrenox.commands import _arguments as arguments
from tavrenox.commands import _columns_text as columns_text
from tavrenox.commands import _scene_tools as tools

DESCRIPTION = """\
For each path point: its position, its distance to the listener, the direct sound's delay and
gain, and the response's sum (the gain at DC) and sum of magnitudes (scene gain not included).
The source's moves in the first pass over the path, and its period when it repeats. How much of
the response the scene's count of mirrored rooms models completely (every image the room has, up
to that delay; beyond it the response thins out), and the count that models the Eyring time, or
--tail, completely. The Sabine and Eyring reverberation times with the absorption
1 - reflectivity^2 (the reflectivity is a pressure coefficient). With --input: the largest gain
with which no output sample of that input can saturate, and how many saturate with the scene's
gain. Warnings go to standard error (into "warnings" with --json).

A TOML scene of the physical room model (a .toml name, or text that starts with a table or a key):
the room, its absorption per wall and band with the Sabine and Eyring times of each band, the
microphones with their patterns and directions, the source's path, and for each path point and
microphone the distance, the direct delay and 1/(4πr); --rate, --input and --tail are refused."""


def add_parser(subparsers):
    parser = subparsers.add_parser("info", help="the numbers to know before a render", description=DESCRIPTION)
    arguments.make_errors_one_line(parser)
    parser.add_argument("scene", metavar="SCENE", help="the scene file (or a TOML scene of the physical model)")
    parser.add_argument("--rate", type=arguments.sample_rate, metavar="R",
                        help="samples per second (default: the rate of --input)")
    parser.add_argument("--input", metavar="IN.wav",
                        help="the 16-bit mono PCM WAV file to be rendered (/dev/stdin reads standard input)")
    parser.add_argument("--tail", type=arguments.seconds, metavar="SECONDS",
                        help="also give the smallest count of mirrored rooms that models this much of the "
                             "response completely")
    return arguments.finish_parser(parser, tools.reporting_failures(_info, parser),
                                   json_help="print one JSON object instead of text")


def _room_info(args):
    # The physical model's TOML scene: its room, bands, microphones, path and direct sounds.
    from tavrenox import room_scene_views

    info = room_scene_views.room_scene_info(tavrenox.read_room_scene(args.scene))
    if args.json:
        print(json.dumps(_json_safe(info), indent=2))
    else:
        print(room_scene_views.format_room_scene_info(info))
    return 0


def _info(args, parser):
    if is_room_scene_file(args.scene):
        if args.rate is not None or args.input is not None or args.tail is not None:
            parser.error("--rate, --input and --tail are for legacy scene files, not a TOML scene")
        return _room_info(args)
    if args.rate is None and args.input is None:
        parser.error("give --rate, or --input to take its rate")
    scene_warnings = []
    scene = tools.read_scene(args.scene, scene_warnings)
    samples = None
    rate = args.rate
    input_rate = None
    if args.input is not None:
        samples, input_rate = tools.read_input(args.input)
        if rate is None:
            rate = float(input_rate)
    # The reader of the file has named each source position outside the room (with its line).
    info = analysis.scene_figures(scene, rate, samples=samples, tail=args.tail, source_warnings=False)
    info["warnings"][:0] = scene_warnings
    if input_rate is not None and float(input_rate) != rate:
        info["warnings"].append(f"--rate {rate:g} differs from the input's rate {input_rate}: "
                                "a render uses the input's rate")
    if args.json:
        lists = {key: info[key] for key in ("points", "switches")}
        write_text(columns_text.json_text(_json_safe(info), lists))
    else:
        write_text(info_text(info, scene))
        for warning in info["warnings"]:
            print(f"warning: {warning}", file=sys.stderr)
    return 0


def write_text(parts):
    """Writes blocks of text on standard output as one print of their whole would."""
    for part in parts:
        sys.stdout.write(part)
    sys.stdout.write("\n")


def _json_safe(value):
    # JSON has no infinity: an unbounded figure (a silent output's safe gain, the reverberation
    # of walls that absorb nothing) is null.
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {key: _json_safe(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(item) for item in value]
    return value


def _seconds_text(value):
    if value is None or not math.isfinite(value):
        return "unbounded"
    return f"{value:.3g} s"


def _formatted(values, layout, suffix="", recurring=False):
    """Each number of an array as format(value, layout) + suffix. With `recurring` (the dwell times
    and the delays, of which a long path has few) each distinct value is formatted once, when
    there are few: values are the same when their bits are."""
    if recurring and len(values) > 64:
        bits = values.view(np.int64) if values.dtype == np.float64 else values
        distinct, first, inverse = np.unique(bits, return_index=True, return_inverse=True)
        if 4 * len(distinct) < len(values):
            texts = [f"{value:{layout}}{suffix}" for value in values[first].tolist()]
            return list(map(texts.__getitem__, inverse.tolist()))
    return [f"{value:{layout}}{suffix}" for value in values.tolist()]


def _point_cells(points, stays):
    """cells_of for the table of path points (columns of `analysis.scene_figures`)."""
    def cells_of(start, end):
        position = points["position"][start:end]
        x, y, z = (_formatted(position[:, axis], "g") for axis in range(3))
        dwell = _formatted(points["dwell_seconds"][start:end], "g", " s", recurring=True)
        if stays is not None and start < stays <= end:
            dwell[stays - 1 - start] = "stays"
        part = {key: column[start:end] for key, column in points.items() if key != "position"}
        return [
            list(map(str, part["point"].tolist())),
            list(map(", ".join, zip(x, y, z))),
            dwell,
            _formatted(part["distance"], ".3f", " m"),
            _formatted(part["direct_delay_samples"], "", " samples", recurring=True),
            _formatted(part["direct_delay_ms"], ".2f", " ms", recurring=True),
            _formatted(part["direct_gain"], ".4g"),
            _formatted(part["dc_gain"], ".4g"),
            _formatted(part["magnitude_sum"], ".4g"),
            _formatted(1000.0 * part["complete_tail_seconds"], ".1f", " ms", recurring=True),
        ]
    return cells_of


def _move_cells(switches):
    """cells_of for the table of the source's moves."""
    def cells_of(start, end):
        return [
            [f"sample {sample}" for sample in switches["sample"][start:end].tolist()],
            _formatted(switches["seconds"][start:end], ".6g", " s"),
            [f"to point {point}" for point in switches["point"][start:end].tolist()],
        ]
    return cells_of


POINT_HEADINGS = ["point", "position (m)", "dwell", "distance", "direct delay", "", "direct gain", "DC gain",
                  "sum |h|", "complete up to"]


def info_text(info, scene):
    """The text `info` prints, as blocks of text, for the dict of `analysis.scene_figures`."""
    x, y, z = scene.room
    rate = info["sample_rate"]
    yield "\n".join([
        f"Room {x:g} x {y:g} x {z:g} m, reflectivity {info['reflectivity']:g} (a pressure coefficient), "
        f"{info['images_per_dimension']} mirrored rooms per dimension, gain {info['gain']:g}, "
        + ("the path repeats" if info["repeat"] else "the path ends at its last point"),
        f"Rate {rate:g} samples/s; listener at {', '.join(f'{v:g}' for v in scene.listener)} m",
        "",
        "",
    ])
    points = info["points"]
    last = len(points["point"])
    # The last point of a path that ends keeps the source for good: its time is not used.
    stays = None if info["repeat"] else last
    point_cells = _point_cells(points, stays)

    def cells_of(start, end):
        # The headings are row 0 of the table.
        cells = point_cells(max(start - 1, 0), end - 1)
        if start == 0:
            cells = [[heading] + column for heading, column in zip(POINT_HEADINGS, cells)]
        return cells

    yield from columns_text.table_lines(cells_of, last + 1, right={0, 3, 4, 5, 6, 7, 8, 9})

    lines = ["", ""]
    switches = info["switches"]
    moves = len(switches["sample"])
    if moves:
        lines.append("Source moves in the first pass:" if info["repeat"] else "Source moves:")
        yield "\n".join(lines) + "\n"
        yield from columns_text.table_lines(_move_cells(switches), moves, right={0, 1}, indent="  ")
        lines = [""]
        if info["period_samples"] is not None:
            period = info["period_samples"]
            lines.append(f"The path repeats every {period} sample{'s' if period != 1 else ''} "
                         f"({info['period_seconds']:.6g} s).")
    else:
        lines.append("The source does not move.")
    lines.append("")

    lines.append(f"Modelled completely up to {1000.0 * info['complete_tail_seconds']:.1f} ms "
                 f"({info['complete_tail_samples']} samples) at every point:")
    lines.append("  every image of the room up to that delay is in the response; beyond it the response thins out.")
    eyring_count = info.get("count_for_eyring")
    if eyring_count is not None:
        lines.append(f"Mirrored rooms per dimension that model the Eyring time completely: {eyring_count}")
    if "count_for_tail" in info:
        count = info["count_for_tail"]
        lines.append("Mirrored rooms per dimension for the tail asked for: "
                     + (str(count) if count is not None else "none reaches it"))
    lines.append(f"Reverberation times (absorption 1 - reflectivity^2 = {info['absorption']:.4g}; the "
                 "reflectivity is a pressure coefficient):")
    lines.append(f"  Sabine {_seconds_text(info['sabine_seconds'])}, Eyring {_seconds_text(info['eyring_seconds'])}")

    if "safe_gain" in info:
        lines.append("")
        lines.append(f"Input: {info['input_samples']} samples, peak {info['input_peak']}, "
                     f"mean {info['input_mean']:.4g}")
        safe = info["safe_gain"]
        lines.append("  Largest gain with which no output sample can saturate: "
                     + (f"{safe:.6g}" if math.isfinite(safe) else "any (the output is silent)"))
        lines.append(f"  Output samples that saturate with gain {info['gain']:g}: {info['saturating_samples']}")
        offset = info["gain"] * info["input_mean"] * float(points["dc_gain"][0])
        lines.append(f"  The input's mean comes out as an offset of {offset:.4g} steps (point 1)")
    yield "\n".join(lines)


def format_info(info, scene):
    """The text `info` prints for the dict of `analysis.scene_figures`."""
    return "".join(info_text(info, scene))
