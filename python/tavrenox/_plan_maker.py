"""How the module's renders have measured plans made in the background: by this interpreter.

A render that finds no measured plans of its transform length starts the command set here with the
length added (the library decides when, and holds the plans file's lock for the maker on descriptor
3). The maker leaves its starter at once, finds this package where the starting process found it,
and measures at the lowest priority on one CPU (``_make_plans_in_background``).
"""

import os
import sys

# Run by ``python -c``: detached first (a child that nobody waits for), then the package imported
# from the folder given.
_MAKER = """\
import os, sys
if os.fork():
    os._exit(0)
sys.path.insert(0, sys.argv[1])
from tavrenox import _tavrenox
_tavrenox._make_plans_in_background([int(word) for word in sys.argv[2:]], 3)
"""


def maker_command():
    """Return the command that makes plans in the background, or [] without an interpreter.

    Returns
    -------
    list of str
    """
    if not sys.executable or not os.path.isabs(sys.executable):
        return []
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return [sys.executable, "-c", _MAKER, package_parent]
