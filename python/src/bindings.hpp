// The areas of the extension module tavrenox._tavrenox: each binds one part of the library's
// public interface and is called once from module.cpp, the errors first (the other areas raise
// them).
#pragma once

#include <pybind11/pybind11.h>

#include "tavrenox/engine_choice.hpp"

namespace tavrenox {

// tavrenox.Error and the translation of the library's RunError into it.
void bind_errors(pybind11::module_& module);

// tavrenox.Scene.
void bind_scene(pybind11::module_& module);

// tavrenox.render and tavrenox.render_file.
void bind_render(pybind11::module_& module);

// tavrenox.image_sources, tavrenox.impulse_response and tavrenox.switch_samples.
void bind_tables(pybind11::module_& module);

// tavrenox.allowed_cpus.
void bind_machine(pybind11::module_& module);

// tavrenox.render_smooth.
void bind_smooth(pybind11::module_& module);

// The physical room model's compiled functions (wrapped by python/tavrenox/room.py).
void bind_room(pybind11::module_& module);

// The engine choice of a `threads` argument: None for every CPU the process may use, otherwise a
// positive int. Raises ValueError or TypeError for anything else.
EngineChoice engine_choice_for_threads(const pybind11::object& threads);

}  // namespace tavrenox
