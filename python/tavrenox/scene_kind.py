"""Which model a scene file is for, told from its name or first line (without reading it as one)."""

import os


def is_room_scene_file(path):
    """Whether a scene file is the physical model's TOML rather than a legacy scene.

    A ``.toml`` name, or a first line that is not blank or a comment and
    starts with a TOML table header or ``key =``; legacy scene files
    start with a number.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    bool
    """
    if os.fspath(path).lower().endswith(".toml"):
        return True
    try:
        with open(path, "rb") as file:
            head = file.read(4096)
    except OSError:
        return False
    for line in head.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        return line.startswith("[") or ("=" in line and line[0].isalpha())
    return False
