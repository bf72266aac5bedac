"""Source paths that walk a polyline at a steady speed."""

import math

__all__ = ["MOST_POSITIONS", "trajectory"]

# The most positions a walk may have: a million lines of a scene file, which the program renders
# in seconds; a step so short that a walk would need more is refused, not filled into memory.
MOST_POSITIONS = 1_000_000


def _point(value, index):
    try:
        x, y, z = (float(c) for c in value)
    except (TypeError, ValueError):
        raise ValueError(
            f"waypoint {index + 1} must be three numbers (x, y, z), not {value!r}"
        ) from None
    if not all(math.isfinite(c) for c in (x, y, z)):
        raise ValueError(f"waypoint {index + 1} has a coordinate that is not finite: {value!r}")
    return (x, y, z)


def _positive(name, value):
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a positive number, not {value!r}") from None
    if not (number > 0.0 and math.isfinite(number)):
        raise ValueError(f"{name} must be a positive finite number, not {value!r}")
    return number


def trajectory(waypoints, speed, step, *, repeat=False):
    """Positions of a source walking along a polyline at a steady speed.

    The source starts at the first waypoint and walks from waypoint to
    waypoint at ``speed``; every ``step`` seconds it is given a new
    position, the point it has reached then. The dwell time of each
    position is ``step``, except the last one before the end, which
    lasts the time that remains, so the source arrives when a walk at
    ``speed`` would. An ending path finishes with the last waypoint,
    where the source stays; with ``repeat`` the walk closes back to the
    first waypoint and the path is meant to repeat.

    Parameters
    ----------
    waypoints : sequence of (x, y, z)
        The corners of the walk in metres, at least one.
    speed : float
        Walking speed in metres per second, positive.
    step : float
        Seconds between two positions, positive. The room's response is
        computed once per position: shorter steps move more smoothly
        and cost more.
    repeat : bool, optional
        Close the walk back to the first waypoint (default False), for a
        scene whose path repeats (``Scene(..., repeat=True)``).

    Returns
    -------
    list of (x, y, z, t) tuples of float
        Ready for ``Scene(path=...)`` or the position lines of a scene
        file. Identical consecutive waypoints are walked in no time.

    Raises
    ------
    ValueError
        When there is no waypoint, a waypoint is not three finite
        numbers, ``speed`` or ``step`` is not positive and finite, the
        walk is longer than a float can measure, or it would take more
        than ``MOST_POSITIONS`` (a million) positions.

    Examples
    --------
    >>> tavrenox.trajectory([(0, 0, 1), (1, 0, 1)], speed=1.0, step=0.5)
    [(0.0, 0.0, 1.0, 0.5), (0.5, 0.0, 1.0, 0.5), (1.0, 0.0, 1.0, 0.5)]
    """
    points = [_point(value, index) for index, value in enumerate(waypoints)]
    if not points:
        raise ValueError("trajectory needs at least one waypoint")
    speed = _positive("speed", speed)
    step = _positive("step", step)
    corners = points + [points[0]] if repeat and len(points) > 1 else points
    # Distance from the start to each corner.
    reached = [0.0]
    for a, b in zip(corners, corners[1:]):
        reached.append(reached[-1] + math.dist(a, b))
    total = reached[-1]
    if not math.isfinite(total):
        raise ValueError("the walk is longer than a float can measure; give waypoints within "
                         "the room")
    if total == 0.0:
        return [points[0] + (step,)]
    steps = total / speed / step
    if not steps <= MOST_POSITIONS:
        raise ValueError(f"the walk takes {steps:.3g} steps of {step!r} s, more than the "
                         f"{MOST_POSITIONS:,} positions a path may have: make the step longer")

    stride = speed * step
    # Positions at 0, stride, 2·stride ... short of the end; a remainder below a millionth of a
    # step is the rounding of a whole number of steps.
    count = max(1, math.ceil(total / stride - 1e-6))
    positions = []
    corner = 0
    for k in range(count):
        distance = k * stride if k else 0.0  # a stride beyond a float's range is one position
        while corner + 1 < len(corners) - 1 and reached[corner + 1] <= distance:
            corner += 1
        length = reached[corner + 1] - reached[corner]
        share = (distance - reached[corner]) / length if length > 0.0 else 0.0
        a, b = corners[corner], corners[corner + 1]
        position = tuple(p + share * (q - p) for p, q in zip(a, b))
        dwell = step if k + 1 < count else total / speed - (count - 1) * step
        positions.append(position + (dwell,))
    if not repeat:
        positions.append(points[-1] + (step,))
    return positions
