// tavrenox.image_sources, impulse_response, switch_samples and history_length: the tables and the
// source's motion behind a render, as arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "conversions.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace py = pybind11;

namespace {

template <typename T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// A path point index: one outside the path (negative, or past its end) is refused with a line
// naming the path's length, before the library is asked.
std::size_t point_index(const SceneParameters& scene, const py::object& point) {
    const long long index = whole_number_from(point, "point", LLONG_MIN, LLONG_MAX);
    const std::size_t count = scene.path.size();
    if (index < 0 || static_cast<unsigned long long>(index) >= count)
        throw RunError{"Error: The path has " + std::to_string(count) + (count == 1 ? " point" : " points") +
                       "; there is no point " + std::to_string(index) + "\n"};
    return static_cast<std::size_t>(index);
}

using TablesOfPoint = ImageTables (*)(const SceneParameters&, double, std::size_t);

// The (delay, gain) arrays that tables_of makes for one point, the interpreter released meanwhile.
py::tuple image_sources_by(TablesOfPoint tables_of, const SceneParameters& scene, double sample_rate,
                           const py::object& point) {
    const std::size_t index = point_index(scene, point);
    ImageTables tables;
    {
        py::gil_scoped_release released;
        tables = tables_of(scene, sample_rate, index);
    }
    return py::make_tuple(array_of(tables.delay), array_of(tables.gain));
}

py::tuple image_sources(const SceneParameters& scene, double sample_rate, const py::object& point) {
    return image_sources_by(image_tables_of, scene, sample_rate, point);
}

// The same for one point of a path checked once (history_length): what that point alone needs.
py::tuple point_image_sources(const SceneParameters& scene, double sample_rate, const py::object& point) {
    return image_sources_by(point_image_tables, scene, sample_rate, point);
}

using ResponseOfPoint = std::vector<double> (*)(const SceneParameters&, double, std::size_t);

// The array of the response that response_of makes for one point, the interpreter released meanwhile.
py::array_t<double> response_by(ResponseOfPoint response_of, const SceneParameters& scene, double sample_rate,
                                const py::object& point) {
    const std::size_t index = point_index(scene, point);
    std::vector<double> response;
    {
        py::gil_scoped_release released;
        response = response_of(scene, sample_rate, index);
    }
    return array_of(response);
}

py::array_t<double> point_response(const SceneParameters& scene, double sample_rate, const py::object& point) {
    return response_by(point_impulse_response, scene, sample_rate, point);
}

py::array_t<double> impulse_response(const SceneParameters& scene, double sample_rate, const py::object& point) {
    return response_by(impulse_response_of, scene, sample_rate, point);
}

// The most moves the result may hold: the list and the two arrays made from it, with the list's
// growth, take about 64 bytes per move, and must fit a quarter of the physical memory (a repeating
// path of one point moves at every sample, so a long count could otherwise fill memory until the
// process is killed).
std::uint64_t most_moves() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_bytes = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_bytes <= 0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint64_t>(pages) / 256 * static_cast<std::uint64_t>(page_bytes);
}

py::tuple switches(const SceneParameters& scene, double sample_rate, long long sample_count) {
    if (sample_count < 0) throw py::value_error("sample_count must not be negative");
    std::vector<SourceSwitch> moves;
    {
        py::gil_scoped_release released;
        // At most one move per sample, so a limit of the sample count returns every move.
        const auto count = static_cast<std::uint64_t>(sample_count);
        const std::uint64_t most = most_moves();
        moves = switch_samples(scene, sample_rate, count, static_cast<std::size_t>(std::min(count, most + 1)));
        if (moves.size() > most) throw RunError{"Error: Unable to allocate memory\n"};
    }
    py::array_t<std::int64_t> samples(static_cast<py::ssize_t>(moves.size()));
    py::array_t<std::int64_t> points(static_cast<py::ssize_t>(moves.size()));
    auto sample = samples.mutable_unchecked<1>();
    auto to = points.mutable_unchecked<1>();
    for (std::size_t i = 0; i < moves.size(); ++i) {
        sample(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(moves[i].sample);
        to(static_cast<py::ssize_t>(i)) = static_cast<std::int64_t>(moves[i].point);
    }
    return py::make_tuple(samples, points);
}

constexpr const char* image_sources_doc = R"doc(The delay and gain of every image source for one path point.

Exactly the tables a render uses while the source is at that point, in
table order (x index slowest, z fastest; the direct path in the
middle): ``images_per_dimension ** 3`` entries.

Parameters
----------
scene : Scene
sample_rate : float
    Samples per second, positive and finite.
point : int, optional
    Index into ``scene.path`` (default 0, the first position).

Returns
-------
delays : numpy.ndarray of int32
    Travel time of each image in whole samples (truncated).
gains : numpy.ndarray of float64
    reflectivity ** reflections / distance ** 2 of each image. The
    scene's gain is not included.

Raises
------
tavrenox.Error
    For a point outside the path or a rate that is not positive and
    finite.
)doc";

constexpr const char* impulse_response_doc = R"doc(The room's impulse response from one path point to the listener.

``h[d]`` is the sum of the gains of the images whose delay is ``d``
samples (summed in 80-bit extended precision in table order, rounded
once to float64); its length is the largest delay + 1. The scene's
gain is not in it.

While the source stays at that point, a render is this response
applied to the scaled input: ``render(x)[n]`` is, before its rounding,
truncation and saturation,
``gain * sum(h[d] * x[n - d] for d in range(len(h)))``, that is
``y ~ gain * numpy.convolve(h, x)[:len(x)]``. The render differs only
in that it keeps each scaled input sample ``gain * x[n]`` as a 32-bit
float and sums image by image instead of per delay.

Parameters
----------
scene : Scene
    Its gain is not applied.
sample_rate : float
    Samples per second, positive and finite.
point : int, optional
    Index into ``scene.path`` (default 0).

Returns
-------
numpy.ndarray of float64

Raises
------
tavrenox.Error
    For a point outside the path, a rate that is not positive and
    finite, or a response too long for the memory.
)doc";

constexpr const char* switch_samples_doc = R"doc(Where a render of ``sample_count`` samples moves the source.

Exactly where ``render`` and the command move it: the command prints
"Updating impulse response" at each of these moves. A dwell time of 0
(or below) on the first point moves the source before the first
sample, at sample 0. A repeating path of one point moves to itself at
every sample.

Parameters
----------
scene : Scene
sample_rate : float
    Samples per second, positive and finite.
sample_count : int
    Length of the render.

Returns
-------
samples : numpy.ndarray of int64
    ``samples[i]`` is the first sample rendered with the tables of
    path point ``points[i]``, in increasing order.
points : numpy.ndarray of int64
    The index into ``scene.path`` the source moves to.

Raises
------
tavrenox.Error
    For a rate that is not positive and finite, and with
    ``Error: Unable to allocate memory`` when the moves would take more
    than a quarter of the physical memory.
ValueError
    For a negative ``sample_count``.
)doc";

constexpr const char* history_length_doc = R"doc(The number of input samples a render keeps in its history.

The longest delay it can hold plus one, for every point of the path.

Parameters
----------
scene : Scene
sample_rate : float
    Samples per second, positive and finite.

Returns
-------
int

Raises
------
tavrenox.Error
    For the scenes a render refuses before streaming: a rate that is not
    positive and finite, the listener on an image of the source, sizes
    that do not fit the memory.
)doc";

}  // namespace

void bind_tables(py::module_& module) {
    module.def("image_sources", &image_sources, py::arg("scene"), py::arg("sample_rate"), py::arg("point") = 0,
               image_sources_doc);
    module.def("impulse_response", &impulse_response, py::arg("scene"), py::arg("sample_rate"),
               py::arg("point") = 0, impulse_response_doc);
    module.def("_point_image_sources", &point_image_sources, py::arg("scene"), py::arg("sample_rate"),
               py::arg("point"), "image_sources without the checks of the rest of the path: for a path checked once.");
    module.def("_point_impulse_response", &point_response, py::arg("scene"), py::arg("sample_rate"),
               py::arg("point"), "impulse_response without the checks of the rest of the path: for a path checked once.");
    module.def("switch_samples", &switches, py::arg("scene"), py::arg("sample_rate"), py::arg("sample_count"),
               switch_samples_doc);
    module.def(
        "history_length",
        [](const SceneParameters& scene, double sample_rate) {
            py::gil_scoped_release released;
            return history_length_of(scene, sample_rate);
        },
        py::arg("scene"), py::arg("sample_rate"), history_length_doc);
}

}  // namespace tavrenox

#include <cmath>
#include <exception>
#include <functional>
#include <thread>

namespace tavrenox {

namespace {

// numpy's sum of doubles, step for step: a pairwise sum (eight running sums in blocks of at most
// 128, halves split at multiples of eight). info's figures were numpy sums of each response;
// taken here in the same order they print the same digits.
double pairwise_sum(const double* values, std::size_t count) {
    if (count < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < count; ++i) sum += values[i];
        return sum;
    }
    if (count <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = values[j];
        std::size_t i = 8;
        for (; i < count - count % 8; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += values[i + j];
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < count; ++i) sum += values[i];
        return sum;
    }
    std::size_t half = count / 2;
    half -= half % 8;
    return pairwise_sum(values, half) + pairwise_sum(values + half, count - half);
}

// numpy's reduction starts from 0 and takes the array in buffers of 8192 values.
double numpy_sum(const std::vector<double>& values) {
    constexpr std::size_t buffer = 8192;
    double sum = 0.0;
    for (std::size_t start = 0; start < values.size(); start += buffer)
        sum += pairwise_sum(values.data() + start, std::min(buffer, values.size() - start));
    return sum;
}

// The square of a coordinate's offset as Python's `offset ** 2` takes it: libm's pow, which is not
// always the correctly rounded offset·offset (about 1 in 1,200 random offsets differs by an ulp).
// The exponent is read through a volatile so that the compiler cannot fold pow(x, 2) into x·x.
double python_square(double offset) {
    volatile double two = 2.0;
    return std::pow(offset, two);
}

// Per point of a path checked once (history_length): the direct sound's delay and gain (the
// middle image of the tables), the response's sum and sum of magnitudes, its length, and the
// point's distance to the listener as info has figured it in Python. One call for the whole path,
// so info's cost per point is the library's alone.
py::tuple point_figures(const SceneParameters& scene, double sample_rate) {
    const std::size_t count = scene.path.size();
    const auto rooms = static_cast<std::size_t>(std::max(scene.images_per_dimension, 0));
    const std::size_t middle = (rooms * rooms * rooms - 1) / 2;
    py::array_t<std::int64_t> delays(static_cast<py::ssize_t>(count));
    py::array_t<double> gains(static_cast<py::ssize_t>(count));
    py::array_t<double> sums(static_cast<py::ssize_t>(count));
    py::array_t<double> magnitudes(static_cast<py::ssize_t>(count));
    py::array_t<std::int64_t> lengths(static_cast<py::ssize_t>(count));
    py::array_t<double> distances(static_cast<py::ssize_t>(count));
    std::int64_t* delay = delays.mutable_data();
    double* gain = gains.mutable_data();
    double* sum = sums.mutable_data();
    double* magnitude = magnitudes.mutable_data();
    std::int64_t* length = lengths.mutable_data();
    double* distance = distances.mutable_data();
    {
        py::gil_scoped_release released;
        // The points are independent: contiguous ranges on worker threads. Each range stops at its
        // first refusal; the refusal of the lowest point is the one a loop in order would give.
        const auto figures_of = [&](std::size_t first, std::size_t end, std::size_t& failed,
                                    std::exception_ptr& failure) {
            std::vector<double> absolute;
            for (std::size_t point = first; point < end; ++point) {
                try {
                    const ImageTables tables = point_image_tables(scene, sample_rate, point);
                    if (middle >= tables.delay.size() || middle >= tables.gain.size())
                        throw RunError{"Error: The tables of point " + std::to_string(point) +
                                       " have no direct sound\n"};
                    delay[point] = tables.delay[middle];
                    gain[point] = tables.gain[middle];
                    const std::vector<double> response = impulse_response_of_tables(tables);
                    absolute.resize(response.size());
                    for (std::size_t i = 0; i < response.size(); ++i)
                        absolute[i] = response[i] < 0.0 ? -response[i] : response[i];
                    sum[point] = numpy_sum(response);
                    magnitude[point] = numpy_sum(absolute);
                    length[point] = static_cast<std::int64_t>(response.size());
                    const PathPoint& at = scene.path[point];
                    distance[point] = std::sqrt(python_square(at.x - scene.listener.x) +
                                                python_square(at.y - scene.listener.y) +
                                                python_square(at.z - scene.listener.z));
                } catch (...) {
                    failed = point;
                    failure = std::current_exception();
                    return;
                }
            }
        };
        // No more workers than the CPUs this process may use (its affinity mask and CPU quota).
        const std::size_t allowed = std::max(1u, allowed_cpu_count());
        const std::size_t workers = std::min<std::size_t>({allowed, 16, count / 512 + 1});
        std::vector<std::size_t> failed(workers, count);
        std::vector<std::exception_ptr> failures(workers);
        std::vector<std::thread> threads;
        const std::size_t share = (count + workers - 1) / workers;
        for (std::size_t w = 1; w < workers; ++w) {
            const std::size_t first = std::min(count, w * share);
            const std::size_t end = std::min(count, first + share);
            threads.emplace_back(figures_of, first, end, std::ref(failed[w]), std::ref(failures[w]));
        }
        figures_of(0, std::min(count, share), failed[0], failures[0]);
        for (std::thread& thread : threads) thread.join();
        for (std::size_t w = 0; w < workers; ++w)
            if (failures[w]) std::rethrow_exception(failures[w]);
    }
    return py::make_tuple(delays, gains, sums, magnitudes, lengths, distances);
}

}  // namespace

void bind_point_figures(py::module_& module) {
    module.def("_point_figures", &point_figures, py::arg("scene"), py::arg("sample_rate"),
               "Per point of a path checked once: direct delay and gain, the response's sum and sum of "
               "magnitudes, its length and the distance to the listener, as arrays.");
}

}  // namespace tavrenox
