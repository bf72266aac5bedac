// Real-time factor of a 60 s walk-past in the physical room model: the Doppler render (the early
// images through delay lines, the rest crossfaded) beside the crossfading render, on 1, 2 and all
// CPUs. Usage: tavrenox_doppler_bench [SECONDS [RATE [EARLY_ORDER [LATE_CROSSFADE [THREADS...]]]]]
// (default 60, 16000, 5, 0.1, then 1, 2 and every CPU; LATE_CROSSFADE spaces the late part of both renders). TAVRENOX_BENCH_T60 (seconds) designs the
// room's walls for that Eyring time instead of alpha = 0.3. Each render's wall time and the
// process's CPU time over it are printed (on a shared machine the CPU time of one thread shows
// the work where the wall time also holds the waits for a core). TAVRENOX_BENCH_ONLY=doppler
// leaves the crossfading render out.
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/dry_signal.hpp"
#include "tavrenox/room_motion.hpp"
#include "tavrenox/tavrenox.hpp"

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tavrenox;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const double rate = argc > 2 ? std::atof(argv[2]) : 16000.0;
    const int early_order = argc > 3 ? std::atoi(argv[3]) : 5;
    const double late_crossfade = argc > 4 ? std::atof(argv[4]) : RoomRenderOptions{}.late_crossfade_seconds;
    std::vector<unsigned> thread_counts;
    for (int a = 5; a < argc; ++a) thread_counts.push_back(static_cast<unsigned>(std::atoi(argv[a])));
    if (thread_counts.empty()) thread_counts = {1u, 2u, allowed_cpu_count()};
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    const std::vector<std::int16_t> pcm = dry_signal(count, rate);
    std::vector<double> dry(pcm.begin(), pcm.end());
    for (double& x : dry) x /= 32768.0;
    // A 6 × 5 × 3 m room at α = 0.3 (its full tail: the response length from the reverberation);
    // the source walks along the room and back at about 1.4 m/s, a cardioid microphone listens.
    const char* t60 = std::getenv("TAVRENOX_BENCH_T60");
    const RoomModel room = t60 ? room_from_rt60({6.0, 5.0, 3.0}, std::atof(t60), Rt60Method::eyring)
                               : uniform_room({6.0, 5.0, 3.0}, 0.3);
    std::vector<RoomPathPoint> path;
    for (double t = 0.0; t < seconds + 3.0; t += 3.0)  // the last point at or after the end: moving throughout
        path.push_back({t, static_cast<int>(t / 3.0) % 2 == 0 ? Point3{1.0, 1.5, 1.6} : Point3{5.0, 2.5, 1.6}});
    const std::vector<Transducer> microphones{{{3.0, 3.5, 1.5}, Pattern::cardioid, -90.0, 0.0}};
    const std::size_t images = room_images_for_any_position(room, early_order, 1e3).size();
    std::printf("%.0f s at %.0f Hz, early images (order <= %d): %zu, response %zu samples, %u CPUs allowed\n", seconds,
                rate, early_order, images, room_response_length(room, {{path.front().position}}, microphones, {rate}),
                allowed_cpu_count());
    std::printf("T60 (Eyring, 1 kHz) %.3f s\n", eyring_time(room, 3));
    std::printf("late crossfade %.3f s\n| threads | crossfade | doppler |\n|---|---|---|\n", late_crossfade);
    for (unsigned threads : thread_counts) {
        DopplerRenderOptions options;
        options.render.sample_rate = rate;
        options.render.response.thread_count = threads;
        options.early_order = early_order;
        options.render.late_crossfade_seconds = late_crossfade;
        const char* only = std::getenv("TAVRENOX_BENCH_ONLY");
        const bool both = !(only && std::strcmp(only, "doppler") == 0);
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const RoomRender crossfade =
            both ? render_room(room, dry.data(), count, {}, path, microphones, options.render) : RoomRender{};
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = cpu_seconds();
        const RoomRender doppler = render_room_doppler(room, dry.data(), count, {}, path, {microphones, {}}, options);
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = cpu_seconds();
        const double a = std::chrono::duration<double>(t1 - t0).count(), b = std::chrono::duration<double>(t2 - t1).count();
        std::printf("| %u | %.2f s (%.2f× real time; CPU %.2f s) | %.2f s (%.2f× real time; CPU %.2f s) |\n", threads, a,
                    seconds / a, c1 - c0, b, seconds / b, c2 - c1);
        std::fflush(stdout);
        if (both && crossfade.length != doppler.length) return 1;
    }
    return 0;
}
