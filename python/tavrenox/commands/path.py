"""``python3 -m tavrenox path``: position lines of a walk along waypoints, for a scene file."""

import argparse
import json
import sys

from ..trajectories import trajectory
from . import _arguments as arguments


def _waypoints(text):
    points = []
    for index, word in enumerate(text.split()):
        parts = word.split(",")
        try:
            if len(parts) != 3:
                raise ValueError
            points.append(tuple(float(part) for part in parts))
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"waypoint {index + 1} must be x,y,z (three numbers joined by commas), not {word!r}"
            ) from None
    if not points:
        raise argparse.ArgumentTypeError("give at least one waypoint, as x,y,z")
    return points


def _number(value):
    """The shortest text that reads back as the same double."""
    return repr(float(value))


def add_parser(subparsers):
    """Add the ``path`` command to ``subparsers``."""
    parser = subparsers.add_parser(
        "path",
        help="position lines of a walk along waypoints at a steady speed",
        description="Print the position lines (x y z t) of a source walking from waypoint to "
        "waypoint at a steady speed, a new position every STEP seconds; the last waypoint "
        "stays (with --repeat the walk closes back to the first). Paste them after the six "
        "fixed lines of a scene file (path flag 1 with --repeat).",
    )
    arguments.make_errors_one_line(parser)
    parser.add_argument(
        "--waypoints", required=True, type=_waypoints, metavar='"X,Y,Z X,Y,Z ..."',
        help="the corners of the walk in metres, separated by spaces",
    )
    parser.add_argument("--speed", required=True, type=arguments.positive_number, metavar="M_PER_S",
                        help="walking speed")
    parser.add_argument("--step", required=True, type=arguments.positive_number, metavar="SECONDS",
                        help="seconds between two positions")
    parser.add_argument("--repeat", action="store_true",
                        help="close the walk back to the first waypoint")
    return arguments.finish_parser(parser, run, json_help="print a JSON list of [x, y, z, t] instead")


def run(args):
    """Print the positions; returns the exit code."""
    try:
        positions = trajectory(args.waypoints, args.speed, args.step, repeat=args.repeat)
    except ValueError as error:
        print(f"Error: {error}", file=sys.stderr)
        return 2
    if args.json:
        print(json.dumps([list(position) for position in positions]))
    else:
        for position in positions:
            print(" ".join(_number(value) for value in position))
    return 0
