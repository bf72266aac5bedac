"""The physical model's scene file (TOML) as the module's objects.

The library reads and writes the file (every check and message is
there); this module only turns its values into the objects of the room
model's functions, so the commands and the batch never parse TOML.
"""

import os

import numpy

from . import _tavrenox
from .scene_kind import is_room_scene_file  # noqa: F401 (part of this module's interface)


class RoomScene:
    """A scene of the physical room model, as read from a scene file.

    Attributes
    ----------
    values : dict
        The scene's values under the file's own keys: ``room``,
        ``microphones`` (a list), ``source`` and ``render``, each a dict
        (see the README's scene-file section). ``room["absorption_bands"]``
        is the (6, 7) table of α per wall and band in every form, the
        design's for a scene that gives ``rt60``. Keys the file does not
        give hold their defaults, or None where unset.
    """

    def __init__(self, values):
        self.values = values

    @property
    def rate(self):
        """int or None: ``render.rate``, the scene's sample rate."""
        return self.values["render"]["rate"]

    @property
    def room(self):
        """tavrenox.Room: the room with its absorption table."""
        from .room import Room

        room = self.values["room"]
        return Room(
            room["size"],
            room["absorption_bands"],
            speed_of_sound=room["speed_of_sound"],
            air_absorption=room["air_absorption"],
            temperature=room["temperature"],
            humidity=room["humidity"],
        )

    @property
    def microphone_positions(self):
        """numpy.ndarray: (M, 3) positions of the microphones."""
        return numpy.array([m["position"] for m in self.values["microphones"]], dtype=float)

    @property
    def microphones(self):
        """tavrenox.Microphones: positions, patterns and directions."""
        from .room import Microphones

        listed = self.values["microphones"]
        return Microphones(
            self.microphone_positions,
            patterns=[m["pattern"] for m in listed],
            directions=numpy.array([m["direction"] for m in listed], dtype=float),
        )

    @property
    def source_path(self):
        """numpy.ndarray: (N, 4) rows t, x, y, z; one row at t = 0 for a still source."""
        source = self.values["source"]
        if source["path"] is not None:
            return numpy.array(source["path"], dtype=float)
        return numpy.array([[0.0, *source["position"]]])

    @property
    def moves(self):
        """bool: whether the file gives a path rather than one position."""
        return self.values["source"]["path"] is not None

    def response_options(self):
        """Keyword arguments of ``room_impulse_responses`` the scene sets.

        Returns
        -------
        dict
            ``length``, ``max_order``, ``fractional_taps`` and ``highpass``.
        """
        render = self.values["render"]
        return {key: render[key] for key in ("length", "max_order", "fractional_taps", "highpass")}

    def render_options(self):
        """Keyword arguments of ``render_room`` the scene sets.

        Returns
        -------
        dict
            The response options with ``crossfade``,
            ``late_crossfade``, ``late_after``, ``tail``, ``motion`` and
            ``early_order``, and ``array_path`` where the scene's
            microphones move as an array.
        """
        render = self.values["render"]
        options = self.response_options()
        options.update(crossfade=render["crossfade"], late_crossfade=render["late_crossfade"],
                       late_after=render["late_after"], tail=render["tail"], motion=render["motion"],
                       early_order=render["early_order"])
        array = self.values.get("array") or {}
        if array.get("path") is not None:
            options["array_path"] = array["path"]
        return options

    def to_text(self):
        """The scene as TOML text that reads back to the identical scene.

        Returns
        -------
        str
        """
        return room_scene_to_text(self.values)

    def __eq__(self, other):
        if not isinstance(other, RoomScene):
            return NotImplemented
        return self.to_text() == other.to_text()

    __hash__ = None

    def __repr__(self):
        return "tavrenox.parse_room_scene(%r)" % self.to_text()


def read_room_scene(path):
    """Reads a scene file of the physical model.

    Parameters
    ----------
    path : str or os.PathLike
        The TOML scene file.

    Returns
    -------
    RoomScene

    Raises
    ------
    tavrenox.Error
        ``Unable to open PATH for input``, or one line that names the
        refused key and its value, for example
        ``Error: room.absorption[5] = 1.2 is outside [0, 1] (the ceiling)``.
    """
    return RoomScene(_tavrenox._read_room_scene(os.fspath(path)))


def parse_room_scene(text, source_name="scene"):
    """Reads a scene of the physical model from its TOML text.

    Parameters
    ----------
    text : str
        The text of a scene file.
    source_name : str, optional
        The name syntax errors give the text (default ``"scene"``).

    Returns
    -------
    RoomScene

    Raises
    ------
    tavrenox.Error
        As ``read_room_scene``.
    """
    return RoomScene(_tavrenox._parse_room_scene(text, source_name))


def room_scene_to_text(scene):
    """The TOML text of a scene, which reads back to the identical scene.

    Parameters
    ----------
    scene : RoomScene or dict
        A scene, or its values under the file's keys (``room``,
        ``microphones``, ``source``, ``render``): absorption as one
        number, 6 or (6, 7) values, or ``rt60`` (with ``rt60_method``
        and ``rt60_source``, the point the simulated design measures
        at with the scene's microphones) instead; paths as rows (t, x, y, z). Absent keys and None take
        the file's defaults.

    Returns
    -------
    str
        Every double written so that it reads back as the same double.

    Raises
    ------
    tavrenox.Error
        For a value the scene file refuses, with the reader's line.
    KeyError, TypeError, ValueError
        For a dict of the wrong shape.
    """
    values = scene.values if isinstance(scene, RoomScene) else scene
    return _tavrenox._room_scene_to_text(values)


