// The console lines and the source switches of a streaming run, known before any sample is read.
//
// Progress lines depend on the ring position and the input byte offset, switches on the count of
// samples since the last switch, the sample rate and the dwell times: none depends on a sample
// value. So the fast engine plays the first two steps of every pass (progress, source movement)
// here, in pass order, and learns where the tables change before it renders the samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tavrenox/scene_parameters.hpp"
#include "streaming/console_text.hpp"

namespace tavrenox {

struct SwitchSchedule {
    const SceneParameters* scene = nullptr;
    std::int64_t history_length = 1;
    std::int64_t progress_denominator = 0;
    // Per path point: the smallest samples_since_switch at which its switching test fires, or
    // never_switches (also for a point without a successor).
    std::vector<std::uint64_t> switch_count;
    std::uint64_t pass = 0;  // index of the pass whose first steps come next
    std::int64_t write_position = 0;
    std::uint64_t samples_since_switch = 0;
    std::size_t current_point = 0;
};

inline constexpr std::uint64_t never_switches = ~std::uint64_t{0};

// Per path point: the smallest samples_since_switch at which its switching test fires, or
// never_switches (also for a point without a successor).
std::vector<std::uint64_t> switch_counts_of(const SceneParameters& scene, double sample_rate);

// The schedule before the first pass, with the source at `first_point`.
SwitchSchedule make_switch_schedule(const SceneParameters& scene, double sample_rate, std::int64_t history_length,
                                    std::int64_t progress_denominator, std::size_t first_point);

// The smallest count n of samples since the switch for which the extended quotient n / rate is not
// less than `dwell_seconds` (the test of the streaming loop, which grows with n), or never_switches.
std::uint64_t samples_until_switch(double dwell_seconds, double sample_rate);

// samples_until_switch over the points of a path, one rate throughout, remembering the last
// dwell time and its count: the points of a path mostly share one dwell time, and each search
// costs a few extended divisions (a path of 40,000 points spent milliseconds on them).
struct SwitchCounter {
    double sample_rate = 0.0;
    bool known = false;
    std::uint64_t last_dwell_bits = 0;
    std::uint64_t last_count = 0;
};
std::uint64_t samples_until_switch(SwitchCounter& counter, double dwell_seconds);

// Steps 1 and 2 of the current pass: appends its progress line and its update line, if any, to
// `console` (when given) and moves the source. Returns true when the source switched.
bool begin_pass(SwitchSchedule& schedule, ConsoleText* console);

// A run of consecutive samples rendered with one path point's tables.
struct Segment {
    std::size_t begin = 0;  // first sample, counted from the start of the block being scheduled
    std::size_t end = 0;    // one past the last sample
    std::size_t point = 0;  // path point whose tables hold for these samples
};

// Plays the passes of the next `count` samples, the current pass's first steps having been played
// already: for each the rest of its pass and the first steps of the pass after it (so the pass
// after the last sample is begun too, whether it reads a sample or finds the end). Appends their
// lines to `console` (when given), with a cut after the first steps of every pass that is a
// multiple of `block_samples` (0: none), and the segments of those samples, numbered from
// `first_sample` on, to `segments`. A switch back to the point that is already current (the
// repeating single point) recomputes the same tables, so it does not start a new segment.
void schedule_samples(SwitchSchedule& schedule, std::size_t first_sample, std::size_t count, ConsoleText* console,
                      std::size_t block_samples, std::vector<Segment>& segments);

// Every move of the source in the passes of samples 0 .. sample_count − 1 (at most `limit`):
// the pass that moves it, and the point it moves to.
struct ScheduledSwitch {
    std::uint64_t pass = 0;
    std::size_t point = 0;
};
std::vector<ScheduledSwitch> scheduled_switches(const SceneParameters& scene, double sample_rate,
                                                std::uint64_t sample_count, std::size_t limit);

}  // namespace tavrenox
