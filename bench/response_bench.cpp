// What one fresh response of a walk costs on one core, the way the fast engine's workers build
// them when each takes whole responses: the tables sized, computed, their silent images left out
// and gathered (the stored path), against the response gathered straight from the image rows
// without the tables. Usage: tavrenox_response_bench [ROOMS...] (default 101 151): the bathroom of
// bench/cliff_bench.py (3 × 2.5 × 2.5 m, reflectivity 0.9, 44.1 kHz) at the walk's first point;
// medians of 9 rounds, and whether the two gathered responses agree in every bit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "machine/huge_pages.hpp"
#include "streaming/exact_sample_sum.hpp"
#include "streaming/gathered_response.hpp"
#include "streaming/gathered_without_tables.hpp"
#include "bench_timing.hpp"

namespace {

using namespace tavrenox;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> room_counts;
    for (int i = 1; i < argc; ++i) room_counts.push_back(std::atoi(argv[i]));
    if (room_counts.empty()) room_counts = {101, 151};
    const Point3 room{3, 2.5, 2.5};
    const Point3 source{0.5, 0.5, 1.2};
    const Point3 listener{2.2, 1.8, 1.6};
    const double rate = 44100;
    std::printf("%-6s %12s %14s %14s %14s  %s\n", "rooms", "images", "tables ms", "stored ms", "unstored ms",
                "same bits");
    for (const int rooms : room_counts) {
        const ImageFactors factors = image_factors_for(0.9, rooms);
        const auto images = static_cast<std::size_t>(image_count_for(rooms));
        std::vector<double> tables_ms;
        std::vector<double> stored_ms;
        std::vector<double> unstored_ms;
        bool same = true;
        for (int round = 0; round < 9; ++round) {
            // A fresh slot each round, as a walk's first use of a slot meets it.
            ImageTables tables;
            GatheredResponse stored;
            auto start = std::chrono::steady_clock::now();
            resize_on_huge_pages(tables.delay, images);
            resize_on_huge_pages(tables.gain, images);
            const ImageTableCheck check = compute_image_tables(tables, factors, room, source, listener, rate);
            tables_ms.push_back(milliseconds_since(start));
            const std::size_t kept = drop_silent_images(tables);
            gather_response(tables, true, kept, stored, 1);
            stored_ms.push_back(milliseconds_since(start));

            GatheredResponse unstored;
            start = std::chrono::steady_clock::now();
            const auto unstored_kept = gather_without_tables(
                factors, room, source, listener, rate, static_cast<std::size_t>(check.largest_sounding_delay), unstored);
            unstored_ms.push_back(milliseconds_since(start));
            same = same && unstored_kept && *unstored_kept == kept && same_bits(stored.impulse, unstored.impulse) &&
                   same_bits(stored.magnitude, unstored.magnitude) &&
                   std::memcmp(&stored.bound_factor, &unstored.bound_factor, sizeof(double)) == 0;
        }
        std::printf("%-6d %12zu %14.1f %14.1f %14.1f  %s\n", rooms, images, median(tables_ms), median(stored_ms),
                    median(unstored_ms), same ? "yes" : "NO");
    }
    return 0;
}
