// The gathered response of a point from its images as they are computed. The images are computed
// a row of the table at a time (all images of one x index, N² of them for N mirrored rooms per
// axis) by compute_image_rows, into a row slot that stays in the processor's caches, and gathered
// from there in table order: an image of gain 0 is passed over, as drop_silent_images leaves it
// out, and every other one is added to the sums of its delay as gather_response adds it on one
// thread, with add_carried. So the sums per delay, the largest delay, the count and every bound
// made from them are those of the stored path, while the whole tables (12 bytes an image, written,
// read and rewritten) are never made. The rows may be computed by other workers, ahead of the
// owner (computing is two thirds of the work, adding the rest): only the adding keeps the order.
//
// Taking rows: `next_row` hands out rows in order, to the owner when it reaches a row nobody has
// taken, else to a helper; row r goes to slot r mod slot_count, which is free once the owner has
// added row r − slot_count, so a helper takes row r only while r < added + slot_count. The owner
// waits for a row a helper took until the slot says it holds that row.
#include "streaming/gathered_without_tables.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tavrenox {

namespace {

// How many images ahead the adding asks for the sums of an image's delay (8 to 32 gather a
// response at 151 rooms in 0.91× the time on one thread).
constexpr std::size_t sums_prefetch_distance = 16;

void compute_row(RowGathering& shared, int row) {
    const auto slot = static_cast<std::size_t>(row % RowGathering::slot_count);
    compute_image_rows(shared.delay[slot].data(), shared.gain[slot].data(), *shared.factors, shared.rows,
                       shared.sample_rate, row, row + 1);
    shared.slot_row[slot].store(row, std::memory_order_release);
}

}  // namespace

bool gathering_has_rows(const RowGathering& shared) {
    return shared.open.load(std::memory_order_acquire) &&
           shared.next_row.load(std::memory_order_relaxed) < shared.row_count;
}

bool help_gathering(RowGathering& shared) {
    if (!shared.open.load(std::memory_order_acquire)) return false;
    int row = shared.next_row.load(std::memory_order_relaxed);
    while (row < shared.row_count && row < shared.added.load(std::memory_order_acquire) + RowGathering::slot_count) {
        if (shared.next_row.compare_exchange_weak(row, row + 1, std::memory_order_acq_rel)) {
            compute_row(shared, row);
            return true;
        }
    }
    return false;
}

std::optional<std::size_t> gather_without_tables(const ImageFactors& factors, const Point3& room,
                                                 const Point3& source, const Point3& listener, double sample_rate,
                                                 std::size_t reach, GatheredResponse& gathered, RowGathering& shared) {
    shared.factors = &factors;
    shared.sample_rate = sample_rate;
    shared.row_count = factors.images_per_dimension;
    image_row_factors(factors, room, source, listener, shared.rows);
    const std::size_t row_images = shared.rows.yz.size();
    for (int slot = 0; slot < RowGathering::slot_count; ++slot) {
        shared.delay[static_cast<std::size_t>(slot)].resize(row_images);
        shared.gain[static_cast<std::size_t>(slot)].resize(row_images);
        shared.slot_row[static_cast<std::size_t>(slot)].store(-1, std::memory_order_relaxed);
    }
    shared.next_row.store(0, std::memory_order_relaxed);
    shared.added.store(0, std::memory_order_relaxed);
    shared.open.store(true, std::memory_order_release);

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
    bool within_reach = true;
    for (int row = 0; row < shared.row_count && within_reach; ++row) {
        int taken = row;
        if (shared.next_row.compare_exchange_strong(taken, row + 1, std::memory_order_acq_rel)) compute_row(shared, row);
        const auto slot = static_cast<std::size_t>(row % RowGathering::slot_count);
        while (shared.slot_row[slot].load(std::memory_order_acquire) != row) std::this_thread::yield();
        const std::int32_t* row_delay = shared.delay[slot].data();
        const double* row_gain = shared.gain[slot].data();
        for (std::size_t i = 0; i < row_images; ++i) {
            // The sums of the delay a few images on, asked for now: the delays jump about the
            // sums, which outgrow the first caches, and the adding would wait for each.
            if (i + sums_prefetch_distance < row_images)
                __builtin_prefetch(
                    &sums[std::min<std::size_t>(static_cast<std::size_t>(row_delay[i + sums_prefetch_distance]), reach)], 1);
            const double gain = row_gain[i];
            if (gain == 0.0) continue;
            const std::int32_t delay = row_delay[i];
            const auto d = static_cast<std::size_t>(delay);
            if (d > reach) {
                within_reach = false;
                break;
            }
            DelaySums& sum = sums[d];
            add_carried(sum.high, sum.low, gain);
            sum.magnitude += std::fabs(gain);
            if (delay > largest) largest = delay;
            ++kept;
        }
        shared.slot_row[slot].store(-1, std::memory_order_relaxed);
        shared.added.store(row + 1, std::memory_order_release);
    }
    // No row is handed out any more. After an early stop a helper may still be computing a row it
    // took into its slot, which the caller keeps until every helper has stopped.
    shared.next_row.store(shared.row_count, std::memory_order_relaxed);
    shared.open.store(false, std::memory_order_release);
    if (!within_reach) return std::nullopt;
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

std::optional<std::size_t> gather_without_tables(const ImageFactors& factors, const Point3& room,
                                                 const Point3& source, const Point3& listener, double sample_rate,
                                                 std::size_t reach, GatheredResponse& gathered) {
    RowGathering shared;
    return gather_without_tables(factors, room, source, listener, sample_rate, reach, gathered, shared);
}

}  // namespace tavrenox
