// Playing the progress and switching steps of the passes ahead of the samples.
#include "switch_schedule.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "streaming/progress_line.hpp"

namespace tavrenox {

namespace {

// The switching test of the streaming loop for n samples since the switch. The quotient stays
// extended: 4410 / 44100 lies below the double nearest 0.1.
bool switch_fires(std::uint64_t n, long double rate, double dwell_seconds) {
    const long double elapsed = static_cast<long double>(n) / rate;
    return !(elapsed < static_cast<long double>(dwell_seconds));
}

}  // namespace

std::vector<std::uint64_t> switch_counts_of(const SceneParameters& scene, double sample_rate) {
    std::vector<std::uint64_t> counts;
    counts.reserve(scene.path.size());
    SwitchCounter counter{sample_rate};
    for (const PathPoint& point : scene.path)
        counts.push_back(point.successor ? samples_until_switch(counter, point.t) : never_switches);
    return counts;
}

std::uint64_t samples_until_switch(double dwell_seconds, double sample_rate) {
    // Correctly rounded division is monotone in n, so the test, once true, stays true: a search
    // from the estimate t·rate finds the first n within a step or two. The estimate is the product
    // in double: the search finds the same n from any start, and the conversion of an extended
    // value to an integer switches the x87 rounding mode twice, which costs more than the rest.
    const long double rate = sample_rate;
    constexpr std::uint64_t far = std::uint64_t{1} << 62;
    if (!switch_fires(far, rate, dwell_seconds)) return never_switches;
    const double estimate = dwell_seconds * sample_rate;
    std::uint64_t n = 0;
    if (estimate > 0.0) n = estimate < static_cast<double>(far) ? static_cast<std::uint64_t>(estimate) : far;
    while (n > 0 && switch_fires(n - 1, rate, dwell_seconds)) --n;
    while (!switch_fires(n, rate, dwell_seconds)) ++n;
    return n;
}

std::uint64_t samples_until_switch(SwitchCounter& counter, double dwell_seconds) {
    // The same bits give the same count; -0 and 0 are left to the search.
    const auto bits = std::bit_cast<std::uint64_t>(dwell_seconds);
    if (!counter.known || bits != counter.last_dwell_bits) {
        counter.last_count = samples_until_switch(dwell_seconds, counter.sample_rate);
        counter.last_dwell_bits = bits;
        counter.known = true;
    }
    return counter.last_count;
}

SwitchSchedule make_switch_schedule(const SceneParameters& scene, double sample_rate, std::int64_t history_length,
                                    std::int64_t progress_denominator, std::size_t first_point) {
    SwitchSchedule schedule;
    schedule.scene = &scene;
    schedule.history_length = history_length;
    schedule.progress_denominator = progress_denominator;
    schedule.current_point = first_point;
    schedule.switch_count = switch_counts_of(scene, sample_rate);
    return schedule;
}

bool begin_pass(SwitchSchedule& schedule, ConsoleText* console) {
    if (console != nullptr && schedule.write_position % progress_interval == 0)
        append_progress_line(console->text, schedule.pass, schedule.progress_denominator);
    if (schedule.samples_since_switch < schedule.switch_count[schedule.current_point]) return false;
    schedule.current_point = *schedule.scene->path[schedule.current_point].successor;
    if (console != nullptr) console->text.append("Updating impulse response\n");
    schedule.samples_since_switch = 0;
    return true;
}

void schedule_samples(SwitchSchedule& schedule, std::size_t first_sample, std::size_t count, ConsoleText* console,
                      std::size_t block_samples, std::vector<Segment>& segments) {
    // The next pass after which an output block is written; none without console lines.
    const bool cutting = console != nullptr && block_samples > 0;
    std::uint64_t next_cut = cutting ? (schedule.pass / block_samples + 1) * block_samples : never_switches;
    const std::size_t end = first_sample + count;
    for (std::size_t k = first_sample; k < end;) {
        // The passes up to the next progress line or switch do nothing in their first steps, so
        // they are taken together: the next progress line comes at the next multiple of the
        // interval or at the wrap, the next switch when the count reaches the point's.
        const auto position = static_cast<std::uint64_t>(schedule.write_position);
        const auto length = static_cast<std::uint64_t>(schedule.history_length);
        const std::uint64_t next_line = (position / progress_interval + 1) * progress_interval;
        std::uint64_t quiet = (next_line < length ? next_line : length) - position;
        const std::uint64_t switch_count = schedule.switch_count[schedule.current_point];
        if (switch_count != never_switches) {
            const std::uint64_t until_switch =
                switch_count > schedule.samples_since_switch + 1 ? switch_count - schedule.samples_since_switch : 1;
            if (until_switch < quiet) quiet = until_switch;
        }
        if (next_cut - schedule.pass < quiet) quiet = next_cut - schedule.pass;
        const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(quiet, end - k));
        if (segments.empty() || segments.back().point != schedule.current_point || segments.back().end != k)
            segments.push_back(Segment{k, k + run, schedule.current_point});
        else
            segments.back().end = k + run;
        schedule.write_position += static_cast<std::int64_t>(run);
        if (schedule.write_position == schedule.history_length) schedule.write_position = 0;
        schedule.samples_since_switch += run;
        schedule.pass += run;
        k += run;
        begin_pass(schedule, console);
        if (schedule.pass == next_cut) {
            console->cuts.push_back(console->text.size());
            next_cut += block_samples;
        }
    }
}

std::vector<ScheduledSwitch> scheduled_switches(const SceneParameters& scene, double sample_rate,
                                                std::uint64_t sample_count, std::size_t limit) {
    const std::vector<std::uint64_t> switch_count = switch_counts_of(scene, sample_rate);
    // A point's test first fires when its count is reached; a point reached by a switch holds for
    // at least one sample, because the count restarts at the switching pass and grows after it.
    std::vector<ScheduledSwitch> switches;
    std::size_t point = 0;
    std::uint64_t pass = switch_count[0];
    while (pass < sample_count && switches.size() < limit) {
        point = *scene.path[point].successor;
        switches.push_back(ScheduledSwitch{pass, point});
        const std::uint64_t hold = switch_count[point];
        if (hold == never_switches) break;
        pass += hold > 0 ? hold : 1;
    }
    return switches;
}

}  // namespace tavrenox
