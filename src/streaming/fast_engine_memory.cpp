// The fast engine's memory plan: what it will hold, counted before any of it is allocated, and
// the threads, transform length and cache size that fit the room the process has.
#include "streaming/fast_engine.hpp"

#include <algorithm>

#include "machine/memory_headroom.hpp"
#include "streaming/gathered_without_tables.hpp"
#include "streaming/progress_line.hpp"


namespace tavrenox {

namespace {

// What the engine will hold besides the tables of the first point (already allocated), in bytes.
struct EngineMemory {
    std::uint64_t minimum = 0;         // with one response, on engine.threads workers
    std::uint64_t response_bytes = 0;  // each further response
    std::uint64_t transform_planning = 0;  // what the transform library allocates while planning
};

EngineMemory engine_memory(const FastEngine& engine, std::uint64_t text_bytes) {
    constexpr std::uint64_t mib = 1u << 20;
    EngineMemory memory;
    const std::uint64_t reach = engine.history_reach;
    const std::uint64_t length = engine.fft_length;
    const std::uint64_t workers = engine.threads;
    const std::uint64_t chunk = engine.chunk_samples;
    // The history of a chunk; the caller's input and output of a step of a chunk,
    // twice (a caller on several workers reads the next chunk and writes the last one while this
    // one renders); the console text and segments of a chunk held back at once, twice as well
    // (each bounded by chunk_text_bytes, strings growing by doubling); the items and stop places
    // of a chunk and the table of scaled values.
    memory.minimum = 4 * (reach + chunk) + 8 * chunk + 2 * text_bytes + chunk / 2 + mib;
    // Per worker: its direct-form results; a table computation's extended scratch while a gathered
    // response is made (its sums and magnitudes); the y-z sums every row of a table computation
    // shares, and the row slots of a response gathered without its tables (8 + 12·4 bytes per
    // image of a row, N² of them for N mirrored rooms per axis).
    const std::uint64_t gathering = 40 * (reach + 1);
    const auto rooms = static_cast<std::uint64_t>(std::max(0, engine.stream->scene->images_per_dimension));
    const std::uint64_t table_rows = (8 + 12 * RowGathering::slot_count) * rooms * rooms;
    memory.minimum += workers * (2 * direct_piece_samples * sizeof(double) + gathering + table_rows);
    const std::uint64_t spectrum = length > 0 ? (length / 2 + 1) * sizeof(fftw_complex) : 0;
    // The gathered response, its magnitudes and the grouping of the images by delay.
    const std::uint64_t enclosure =
        engine.finite_history ? 20 * (reach + 2) + 4 * static_cast<std::uint64_t>(engine.full_image_count) : 0;
    if (length > 0) {
        memory.minimum += workers * fft_workspace_bytes(length);
        // Two plans by estimate: twiddle factors and the plans' own buffers, well above what the
        // library takes for these lengths; execution may take buffers of a transform's size too.
        memory.transform_planning = 64 * length + mib;
        memory.minimum += memory.transform_planning + workers * 16 * length;
    }
    memory.minimum += spectrum + enclosure;  // the first point's
    memory.response_bytes = engine.full_image_count * (sizeof(std::int32_t) + sizeof(double)) + spectrum + enclosure +
                            sizeof(PointResponse);
    return memory;
}

// The console text and the segments a chunk holds back at most: a progress line every 500 passes
// and a line and a segment at every switch, each string and vector growing by doubling, no more
// than the chunk's text limit allows.
std::uint64_t chunk_text_estimate(const SceneParameters& scene, double sample_rate, std::uint64_t chunk_samples) {
    std::uint64_t shortest = never_switches;
    SwitchCounter counter{sample_rate};
    for (std::size_t p = 0; p < scene.path.size(); ++p) {
        const PathPoint& point = scene.path[p];
        if (!point.successor) continue;
        shortest = std::min(shortest, std::max<std::uint64_t>(1, samples_until_switch(counter, point.t)));
    }
    const std::uint64_t switches = shortest == never_switches ? 0 : chunk_samples / shortest + 1;
    const std::uint64_t lines = (chunk_samples / progress_interval + 2) * 24 + switches * 26;
    const std::uint64_t text = std::min<std::uint64_t>(lines, chunk_text_bytes + 64);
    return 2 * text + 2 * (text / 26 + 1) * sizeof(Segment);
}

}  // namespace

std::size_t chunk_samples_for(unsigned workers) {
    const std::size_t wanted = static_cast<std::size_t>(workers) * chunk_samples_per_worker;
    const std::size_t units = (wanted + chunk_unit_samples - 1) / chunk_unit_samples;
    return std::clamp(units * chunk_unit_samples, chunk_unit_samples, largest_chunk_samples);
}

// Chooses threads, the chunk, the transform length and the cache size so that everything the
// engine holds fits the memory the process may still take, before any of it is allocated: the
// chunk falls back to one unit first, then the workers halve, then the transforms go. Returns
// false when even one worker with the direct form does not fit: the per-sample engine, which
// needs nothing beyond the ring and the tables already held, renders then.
bool plan_engine_memory(FastEngine& engine, std::size_t distinct_points) {
    const MemoryHeadroom headroom = memory_headroom();
    const auto text_bytes = [&] {
        return chunk_text_estimate(*engine.stream->scene, engine.stream->sample_rate, engine.chunk_samples);
    };
    const auto fits = [&](const EngineMemory& memory) {
        // Slack for what is not counted (the allocator's own, small vectors, the stack).
        const std::uint64_t resident = memory.minimum + memory.minimum / 16 + (std::uint64_t{4} << 20);
        // The pool threads the workers need beyond those there are reserve their stacks (and,
        // unless the process limited them, an arena each).
        const std::uint64_t address = resident + worker_growth_bytes(engine.threads);
        return resident <= headroom.resident && address <= headroom.address_space;
    };
    const unsigned threads = engine.threads;
    engine.chunk_samples = chunk_samples_for(engine.threads);
    EngineMemory memory = engine_memory(engine, text_bytes());
    while (!fits(memory)) {
        if (engine.chunk_samples > chunk_unit_samples) {
            engine.chunk_samples = chunk_unit_samples;
        } else if (engine.threads > 1) {
            engine.threads = std::max(1u, engine.threads / 2);
        } else if (engine.fft_length > 0) {
            engine.fft_length = 0;  // the direct form needs no transforms and no workspaces
            engine.threads = threads;
        } else {
            return false;
        }
        memory = engine_memory(engine, text_bytes());
    }
    // The cache: every point when all fit the budget (a repeating path then never recomputes);
    // otherwise, since a path visits its points in a cycle that would not fit, what the workers
    // use at once, and at least the four responses the budget allows.
    const std::uint64_t spare = std::min(headroom.resident, headroom.address_space) - memory.minimum;
    const std::uint64_t counted = std::max<std::uint64_t>(response_budget_count, responses_per_worker * engine.threads);
    const std::uint64_t budget =
        std::min<std::uint64_t>(std::max<std::uint64_t>(response_budget_bytes, counted * memory.response_bytes), spare / 2);
    const std::uint64_t fitting = budget / std::max<std::uint64_t>(1, memory.response_bytes);
    std::uint64_t capacity = distinct_points <= fitting ? distinct_points : std::min<std::uint64_t>(counted, fitting);
    engine.response_capacity = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(capacity, distinct_points)));
    return true;
}

}  // namespace tavrenox
