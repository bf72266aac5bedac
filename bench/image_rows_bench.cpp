// The image rows of a walk's points, in double arithmetic against the extended chain, on one core
// and a row a call as a response gathered without its tables takes them. Usage:
// tavrenox_image_rows_bench [ROOMS] (default 151): the bathroom walk of bench/cliff_bench.py
// (3 × 2.5 × 2.5 m, reflectivity 0.9, 44.1 kHz, 44 points from (0.5, 0.5, 1.2) towards
// (2.5, 1, 1.2), 0.209 m/s × 0.23 s apart). Each point is computed by both forms in turn (the
// order swapped every other point); prints the medians over the points, their ratio, the share of
// images the double form left to the extended chain, and whether every entry and check agreed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acoustics/compute_image_tables.hpp"
#include "acoustics/image_rows_in_double.hpp"
#include "bench_timing.hpp"

namespace {

using namespace tavrenox;

bool same_checks(const ImageTableCheck& a, const ImageTableCheck& b) {
    return a.largest_delay == b.largest_delay && a.largest_sounding_delay == b.largest_sounding_delay &&
           a.delay_overflows == b.delay_overflows && a.coincides == b.coincides;
}

}  // namespace

int main(int argc, char** argv) {
    const int rooms = argc > 1 ? std::atoi(argv[1]) : 151;
    const Point3 room{3, 2.5, 2.5};
    const Point3 listener{2.2, 1.8, 1.6};
    const double rate = 44100;
    const ImageFactors factors = image_factors_for(0.9, rooms);
    const double step = 0.209 * 0.23;
    const double length = std::hypot(2.0, 0.5);

    ImageRowFactors rows;
    std::vector<std::int32_t> exact_delays;
    std::vector<double> exact_gains;
    std::vector<std::int32_t> delays;
    std::vector<double> gains;
    std::vector<double> extended_ms;
    std::vector<double> double_ms;
    std::int64_t images = 0;
    std::int64_t left_to_extended = 0;
    bool same = true;
    for (int point = 0; point < 44; ++point) {
        const double along = std::min(length, step * point) / length;
        const Point3 source{0.5 + 2.0 * along, 0.5 + 0.5 * along, 1.2};
        image_row_factors(factors, room, source, listener, rows);
        const std::size_t row_images = rows.yz.size();
        exact_delays.resize(row_images);
        exact_gains.resize(row_images);
        delays.resize(row_images);
        gains.resize(row_images);
        double extended_total = 0.0;
        double double_total = 0.0;
        for (int row = 0; row < rooms; ++row) {
            ImageTableCheck exact;
            ImageTableCheck check;
            for (int turn = 0; turn < 2; ++turn) {
                const auto start = std::chrono::steady_clock::now();
                if ((turn == 0) == (point % 2 == 0)) {
                    exact = compute_image_rows_extended(exact_delays.data(), exact_gains.data(), factors, rows, rate,
                                                        row, row + 1);
                    extended_total += milliseconds_since(start);
                } else {
                    std::int64_t extended = 0;
                    check = compute_image_rows_in_double(delays.data(), gains.data(), factors, rows, rate, row,
                                                         row + 1, &extended);
                    double_total += milliseconds_since(start);
                    left_to_extended += extended;
                }
            }
            same = same && same_checks(check, exact) &&
                   std::memcmp(delays.data(), exact_delays.data(), row_images * sizeof(std::int32_t)) == 0 &&
                   std::memcmp(gains.data(), exact_gains.data(), row_images * sizeof(double)) == 0;
            images += static_cast<std::int64_t>(row_images);
        }
        extended_ms.push_back(extended_total);
        double_ms.push_back(double_total);
    }
    const double extended_median = median(extended_ms);
    const double double_median = median(double_ms);
    std::printf("rooms %d, %lld images over 44 points; per point on one core, medians:\n", rooms,
                static_cast<long long>(images));
    std::printf("  extended %.2f ms, double %.2f ms (%.2fx), left to the extended chain %.3f%%, same bits %s\n",
                extended_median, double_median, double_median / extended_median,
                100.0 * static_cast<double>(left_to_extended) / static_cast<double>(images), same ? "yes" : "NO");
    return same ? 0 : 1;
}
