"""python3 -m tavrenox plans: the measured transform plans of this machine."""

import json

import tavrenox
from tavrenox.commands import _arguments as arguments
from tavrenox.commands import _scene_tools as tools

DESCRIPTION = """\
Measures the transform plans of this machine and keeps them in its cache folder
($XDG_CACHE_HOME/tavrenox or ~/.cache/tavrenox, in a file named after the machine), where every
later render of this machine finds them: renders run faster with them and give the same bytes.
Each pair's error is checked against an extended-precision transform, and only pairs well below
what the proof of exactness assumes are kept. Without LENGTH, every transform length the engines
can choose up to 2^21 (minutes); run it again after an upgrade of the machine or its libraries.
Renders also have the plans of their own length made in the background when the file lacks them
(TAVRENOX_BACKGROUND_PLANS=0 turns that off)."""


def add_parser(subparsers):
    parser = subparsers.add_parser("plans", help="measure this machine's transform plans", description=DESCRIPTION)
    arguments.make_errors_one_line(parser)
    parser.add_argument("lengths", metavar="LENGTH", type=int, nargs="*", help="transform lengths to measure")
    return arguments.finish_parser(parser, tools.reporting_failures(_plans, parser),
                                   json_help="print one JSON object instead of text")


def _plans(args, parser):
    for length in args.lengths:
        if length < 2:
            parser.error(f"{length} is not a transform length")
    made = tavrenox.make_plans(args.lengths)
    if args.json:
        print(json.dumps({"file": tavrenox.plans_path(), "plans": made}, indent=2))
    else:
        for plan in made:
            state = "kept" if plan["kept"] else "not kept (error too close to the assumed constant)"
            print(f"length {plan['length']}: error {plan['error_ratio']:.3g} of the assumed constant, {state}")
        print(f"file: {tavrenox.plans_path()}")
    return 0
