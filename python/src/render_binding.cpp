// tavrenox.render and tavrenox.render_file: the exact render of 16-bit samples in memory or of
// files, with the GIL released while the library renders.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bindings.hpp"
#include "conversions.hpp"
#include "interruptible.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

using Samples = py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>;

constexpr const char* render_doc = R"doc(Renders 16-bit samples through a scene, exactly as the command does.

The result holds the samples the ``tavrenox`` command writes after the
header for an input of these samples at this rate, byte for byte: each
output sample is the sum over the image sources of the scaled input
one delay back times the image's gain (80-bit extended sums), rounded
once, truncated toward zero and saturated at the ends of the 16-bit
range. The source moves along the scene's path as its dwell times run
out (see ``switch_samples``).

The GIL is released while the samples are rendered, so renders in
several Python threads run in parallel (each on its own workers; give
each ``threads=1`` to keep one CPU per render).

Parameters
----------
samples : numpy.ndarray of int16, one-dimensional
    The dry signal. Any stride is accepted (views and slices too); the
    array is not changed.
sample_rate : float
    Samples per second, positive and finite. The command uses its
    input's integer rate; any other rate renders as that arithmetic
    would with this rate.
scene : Scene
    The room, listener and source path.
threads : int, optional
    Most worker threads to use (at least 1). None (the default): one
    per CPU the process may use (``allowed_cpus()``). The samples are
    the same for every thread count.

Returns
-------
numpy.ndarray of int16
    A new array of the same length as ``samples``.

Raises
------
TypeError
    When ``samples`` is not a numpy array of int16: there is no silent
    conversion, since the arithmetic is defined on 16-bit samples.
    Convert integers with ``samples.astype(numpy.int16)`` where they
    fit, and scale floats in [-1, 1] with
    ``numpy.round(samples * 32767).astype(numpy.int16)``.
ValueError
    When ``samples`` is not one-dimensional or ``threads`` is below 1.
tavrenox.Error
    For a sample rate that is not positive and finite, a scene the
    command refuses before streaming (the listener on an image of the
    source, sizes that do not fit) and when memory runs out; its text
    is the command's message line.

Warns
-----
RuntimeWarning
    When output samples saturated, with the command's warning line:
    ``Warning: output samples saturated at the ends of the 16-bit
    range: N``. Lower the gain.

Examples
--------
>>> import numpy, tavrenox
>>> scene = tavrenox.Scene(room=(8, 6, 3), listener=(6, 4, 1.7),
...                        path=[(1, 1, 1.5, 0.5), (7, 1, 2.5, 0.5)],
...                        reflectivity=0.85)
>>> dry = numpy.zeros(16000, dtype=numpy.int16)
>>> dry[0] = 20000
>>> wet = tavrenox.render(dry, 16000, scene)
)doc";

constexpr const char* render_file_doc = R"doc(Renders a WAV file through a scene file, as the command does.

The same checks in the same order, the same bytes in ``output`` and the
same messages as ``tavrenox INPUT OUTPUT SCENE_FILE``, without its
console lines and without a warning: the saturated-sample count is the
result. The GIL is released during the render.

Parameters
----------
input : str or os.PathLike
    A 16-bit mono PCM WAV file.
output : str or os.PathLike
    The WAV file to write (created or replaced; never one of the inputs).
scene_file : str or os.PathLike
    The scene file.
threads : int, optional
    Most worker threads to use; None (the default): every CPU the
    process may use.

Returns
-------
int
    The number of output samples that saturated at the ends of the
    16-bit range (0 when none did).

Raises
------
tavrenox.Error
    With the command's message line, for example ``Unable to open
    missing.wav for input`` or ``Error: Input file must be a 16 bit
    mono PCM file``. The output then holds what the command would leave.
)doc";

// The samples as a contiguous int16 array in native byte order: the array itself when it is one,
// otherwise a copy (strided views, the other byte order).
Samples contiguous_samples(const py::object& samples) {
    // The dtype is checked before the shape, so a two-dimensional float array is reported for its
    // dtype first.
    const py::array array = numpy_array(samples, "int16", "int16");
    const py::dtype dtype = array.dtype();
    // Kind and size are tested together because neither is enough: uint16 has the size but kind
    // 'u', float16 has the size but kind 'f', and int32 has the kind but 4 bytes. Byte order is
    // not part of the test, so big-endian int16 passes here and is put into native order by the
    // contiguous copy below. Without this test the forcecast flag of Samples would let other
    // dtypes be cast silently.
    if (dtype.kind() != 'i' || dtype.itemsize() != 2)
        throw py::type_error("samples have dtype " + py::str(py::handle(dtype)).cast<std::string>() +
                             ", but render takes 16-bit samples (int16): convert integers with "
                             "samples.astype(numpy.int16) where they fit, or scale floats in [-1, 1] with "
                             "numpy.round(samples * 32767).astype(numpy.int16)");
    require_one_channel(array, "");
    return contiguous<std::int16_t>(array);
}

// Checks and converts everything with the GIL held, renders through run_interruptibly on another
// thread without it, and returns to Python objects only for the warning and the result.
py::array_t<std::int16_t> render(const py::object& samples, double sample_rate, const SceneParameters& scene,
                                 const py::object& threads) {
    // A bad thread count is refused before the samples are looked at or the output is allocated.
    EngineChoice choice = engine_choice_for_threads(threads);
    const Samples input = contiguous_samples(samples);
    const auto count = static_cast<std::size_t>(input.size());
    // The new array's memory is not initialised; its contents come from the render alone. An empty
    // input gives an empty output.
    py::array_t<std::int16_t> output(static_cast<py::ssize_t>(count));
    // The raw pointers are taken while the GIL is held, since the render may not call into Python.
    // They stay valid because input and output, which own or reference the memory, live until this
    // function returns. When the caller's array was already contiguous, in points into that very
    // array, so another Python thread must not write to it during the render.
    const std::int16_t* in = input.data();
    std::int16_t* out = output.mutable_data();
    // The lambda must capture choice by reference: it is created before run_interruptibly stores
    // the address of its stop flag in choice.stop_request, so a copy would keep the old pointer
    // and Ctrl-C would not reach the render. The flag is a local of that call, so after it returns
    // the pointer must not be used again.
    const RenderSummary summary = run_interruptibly(
        choice.stop_request, [&] { return render_samples(in, count, sample_rate, scene, out, choice); });
    if (summary.saturated_samples > 0) {
        const std::string warning = saturation_warning(summary.saturated_samples);
        // PyErr_WarnEx returns a negative value when a warning filter turns the warning into an
        // exception. That exception is then raised and the finished output is dropped. Stack level
        // 1 attributes the warning to the Python line that called render, as a compiled function
        // has no Python frame of its own.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) < 0) throw py::error_already_set();
    }
    return output;
}

// The saturation count is returned instead of warned about, so a warning filter set to raise
// cannot make a finished file render look failed.
std::uint64_t render_files(const std::filesystem::path& input, const std::filesystem::path& output,
                           const std::filesystem::path& scene_file, const py::object& threads) {
    // As in render, the choice must outlive the call and be captured by reference for the stop
    // flag to be seen.
    EngineChoice choice = engine_choice_for_threads(threads);
    // The paths are references to the caller's arguments and are turned into strings on the
    // render's thread. That is sound because run_interruptibly does not return before that thread
    // has finished, and std::filesystem::path needs no GIL.
    return run_interruptibly(choice.stop_request, [&] {
               return render_file(input.string(), output.string(), scene_file.string(), choice);
           }).saturated_samples;
}

}  // namespace

void bind_render(py::module_& module) {
    // Everything after py::kw_only() must be given by name, so render(x, 16000, scene, 4) is a
    // TypeError while threads=4 works. The default None goes to engine_choice_for_threads like a
    // given value.
    module.def("render", &render, py::arg("samples"), py::arg("sample_rate"), py::arg("scene"), py::kw_only(),
               py::arg("threads") = py::none(), render_doc);
    module.def("render_file", &render_files, py::arg("input"), py::arg("output"), py::arg("scene_file"),
               py::kw_only(), py::arg("threads") = py::none(), render_file_doc);
}

}  // namespace tavrenox
