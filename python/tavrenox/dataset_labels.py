"""Labels of a rendered row: where the source is, seen from the microphone array, in frames of
100 ms, in the frame / class / track / azimuth / elevation / distance layout that localisation
training code reads.

The direction is the geometric one of the source's position at the frame's centre time (the time
of emission), from the array's centre (the mean of its microphones' positions), with the azimuth
measured from the array's front (its rotation about the vertical axis) toward its left (+y
turned the same way), the elevation from the horizontal plane, in degrees, and the distance in
metres.
"""

import numpy as np

FRAME_SECONDS = 0.1

LABEL_HEADER = ("frame", "class", "track", "azimuth", "elevation", "distance")


def path_positions(path, times):
    """Positions of a source moving in straight lines between path rows (t, x, y, z), staying at
    the first row before it and at the last after it.

    Parameters
    ----------
    path : array_like, shape (P, 4)
    times : array_like, shape (T,)

    Returns
    -------
    numpy.ndarray, shape (T, 3)
    """
    path = np.asarray(path, dtype=float).reshape(-1, 4)
    times = np.asarray(times, dtype=float)
    return np.stack([np.interp(times, path[:, 0], path[:, axis]) for axis in (1, 2, 3)], axis=-1)


def directions_of_arrival(positions, centre, rotation_degrees):
    """Azimuth, elevation (degrees) and distance (metres) of positions seen from ``centre`` by an
    array turned ``rotation_degrees`` about the vertical axis.

    Returns
    -------
    azimuth, elevation, distance : numpy.ndarray
        Azimuth in (−180, 180].
    """
    offsets = np.asarray(positions, dtype=float) - np.asarray(centre, dtype=float)
    turn = np.radians(rotation_degrees)
    # Into the array's own frame: turned back by its rotation.
    front = offsets[..., 0] * np.cos(turn) + offsets[..., 1] * np.sin(turn)
    left = -offsets[..., 0] * np.sin(turn) + offsets[..., 1] * np.cos(turn)
    horizontal = np.hypot(front, left)
    azimuth = np.degrees(np.arctan2(left, front))
    azimuth = np.where(azimuth <= -180.0, azimuth + 360.0, azimuth)
    elevation = np.degrees(np.arctan2(offsets[..., 2], horizontal))
    return azimuth, elevation, np.hypot(horizontal, offsets[..., 2])


def label_rows(path, duration_seconds, centre, rotation_degrees, label_class=0, track=0):
    """One label row per 100 ms frame while the source sounds (frames 0 .. ceil(duration / 0.1)
    − 1), each at the frame's centre time.

    Returns
    -------
    list of tuple
        (frame, class, track, azimuth, elevation, distance).
    """
    frames = max(1, int(np.ceil(duration_seconds / FRAME_SECONDS - 1e-9)))
    times = (np.arange(frames) + 0.5) * FRAME_SECONDS
    azimuth, elevation, distance = directions_of_arrival(path_positions(path, times), centre,
                                                         rotation_degrees)
    return [(frame, label_class, track, float(azimuth[frame]), float(elevation[frame]),
             float(distance[frame])) for frame in range(frames)]


def write_labels(file, rows):
    """Writes label rows as CSV text to an open text file (angles and distances to 0.01)."""
    file.write(",".join(LABEL_HEADER) + "\n")
    for frame, label_class, track, azimuth, elevation, distance in rows:
        file.write(f"{frame},{label_class},{track},{azimuth:.2f},{elevation:.2f},{distance:.3f}\n")
