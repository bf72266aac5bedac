"""Entry point of ``python3 -m tavrenox COMMAND``."""

import sys

from .cli import main

sys.exit(main())
