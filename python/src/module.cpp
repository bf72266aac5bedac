// The extension module tavrenox._tavrenox: the library's public interface for Python. The
// package tavrenox re-exports its names; every rule lives in the library, the binding only
// converts arguments and results and releases the GIL while the library works.
#include <pybind11/pybind11.h>

#include "bindings.hpp"

using namespace tavrenox;

PYBIND11_MODULE(_tavrenox, module) {
    module.doc() = "The compiled part of the tavrenox package; use the names of `tavrenox` itself.";
    // The CMake project's version, passed by both builds (CMake and setup.py).
    module.attr("__version__") = TAVRENOX_VERSION;
    bind_errors(module);
    bind_scene(module);
    bind_render(module);
    bind_tables(module);
    bind_point_figures(module);
    bind_machine(module);
    bind_smooth(module);
    bind_room(module);
    bind_room_scene(module);
}
