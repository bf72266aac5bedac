"""The commands of ``python3 -m tavrenox``, one module each.

Each module defines ``add_parser(subparsers)``: it creates its
subparser with its help text and sets ``run``, a function that takes
the parsed arguments and returns the exit code (0 success, 1 a failure
of the work, 2 a usage error), with ``set_defaults(run=...)``.
"""
