"""python3 -m tavrenox info: the numbers to know before a render."""

import json
import math
import sys

import tavrenox
from tavrenox import analysis
from tavrenox.room_scene import is_room_scene_file
from tavrenox.commands import _arguments as arguments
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
    info = analysis.scene_info(scene, rate, samples=samples, tail=args.tail)
    info["warnings"][:0] = scene_warnings
    if input_rate is not None and float(input_rate) != rate:
        info["warnings"].append(f"--rate {rate:g} differs from the input's rate {input_rate}: "
                                "a render uses the input's rate")
    if args.json:
        print(json.dumps(_json_safe(info), indent=2))
    else:
        print(format_info(info, scene))
        for warning in info["warnings"]:
            print(f"warning: {warning}", file=sys.stderr)
    return 0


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


def _table(rows, right):
    """Rows of strings as aligned text; columns in `right` are aligned to the right."""
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    lines = []
    for row in rows:
        cells = [cell.rjust(width) if column in right else cell.ljust(width)
                 for column, (cell, width) in enumerate(zip(row, widths))]
        lines.append("  ".join(cells).rstrip())
    return lines


def _table_of_columns(columns, right):
    """Columns of strings (each a list, all of one length) as the lines of `_table`."""
    padded = []
    for number, column in enumerate(columns):
        width = max(map(len, column))
        padded.append([cell.rjust(width) for cell in column] if number in right
                      else [cell.ljust(width) for cell in column])
    return ["  ".join(cells).rstrip() for cells in zip(*padded)]


def _seconds_text(value):
    if value is None or not math.isfinite(value):
        return "unbounded"
    return f"{value:.3g} s"


def format_info(info, scene):
    """The text `info` prints for the dictionary of `analysis.scene_info`."""
    x, y, z = scene.room
    rate = info["sample_rate"]
    lines = [
        f"Room {x:g} x {y:g} x {z:g} m, reflectivity {info['reflectivity']:g} (a pressure coefficient), "
        f"{info['images_per_dimension']} mirrored rooms per dimension, gain {info['gain']:g}, "
        + ("the path repeats" if info["repeat"] else "the path ends at its last point"),
        f"Rate {rate:g} samples/s; listener at {', '.join(f'{v:g}' for v in scene.listener)} m",
        "",
    ]
    points = info["points"]
    last = len(points)
    # The last point of a path that ends keeps the source for good: its time is not used.
    stays = None if info["repeat"] else last
    # Column by column: a path may have a million points.
    columns = [
        ["point"] + [str(point["point"]) for point in points],
        ["position (m)"] + ["{:g}, {:g}, {:g}".format(*point["position"]) for point in points],
        ["dwell"] + ["stays" if point["point"] == stays else f"{point['dwell_seconds']:g} s" for point in points],
        ["distance"] + [f"{point['distance']:.3f} m" for point in points],
        ["direct delay"] + [f"{point['direct_delay_samples']} samples" for point in points],
        [""] + [f"{point['direct_delay_ms']:.2f} ms" for point in points],
        ["direct gain"] + [f"{point['direct_gain']:.4g}" for point in points],
        ["DC gain"] + [f"{point['dc_gain']:.4g}" for point in points],
        ["sum |h|"] + [f"{point['magnitude_sum']:.4g}" for point in points],
        ["complete up to"] + [f"{1000.0 * point['complete_tail_seconds']:.1f} ms" for point in points],
    ]
    lines += _table_of_columns(columns, right={0, 3, 4, 5, 6, 7, 8, 9})
    lines.append("")

    if info["switches"]:
        lines.append("Source moves in the first pass:" if info["repeat"] else "Source moves:")
        rows = [[f"sample {move['sample']}", f"{move['seconds']:.6g} s", f"to point {move['point']}"]
                for move in info["switches"]]
        lines += ["  " + line for line in _table(rows, right={0, 1})]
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
        offset = info["gain"] * info["input_mean"] * info["points"][0]["dc_gain"]
        lines.append(f"  The input's mean comes out as an offset of {offset:.4g} steps (point 1)")
    return "\n".join(lines)
