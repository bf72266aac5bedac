// The areas of the extension module tavrenox._tavrenox: each binds one part of the library's
// public interface and is called once from module.cpp, the errors first (the other areas raise
// them).
#pragma once

#include <pybind11/pybind11.h>

// Seen wherever a Scene is converted: the guard against a Scene never initialised.
#include "conversions.hpp"

namespace tavrenox {

// tavrenox.Error and the translation of the library's RunError into it.
void bind_errors(pybind11::module_& module);

// tavrenox.Scene.
void bind_scene(pybind11::module_& module);

// tavrenox.render and tavrenox.render_file.
void bind_render(pybind11::module_& module);

// tavrenox.image_sources, tavrenox.impulse_response and tavrenox.switch_samples.
void bind_tables(pybind11::module_& module);
void bind_point_figures(pybind11::module_& module);

// tavrenox.allowed_cpus.
void bind_machine(pybind11::module_& module);

// tavrenox.render_smooth.
void bind_smooth(pybind11::module_& module);

// The physical room model's compiled functions (wrapped by python/tavrenox/room.py).
void bind_room(pybind11::module_& module);

// The physical model's scene file: _read_room_scene, _parse_room_scene and _room_scene_to_text,
// wrapped by the package's room_scene.py.
void bind_room_scene(pybind11::module_& module);

}  // namespace tavrenox
