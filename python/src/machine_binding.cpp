// tavrenox.allowed_cpus: how many CPUs a render may use; make_plans and plans_path: the measured
// transform plans of this machine; _set_plan_maker and _make_plans_in_background: how the module's
// renders have them made in the background (by this interpreter: see tavrenox/_plan_maker.py).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

// Functions that run with the GIL released are bound through a lambda here: the release has to
// come after pybind11 has turned the Python arguments into C++ values and has to end before a
// result is turned back into Python objects.
void bind_machine(py::module_& module) {
    module.def("allowed_cpus", &allowed_cpu_count, R"doc(The number of CPUs this process may use.

Its CPU affinity mask, lowered to the cgroup CPU quota where one is set;
at least 1. A render with ``threads=None`` starts this many workers, and
no render starts more.

Returns
-------
int
)doc");
    // The list of lengths is converted to a vector of std::size_t before the body runs, so a
    // negative or non-integer length is refused with a TypeError and no measuring starts.
    module.def(
        "make_plans",
        [](const std::vector<std::size_t>& lengths) {
            // Declared outside the block below so that the plans outlive the release and can be
            // read once the GIL is held again.
            std::vector<MeasuredPlan> made;
            {
                // No Python object may be touched until this scope ends. If the measuring throws,
                // the destructor takes the GIL back during unwinding, before pybind11 turns the
                // exception into a Python one.
                py::gil_scoped_release released;
                made = make_measured_plans(lengths);
            }
            // The list and its dicts are Python objects, so they are built only here, with the GIL
            // held again. The py::arg names become the dict keys that callers read.
            py::list results;
            for (const MeasuredPlan& plan : made)
                results.append(py::dict(py::arg("length") = plan.length, py::arg("error_ratio") = plan.error_ratio,
                                        py::arg("kept") = plan.kept));
            return results;
        },
        py::arg("lengths") = std::vector<std::size_t>{}, R"doc(Measures the transform plans of this machine.

Renders plan their transforms by estimate unless this machine's cache
folder holds measured plans of the length they use: those run faster,
with the same output bytes. This makes them, once per machine and
length: each pair is measured, its error checked against an
extended-precision transform, and written into ``plans_path()`` when it
stays well below what the engines' proof of exactness assumes (a render
checks the pair again when it loads it).

Parameters
----------
lengths : list of int, optional
    Transform lengths; every length the engines can choose up to 2**21
    when empty (minutes).

Returns
-------
list of dict
    ``length``, ``error_ratio`` (the measured error over the assumed
    constant) and ``kept`` for each length.
)doc");
    module.def(
        "_set_plan_maker", [](const std::vector<std::string>& command) { set_plan_maker_command(command); },
        py::arg("command"), "How this process starts a maker of measured plans (the length is added).");
    module.def(
        "_make_plans_in_background",
        [](const std::vector<std::size_t>& lengths, int lock_descriptor) {
            // Both arguments are plain C++ values by now, so nothing in this scope needs the GIL.
            // The descriptor is handed on as it came, -1 when the caller gave none.
            py::gil_scoped_release released;
            make_measured_plans_in_background(lengths, lock_descriptor);
        },
        py::arg("lengths"), py::arg("lock_descriptor") = -1,
        "Measures the lengths the plans file lacks, at the lowest priority on one CPU.");
    module.def("background_plans", &background_plans_enabled, R"doc(Whether renders make measured plans in the background.

A render whose transform length has no measured plans in this machine's
file starts a maker of them (a process at the lowest priority, on one
CPU, one at a time) and renders on with plans made by estimate; later
renders use the measured ones, with the same output bytes. Off when the
environment variable ``TAVRENOX_BACKGROUND_PLANS`` is ``0``, ``off``,
``no`` or ``false``.

Returns
-------
bool
)doc");
    module.def("plans_path", &measured_plans_path, R"doc(The file of this machine's measured plans.

``$XDG_CACHE_HOME/tavrenox`` (or ``~/.cache/tavrenox``) and a name made
from the processor model, the transform library's version, the host
name and the machine id: a shared cache folder never hands one
machine's plans to another. Empty when neither folder is known.
)doc");
}

}  // namespace tavrenox
