// tavrenox.render_smooth: the smooth-motion render of int16 or floating-point samples, with the GIL
// released while the library renders.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "conversions.hpp"
#include "interruptible.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

using Values = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The defaults stated in this text (crossfade 0.005, tail False, threads None) are set by the
// arguments in bind_smooth and must be kept the same in both places.
constexpr const char* render_smooth_doc = R"doc(Renders samples through a scene with smooth motion: no clicks.

A second model of the moving source, beside the exact ``render``. Each
input sample passes through the response (the same image sources,
delays and gains) of the position the source held when the sample was
emitted, so the reverberation of earlier sound keeps ringing with the
response it was emitted into, as it does in a room. At each switch the
input crossfades from one position's response to the next with
complementary raised-cosine ramps that sum to one, centred on the
switch. The switches are those of ``render`` (see ``switch_samples``).

The exact model swaps the response for the whole history at each
switch, so its output jumps there (a click); this one does not. A
source that never moves gives ``render``'s result before its rounding:
within one step of its samples.

The GIL is released while the samples are rendered; Ctrl-C stops the
render between its steps (KeyboardInterrupt).

Parameters
----------
samples : numpy.ndarray of int16 or floating point, one-dimensional
    The dry signal, in any scale (int16 samples, or floats such as
    soundfile's [-1, 1]); any stride. The array is not changed.
sample_rate : float
    Samples per second, positive and finite.
scene : Scene
    The room, listener and source path; its gain is applied.
crossfade : float, optional
    Length of each crossfade in seconds (default 0.005), 0 or more. A
    ramp never lasts longer than either of the two stays it joins, so
    that every sample is shared by at most two positions. 0 moves the
    input from one response to the next between two samples.
tail : bool, optional
    Also render the reverberation after the input ends (default
    False): the result is longer by the longest delay of the positions
    the input passed through.
threads : int, optional
    Most worker threads to use (at least 1). None (the default): one
    per CPU the process may use. The result is the same for every
    thread count.

Returns
-------
numpy.ndarray of float64
    The output in the input's units (int16 input: int16 units),
    neither rounded nor limited: ``len(samples)`` values, or that plus
    the longest delay with ``tail=True``.

Raises
------
TypeError
    When ``samples`` is not a numpy array of int16 or floating point.
ValueError
    When ``samples`` is not one-dimensional or ``threads`` is below 1.
tavrenox.Error
    For a rate that is not positive and finite, a negative or
    non-finite crossfade, an input sample that is not finite, a scene
    the command refuses (the listener on an image of the source, sizes
    that do not fit) and when memory runs out.

Examples
--------
>>> import numpy, tavrenox
>>> scene = tavrenox.Scene(room=(10, 8, 3), listener=(5, 2, 1.5),
...     path=tavrenox.trajectory([(1, 3.5, 1.5), (9, 3.5, 1.5)], 1.4, 0.35),
...     reflectivity=0.8)
>>> tone = numpy.sin(2 * numpy.pi * 440 * numpy.arange(44100 * 6) / 44100)
>>> wet = tavrenox.render_smooth(tone, 44100, scene, tail=True)
)doc";

// The samples as a contiguous float64 array: int16 and floating-point arrays only.
Values sample_values(const py::object& samples) {
    // The checks run on the array as it was given, before any conversion. Afterwards everything is
    // float64 and the original type can no longer be told.
    const py::array array = numpy_array(samples, "int16 or floating point", "float64");
    const py::dtype dtype = array.dtype();
    // Kind 'i' means signed integers, and two bytes narrow that to int16. An int32 array fails on
    // its size and a uint16 array on its kind 'u'. Kind 'f' below admits every real floating-point
    // width, while complex arrays have kind 'c' and are refused.
    const bool int16 = dtype.kind() == 'i' && dtype.itemsize() == 2;
    if (!int16 && dtype.kind() != 'f')
        throw py::type_error("samples have dtype " + py::str(py::handle(dtype)).cast<std::string>() +
                             ", but render_smooth takes int16 or floating-point samples: convert with "
                             "samples.astype(numpy.float64) (the output keeps the input's units)");
    // Comes after the type test, so a two-dimensional int32 array is first reported for its dtype.
    require_one_channel(array, "; average the channels first, for example samples.mean(axis=1)");
    // The values are not scaled: an int16 sample of 1000 becomes 1000.0, which is why the output
    // is in the units of the input.
    return contiguous<double>(array);
}

// Collects the options, checks the samples, renders and wraps the result without copying it. All
// Python arguments are turned into C++ values before the render starts, since the render runs
// without the GIL.
py::array_t<double> render_smooth_samples(const py::object& samples, double sample_rate, const SceneParameters& scene,
                                          double crossfade, bool tail, const py::object& threads) {
    SmoothOptions options;
    options.crossfade_seconds = crossfade;
    options.tail = tail;
    // Only the thread count of the engine choice is used; the rest of it is dropped.
    options.thread_count = engine_choice_for_threads(threads).thread_count;
    // This local keeps the sample buffer alive. The pointer taken from it below is used during the
    // whole render, so the array must stay in scope until the output is there.
    const Values input = sample_values(samples);
    const double* values = input.data();
    const auto count = static_cast<std::size_t>(input.size());
    // The stop request is a member of the same options object that the render receives, so a stop
    // asked for through one is seen by the other. Copying the options into the lambda could break
    // that link. The lambda itself touches only plain pointers, numbers and C++ objects.
    std::vector<double> output = run_interruptibly(
        options.stop_request, [&] { return render_smooth(values, count, sample_rate, scene, options); });
    // The array takes the vector's memory over instead of a copy of it.
    auto* held = new std::vector<double>(std::move(output));
    // The capsule ties the vector's life to Python's reference counting: its destructor deletes
    // the vector once the last reference to the capsule is gone. The cast must name the exact type
    // that was allocated.
    const py::capsule owner(held, [](void* vector) { delete static_cast<std::vector<double>*>(vector); });
    // Passing the capsule as the base object makes the array a view of the vector's memory;
    // without a base, pybind11 would copy the data. The vector must not be resized afterwards, as
    // that could move its buffer away from under the array.
    return py::array_t<double>(static_cast<py::ssize_t>(held->size()), held->data(), owner);
}

}  // namespace

// Samples, rate and scene may be given by position, the other three only by name. A scene argument
// can be converted only once bind_scene has registered its type.
void bind_smooth(py::module_& module) {
    module.def("render_smooth", &render_smooth_samples, py::arg("samples"), py::arg("sample_rate"), py::arg("scene"),
               py::kw_only(), py::arg("crossfade") = 0.005, py::arg("tail") = false, py::arg("threads") = py::none(),
               render_smooth_doc);
}

}  // namespace tavrenox
