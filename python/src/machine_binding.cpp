// tavrenox.allowed_cpus: how many CPUs a render may use.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

void bind_machine(py::module_& module) {
    module.def("allowed_cpus", &allowed_cpu_count, R"doc(The number of CPUs this process may use.

Its CPU affinity mask, lowered to the cgroup CPU quota where one is set;
at least 1. A render with ``threads=None`` starts this many workers, and
no render starts more.

Returns
-------
int
)doc");
}

}  // namespace tavrenox
