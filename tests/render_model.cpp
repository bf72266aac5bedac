// The plain second model of a run (see render_model.hpp).
#include "render_model.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "test_files.hpp"

namespace tavrenox {

namespace {

// The literal has no L suffix, so it is rounded to a double before being widened. Adding the
// suffix would change the low bits and could move a delay that falls next to a whole sample.
constexpr long double reciprocal_334 = 0.0029940119760479044;

// Image coordinate on one axis: even indices shift the source by whole rooms, odd ones mirror it.
long double image_coordinate(long long n, double length, double source) {
    // Index 0 is the source itself, -1 gives -source and 1 gives 2 * length - source. A negative
    // odd n has remainder -1, so it also reaches the mirrored branch.
    if (n % 2 == 0) return static_cast<long double>(n) * length + source;
    return static_cast<long double>(n + 1) * length - source;
}

std::vector<SourceStop> path_of(const TestScene& scene) {
    // The default point is the room centre with dwell time 0, so with a nonzero path_flag it
    // switches to itself in every pass.
    if (!scene.stops.empty()) return scene.stops;
    return {SourceStop{0.5 * scene.room.x, 0.5 * scene.room.y, 0.5 * scene.room.z, 0.0}};
}

std::optional<std::size_t> successor_of(const TestScene& scene, std::size_t point, std::size_t points) {
    if (point + 1 < points) return point + 1;
    // A repeating path wraps to its first point. A path of one point is therefore its own
    // successor and still produces update lines.
    if (scene.path_flag != 0) return 0;
    return std::nullopt;
}

std::int16_t to_output(long double sum, std::uint64_t& saturated) {
    const double rounded = static_cast<double>(sum);
    // NaN, such as an infinite entry times a gain of 0, fails both range comparisons below and
    // would reach the integer cast, so it is handled first.
    if (std::isnan(rounded)) {
        ++saturated;
        return 0;
    }
    // Truncating before the range checks lets 32767.9 become 32767 without being counted, and -0.9
    // become 0.
    const double whole = std::trunc(rounded);
    if (whole > 32767.0) {
        ++saturated;
        return 32767;
    }
    if (whole < -32768.0) {
        ++saturated;
        return -32768;
    }
    return static_cast<std::int16_t>(whole);
}

}  // namespace

std::string parameter_text(const TestScene& scene) {
    char text[512];
    // The longest %.17g result is 24 characters, so these eight doubles, two ints and ten
    // separators need at most 224 of the 512 bytes.
    std::snprintf(text, sizeof text, "%.17g\n%d\n%.17g %.17g %.17g\n%.17g\n%d\n%.17g %.17g %.17g\n", scene.gain,
                  scene.path_flag, scene.room.x, scene.room.y, scene.room.z, scene.reflectivity,
                  scene.images_per_dimension, scene.listener.x, scene.listener.y, scene.listener.z);
    std::string file = text;
    for (const SourceStop& stop : scene.stops) {
        std::snprintf(text, sizeof text, "%.17g %.17g %.17g %.17g\n", stop.x, stop.y, stop.z, stop.t);
        file += text;
    }
    return file;
}

ModelResponse model_response(const TestScene& scene, const SourceStop& at, double sample_rate) {
    const long long n = scene.images_per_dimension;
    const long long h = n / 2;
    ModelResponse response;
    // The images per dimension must be odd: the loops visit 2 * h + 1 indices per axis, which
    // equals n only then.
    response.delay.assign(static_cast<std::size_t>(n * n * n), -1);
    response.gain.assign(static_cast<std::size_t>(n * n * n), 0.0);
    for (long long i = -h; i <= h; ++i)
        for (long long j = -h; j <= h; ++j)
            for (long long k = -h; k <= h; ++k) {
                const long double dx = image_coordinate(i, scene.room.x, at.x) - scene.listener.x;
                const long double dy = image_coordinate(j, scene.room.y, at.y) - scene.listener.y;
                const long double dz = image_coordinate(k, scene.room.z, at.z) - scene.listener.z;
                const double dy_squared = static_cast<double>(dy * dy);
                // The y and z squares are rounded to double in this order, while the x square
                // joins them in extended precision. Regrouping the terms can change the last bits.
                const double dz_dy_squared = static_cast<double>(dz * dz + dy_squared);
                const long double root = sqrtl(dx * dx + dz_dy_squared);
                const double distance = static_cast<double>(root);
                if (distance == 0.0) throw std::logic_error("model scene puts an image on the listener");
                // The k index varies fastest: with n = 3 the direct path (0, 0, 0) lands at (1 * 3
                // + 1) * 3 + 1 = 13.
                const auto index = static_cast<std::size_t>(((i + h) * n + (j + h)) * n + (k + h));
                // The delay truncates the unrounded root, so 119.76 samples become 119, whereas
                // the gain below uses the distance rounded to double.
                response.delay[index] = static_cast<std::int64_t>(root * reciprocal_334 * sample_rate);
                const long double walls =
                    powl(static_cast<long double>(scene.reflectivity), static_cast<long double>(llabs(i) + llabs(j) + llabs(k)));
                response.gain[index] = static_cast<double>(walls / (static_cast<long double>(distance) * distance));
            }
    return response;
}

std::int64_t model_ring_length(const TestScene& scene, double sample_rate) {
    const long double x = scene.room.x;
    const long double y = scene.room.y;
    const long double z = scene.room.z;
    const long double reach = static_cast<long double>(scene.images_per_dimension / 2 + 1) * sqrtl(y * y + z * z + x * x);
    // A 5 x 4 x 3 room at 8000/s with one image gives 169.37 + 1, truncated to 170.
    std::int64_t length = static_cast<std::int64_t>(reach * reciprocal_334 * sample_rate + 1.0L);
    for (const SourceStop& stop : path_of(scene))
        for (std::int64_t delay : model_response(scene, stop, sample_rate).delay)
            if (delay + 1 > length) length = delay + 1;
    return length;
}

ModelRun model_run(const TestScene& scene, std::uint32_t sample_rate, const std::vector<std::int16_t>& input,
                   std::int64_t progress_bytes) {
    const double rate = sample_rate;
    const std::vector<SourceStop> path = path_of(scene);
    const std::int64_t ring_length = model_ring_length(scene, rate);

    ModelRun run;
    run.console = phase_lines;
    std::vector<float> scaled(input.size());
    std::size_t point = 0;
    ModelResponse response = model_response(scene, path[point], rate);
    std::uint64_t since_switch = 0;
    std::uint64_t saturated = 0;
    // One pass more than there are samples: the last may print progress and switch the source, but
    // writes no output.
    for (std::size_t pass = 0; pass <= input.size(); ++pass) {
        // The count restarts at each ring wrap, so a ring of 509 prints at passes 0, 500, 509,
        // 1009 and 1018.
        if (static_cast<std::int64_t>(pass) % ring_length % 500 == 0) {
            const std::int64_t offset = 44 + 2 * static_cast<std::int64_t>(pass);
            run.console += std::to_string(progress_bytes > 0 ? offset * 100 / progress_bytes : 0) + " percent done\n";
        }
        if (const auto next = successor_of(scene, point, path.size())) {
            // The check precedes the sample, so the new response already applies to this pass. At
            // most one switch happens per pass, so consecutive zero dwell times take one pass
            // each.
            if (static_cast<long double>(since_switch) / rate >= path[point].t) {
                point = *next;
                run.console += "Updating impulse response\n";
                response = model_response(scene, path[point], rate);
                since_switch = 0;
            }
        }
        if (pass == input.size()) break;

        // The extended product is rounded once, straight to float. Earlier entries keep their
        // values when the source moves, so the new delays read the same history.
        scaled[pass] = static_cast<float>(static_cast<long double>(input[pass]) * scene.gain);
        long double sum = 0.0L;
        for (std::size_t image = 0; image < response.delay.size(); ++image) {
            const std::int64_t source_time = static_cast<std::int64_t>(pass) - response.delay[image];
            const float x = source_time >= 0 ? scaled[static_cast<std::size_t>(source_time)] : 0.0f;
            sum += static_cast<long double>(x) * response.gain[image];
        }
        run.output.push_back(to_output(sum, saturated));
        ++since_switch;
    }
    run.console += "done\n";
    if (saturated > 0) run.diagnostics = saturation_notice(saturated);
    return run;
}

std::string saturation_notice(std::uint64_t count) {
    return "Warning: output samples saturated at the ends of the 16-bit range: " + std::to_string(count) + "\n";
}

}  // namespace tavrenox
