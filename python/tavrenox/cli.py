"""The command line ``python3 -m tavrenox COMMAND [OPTIONS]``.

Each command lives in its own module ``tavrenox.commands.<name>``; the
commands whose modules are present are offered. Exit codes: 0 success,
1 a failure of the work, 2 a usage error. A ``tavrenox.Error`` that a
command lets through is printed on standard error (its line, as the
program prints it) and ends the command with exit code 1.
"""

import argparse
import importlib
import os
import select
import sys
import warnings

from . import Error, __version__

# The commands, in the order --help lists them.
COMMAND_NAMES = ("info", "ir", "plot", "sample", "batch", "smooth", "path", "room", "rir", "plans")


def _present_commands(names=COMMAND_NAMES):
    """Yield the command modules of ``names`` that exist, in their order."""
    for name in names:
        try:
            module = importlib.import_module(f"{__package__}.commands.{name}")
        except ModuleNotFoundError as missing:
            # Only the command's own module may be missing; a missing import inside it is a fault.
            if missing.name != f"{__package__}.commands.{name}":
                raise
            continue
        yield module


def build_parser(names=COMMAND_NAMES):
    """Build the argument parser with a subcommand per present command.

    Parameters
    ----------
    names : tuple of str, optional
        The commands offered (default: every one).

    Returns
    -------
    argparse.ArgumentParser
    """
    parser = argparse.ArgumentParser(
        prog="python3 -m tavrenox",
        description="Tools around the tavrenox renderer: the exact image-source render of a "
        "moving source in a shoebox room.",
    )
    parser.add_argument("--version", action="version", version=f"tavrenox {__version__}")
    subparsers = parser.add_subparsers(title="commands", dest="command", metavar="COMMAND")
    for module in _present_commands(names):
        module.add_parser(subparsers)
    return parser


def _show_user_warning(message, category, filename, lineno, file=None, line=None, *,
                       _shown=warnings.showwarning):
    """Show a UserWarning (the library's warnings about a scene) as one ``warning: ...`` line on
    standard error; any other warning as Python shows it."""
    if category is UserWarning:
        print(f"warning: {message}", file=sys.stderr if file is None else file)
    else:
        _shown(message, category, filename, lineno, file, line)


def main(argv=None):
    """Run one command.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program name (default: ``sys.argv[1:]``).

    Returns
    -------
    int
        The exit code: 0 success, 1 a failure of the work (a
        ``tavrenox.Error``, its line printed on standard error), 2 a usage
        error (no command given, or arguments argparse refuses).
    """
    argv = sys.argv[1:] if argv is None else list(argv)
    # A command named first needs its own module alone (importing every command's costs a tenth
    # of a second, as much as a batch of short renders takes to start).
    parser = build_parser((argv[0],) if argv and argv[0] in COMMAND_NAMES else COMMAND_NAMES)
    try:
        args = parser.parse_args(argv)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 2
    run = getattr(args, "run", None)
    if run is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _show_user_warning
            code = run(args)
        sys.stdout.flush()
        return code
    except Error as error:
        print(error.line, file=sys.stderr)
        return 1
    except BrokenPipeError:
        # The reader of standard output went away (``... | head``): stop as the tools of a
        # pipeline do, without a traceback. A broken pipe elsewhere is a fault of the work.
        if not _standard_output_closed():
            raise
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 1


def _standard_output_closed():
    """Whether standard output is a pipe whose reader has gone."""
    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), select.POLLOUT)
        return any(event & select.POLLERR for _, event in poller.poll(0))
    except (AttributeError, OSError, ValueError):
        return False
