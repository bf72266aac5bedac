// The shared argument conversions of the extension (see conversions.hpp).
#include "conversions.hpp"

#include <Python.h>

#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

// Yields the bare class name, without its module. It calls into Python, so number_from and
// whole_number_from clear the pending error before they build a message with it.
std::string type_name(const py::handle& value) {
    return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// The pending Python error's text, cleared: the reason a conversion failed.
std::string pending_error_text() {
    // Constructing this takes the pending error and clears the indicator, so an error must be
    // pending when the function is called.
    py::error_already_set pending;
    return py::str(pending.value()).cast<std::string>();
}

}  // namespace

double number_from(const py::handle& value, const std::string& name) {
    // Text is refused by type first, since a str or bytes subclass that defines __float__ would
    // otherwise convert.
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || value.is_none())
        throw py::type_error(name + " must be a number, not " + type_name(value));
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is both the failure result and a valid value; only a pending error tells them apart, so
    // an argument of -1.0 passes.
    if (number == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            throw py::value_error(name + " is too large for a float");
        }
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(name + " must be a number, not " + type_name(value));
        }
        throw py::value_error(name + " could not be read as a number: " + pending_error_text());
    }
    return number;
}

long long whole_number_from(const py::handle& value, const std::string& name, long long lowest,
                            long long highest) {
    // Accepts what defines __index__, so True reads as 1 while 3.0 is a TypeError.
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw py::type_error(name + " must be an int, not " + type_name(value));
        }
        throw py::value_error(name + " could not be read as an int: " + pending_error_text());
    }
    // Takes over the new reference from PyNumber_Index, so it is released on the throwing paths
    // too.
    const py::object whole = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (number == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
    // Overflow has to be tested apart from the range: 10**30 comes back as -1 with overflow 1, and
    // -1 may lie within the bounds. The message prints the Python integer, which keeps all its
    // digits.
    if (overflow != 0 || number < lowest || number > highest)
        throw py::value_error(name + " must be from " + std::to_string(lowest) + " to " + std::to_string(highest) +
                              ", not " + py::repr(whole).cast<std::string>());
    return number;
}

std::vector<double> numbers_from(const py::handle& value, std::size_t count, const std::string& name,
                                 const char* fields) {
    const std::string shape = name + " must be a sequence of " + std::to_string(count) + " numbers " + fields;
    if (!py::isinstance<py::sequence>(value) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        throw py::type_error(shape + ", not " + type_name(value));
    const py::sequence sequence = py::reinterpret_borrow<py::sequence>(value);
    if (py::len(sequence) != count) throw py::type_error(shape + ", not " + std::to_string(py::len(sequence)));
    std::vector<double> numbers;
    // The index joins the name, so a string in second place of "listener" is reported as
    // "listener[1] must be a number, not str".
    for (std::size_t i = 0; i < count; ++i)
        numbers.push_back(number_from(sequence[i], name + "[" + std::to_string(i) + "]"));
    return numbers;
}

py::array numpy_array(const py::object& samples, const std::string& kinds, const std::string& dtype) {
    if (!py::isinstance<py::array>(samples))
        throw py::type_error("samples must be a numpy array of " + kinds + ", not " + type_name(samples) +
                             "; convert with numpy.asarray(samples, dtype=numpy." + dtype + ")");
    // Another reference to the same array, with no copy; its dtype is not checked here.
    return py::reinterpret_borrow<py::array>(samples);
}

void require_one_channel(const py::array& samples, const std::string& advice) {
    // A zero-dimensional array and one of shape (100, 1) are refused as well.
    if (samples.ndim() != 1)
        throw py::value_error("samples must be one-dimensional (one channel), not of shape " +
                              py::str(samples.attr("shape")).cast<std::string>() + advice);
}

EngineChoice engine_choice_for_threads(const py::object& threads) {
    EngineChoice choice;
    if (threads.is_none()) return choice;
    // bool is a subclass of int in Python, so True would otherwise count as one thread.
    if (py::isinstance<py::bool_>(threads) || !py::isinstance<py::int_>(threads))
        throw py::type_error("threads must be an int or None");
    // Compared as Python integers, so that a count beyond 64 bits caps like any other.
    const py::int_ count = threads.cast<py::int_>();
    if (count < py::int_(1)) throw py::value_error("threads must be at least 1 (None: every CPU the process may use)");
    // Never more workers than the CPUs the process may use: the count only caps.
    const unsigned allowed = allowed_cpu_count();
    // The cast runs only for counts below the cap, so it cannot overflow: with 8 CPUs allowed, 3
    // gives 3 and 10**30 gives 8.
    choice.thread_count = count < py::int_(allowed) ? count.cast<unsigned>() : allowed;
    return choice;
}

}  // namespace tavrenox
