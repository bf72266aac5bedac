// tavrenox.Error: the library's RunError as a Python exception, a ValueError whose text is the
// line the command prints for the same fault, without its line end.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "bindings.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

constexpr const char* error_doc = R"doc(A scene, an input or a render the library refuses.

A subclass of ValueError. Its text is the one line the ``tavrenox``
command prints for the same fault, without the line end, for example
``Error: Line 3 requires 3 parameters (X,Y,Z): the room dimensions``
or ``Unable to open missing.txt for input``.
)doc";

}  // namespace

void bind_errors(py::module_& module) {
    // Lives as long as the interpreter; the translator below raises it.
    static py::exception<RunError> error(module, "Error", PyExc_ValueError);
    error.attr("__doc__") = error_doc;
    error.attr("__module__") = "tavrenox";
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const RunError& run_error) {
            std::string line = run_error.message;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            PyErr_SetString(error.ptr(), line.c_str());
        }
    });
}

}  // namespace tavrenox
