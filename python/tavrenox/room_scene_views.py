"""What ``info`` and ``plot`` show of a physical room scene (TOML): its figures, its plan with the
microphones' patterns and directions and the source's path, and the echogram per octave band."""

import math

import numpy as np

from . import room as room_model

_WALLS = ("x = 0", "x = X", "y = 0", "y = Y", "floor", "ceiling")


def room_scene_info(scene):
    """The figures of a room scene, as a dict of plain values.

    Parameters
    ----------
    scene : tavrenox.RoomScene

    Returns
    -------
    dict
        ``room`` (size, volume, absorption table, speed of sound, air,
        the rt60 design where given), ``bands`` (centres in Hz with the
        Sabine and Eyring times of each), ``microphones``, ``source``
        (pattern, direction and path rows) with the distance, the direct
        delay and the omnidirectional direct pressure 1/(4πr) from each
        path point to each microphone, and ``render`` (the options).
    """
    values = scene.values
    room = scene.room
    size = np.asarray(values["room"]["size"], dtype=float)
    times = room.formula_times()
    c = values["room"]["speed_of_sound"]
    microphones = scene.microphone_positions
    arrivals = []
    for k, row in enumerate(scene.source_path, start=1):
        for m, position in enumerate(microphones, start=1):
            distance = float(np.linalg.norm(position - row[1:]))
            arrivals.append({"point": k, "microphone": m, "distance": distance,
                             "direct_delay_ms": 1000.0 * distance / c,
                             "direct_pressure": 1.0 / (4.0 * math.pi * distance) if distance > 0 else math.inf})
    return {
        "room": {"size": size.tolist(), "volume": float(np.prod(size)),
                 "absorption": np.asarray(values["room"]["absorption_bands"]).tolist(),
                 "speed_of_sound": c, "air_absorption": values["room"]["air_absorption"],
                 "temperature": values["room"]["temperature"], "humidity": values["room"]["humidity"],
                 "rt60": values["room"]["rt60"], "rt60_method": values["room"]["rt60_method"]},
        "bands": [{"centre_hz": float(f), "sabine_seconds": float(s), "eyring_seconds": float(e)}
                  for f, s, e in zip(room_model.BAND_CENTRES, times["sabine"], times["eyring"])],
        "microphones": [dict(m) for m in values["microphones"]],
        "source": {"pattern": values["source"]["pattern"], "direction": list(values["source"]["direction"]),
                   "moves": scene.moves, "path": scene.source_path.tolist()},
        "arrivals": arrivals,
        "render": dict(values["render"]),
    }


def format_room_scene_info(info):
    """The text ``info`` prints for the dict of ``room_scene_info``."""
    room = info["room"]
    x, y, z = room["size"]
    lines = [f"Room {x:g} x {y:g} x {z:g} m ({room['volume']:.4g} m³), speed of sound {room['speed_of_sound']:g} m/s, "
             + (f"air absorption at {room['temperature']:g} °C and {room['humidity']:g} % humidity"
                if room["air_absorption"] else "no air absorption")]
    if room["rt60"] is not None:
        lines.append(f"Absorption designed for rt60 {room['rt60']:g} s ({room['rt60_method']})")
    lines.append("")
    header = ["wall"] + [f"{b['centre_hz']:g} Hz" for b in info["bands"]]
    rows = [header] + [[name] + [f"{a:.3g}" for a in alpha] for name, alpha in zip(_WALLS, room["absorption"])]
    rows.append(["Sabine"] + [_seconds(b["sabine_seconds"]) for b in info["bands"]])
    rows.append(["Eyring"] + [_seconds(b["eyring_seconds"]) for b in info["bands"]])
    lines += _table(rows)
    lines.append("  (absorption α per wall and band; the formulas' reverberation times: an image-source "
                 "response in a shoebox decays more slowly)")
    lines.append("")
    rows = [["microphone", "position (m)", "pattern", "direction (az, el)"]]
    for m, microphone in enumerate(info["microphones"], start=1):
        rows.append([str(m), ", ".join(f"{v:g}" for v in microphone["position"]), microphone["pattern"],
                     ", ".join(f"{v:g}" for v in microphone["direction"])])
    lines += _table(rows)
    lines.append("")
    source = info["source"]
    lines.append(f"Source: {source['pattern']}, direction {', '.join(f'{v:g}' for v in source['direction'])}; "
                 + ("moves along its path:" if source["moves"] else "still"))
    rows = [["point", "time", "position (m)"]]
    for k, row in enumerate(source["path"], start=1):
        rows.append([str(k), f"{row[0]:g} s", ", ".join(f"{v:g}" for v in row[1:])])
    lines += _table(rows)
    lines.append("")
    rows = [["point", "microphone", "distance", "direct delay", "1/(4πr)"]]
    for arrival in info["arrivals"]:
        rows.append([str(arrival["point"]), str(arrival["microphone"]), f"{arrival['distance']:.3f} m",
                     f"{arrival['direct_delay_ms']:.2f} ms", f"{arrival['direct_pressure']:.4g}"])
    lines += _table(rows)
    lines.append("")
    render = info["render"]
    lines.append("Render: " + ", ".join(f"{key} {value}" for key, value in render.items() if value is not None))
    return "\n".join(lines)


def _seconds(value):
    return f"{value:.3g} s" if math.isfinite(value) else "unbounded"


def _table(rows):
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    return ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]


def plot_room_plan(scene, ax=None):
    """The plan (x-y) of a room scene: walls, microphones with their patterns' axes, source path.

    Parameters
    ----------
    scene : tavrenox.RoomScene
    ax : matplotlib.axes.Axes, optional
        Drawn into; a new figure's axes when omitted.

    Returns
    -------
    list of matplotlib.artist.Artist
    """
    if ax is None:
        import matplotlib.pyplot as plt

        ax = plt.figure().add_subplot()
    x, y, _ = scene.values["room"]["size"]
    artists = ax.plot([0, x, x, 0, 0], [0, 0, y, y, 0], color="black", linewidth=1.5)
    arrow = 0.06 * max(x, y)
    for m, microphone in enumerate(scene.values["microphones"], start=1):
        px, py, _ = microphone["position"]
        artists += ax.plot([px], [py], marker="o", color="tab:blue", linestyle="none")
        if microphone["pattern"] != "omni":
            azimuth, elevation = np.radians(microphone["direction"])
            artists.append(ax.annotate("", xy=(px + arrow * math.cos(elevation) * math.cos(azimuth),
                                               py + arrow * math.cos(elevation) * math.sin(azimuth)),
                                       xytext=(px, py), arrowprops={"arrowstyle": "->", "color": "tab:blue"}))
        # Labels alternate above and below: microphones of an array stand close together.
        artists.append(ax.annotate(f"{m} {microphone['pattern']}", (px, py), textcoords="offset points",
                                   xytext=(4, -12 if m % 2 else 6), fontsize=8, color="tab:blue"))
    path = scene.source_path
    artists += ax.plot(path[:, 1], path[:, 2], marker="s", color="tab:red", label="source")
    for k, row in enumerate(path, start=1):
        artists.append(ax.annotate(f"{row[0]:g} s" if scene.moves else "source", (row[1], row[2]),
                                   textcoords="offset points", xytext=(5, 5), fontsize=8, color="tab:red"))
    ax.set_aspect("equal")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_title("Plan: microphones (arrows: the axis of a directional pattern) and the source")
    return artists


def _low_pass_weight(frequencies, edge, width_octaves=0.25):
    """1 below `edge`, 0 above, with a raised-cosine step over ±width octaves in log frequency."""
    with np.errstate(divide="ignore"):
        position = np.clip((np.log2(np.maximum(frequencies, 1e-12)) - math.log2(edge)) / width_octaves, -1.0, 1.0)
    return 0.5 * (1.0 - np.sin(0.5 * math.pi * position))


def band_echograms(response, rate):
    """Energy of a response in each octave band, in dB over 1 ms frames.

    The bands are the model's octaves around 125 .. 8000 Hz (those
    whose centre lies below rate / 2), with edges at the geometric
    means of neighbouring centres and, for this picture, an outer edge
    half an octave beyond the first and last centre. Each band is cut
    from the spectrum of the zero-padded response by smooth (raised
    cosine, half an octave wide) steps that sum to one across bands, so
    that no band rings or wraps around.

    Parameters
    ----------
    response : array_like, 1-D
    rate : float

    Returns
    -------
    times : numpy.ndarray
        Start of each frame, seconds.
    levels : dict
        Band centre (Hz) → level of each frame in dB relative to the
        loudest frame of all bands.
    """
    h = np.asarray(response, dtype=float)
    frame = max(1, int(round(0.001 * rate)))
    centres = [f for f in room_model.BAND_CENTRES if f <= rate / 2] or [room_model.BAND_CENTRES[0]]
    edges = [centres[0] / math.sqrt(2.0)] + [c * math.sqrt(2.0) for c in centres]
    padded = 2 * len(h)
    spectrum = np.fft.rfft(h, padded)
    frequencies = np.fft.rfftfreq(padded, 1.0 / rate)
    count = len(h) // frame
    energies = {}
    for centre, low, high in zip(centres, edges[:-1], edges[1:]):
        weight = _low_pass_weight(frequencies, high) - _low_pass_weight(frequencies, low)
        band = np.fft.irfft(spectrum * weight, padded)[: count * frame]
        energies[centre] = (band ** 2).reshape(count, frame).sum(axis=1)
    peak = max(float(e.max()) for e in energies.values()) or 1.0
    with np.errstate(divide="ignore"):
        levels = {c: 10.0 * np.log10(e / peak) for c, e in energies.items()}
    return np.arange(count) * frame / rate, levels


def plot_room_echograms(scene, rate, microphone=0, ax=None, *, floor_db=-80.0):
    """The echogram per octave band of the response from the first path point to one microphone.

    Parameters
    ----------
    scene : tavrenox.RoomScene
    rate : float
    microphone : int, optional
        Index from 0.
    ax : matplotlib.axes.Axes, optional
    floor_db : float, optional
        The lowest level drawn.

    Returns
    -------
    list of matplotlib.artist.Artist
    """
    if ax is None:
        import matplotlib.pyplot as plt

        ax = plt.figure().add_subplot()
    from .commands._room_tools import sources_of

    responses = room_model.room_impulse_responses(scene.room, sources_of(scene, scene.source_path[:1, 1:]),
                                                  scene.microphones, rate, **scene.response_options())
    times, levels = band_echograms(responses[0, microphone], rate)
    artists = []
    for centre, level in levels.items():
        artists += ax.plot(1000.0 * times, np.maximum(level, floor_db), linewidth=0.8,
                           label=f"{centre:g} Hz")
    ax.set_ylim(floor_db, 3.0)
    ax.set_xlabel("time after emission (ms)")
    ax.set_ylabel("energy per 1 ms (dB)")
    pattern = scene.values["microphones"][microphone]["pattern"]
    ax.set_title(f"Echogram per octave band: source point 1 to microphone {microphone + 1} ({pattern})")
    ax.legend(fontsize=7, ncol=2)
    return artists


def plot_room_scene(scene, rate, microphone=0, *, figure):
    """The whole figure of ``plot`` for a room scene: the plan above, the echograms below."""
    plan, echogram = figure.subplots(2, 1, gridspec_kw={"height_ratios": [1.2, 1.0]})
    plot_room_plan(scene, plan)
    plot_room_echograms(scene, rate, microphone, echogram)
    figure.tight_layout()
    return figure
