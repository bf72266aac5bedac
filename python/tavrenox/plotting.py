"""Pictures of a scene: the room, the listener and the source's path in plan and elevation, and
the echogram of a path point with its energy decay curve.

The functions draw into a matplotlib Axes the caller gives (or the current one) and return the
artists they made, so they compose into a user's own figures. matplotlib is imported only when a
picture is drawn; the commands select its Agg backend, which needs no display.
"""

import math

import numpy as np

import tavrenox
from tavrenox import analysis

__all__ = ["plot_scene", "plot_response", "plot"]

_AXES = {"plan": (0, 1), "elevation": (0, 2)}
_LISTENER_COLOUR = "tab:red"
_PATH_COLOUR = "tab:blue"
_IMAGE_COLOUR = "tab:orange"
# Paths of more points are drawn as a line with a few arrows and time marks instead of a numbered
# marker and a dwell time per point, which would cover each other.
_LABELLED_POINTS = 12
_LONG_PATH_ARROWS = 4
_LONG_PATH_TIME_MARKS = 5


def _current_axes(ax):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    return plt.gca()


def _first_order_images(scene, point):
    """The six images of one reflection: (axis, side, position), side −1 for the wall at 0."""
    position = list(scene.path[point][:3])
    images = []
    for axis in range(3):
        length = scene.room[axis]
        source = position[axis]
        for side, n in ((-1, -1), (1, 1)):
            mirrored = list(position)
            # Image n on an axis: n·L + |L| − s for odd n.
            mirrored[axis] = n * length + abs(length) - source
            images.append((axis, side, mirrored))
    return images


def _dwell_text(seconds):
    if math.isinf(seconds):
        return "stays"
    return f"{seconds:g} s"


def plot_scene(scene, ax=None, *, view="plan", images_of=0, dwell_times=True):
    """Draws the room, the listener, the path and the first-order images in plan or elevation.

    Path points carry their number (from 1, as in the scene file's position lines) and their
    dwell time; arrows show the order of travel, a dashed one the way back to the first point
    when the path repeats. A path of more than 12 points is drawn as a line through them with a
    few arrows, small dots for the points, the numbers of its first and last point and a few
    marks of the time at which the source reaches them. The mirrored rooms next to the walls are
    outlined faintly, with the images of one reflection of one path point in them.

    Parameters
    ----------
    scene : tavrenox.Scene
    ax : matplotlib.axes.Axes, optional
        Where to draw; the current axes when omitted.
    view : {"plan", "elevation"}
        The plan looks down on the x–y floor; the elevation looks at the x–z wall.
    images_of : int or None, optional
        Index (from 0) of the path point whose first-order images are drawn; None for none.
    dwell_times : bool, optional
        Write each point's dwell time beside it ("stays" for the last point of a path that
        ends).

    Returns
    -------
    dict
        ``room`` (the outline), ``mirrored_rooms``, ``listener`` (its marker), ``points``
        (one marker per path point; for a long path one artist holding every point's dot),
        ``labels``, ``travel`` (the arrows; for a long path the line first) and ``images``
        (their markers), each a list of matplotlib artists except ``room`` and ``listener``.
    """
    from matplotlib.patches import Rectangle

    if view not in _AXES:
        raise ValueError(f"unknown view {view!r}: plan or elevation")
    ax = _current_axes(ax)
    first, second = _AXES[view]
    names = "xyz"
    width, height = scene.room[first], scene.room[second]
    artists = {"mirrored_rooms": [], "points": [], "labels": [], "travel": [], "images": []}

    room = Rectangle((min(0.0, width), min(0.0, height)), abs(width), abs(height), fill=True,
                     facecolor="0.96", edgecolor="black", linewidth=1.5, zorder=1, label="room")
    ax.add_patch(room)
    artists["room"] = room

    if images_of is not None:
        for axis, side, position in _first_order_images(scene, images_of):
            if axis not in (first, second):
                continue
            shift = [0.0, 0.0]
            slot = 0 if axis == first else 1
            shift[slot] = side * abs(scene.room[axis])
            mirrored = Rectangle((min(0.0, width) + shift[0], min(0.0, height) + shift[1]), abs(width),
                                 abs(height), fill=False, edgecolor="0.6", linestyle=(0, (4, 3)),
                                 linewidth=0.8, zorder=0)
            ax.add_patch(mirrored)
            artists["mirrored_rooms"].append(mirrored)
            (marker,) = ax.plot(position[first], position[second], linestyle="none", marker="o",
                                markersize=6, markerfacecolor="none", markeredgecolor=_IMAGE_COLOUR,
                                markeredgewidth=1.5, zorder=3,
                                label=f"first-order images of point {images_of + 1}"
                                if not artists["images"] else None)
            artists["images"].append(marker)

    path = scene.path
    coordinates = [(p[first], p[second]) for p in path]
    if len(path) > _LABELLED_POINTS:
        _draw_long_path(ax, scene, coordinates, artists, dwell_times)
    else:
        _draw_short_path(ax, scene, coordinates, artists, dwell_times)

    lx, ly = scene.listener[first], scene.listener[second]
    (listener,) = ax.plot(lx, ly, linestyle="none", marker="^", markersize=11, color=_LISTENER_COLOUR,
                          markeredgecolor="black", zorder=6, label="listener")
    artists["listener"] = listener

    # Limits that hold the room, the listener, the path and the images, with a margin (the
    # mirrored rooms are only cut), in a box of the same shape: no space spent on empty stretches.
    xs = [min(0.0, width), max(0.0, width), lx] + [x for x, _ in coordinates]
    ys = [min(0.0, height), max(0.0, height), ly] + [y for _, y in coordinates]
    for marker in artists["images"]:
        xs += list(marker.get_xdata())
        ys += list(marker.get_ydata())
    margin = 0.08 * max(max(xs) - min(xs), max(ys) - min(ys), 1e-3)
    ax.set_xlim(min(xs) - margin, max(xs) + margin)
    ax.set_ylim(min(ys) - margin, max(ys) + margin)
    ax.set_aspect("equal", adjustable="box")
    ax.set_xlabel(f"{names[first]} (m)")
    ax.set_ylabel(f"{names[second]} (m)")
    title = "Plan (looking down)" if view == "plan" else "Elevation (looking along y)"
    ax.set_title(title)
    return artists


def _draw_short_path(ax, scene, coordinates, artists, dwell_times):
    """Each point a numbered marker with its dwell time, an arrow from each point to the next."""
    from matplotlib.patches import FancyArrowPatch

    path = scene.path
    for start, end in zip(coordinates, coordinates[1:]):
        arrow = FancyArrowPatch(start, end, arrowstyle="-|>", mutation_scale=14, color=_PATH_COLOUR,
                                linewidth=1.2, shrinkA=7, shrinkB=7, zorder=2)
        ax.add_patch(arrow)
        artists["travel"].append(arrow)
    if scene.repeat and len(path) > 1:
        back = FancyArrowPatch(coordinates[-1], coordinates[0], arrowstyle="-|>", mutation_scale=14,
                               color=_PATH_COLOUR, linewidth=1.0, linestyle=(0, (3, 2)), shrinkA=7,
                               shrinkB=7, zorder=2, connectionstyle="arc3,rad=0.15")
        ax.add_patch(back)
        artists["travel"].append(back)
    # Arrows make no legend entries of their own: lines stand in for them.
    if len(path) > 1:
        ax.plot([], [], color=_PATH_COLOUR, linewidth=1.2, label="order of travel")
    if scene.repeat and len(path) > 1:
        ax.plot([], [], color=_PATH_COLOUR, linewidth=1.0, linestyle=(0, (3, 2)), label="way back to point 1")

    for index, (x, y) in enumerate(coordinates):
        (marker,) = ax.plot(x, y, linestyle="none", marker="o", markersize=13, color=_PATH_COLOUR,
                            zorder=4, label="source positions (dwell time)" if index == 0 else None)
        artists["points"].append(marker)
        number = ax.annotate(str(index + 1), (x, y), ha="center", va="center", color="white",
                             fontsize=8, fontweight="bold", zorder=5)
        artists["labels"].append(number)
        if not dwell_times:
            continue
        dwell = path[index][3]
        last = index == len(path) - 1 and not scene.repeat
        text = "stays" if last else _dwell_text(dwell)
        label = ax.annotate(text, (x, y), xytext=(9, 7), textcoords="offset points", fontsize=8,
                            color=_PATH_COLOUR, zorder=5,
                            bbox={"boxstyle": "round,pad=0.15", "facecolor": "white", "edgecolor": "none",
                                  "alpha": 0.8})
        artists["labels"].append(label)


def _draw_long_path(ax, scene, coordinates, artists, dwell_times):
    """The path as a line with a few arrows, a dot per point, the first and last point numbered
    and a few marks of the time at which the source reaches a point."""
    from matplotlib.patches import FancyArrowPatch

    path = scene.path
    xs = [x for x, _ in coordinates]
    ys = [y for _, y in coordinates]
    (line,) = ax.plot(xs, ys, color=_PATH_COLOUR, linewidth=1.2, zorder=2, label="order of travel")
    artists["travel"].append(line)
    # Arrows at points spread along the path, each along a step that moves (a repeated position
    # has no direction).
    count = len(coordinates)
    for slot in range(1, _LONG_PATH_ARROWS + 1):
        start = (slot * (count - 1)) // (_LONG_PATH_ARROWS + 1)
        end = start + 1
        while end < count and coordinates[end] == coordinates[start]:
            end += 1
        if end >= count:
            continue
        arrow = FancyArrowPatch(coordinates[start], coordinates[end], arrowstyle="-|>", mutation_scale=18,
                                color=_PATH_COLOUR, linewidth=0, shrinkA=0, shrinkB=0, zorder=5)
        ax.add_patch(arrow)
        artists["travel"].append(arrow)
    if scene.repeat:
        back = FancyArrowPatch(coordinates[-1], coordinates[0], arrowstyle="-|>", mutation_scale=14,
                               color=_PATH_COLOUR, linewidth=1.0, linestyle=(0, (3, 2)), shrinkA=7,
                               shrinkB=7, zorder=2, connectionstyle="arc3,rad=0.15")
        ax.add_patch(back)
        artists["travel"].append(back)
        ax.plot([], [], color=_PATH_COLOUR, linewidth=1.0, linestyle=(0, (3, 2)), label="way back to point 1")
    (dots,) = ax.plot(xs, ys, linestyle="none", marker="o", markersize=3, color=_PATH_COLOUR, zorder=4,
                      label=f"source positions ({count})")
    artists["points"].append(dots)
    for index in (0, count - 1):
        (marker,) = ax.plot(*coordinates[index], linestyle="none", marker="o", markersize=13,
                            color=_PATH_COLOUR, zorder=4)
        artists["points"].append(marker)
        number = ax.annotate(str(index + 1), coordinates[index], ha="center", va="center", color="white",
                             fontsize=8, fontweight="bold", zorder=5)
        artists["labels"].append(number)
    if not dwell_times:
        return
    # The time the source reaches each point: the dwell times of the points before it.
    arrivals = [0.0]
    for point in path[:-1]:
        arrivals.append(arrivals[-1] + point[3])
    marks = sorted({round(slot * (count - 1) / (_LONG_PATH_TIME_MARKS - 1)) for slot in range(_LONG_PATH_TIME_MARKS)})
    for index in marks:
        label = ax.annotate(f"{arrivals[index]:.3g} s", coordinates[index], xytext=(9, 7),
                            textcoords="offset points", fontsize=8, color=_PATH_COLOUR, zorder=5,
                            bbox={"boxstyle": "round,pad=0.15", "facecolor": "white", "edgecolor": "none",
                                  "alpha": 0.8})
        artists["labels"].append(label)


def plot_response(scene, sample_rate, point=0, ax=None, *, floor_db=-80.0):
    """Draws the echogram of a path point with its energy decay curve and reverberation time.

    Each nonzero sample of the impulse response is a stem at its delay, its level in dB relative
    to the direct sound (marked). The energy decay curve (backward integral, dB relative to the
    whole energy) is drawn over it with the line fitted to it, whose 60 dB decay is the
    reverberation time. The delay up to which the count of mirrored rooms models every image
    is marked: beyond it the response thins out.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
    point : int, optional
        Index of the path point (from 0).
    ax : matplotlib.axes.Axes, optional
        Where to draw; the current axes when omitted.
    floor_db : float, optional
        The lowest level shown.

    Returns
    -------
    dict
        ``taps``, ``direct``, ``decay``, ``fit`` (None when the curve does not fall 15 dB) and
        ``complete`` (the mark of the complete-tail delay) as matplotlib artists, and
        ``decay_time`` as `analysis.decay_time` returns it.
    """
    ax = _current_axes(ax)
    h = tavrenox.impulse_response(scene, sample_rate, point)
    count = scene.images_per_dimension
    delays, gains = tavrenox.image_sources(scene, sample_rate, point)
    middle = (count ** 3 - 1) // 2
    direct_delay = int(delays[middle])
    reference = abs(float(gains[middle])) or float(np.max(np.abs(h))) or 1.0
    milliseconds = 1000.0 * np.arange(len(h)) / sample_rate

    nonzero = np.nonzero(h)[0]
    levels = 20.0 * np.log10(np.abs(h[nonzero]) / reference)
    shown = levels >= floor_db
    taps = ax.vlines(milliseconds[nonzero][shown], floor_db, levels[shown], color="0.55", linewidth=0.6,
                     label="echogram: response samples (dB re direct sound)")
    (direct,) = ax.plot(milliseconds[direct_delay], 0.0, marker="v", markersize=9, color=_LISTENER_COLOUR,
                        linestyle="none", label=f"direct sound, {milliseconds[direct_delay]:.1f} ms")

    edc = analysis.energy_decay_curve(h)
    visible = np.isfinite(edc) & (edc >= floor_db)
    (decay,) = ax.plot(milliseconds[visible], edc[visible], color=_PATH_COLOUR, linewidth=1.6,
                       label="energy decay curve (dB re total energy)")

    complete = analysis.complete_tail(scene, sample_rate, point)
    if not math.isfinite(complete):
        complete = len(h)
    complete_mark = ax.axvline(1000.0 * complete / sample_rate, color="0.2", linestyle=":", linewidth=1.2,
                               label=f"complete up to {1000.0 * complete / sample_rate:.1f} ms "
                                     f"({count} rooms per dimension)")

    read = analysis.decay_time(h, sample_rate, end=complete)
    eyring = analysis.reverberation_times(scene)["eyring_seconds"]
    fit = None
    if read is not None:
        times = np.array([read["start"], read["stop"]]) / sample_rate
        line = read["intercept_db"] + read["slope_db_per_second"] * times
        label = f"{read['method']} fit: reverberation time {read['seconds']:.3g} s"
        if math.isfinite(eyring) and read["seconds"] < eyring:
            # The model's amplitudes fall as 1/distance², a diffuse field's as 1/distance.
            label += "\n(below Eyring's: amplitudes fall as 1/distance²)"
        (fit,) = ax.plot(1000.0 * times, line, color="black", linewidth=2.2, linestyle="--", label=label)
    else:
        # An empty entry in the legend says why no time is given.
        ax.plot([], [], color="black", linestyle="--",
                label="no reverberation time: the complete part of the response decays less than 15 dB")

    ax.set_ylim(floor_db, 6.0)
    # Up to where the decay curve leaves the picture, or the response ends.
    faded = np.nonzero(edc < floor_db)[0]
    end = int(faded[0]) if len(faded) else len(h) - 1
    end = max(end, complete, direct_delay + 1)
    ax.set_xlim(0.0, 1.05 * 1000.0 * end / sample_rate)
    ax.set_xlabel("delay (ms)")
    ax.set_ylabel("level (dB)")
    title = f"Echogram of point {point + 1}"
    if math.isfinite(eyring):
        title += f" (Eyring time of the room {eyring:.3g} s)"
    ax.set_title(title)
    ax.grid(True, linewidth=0.3)
    ax.legend(loc="best", fontsize=8)
    return {"taps": taps, "direct": direct, "decay": decay, "fit": fit, "complete": complete_mark,
            "decay_time": read}


def plot(scene, sample_rate, point=0, *, figure=None):
    """The whole picture of a scene: plan, elevation and the echogram of one path point.

    Parameters
    ----------
    scene : tavrenox.Scene
    sample_rate : float
    point : int, optional
        Index (from 0) of the path point whose images and echogram are drawn.
    figure : matplotlib.figure.Figure, optional
        Drawn into (cleared first); a new figure of pyplot's when omitted.

    Returns
    -------
    figure : matplotlib.figure.Figure
    artists : dict
        ``plan`` and ``elevation`` as `plot_scene` returns them, ``response`` as
        `plot_response` returns it.
    """
    if figure is None:
        import matplotlib.pyplot as plt

        figure = plt.figure(figsize=(10.0, 8.5))
    else:
        figure.clear()
    grid = figure.add_gridspec(2, 2, height_ratios=(1.0, 1.0))
    plan_ax = figure.add_subplot(grid[0, 0])
    elevation_ax = figure.add_subplot(grid[0, 1])
    response_ax = figure.add_subplot(grid[1, :])
    plan = plot_scene(scene, plan_ax, view="plan", images_of=point)
    elevation = plot_scene(scene, elevation_ax, view="elevation", images_of=point, dwell_times=False)
    response = plot_response(scene, sample_rate, point, response_ax)
    handles, labels = plan_ax.get_legend_handles_labels()
    x, y, z = scene.room
    figure.suptitle(f"Room {x:g} × {y:g} × {z:g} m, reflectivity {scene.reflectivity:g}, "
                    f"{scene.images_per_dimension} mirrored rooms per dimension, "
                    f"{sample_rate:g} samples/s", y=0.99, fontsize=11)
    figure.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, 0.96), ncol=6, fontsize=8,
                  frameon=False)
    figure.tight_layout(rect=(0.0, 0.0, 1.0, 0.93))
    return figure, {"plan": plan, "elevation": elevation, "response": response}
