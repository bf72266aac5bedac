// tavrenox.Error: the library's RunError as a Python exception, a ValueError whose text is the
// message of the line the command prints for the same fault; the whole line is kept beside it.
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "bindings.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

constexpr const char* error_doc = R"doc(A scene, an input or a render the library refuses.

A subclass of ValueError, made from the one line the ``tavrenox``
command prints for the same fault. ``str(error)`` is its message
without the leading ``Error: ``, the line end and trailing blanks, for
example ``Line 3 requires 3 parameters (X,Y,Z): the room dimensions``
or ``Unable to open missing.txt for input``.

Parameters
----------
line : str
    The command's line, for example ``Error: Listener position puts
    listener outside of room``; a line end is dropped.

Attributes
----------
line : str
    The command's whole line without its line end, as it prints it:
    ``Error: Line 3 requires 3 parameters (X,Y,Z): the room
    dimensions``.
)doc";

constexpr const char* line_prefix = "Error: ";

std::string without_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// The line's message: the prefix the command puts before it and the blanks after it dropped.
std::string message_of(const std::string& line) {
    std::string message = line.rfind(line_prefix, 0) == 0 ? line.substr(std::char_traits<char>::length(line_prefix))
                                                          : line;
    while (!message.empty() && (message.back() == ' ' || message.back() == '\t')) message.pop_back();
    return message;
}

// The library's lines hold paths as the system gave them, which need not be UTF-8: bytes that
// are not are shown escaped (\xff), never lost.
py::str text_of(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void bind_errors(py::module_& module) {
    // Lives as long as the interpreter; the translator below raises it.
    static py::exception<RunError> error(module, "Error", PyExc_ValueError);
    error.attr("__doc__") = error_doc;
    error.attr("__module__") = "tavrenox";
    // args holds the whole line, so that an Error pickles and compares as the line it was made
    // from; str() gives the message.
    error.attr("__init__") = py::cpp_function(
        [](const py::object& self, const py::str& line) {
            // Text made from a path of the system (surrogate escapes) encodes with escapes too.
            const std::string whole =
                without_line_end(line.attr("encode")("utf-8", "backslashreplace").cast<std::string>());
            py::module_::import("builtins").attr("ValueError").attr("__init__")(self, text_of(whole));
            self.attr("line") = text_of(whole);
        },
        py::is_method(error), py::arg("line") = py::str(""));
    error.attr("__str__") = py::cpp_function(
        [](const py::object& self) {
            const py::object line = py::getattr(self, "line", py::str());
            return text_of(message_of(py::str(line).attr("encode")("utf-8", "backslashreplace").cast<std::string>()));
        },
        py::is_method(error));
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const RunError& run_error) {
            const py::object instance = py::handle(error.ptr())(text_of(run_error.message));
            PyErr_SetObject(error.ptr(), instance.ptr());
        }
    });
}

}  // namespace tavrenox
