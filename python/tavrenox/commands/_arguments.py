"""What the commands share in reading their arguments: one-line usage errors, and argparse types
that turn an argument's text into its value or refuse it with a line saying what was expected."""

import argparse
import math
import types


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


def add_command_parser(subparsers, name, help_text, description, as_written=False):
    """Adds a command's parser, with one-line usage errors; its description is wrapped to the
    terminal, or printed as written (its lines kept) when ``as_written``."""
    formatter = argparse.RawDescriptionHelpFormatter if as_written else argparse.HelpFormatter
    parser = subparsers.add_parser(name, help=help_text, description=description,
                                   formatter_class=formatter)
    return make_errors_one_line(parser)


def add_threads_argument(parser):
    """Adds ``--threads N``, the most worker threads of one render (default: every CPU the
    process may use)."""
    parser.add_argument("--threads", type=whole_number, default=None, metavar="N",
                        help="most worker threads (default: every CPU the process may use)")


def finish_parser(parser, run, json_help=None):
    """Ends a command's parser: its ``--json`` flag (when the command prints JSON, described by
    ``json_help``) and ``run``, the function that runs the command and returns its exit code."""
    if json_help is not None:
        parser.add_argument("--json", action="store_true", help=json_help)
    parser.set_defaults(run=run)
    return parser


def _number(text, what):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None


def sample_rate(text):
    """A positive, finite number of samples per second."""
    value = _number(text, "a number of samples per second")
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"the rate must be positive and finite: {text!r}")
    return value


def seconds(text):
    """A non-negative, finite number of seconds."""
    value = _number(text, "a number of seconds")
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"the time must be zero or more and finite: {text!r}")
    return value


def positive_number(text):
    """A positive, finite number."""
    value = _number(text, "a number")
    if not (math.isfinite(value) and value > 0.0):
        raise argparse.ArgumentTypeError(f"must be a positive finite number, not {text}")
    return value


def _counted_from_one(text, what, too_small):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(too_small)
    return value


def whole_number(text):
    """A whole number, 1 or more (a count of workers or threads)."""
    return _counted_from_one(text, "a whole number", f"must be at least 1, not {text}")


def point_number(text):
    """A path point, counted from 1."""
    return _counted_from_one(text, "a point number", f"points are counted from 1: {text!r}")


# A 10 x 8.5 inch figure at 1200 dots per inch is 12000 x 10200 pixels (490 MB while drawn):
# print resolution; beyond it a picture takes gigabytes, and the drawing library refuses 2**16.
MOST_DOTS_PER_INCH = 1200


def dots_per_inch(text):
    """A picture's resolution: a whole number from 1 to MOST_DOTS_PER_INCH."""
    value = _counted_from_one(text, "a whole number of dots per inch",
                              f"must be at least 1, not {text}")
    if value > MOST_DOTS_PER_INCH:
        raise argparse.ArgumentTypeError(f"at most {MOST_DOTS_PER_INCH} dots per inch, not {text}")
    return value
