// The gathered response of a point from its images as they are computed. The images are computed
// a row of the table at a time (all images of one x index, N² of them for N mirrored rooms per
// axis) by compute_image_rows, into a scratch row that stays in the processor's caches, and
// gathered from there in table order: an image of gain 0 is passed over, as drop_silent_images
// leaves it out, and every other one is added to the sums of its delay as gather_response adds it
// on one thread, with add_carried. So the sums per delay, the largest delay, the count and every
// bound made from them are those of the stored path, while the whole tables (12 bytes an image,
// written, read and rewritten) are never made.
#include "streaming/gathered_without_tables.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tavrenox {

std::optional<std::size_t> gather_without_tables(const ImageFactors& factors, const Point3& room,
                                                 const Point3& source, const Point3& listener, double sample_rate,
                                                 std::size_t reach, GatheredResponse& gathered) {
    const int rows = factors.images_per_dimension;
    ImageRowFactors row_factors;
    image_row_factors(factors, room, source, listener, row_factors);
    const std::size_t row_images = row_factors.yz.size();
    std::vector<std::int32_t> row_delay(row_images);
    std::vector<double> row_gain(row_images);
    // The three sums of a delay side by side: the delays of neighbouring images jump about, and
    // each image then touches one cache line rather than three.
    struct DelaySums {
        double high = 0.0;
        double low = 0.0;
        double magnitude = 0.0;
    };
    std::vector<DelaySums> sums(reach + 1);
    std::size_t kept = 0;
    std::int32_t largest = 0;
    for (int row = 0; row < rows; ++row) {
        compute_image_rows(row_delay.data(), row_gain.data(), factors, row_factors, sample_rate, row, row + 1);
        for (std::size_t i = 0; i < row_images; ++i) {
            const double gain = row_gain[i];
            if (gain == 0.0) continue;
            const std::int32_t delay = row_delay[i];
            const auto d = static_cast<std::size_t>(delay);
            if (d > reach) return std::nullopt;
            DelaySums& sum = sums[d];
            add_carried(sum.high, sum.low, gain);
            sum.magnitude += std::fabs(gain);
            if (delay > largest) largest = delay;
            ++kept;
        }
    }
    const auto length = static_cast<std::size_t>(largest) + 1;
    std::vector<double> total(length);
    std::vector<double> magnitude(length);
    for (std::size_t d = 0; d < length; ++d) {
        total[d] = sums[d].high + sums[d].low;
        magnitude[d] = sums[d].magnitude;
    }
    complete_gathered_response(total, magnitude, 0.0, kept, kept, true, gathered);
    return kept;
}

}  // namespace tavrenox
