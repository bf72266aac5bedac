"""Files written whole or not at all: through a temporary file beside the final name, renamed over
it once complete."""

import os
import tempfile


def replace_atomically(path, write):
    """Writes ``path`` by calling ``write(temporary)`` on a file beside it, then renaming that over
    ``path``; a failure leaves no half-written file and ``path`` as it was.

    The result gets the permissions of a file opened for writing (under the umask), or those of
    the file it replaces, not the private ones of a temporary file.
    """
    folder = os.path.dirname(os.path.abspath(path))
    base, extension = os.path.splitext(os.path.basename(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=extension)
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
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
