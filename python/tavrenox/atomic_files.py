"""Files written whole or not at all: through a temporary file beside the final name, renamed over
it once complete."""

import contextlib
import os
import re
import tempfile

# Between the random part of a temporary name and the extension, so that what a killed writer
# left can be told from other hidden files.
_MARK = ".partial"


def _remove_matching(folder, pattern):
    """Removes the files of ``folder`` whose whole name matches ``pattern``."""
    with contextlib.suppress(OSError):
        for entry in os.listdir(folder):
            if pattern.fullmatch(entry):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(folder, entry))


def _remove_left_temporaries(folder, base, extension):
    """Removes the temporary files of earlier writes of the same file that were killed before
    they could remove their own (the file is now whole, so none of them is needed)."""
    _remove_matching(folder, re.compile(
        rf"\.{re.escape(base)}\.[a-z0-9_]{{8}}{re.escape(_MARK + extension)}"))


def remove_left_temporaries_in(folder):
    """Removes every temporary file that killed writes left in ``folder`` (for a writer of many
    files into one folder, which then writes each with ``remove_left=False``)."""
    _remove_matching(folder, re.compile(rf"\..+\.[a-z0-9_]{{8}}{re.escape(_MARK)}(\.[^.]*)?"))


def replace_atomically(path, write, remove_left=True):
    """Writes ``path`` by calling ``write(temporary)`` on a file beside it, then renaming that over
    ``path``; a failure leaves no half-written file and ``path`` as it was. Temporary files left
    by earlier writes of ``path`` that were killed are removed once it is written (with
    ``remove_left``: finding them lists the folder, which for many files in one folder costs more
    than the writes).

    The result gets the permissions of a file opened for writing (under the umask), or those of
    the file it replaces, not the private ones of a temporary file.
    """
    folder = os.path.dirname(os.path.abspath(path))
    base, extension = os.path.splitext(os.path.basename(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=_MARK + extension)
    os.close(handle)
    try:
        write(temporary)
        if os.path.exists(path):
            mode = os.stat(path).st_mode & 0o7777
        else:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        os.replace(temporary, path)
        if remove_left:
            _remove_left_temporaries(folder, base, extension)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
