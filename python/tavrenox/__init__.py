"""tavrenox: the exact shoebox-room renderer on numpy arrays.

A dry 16-bit signal and a scene (a rectangular room, its wall
reflectivity, a listener and a path of source positions with dwell
times) give the signal the listener hears: every wall reflection is an
image source, and the source jumps from position to position as its
dwell times run out. ``render`` gives, byte for byte, the samples the
command ``tavrenox IN OUT SCENE`` writes for the same input, without
files and without starting a process.

Scenes
    Scene                 room, walls, listener and path; Scene.from_file,
                          Scene.parse, Scene(...), scene.to_text()
Rendering
    render                int16 samples in, int16 samples out
    render_file           a WAV file through a scene file, as the command
Tables and motion
    image_sources         delay and gain of every image source
    impulse_response      the gains summed per delay
    switch_samples        where the source moves
    history_length        the samples of history a render keeps
Smooth motion
    render_smooth         any samples in, float64 out, no clicks at switches
    trajectory            a path walking along waypoints at a steady speed
Physical room model (tavrenox.room)
    Room                  six walls, absorption per wall and octave band,
                          speed of sound, air absorption; Room.from_rt60
    Microphones           positions, directivity patterns and directions
    room_impulse_responses  (S, M, L) responses: 1/(4πr), fractional delays
    render_room           a moving source by the crossfading engine
    diffuse_noise         a diffuse noise field at omni microphones
    reverberation_time    T20 / T30 of a response
    early_decay_time      EDT of a response
    direct_to_reverberant_ratio  DRR in dB
    clarity               C50 (C80) in dB
Machine
    allowed_cpus          the CPUs a render may use
    make_plans            measure this machine's transform plans (faster renders, same bytes)
    plans_path            the file they are kept in
    background_plans      whether renders have them made in the background
Errors
    Error                 a ValueError carrying the command's message line (.line)
Planning a scene (tavrenox.analysis, tavrenox.plotting)
    scene_info            direct sound, moves, complete tail, reverberation,
                          levels and safe gain: what ``info`` prints
    scene_figures         the same with the points and moves as arrays
    complete_tail         the delay up to which a count models every image
    count_for_tail        the smallest count that models a tail completely
    reverberation_times   Sabine and Eyring times of the room
    energy_decay_curve    Schroeder's backward integral of a response
    decay_time            the reverberation time read off that curve
    safe_gain             the largest gain no output sample saturates with
    impulse_responses     the responses of path points
    write_impulse_responses  the same as WAV or npy files, with a description
    plot_scene            room, listener, path and images, plan or elevation
    plot_response         echogram, energy decay curve, reverberation time
    plot                  the whole figure of ``python3 -m tavrenox plot``
The physical model's scene file (TOML)
    read_room_scene       a scene file as a RoomScene (room, microphones,
                          source path, render options)
    parse_room_scene      the same from its text
    room_scene_to_text    TOML text that reads back to the identical scene

``tavrenox.__version__`` is the version of the package and of the C++
library it is built from.

Nothing here prints: errors are exceptions, saturation is a
RuntimeWarning. The commands of ``python3 -m tavrenox`` are built on
these functions.

Examples
--------
>>> import numpy, tavrenox
>>> scene = tavrenox.Scene(room=(8, 6, 3), listener=(6, 4, 1.7),
...                        path=[(1, 1, 1.5, 0.8), (4, 5, 1.5, 0.8)],
...                        reflectivity=0.85, repeat=True)
>>> dry = numpy.zeros(44100, dtype=numpy.int16)
>>> dry[::4410] = 10000
>>> wet = tavrenox.render(dry, 44100, scene)
>>> h = tavrenox.impulse_response(scene, 44100)
"""

import importlib

from ._tavrenox import (
    __version__,
    Error,
    Scene,
    allowed_cpus,
    history_length,
    image_sources,
    impulse_response,
    background_plans,
    make_plans,
    plans_path,
    render,
    render_file,
    render_smooth,
    switch_samples,
)
from .trajectories import trajectory
from . import _plan_maker
from . import _tavrenox

_tavrenox._set_plan_maker(_plan_maker.maker_command())


def _scene_from_text(text):
    """The scene of a pickle: its scene-file text read back (see ``Scene.__reduce__``)."""
    return Scene.parse(text)


def _reduce_scene(scene):
    # A module-level function rebuilds the scene, so that every pickle protocol (0 and 1 too, which
    # cannot rebuild an extension object from its state) stores it as its scene-file text.
    return (_scene_from_text, (scene.to_text(),))


Scene.__reduce__ = _reduce_scene

# The numpy-based parts are imported when first used: a command that needs none of them (a batch
# of the program's renders) starts in a fifth of the time.
_LAZY_NAMES = {
    "analysis": ("complete_tail", "count_for_tail", "decay_time", "energy_decay_curve", "impulse_responses",
                 "reverberation_times", "safe_gain", "saturating_samples", "scene_figures", "scene_info",
                 "time_varying_response", "write_impulse_responses"),
    "diffuse_field": ("diffuse_noise",),
    "plotting": ("plot", "plot_response", "plot_scene"),
    "room": ("Microphones", "Room", "clarity", "direct_to_reverberant_ratio", "early_decay_time",
             "render_room", "reverberation_time", "room_impulse_responses"),
    "room_scene": ("RoomScene", "parse_room_scene", "read_room_scene", "room_scene_to_text"),
}
_LAZY_MODULE_OF = {name: module for module, names in _LAZY_NAMES.items() for name in names}


def __getattr__(name):
    # The modules themselves too, as ``tavrenox.analysis`` was an attribute once imported here.
    if name in _LAZY_NAMES:
        return importlib.import_module(f"{__name__}.{name}")
    module = _LAZY_MODULE_OF.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY_NAMES) | set(_LAZY_MODULE_OF))


__all__ = [
    "Error",
    "Scene",
    "allowed_cpus",
    "history_length",
    "image_sources",
    "impulse_response",
    "background_plans",
    "make_plans",
    "plans_path",
    "render",
    "render_file",
    "render_smooth",
    "switch_samples",
    "trajectory",
]

# The compiled names belong to this package as far as help() and repr() are concerned.
for _name in __all__:
    try:
        globals()[_name].__module__ = __name__
    except (AttributeError, TypeError):
        pass
del _name

__all__ += [
    "complete_tail",
    "count_for_tail",
    "decay_time",
    "energy_decay_curve",
    "impulse_responses",
    "plot",
    "plot_response",
    "plot_scene",
    "reverberation_times",
    "safe_gain",
    "saturating_samples",
    "scene_info",
    "scene_figures",
    "time_varying_response",
    "write_impulse_responses",
    "Microphones",
    "Room",
    "clarity",
    "direct_to_reverberant_ratio",
    "early_decay_time",
    "render_room",
    "diffuse_noise",
    "reverberation_time",
    "room_impulse_responses",
    "RoomScene",
    "parse_room_scene",
    "read_room_scene",
    "room_scene_to_text",
]
