// What the spacing of the Doppler render's later sound changes, and what it costs: a walk-past
// rendered with its later sound's responses at every 5 ms window (the exact reference) and at the
// spacings asked, their energy differences beside what moving the whole walk by 5 mm changes, and
// the same for the crossfading render's late part at its default. Usage:
// tavrenox_doppler_late_bench SCENE SECONDS THREADS LATE[:TAPS]... where SCENE is "walk" (the
// crossfading render's comparison: a 1 m/s walk, 4 omni microphones, white noise, T60 0.5 s
// simulated) or "bench" (doppler_bench's walk-past at about 1.4 m/s, a cardioid, T60 0.5 s by
// Eyring), LATE the spacing of the late part's responses (render.late_crossfade, seconds) and TAPS
// the late part's kernel (late_taps, default 17).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/dry_signal.hpp"
#include "tavrenox/room_motion.hpp"
#include "tavrenox/tavrenox.hpp"

namespace {

using namespace tavrenox;

struct Walk {
    RoomModel room;
    std::vector<double> dry;
    std::vector<RoomPathPoint> path;
    std::vector<Transducer> microphones;
};

Walk walk_scene(const std::string& name, double seconds, double rate) {
    Walk walk;
    const std::size_t count = static_cast<std::size_t>(seconds * rate);
    if (name == "walk") {
        walk.room = room_from_rt60({6.0, 5.0, 3.0}, 0.5, Rt60Method::simulated);
        std::mt19937 random(7);
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (std::size_t n = 0; n < count; ++n) walk.dry.push_back(gauss(random));
        walk.path = {{0.0, {1.0, 1.0, 1.5}}, {seconds, {1.0 + seconds, 1.0, 1.5}}};  // 1 m/s
        walk.microphones = {{{4.5, 3.5, 1.2}}, {{4.6, 3.5, 1.2}}, {{4.5, 3.6, 1.2}}, {{4.6, 3.6, 1.2}}};
    } else {
        walk.room = room_from_rt60({6.0, 5.0, 3.0}, 0.5, Rt60Method::eyring);
        for (std::int16_t x : dry_signal(count, rate)) walk.dry.push_back(x / 32768.0);
        for (double t = 0.0; t < seconds + 3.0; t += 3.0)
            walk.path.push_back({t, static_cast<int>(t / 3.0) % 2 == 0 ? Point3{1.0, 1.5, 1.6} : Point3{5.0, 2.5, 1.6}});
        walk.microphones = {{{3.0, 3.5, 1.5}, Pattern::cardioid, -90.0, 0.0}};
    }
    return walk;
}

double difference(const RoomRender& a, const RoomRender& b) {
    double change = 0.0, energy = 0.0;
    for (std::size_t n = 0; n < a.samples.size(); ++n) {
        change += (a.samples[n] - b.samples[n]) * (a.samples[n] - b.samples[n]);
        energy += b.samples[n] * b.samples[n];
    }
    return change / energy;
}

double level_db(const RoomRender& a, const RoomRender& b) {
    double ea = 0.0, eb = 0.0;
    for (std::size_t n = 0; n < a.samples.size(); ++n) {
        ea += a.samples[n] * a.samples[n];
        eb += b.samples[n] * b.samples[n];
    }
    return 10.0 * std::log10(ea / eb);
}

std::vector<RoomPathPoint> moved(std::vector<RoomPathPoint> path) {
    for (RoomPathPoint& point : path) point.position.y += 0.005;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s walk|bench SECONDS THREADS LATE[:TAPS]...\n", argv[0]);
        return 2;
    }
    const std::string scene = argv[1];
    const double seconds = std::atof(argv[2]);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
    const double rate = 16000.0;
    const Walk walk = walk_scene(scene, seconds, rate);
    const auto clock = [] { return std::chrono::steady_clock::now(); };
    const auto since = [](auto t) { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(); };
    RoomRenderOptions base;
    base.sample_rate = rate;
    base.response.thread_count = threads;

    // The crossfading render: its late part at the default spacing against every part at every window.
    RoomRenderOptions exact = base;
    exact.late_crossfade_seconds = 0.0;
    auto t = clock();
    const RoomRender crossfade_exact = render_room(walk.room, walk.dry.data(), walk.dry.size(), {}, walk.path, walk.microphones, exact);
    const double exact_time = since(t);
    t = clock();
    const RoomRender crossfade = render_room(walk.room, walk.dry.data(), walk.dry.size(), {}, walk.path, walk.microphones, base);
    const double default_time = since(t);
    const RoomRender crossfade_moved =
        render_room(walk.room, walk.dry.data(), walk.dry.size(), {}, moved(walk.path), walk.microphones, exact);
    std::printf("%s, %.1f s, %u threads\n", scene.c_str(), seconds, threads);
    std::printf("crossfade exact %.2f s; late part every 0.1 s: %.2f s, difference %.4f (level %+.3f dB); 5 mm: %.4f\n",
                exact_time, default_time, difference(crossfade, crossfade_exact), level_db(crossfade, crossfade_exact),
                difference(crossfade_moved, crossfade_exact));

    // The Doppler render: the later sound at every window against the spacings asked.
    DopplerRenderOptions reference;
    reference.render = exact;
    reference.early_order = 5;
    reference.late_taps = 0;
    const MovingMicrophones microphones{walk.microphones, {}};
    t = clock();
    const RoomRender doppler_exact =
        render_room_doppler(walk.room, walk.dry.data(), walk.dry.size(), {}, walk.path, microphones, reference);
    const double doppler_exact_time = since(t);
    const RoomRender doppler_moved =
        render_room_doppler(walk.room, walk.dry.data(), walk.dry.size(), {}, moved(walk.path), microphones, reference);
    std::printf("doppler exact %.2f s; 5 mm: %.4f\n", doppler_exact_time, difference(doppler_moved, doppler_exact));
    std::printf("| late | taps | time | difference | level |\n|---|---|---|---|---|\n");
    for (int a = 4; a < argc; ++a) {
        DopplerRenderOptions options = reference;
        options.render = base;
        options.render.late_crossfade_seconds = std::atof(argv[a]);
        const char* colon = std::strchr(argv[a], ':');
        options.late_taps = colon ? std::atoi(colon + 1) : DopplerRenderOptions{}.late_taps;
        t = clock();
        const RoomRender doppler =
            render_room_doppler(walk.room, walk.dry.data(), walk.dry.size(), {}, walk.path, microphones, options);
        const double time = since(t);
        std::printf("| %.3f | %d | %.2f s | %.4f | %+.3f dB |\n", options.render.late_crossfade_seconds,
                    options.late_taps, time, difference(doppler, doppler_exact),
                    level_db(doppler, doppler_exact));
        std::fflush(stdout);
    }
    return 0;
}
