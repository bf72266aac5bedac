// The physical room model, beside the exact legacy one: a shoebox with six walls whose absorption
// is given per octave band, pressure falling as 1/(4πr), arrivals at fractional delays, optional
// air absorption, many microphones and sources with first-order directivity, and the acoustic
// measures read off its responses.
//
// Conventions (every function here uses them):
// - Lengths in metres, times in seconds, rates in samples per second, angles in degrees,
//   frequencies in Hz, temperatures in °C, humidity in percent relative humidity.
// - The room spans 0..X, 0..Y, 0..Z from the origin corner. Walls are numbered in the order
//   x = 0, x = X, y = 0, y = Y, z = 0 (floor), z = Z (ceiling).
// - Bands are the octaves centred on 125, 250, 500, 1000, 2000, 4000 and 8000 Hz. A band whose
//   centre lies above the Nyquist frequency (rate / 2) is dropped; the highest band kept takes
//   every frequency above its lower edge, the lowest every frequency below its upper edge. Band
//   edges lie at the geometric means of neighbouring centres (√2 × the lower centre).
// - `absorption` is the energy coefficient α in [0, 1]; a reflection off wall w multiplies the
//   pressure by its `reflection` β_w = √(1 − α_w) in each band.
// - An image of order k has been reflected k times; it arrives r / c seconds after emission, r
//   being its distance to the microphone, with pressure 1/(4πr) × the product of its walls' β ×
//   the source's directivity toward the microphone (along the unfolded ray) × the microphone's
//   directivity toward the image × the air's attenuation over r (when enabled).
// - Directions: azimuth from +x toward +y, elevation from the xy plane toward +z; (0, 0) points
//   along +x. A pattern's axis is where it is most sensitive.
// - Responses have no global lag: sample n is time n / rate after emission; the direct sound's
//   kernel is centred on r / c · rate. Taps that would fall before sample 0 are dropped.
//
// Errors: every function that can fail raises RunError with one line (line end included) that
// names the refused value, e.g. "Error: room absorption of wall 6 (ceiling) band 1000 Hz is 1.2,
// not in [0, 1]\n". Nothing is written to any output before every check has passed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrenox/point3.hpp"

namespace tavrenox {

// ---- Bands --------------------------------------------------------------------------------------

inline constexpr std::size_t room_band_count = 7;
inline constexpr std::size_t room_wall_count = 6;
inline constexpr std::array<double, room_band_count> room_band_centres_hz = {125.0,  250.0,  500.0, 1000.0,
                                                                             2000.0, 4000.0, 8000.0};

// Per band values (index 0 is 125 Hz).
using BandValues = std::array<double, room_band_count>;

// The number of bands kept at `sample_rate`: those whose centre is at most rate / 2; the 125 Hz
// band always (below 250 samples per second it holds the whole spectrum).
std::size_t room_bands_kept(double sample_rate);

// ---- The room -----------------------------------------------------------------------------------

// A room of the physical model: its size, its walls' absorption per band, and its air.
struct RoomModel {
    Point3 size;  // X, Y, Z in metres; each positive and finite
    // α of wall w (order above) in band b: absorption[w][b], each in [0, 1].
    std::array<BandValues, room_wall_count> absorption{};
    double speed_of_sound = 343.0;  // c, m/s, positive and finite
    bool air_absorption = false;    // ISO 9613-1 attenuation over each path
    double temperature_celsius = 20.0;  // °C, [-60, 60]
    double humidity_percent = 50.0;  // relative humidity, (0, 100]
};

// A room whose six walls all have absorption α in every band.
RoomModel uniform_room(const Point3& size, double absorption);

// Raises RunError naming the first refused value: a size that is not positive and finite, an α
// outside [0, 1] or NaN, a speed of sound that is not positive and finite, a temperature outside
// [-60, 60] °C or a humidity outside (0, 100] % (checked whether air absorption is on or not).
void check_room(const RoomModel& room);

// β = √(1 − α) per wall and band.
std::array<BandValues, room_wall_count> wall_reflections(const RoomModel& room);

// ---- Air absorption (ISO 9613-1) ----------------------------------------------------------------

// The attenuation coefficient of air, dB per metre, at `frequency_hz` for the temperature and
// relative humidity given, at the standard atmospheric pressure of 101.325 kPa (ISO 9613-1,
// equations 3 to 5 and annex B for the saturation pressure).
double air_attenuation_db_per_metre(double frequency_hz, double temperature_celsius, double humidity_percent);

// The pressure factor 10^(−a·r/20) of each band centre over `distance_metres` (all 1 when the
// room's air absorption is off).
BandValues air_band_gains(const RoomModel& room, double distance_metres);

// ---- Directivity --------------------------------------------------------------------------------

// First-order patterns a + (1 − a)·cos θ, θ the angle from the axis: a = 1, 0.75, 0.5, 0.25, 0.
enum class Pattern { omni, subcardioid, cardioid, hypercardioid, figure8 };

// "omni", "subcardioid", "cardioid", "hypercardioid", "figure8".
const char* pattern_name(Pattern pattern);
// The pattern of that name; raises RunError "Error: unknown directivity pattern NAME ..." otherwise.
Pattern pattern_named(const std::string& name);

// A microphone or a source: where it is and how it hears or radiates.
struct Transducer {
    Point3 position;  // inside the room (the walls included)
    Pattern pattern = Pattern::omni;
    double azimuth_degrees = 0.0;    // the axis: from +x toward +y
    double elevation_degrees = 0.0;  // the axis: from the xy plane toward +z
};

// The unit vector of an azimuth and elevation.
Point3 direction_vector(double azimuth_degrees, double elevation_degrees);

// The pattern's pressure gain toward `toward` (any non-zero vector, from the transducer outward):
// a + (1 − a)·cos θ. A figure-8 or hypercardioid gives negative values behind (the rear lobe's
// polarity is kept). A zero vector gives the pattern's gain on its axis, 1.
double directivity_gain(const Transducer& transducer, const Point3& toward);

// ---- Images -------------------------------------------------------------------------------------

// One image of the source by the mirror construction. Per axis (x, y, z) the image coordinate
// is 2·n·L + s·p with s = +1 (parity 0) or −1 (parity 1), L the room's side and p the source's
// coordinate; the image has been reflected |n − parity| times off the wall at 0 and |n| times off
// the wall at L of that axis.
struct RoomImage {
    std::array<int, 3> cell{};          // n per axis
    std::array<int, 3> parity{};        // 0 or 1 per axis
    std::array<int, room_wall_count> reflections{};  // count per wall, in wall order
    int order = 0;                      // the sum of `reflections`
};

// The image's position for a source at `source` (any position: the transform is fixed by the
// image, so a moving source's images are found with the same records).
Point3 image_position(const RoomModel& room, const RoomImage& image, const Point3& source);

// The direction, in the real room, in which the source emits the ray that reaches a microphone
// at `microphone` through this image: the mirror image of (microphone − image position).
Point3 emission_direction(const RoomModel& room, const RoomImage& image, const Point3& source,
                          const Point3& microphone);

// The product of the walls' β over the image's reflections, per band.
BandValues image_band_gains(const std::array<BandValues, room_wall_count>& reflections, const RoomImage& image);

// Every image of order at most `max_order` (a negative value: no limit by order) whose distance
// from `microphone` is at most `max_distance_metres` for a source at `source`, in a fixed order
// (nested by axis x, y, z, each axis by its distance). With `max_order` ≥ 0 and an infinite
// distance, the image set does not depend on the positions. Raises RunError for a negative or NaN distance, an order above 10000,
// no limit at all (a negative order with an infinite distance), and when the images would not fit
// the memory.
std::vector<RoomImage> room_images(const RoomModel& room, const Point3& source, const Point3& microphone,
                                   int max_order, double max_distance_metres);

// Images of order at most `max_order` that can arrive within `max_distance_metres` of any point
// of the room from any source in it: the set a moving source needs (a superset of room_images'
// for every pair of positions in the room). Refusals as room_images'.
std::vector<RoomImage> room_images_for_any_position(const RoomModel& room, int max_order, double max_distance_metres);

// ---- The fractional-delay kernel ----------------------------------------------------------------

// Adds amplitude × a Hann-windowed sinc of `taps` taps (odd) centred on `delay_samples` into
// out[0 .. length): tap k (k = −(taps−1)/2 .. (taps−1)/2) at sample m = round(delay) + k has weight
// sinc(m − delay)·(0.5 + 0.5·cos(2π (m − delay)/(taps + 1))). Taps outside [0, length) are dropped.
void add_fractional_impulse(double* out, std::size_t length, double delay_samples, double amplitude, int taps);

// ---- The band filter bank -----------------------------------------------------------------------

// Linear-phase FIR filters, one per kept band, each `length` taps (odd) centred on tap
// (length − 1) / 2, whose sum is a unit impulse at that tap (to rounding): band 0 is a low-pass at
// the first edge, band b the difference of the low-passes at its two edges, the last band a unit
// impulse minus the low-pass at its lower edge. The low-passes are Hann-windowed sincs. With a
// high-pass cut-off (Hz, > 0), the low-pass at that cut-off is taken off band 0, so the bank sums
// to a linear-phase high-pass instead.
struct BandFilterBank {
    std::size_t length = 0;                 // taps of every filter, odd
    std::vector<std::vector<double>> bands;  // one per kept band
};

// The bank used by the responses at `sample_rate`: `length` grows with the rate so that the
// transition at the lowest edge (177 Hz, or the high-pass cut-off when lower) is about 0.4 times
// that edge wide (2101 taps at 48000 samples per second). The bank rings over ±length/2 samples
// around each arrival where bands differ; what would fall before sample 0 or after the response's
// end is dropped. Raises RunError for a cut-off that is not positive and below rate / 2 (0 means none).
BandFilterBank band_filter_bank(double sample_rate, double highpass_hz = 0.0);

// ---- Responses ----------------------------------------------------------------------------------

struct RoomResponseOptions {
    double sample_rate = 16000.0;
    // Seconds of response (0: unset). With neither this nor max_order set, the length is the time
    // for the response to decay 60 dB, estimated as twice the longest Eyring time of the bands
    // (an image-source response in a shoebox decays more slowly than Eyring predicts) plus the
    // direct sound's travel over the room's diagonal; a room that does not absorb is refused then.
    double length_seconds = 0.0;
    // Highest reflection order (−1: unset). Set alone, the length is the latest arrival of those
    // images plus half the kernel.
    int max_order = -1;
    int fractional_taps = 81;  // odd, 1 .. 4095
    double highpass_hz = 0.0;  // 0: none
    unsigned thread_count = 0;  // 0: allowed_cpu_count()
};

// The response length in samples the options give for these positions.
std::size_t room_response_length(const RoomModel& room, const std::vector<Transducer>& sources,
                                 const std::vector<Transducer>& microphones, const RoomResponseOptions& options);

struct RoomResponses {
    std::size_t source_count = 0;
    std::size_t microphone_count = 0;
    std::size_t length = 0;  // samples of each response
    // Response of source s at microphone m, sample n: samples[(s · microphone_count + m) · length + n].
    std::vector<double> samples;
};

// The responses of every source at every microphone, computed on up to options.thread_count
// workers. Raises RunError (checks first, nothing computed) for a refused room, a position outside
// the room or not finite, a direction that is not finite, no source or no microphone, a rate that
// is not positive and finite, a length that is negative or not finite, an even or out-of-range tap
// count, a refused high-pass, a reach of more than 10¹¹ images per pair or 2,000,001 image cells
// along a side (a call that would run for hours or more), and with "Error: Unable to allocate memory\n"-style lines naming the
// size when the responses and their work space would not fit the memory left.
RoomResponses room_impulse_responses(const RoomModel& room, const std::vector<Transducer>& sources,
                                     const std::vector<Transducer>& microphones, const RoomResponseOptions& options);

// ---- Designed reverberation ---------------------------------------------------------------------

// Sabine's and Eyring's reverberation times (seconds, T60) of band `band` with the room's air
// absorption included (4m per metre of the energy attenuation where enabled). Infinite for a room
// that does not absorb.
double sabine_time(const RoomModel& room, std::size_t band);
double eyring_time(const RoomModel& room, std::size_t band);

enum class Rt60Method { sabine, eyring, simulated };
// "sabine", "eyring", "simulated"; raises RunError naming any other.
Rt60Method rt60_method_named(const std::string& name);

// A room of that size with one α on every wall and band (air absorption as in `air`'s fields,
// which also give the speed of sound) whose reverberation time is `rt60_seconds`: by inverting
// Sabine's or Eyring's formula (with air absorption on, α per band so that each band's time is the
// one asked), or ("simulated") by searching α so that the T20 of the model's own response, at the
// rate 16000, is the one asked within 0.5 % on the mean of three source–microphone pairs drawn
// with a fixed seed in the inner 80 % of the room, 1 m or more apart (over such positions the T20
// varies by about 1 %, so any of them is within 5 % where many reflections make the decay; short
// times in small rooms differ more between positions: design those at the positions used). The
// search runs at most 32 trials, each bounded before the first: its responses last the time
// asked (at least 0.05 s) plus the travel over the room's diagonal, at most 131 s, and sum at
// most 2·10⁷ images (that number over the bands with air absorption on). Raises RunError for a
// time that is not positive and finite, or one that the method cannot give with α in [0, 1] (too
// short for the room, or longer than the air alone allows); for "simulated" also, with a line
// that names the time and the room and points to "eyring" or "sabine", for trials beyond those
// bounds (a time too long for the room,
// with the longest it can simulate, or a room so small that its images are too dense), trials
// that would not fit the memory left, a T20 that does not fall as α grows (a room whose walls do
// not set its decay, such as a long corridor), one that jumps across the time asked or varies by
// more than 10 % between the pairs (a decay made by a few reflections), and a search that does not
// settle.
RoomModel room_from_rt60(const Point3& size, double rt60_seconds, Rt60Method method, const RoomModel& air = {});

// Where a simulated design measures: every source with every microphone (patterns and
// directions as the responses use them).
struct Rt60DesignPositions {
    std::vector<Transducer> sources;
    std::vector<Transducer> microphones;
};

// The same design ("simulated" only) with the T20 measured at the pairs of `at` instead of the
// three typical ones: the search matches the mean over them within 0.5 %, with the same bounds and
// refusals (among them pairs whose T20 differ by more than 10 % of it). Raises RunError also for no
// source or no microphone, a position outside the room or not finite, a direction not finite, a
// source on a microphone, and another method.
RoomModel room_from_rt60(const Point3& size, double rt60_seconds, Rt60Method method, const RoomModel& air,
                         const Rt60DesignPositions& at);

// ---- Acoustic measures of a response ------------------------------------------------------------

// Schroeder's backward integral of h², in dB relative to its start (first value 0 dB; −inf after
// the last non-zero sample). Length as the response's.
std::vector<double> energy_decay_db(const double* response, std::size_t length);

// The reverberation time (seconds) from a least-squares line through the decay curve between
// −5 dB and −(5 + decay_db) dB, extended to 60 dB: decay_db 20 gives T20, 30 gives T30. With
// `from_start` the span starts at 0 dB instead (decay_db 10 with from_start: EDT). Raises RunError
// when the curve does not reach the end of its span, or for a decay_db not in (0, 100].
double decay_time(const double* response, std::size_t length, double sample_rate, double decay_db = 20.0,
                  bool from_start = false);

// The sample where the direct sound starts: the first whose h² reaches 1/100 of the largest
// (20 dB below the peak). Raises RunError for a response that is all zero.
std::size_t direct_sound_onset(const double* response, std::size_t length);

// Direct-to-reverberant ratio, dB: energy up to `direct_window_seconds` after the onset (the
// samples before the onset included) over the energy after it. Infinite without reverberation.
double direct_to_reverberant_ratio(const double* response, std::size_t length, double sample_rate,
                                   double direct_window_seconds = 0.0025);

// Clarity, dB: energy up to `early_seconds` after the onset over the energy after it (C50 with
// 0.05, C80 with 0.08).
double clarity(const double* response, std::size_t length, double sample_rate, double early_seconds = 0.05);

// ---- Rendering a moving source ------------------------------------------------------------------

// A source path point: at `time_seconds` the source is at `position`; between points it moves in a
// straight line at constant speed; before the first it stays at the first, after the last at the
// last. Times increase strictly.
struct RoomPathPoint {
    double time_seconds = 0.0;
    Point3 position;
};

struct RoomRenderOptions {
    double sample_rate = 16000.0;
    // The spacing of the responses along the path and the length of each crossfade between two
    // of them (seconds, > 0).
    double crossfade_seconds = 0.005;
    // The late part of the responses (arrivals from images farther than the room's diagonal plus
    // late_after_seconds of travel) comes from responses spaced late_crossfade_seconds apart,
    // crossfaded over that interval, while the early part keeps crossfade_seconds: the late
    // reverberation is that of a position up to half that interval of travel away, and the
    // responses cost about late_crossfade / crossfade times less. A value not above
    // crossfade_seconds renders every part at every window (the exact crossfading render); a
    // still source is the same either way. With the defaults, a 1 m/s walk in a 6 × 5 × 3 m room
    // of T60 0.5 s at 16 kHz differs from the exact render by 3.7–4.4 % of its energy (−14 dB),
    // about what moving the whole path by 5 mm changes in that render (4.2–5.3 %; 1 cm changes
    // 18 %); the level by 0.04 dB. The Doppler render (room_motion.hpp) spaces its later sound
    // the same way.
    double late_crossfade_seconds = 0.1;
    double late_after_seconds = 0.05;
    bool tail = true;  // also render the reverberation after the input ends
    RoomResponseOptions response;  // length/max_order/taps/high-pass of every response; its rate is ignored
};

struct RoomRender {
    std::size_t microphone_count = 0;
    std::size_t length = 0;
    std::vector<double> samples;  // microphone m, sample n: samples[m · length + n]
};

// The emission-side crossfading render: the input is cut by complementary raised-cosine windows
// (summing to one) centred every crossfade_seconds, each piece is convolved with the response of
// the source's position at the window's centre and the results are summed. A path of one point
// gives the convolution of the input with room_impulse_responses' response. The output has the
// input's length, plus the response length less one with `tail`. `source` gives the pattern and
// direction; its position is ignored. Raises RunError as room_impulse_responses does, for path
// times that are not finite or do not increase, an input sample that is not finite, and a
// crossfade that is not positive and finite or is shorter than one sample.
RoomRender render_room(const RoomModel& room, const double* input, std::size_t count, const Transducer& source,
                       const std::vector<RoomPathPoint>& path, const std::vector<Transducer>& microphones,
                       const RoomRenderOptions& options);

}  // namespace tavrenox
