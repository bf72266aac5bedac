// The extension module tavrenox._tavrenox: the library's public interface for Python. The
// package tavrenox re-exports its names; every rule lives in the library, the binding only
// converts arguments and results and releases the GIL while the library works.
#include <fftw3.h>
#include <pybind11/pybind11.h>

#include "bindings.hpp"

PYBIND11_MODULE(_tavrenox, module) {
    module.doc() = "The compiled part of the tavrenox package; use the names of `tavrenox` itself.";
    // The GIL is released during renders, so renders in several Python threads plan their FFTs
    // at the same time; FFTW's planner is shared and must be told to lock.
    fftw_make_planner_thread_safe();
    bind_errors(module);
    bind_scene(module);
    bind_render(module);
    bind_tables(module);
    bind_machine(module);
    bind_smooth(module);
}
