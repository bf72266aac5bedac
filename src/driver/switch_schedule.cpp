// Playing the progress and switching steps of the passes ahead of the samples.
#include "switch_schedule.hpp"

#include <cstdio>

#include "driver/convolution.hpp"
#include "wave/wave_header.hpp"

namespace {

// The switching test of the streaming loop for n samples since the switch. The quotient stays
// extended: 4410 / 44100 lies below the double nearest 0.1.
bool switch_fires(std::uint64_t n, long double rate, double dwell_seconds) {
    const long double elapsed = static_cast<long double>(n) / rate;
    return !(elapsed < static_cast<long double>(dwell_seconds));
}

}  // namespace

std::uint64_t samples_until_switch(double dwell_seconds, double sample_rate) {
    // Correctly rounded division is monotone in n, so the test, once true, stays true: a search
    // from the estimate t·rate finds the first n within a step or two.
    const long double rate = sample_rate;
    constexpr std::uint64_t far = std::uint64_t{1} << 62;
    if (!switch_fires(far, rate, dwell_seconds)) return never_switches;
    const long double estimate = static_cast<long double>(dwell_seconds) * rate;
    std::uint64_t n = 0;
    if (estimate > 0.0L) n = estimate < static_cast<long double>(far) ? static_cast<std::uint64_t>(estimate) : far;
    while (n > 0 && switch_fires(n - 1, rate, dwell_seconds)) --n;
    while (!switch_fires(n, rate, dwell_seconds)) ++n;
    return n;
}

SwitchSchedule make_switch_schedule(const SceneParameters& scene, double sample_rate, std::int64_t history_length,
                                    std::int64_t progress_denominator, std::size_t first_point) {
    SwitchSchedule schedule;
    schedule.scene = &scene;
    schedule.history_length = history_length;
    schedule.progress_denominator = progress_denominator;
    schedule.current_point = first_point;
    schedule.switch_count.reserve(scene.path.size());
    for (const PathPoint& point : scene.path)
        schedule.switch_count.push_back(point.successor ? samples_until_switch(point.t, sample_rate) : never_switches);
    return schedule;
}

bool begin_pass(SwitchSchedule& schedule, std::string& console_text) {
    if (schedule.write_position % progress_interval == 0) {
        const auto offset = static_cast<std::int64_t>(wave_header_bytes + 2 * schedule.pass);
        char line[48];
        const int length = std::snprintf(line, sizeof line, "%lld percent done\n",
                                         static_cast<long long>(progress_percent(offset, schedule.progress_denominator)));
        console_text.append(line, static_cast<std::size_t>(length));
    }
    if (schedule.samples_since_switch < schedule.switch_count[schedule.current_point]) return false;
    schedule.current_point = *schedule.scene->path[schedule.current_point].successor;
    console_text.append("Updating impulse response\n");
    schedule.samples_since_switch = 0;
    return true;
}

void schedule_samples(SwitchSchedule& schedule, std::size_t first_sample, std::size_t count, bool first_begun,
                      std::string& console_text, std::vector<Segment>& segments) {
    for (std::size_t k = first_sample; k < first_sample + count; ++k) {
        if (k > first_sample || !first_begun) begin_pass(schedule, console_text);
        if (segments.empty() || segments.back().point != schedule.current_point || segments.back().end != k)
            segments.push_back(Segment{k, k + 1, schedule.current_point});
        else
            segments.back().end = k + 1;
        end_pass(schedule);
    }
}
