// What every response of one call shares, prepared once: the walls' factors per band, the bank's
// spectra and the transforms; and the response of one source at one microphone, which the
// responses of S × M pairs and the crossfading render both compute on their workers.
#pragma once

#include <fftw3.h>

#include <array>
#include <cstddef>
#include <vector>

#include "room/dense_tail.hpp"
#include "room/fractional_kernel.hpp"
#include "streaming/fft_convolution.hpp"
#include "tavrenox/room.hpp"

namespace tavrenox {

struct ResponseEngine {
    RoomModel room;
    double sample_rate = 0.0;
    std::size_t length = 0;  // samples of each response
    int max_order = -1;
    int taps = 81;
    KernelTables kernel;
    std::vector<double> kernel_columns;  // the table by tap, for the dense tail (dense_tail.hpp)
    double max_distance = 0.0;  // metres: the images whose kernel reaches into the response
    // Metres: images at this distance or nearer are left out (the late part of a split response);
    // 0 leaves none out.
    double min_distance = 0.0;
    // Images of this order or lower are left out (the later sound of the Doppler render, whose
    // early images are heard through delay lines); −1 leaves none out.
    int excluded_order = -1;
    // Each arrival's kernel interpolated linearly between two rows of the table (add_linear_kernel)
    // instead of by the cubic: the late part of the Doppler render's later sound.
    bool linear_kernel = false;
    std::size_t bands = 1;      // band buffers per response: 1 when the bands need no bank
    // β per wall, in the kept bands (only [0] used with one buffer).
    std::array<BandValues, room_wall_count> reflections{};
    BandValues air_nepers_per_metre{};  // pressure attenuation per band (0 with air off)
    bool filtered = false;              // the buffers go through the bank (or the high-pass)
    std::size_t filter_length = 0;
    FftSetup transforms;                             // of the bank's convolution, one workspace per worker
    std::vector<FftComplex> filter_spectra;          // one per buffer, scaled by 1 / transform length
    std::vector<FftComplex> sums;                    // one spectrum accumulator per worker
};

// Bytes a worker's work space takes for responses of `length` samples in `bands` buffers with a
// bank of `filter_length` taps (0: none), the cells of a dense tail included.
std::size_t response_work_bytes(std::size_t length, std::size_t bands, std::size_t filter_length);

// Checks the room and the options (not the positions), fixes the length, and plans the bank for
// `workers` workers. `length` 0 computes it from the options and the positions given.
ResponseEngine prepare_response_engine(const RoomModel& room, const std::vector<Transducer>& sources,
                                       const std::vector<Transducer>& microphones, const RoomResponseOptions& options,
                                       unsigned workers);

// Raises RunError for a position outside the room or a direction that is not finite;
// `role` names the list ("sources", "microphones").
void check_transducers(const RoomModel& room, const std::vector<Transducer>& list, const char* role);

// The source at each path point (its pattern and direction, the point's position), after the path's
// times are checked (finite, each after the one before) and every point is in the room.
std::vector<Transducer> checked_source_path(const RoomModel& room, const Transducer& source,
                                            const std::vector<RoomPathPoint>& path);

// The response of `source` at `microphone` into out[0 .. engine.length) (overwritten), with
// worker `worker`'s work space (each worker its own slot); `bands` is its scratch (the band buffers and
// the dense tail's cells), resized here.
void pair_response(ResponseEngine& engine, const Transducer& source, const Transducer& microphone, double* out,
                   std::vector<double>& bands, unsigned worker);

}  // namespace tavrenox
