// The impulse response of one source position: the image tables folded onto their delays.
#include <algorithm>
#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

#include "machine/memory_headroom.hpp"
#include "tavrenox/tavrenox.hpp"

namespace tavrenox {

namespace {

[[noreturn]] void response_out_of_memory() { throw RunError{"Error: Unable to allocate memory\n"}; }

// A response longer than the machine's physical memory could only be filled by swapping.
bool fits_in_memory(std::int64_t length) {
    const std::uint64_t physical = physical_memory_bytes();
    return physical == 0 || static_cast<long double>(length) * sizeof(double) < static_cast<long double>(physical);
}

}  // namespace

std::vector<double> impulse_response_of_tables(const ImageTables& tables) {
    std::int32_t largest_delay = 0;
    for (const std::int32_t delay : tables.delay) largest_delay = std::max(largest_delay, delay);
    const std::int64_t length = static_cast<std::int64_t>(largest_delay) + 1;
    if (!fits_in_memory(length)) response_out_of_memory();

    // Images in delay order, table order kept among equal delays: each delay's gains are then
    // summed in table order, in one extended accumulator, without an extended array the length of
    // the response.
    std::vector<double> response;
    std::vector<std::size_t> order;
    try {
        response.assign(static_cast<std::size_t>(length), 0.0);
        order.resize(tables.delay.size());
    } catch (const std::bad_alloc&) {
        response_out_of_memory();
    }
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return tables.delay[a] < tables.delay[b]; });
    for (std::size_t first = 0; first < order.size();) {
        const std::int32_t delay = tables.delay[order[first]];
        long double sum = 0.0L;
        std::size_t next = first;
        for (; next < order.size() && tables.delay[order[next]] == delay; ++next)
            sum += static_cast<long double>(tables.gain[order[next]]);
        response[static_cast<std::size_t>(delay)] = static_cast<double>(sum);
        first = next;
    }
    return response;
}

std::vector<double> impulse_response_of(const SceneParameters& scene, double sample_rate, std::size_t point) {
    return impulse_response_of_tables(image_tables_of(scene, sample_rate, point));
}

std::vector<double> point_impulse_response(const SceneParameters& scene, double sample_rate, std::size_t point) {
    return impulse_response_of_tables(point_image_tables(scene, sample_rate, point));
}

}  // namespace tavrenox
