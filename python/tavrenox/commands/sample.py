"""``python3 -m tavrenox sample RECIPE.toml OUTDIR``: draws a dataset's rows from a recipe and writes
their scenes and the manifest that ``batch`` renders."""

import sys

from .. import dataset_sampler
from ..dataset_recipe import RecipeError
from . import _arguments as arguments

DESCRIPTION = """\
Draws the rows of RECIPE.toml (rooms, microphone arrays, source paths, dry inputs, noises, SNRs
and levels, from the ranges it gives, with its seed) and writes a scene file per row under
OUTDIR/scenes and OUTDIR/manifest.csv, whose rows `python3 -m tavrenox batch
OUTDIR/manifest.csv` renders into OUTDIR/audio. The same recipe gives the same manifest and scenes
on any machine. Exit code 0 on success, 1 for a recipe that cannot be sampled (one line naming
the key), 2 for usage."""


def add_parser(subparsers):
    """Adds the ``sample`` command to the subparsers of ``python3 -m tavrenox``."""
    parser = arguments.add_command_parser(
        subparsers, "sample", "draw a dataset's scenes and manifest from a recipe", DESCRIPTION,
        as_written=True)
    parser.add_argument("recipe", metavar="RECIPE.toml", help="the dataset recipe")
    parser.add_argument("outdir", metavar="OUTDIR", help="the folder of the scenes and manifest")
    parser.set_defaults(run=run)
    return parser


def run(args):
    """Samples the recipe of ``args``; returns the exit code."""
    try:
        manifest = dataset_sampler.sample_dataset(args.recipe, args.outdir)
    except RecipeError as error:
        print(str(error), file=sys.stderr)
        return 1
    print(f"sample: wrote {manifest}")
    return 0
