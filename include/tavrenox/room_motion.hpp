// Continuous motion in the physical room model: the direct sound and the early reflections heard
// through variable fractional delay lines (Doppler shift, level and arrival time changing at every
// sample), source and microphone array both moving, the later reflections by the crossfading
// render of room.hpp.
//
// Conventions are room.hpp's. In addition:
// - The retarded time of an image at output time t is the emission time τ ≤ t with
//   |image(τ) − microphone(t)| = c·(t − τ). For speeds below c it is unique (the difference of the
//   two sides falls strictly with τ) and is found by a safeguarded Newton iteration.
// - The band-limited interpolator reads the input at a fractional sample position p with the
//   model's fractional-delay kernel (add_fractional_impulse): a Hann-windowed sinc of `taps` taps
//   (odd), tap m = round(p) + k, k = −(taps−1)/2 .. (taps−1)/2, weight
//   sinc(p − m)·(0.5 + 0.5·cos(2π (p − m)/(taps + 1))); samples outside the input are zero. So a
//   still image is exactly the convolution with its kernel in the model's response. Its error on a
//   sinusoid of amplitude 1 at frequency f (the largest over fractional positions, measured by the
//   tests), with the default 81 taps: below 4e-4 for f ≤ 0.40·rate, 2e-3 at 0.45·rate; with 161
//   taps below 1e-4 at 0.45·rate. (The window's main lobe makes it a low-pass whose transition
//   lies above about 0.45·rate; its error below that is a slight gain ripple, not aliasing.) An
//   image whose delay changes reads the kernel tabulated at 512 fractional positions, interpolated
//   linearly (each weight within 1.6e-6 of the exact one); a still image keeps the exact weights.
// - Nodes: each image's retarded time, distance, directivities and gains are evaluated exactly
//   every millisecond of output (on a grid fixed in time) and at the samples between by the cubic
//   through the four nearest nodes (its error at most (9/16)·h⁴/24 times the largest fourth
//   derivative: for a straight pass at 20 m/s and 3 m the output is within 6e-6 of the closed form
//   of the retarded time at 16 and 48 kHz, the interpolator's own error at 1 kHz). Where those four
//   nodes' emission times hold a vertex of the path (its velocity jumps there), where the image is
//   within 100 node spacings of travel at the path's top speed of the microphone (1/r changing by
//   more than 1 % between nodes), and for a moving array, every sample is evaluated exactly.
// - Band gains (walls, air) are applied by per-band delay-line sums passed through the model's
//   band filter bank (band_filter_bank): each band's stream holds the images' contributions times
//   their gain in that band, and the filtered streams are summed. The bank is linear and fixed, so
//   a still source gives exactly the response's bands; and one interpolation per image and sample
//   serves every band (per-band delay lines would interpolate once per band).
//
// Errors: RunError with one line naming the refused value, as in room.hpp; nothing is written to
// the result before every check has passed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "tavrenox/point3.hpp"
#include "tavrenox/room.hpp"

namespace tavrenox {

// ---- Rigid-body paths ---------------------------------------------------------------------------

// Where a rigid body (a microphone array) is at `time_seconds` and how it is turned: its frame's
// origin at `position`, its +x axis along (azimuth, elevation) and its +y axis turned by `roll`
// about that axis (roll 0 keeps +y in the horizontal plane, at azimuth + 90°). Between two poses
// the position and the three angles change linearly in time (angles as given, not wrapped: a turn
// from 350° to 10° is written 350 → 370); before the first the body stays at the first, after the
// last at the last. Times increase strictly.
struct RoomPose {
    double time_seconds = 0.0;
    Point3 position;
    double azimuth_degrees = 0.0;
    double elevation_degrees = 0.0;
    double roll_degrees = 0.0;
};

// The pose at `time` of a path (at least one pose, times increasing).
RoomPose pose_at(const std::vector<RoomPose>& path, double time);

// The microphones of an array at a pose: each element's position and axis, given in the array's
// frame (x forward, y left, z up at azimuth = elevation = roll = 0), turned into the room's frame.
std::vector<Transducer> array_at_pose(const std::vector<Transducer>& elements, const RoomPose& pose);

// ---- Retarded time ------------------------------------------------------------------------------

// A source path as room_render's (rows t, x, y, z; straight lines at constant speed between
// points, still before the first and after the last) seen through one image of the room.
struct ImagePath {
    const RoomModel* room = nullptr;
    const RoomImage* image = nullptr;
    const std::vector<RoomPathPoint>* path = nullptr;
};

// The retarded time: the emission time τ ≤ t at which sound leaving the image reaches `listener`
// at time t, and where the image was then.
struct RetardedArrival {
    double emission_seconds = 0.0;  // τ
    double distance_metres = 0.0;   // |image(τ) − listener|
    Point3 image_position;
    Point3 source_position;  // the real source at τ
    int iterations = 0;      // evaluations of the distance taken
};

// Solves |image(τ) − listener| = c·(t − τ) for τ by Newton's method, kept inside a bracket that
// always holds the root (a bisection step where Newton would leave it), from `guess` (the previous
// samples' τ extrapolated is a good one; NaN starts from t − distance / c). Newton's steps go on
// until they move τ by no more than a few units in the last place of t, except that a first step
// of at most 1 ns is taken as the answer (its error is then below 1e-18 s on a straight segment
// and 1e-10 s across a waypoint); at most 100 evaluations. `fastest` is the path's top speed
// (below c, see check_path_speeds).
RetardedArrival retarded_arrival(const ImagePath& source, const Point3& listener, double time_seconds,
                                 double speed_of_sound, double fastest, double guess);

// The path's top speed, m/s; raises RunError "Error: NAME segment K (from A s to B s) moves at V
// m/s, not below the speed of sound C m/s\n" where a segment is not slower than sound.
double check_path_speeds(const std::vector<RoomPathPoint>& path, double speed_of_sound, const char* name);
double check_path_speeds(const std::vector<RoomPose>& path, double speed_of_sound, const char* name);

// ---- The band-limited interpolator --------------------------------------------------------------

// The input (count samples, zero outside) read at sample position `index − delay_samples` with the
// kernel of `taps` taps described above. Taking the integer index and the delay apart keeps the
// rounding of the kernel's centre the response's (round(delay)), so a constant delay gives the
// response's convolution.
double interpolate_input(const double* input, std::size_t count, long index, double delay_samples, int taps);

// ---- The render ---------------------------------------------------------------------------------

enum class RoomMotion { crossfade, doppler };
// "crossfade", "doppler".
const char* room_motion_name(RoomMotion motion);
// The motion of that name (the scene file's render.motion); raises RunError
// "Error: render.motion = \"NAME\" is not one of doppler, crossfade\n" otherwise.
RoomMotion room_motion_named(const std::string& name);

struct DopplerRenderOptions {
    // Rate, tail, responses, and the spacing of the later sound's responses as render_room spaces
    // a whole response's: crossfade for the arrivals within the room's diagonal plus
    // late_after_seconds, late_crossfade_seconds for the rest (the late part).
    RoomRenderOptions render;
    // Images of order up to this are heard through delay lines (0: the direct sound only); the
    // later ones through the crossfading render. 0 to 10.
    int early_order = 3;
    // The kernel of the late part's arrivals (those after the room's diagonal plus
    // render.late_after_seconds of travel, in the responses render.late_crossfade_seconds apart):
    // a Hann-windowed sinc of this many taps (odd, up to 4095; 0: render.response.fractional_taps),
    // its weights interpolated linearly between the rows of the model's kernel table (within
    // 6.4e-6). Each late response sums about two million images in a room of T60 0.5 s, and the
    // kernel is most of the cost of each. 17 taps: an error on a sinusoid of amplitude 1 below 6e-4
    // up to 0.3·rate, 2e-3 at 0.35·rate and 1e-2 at 0.4·rate (a gentle low-pass near Nyquist). On a
    // 1 m/s walk in a 6 × 5 × 3 m room of T60 0.5 s at 16 kHz the late part's defaults (0.1 s, 17
    // taps) change the render by 4.1 % of its energy against the render with every part at every
    // window and 81 taps, less than moving the walk by 5 mm (5.3 %) and about what the crossfading
    // render's late part changes (4.4 %); the 17 taps alone change it by far less than the spacing.
    int late_taps = 17;
};

// The microphones: `elements` in the room's frame when `array_path` is empty (still), in the
// array's frame otherwise (the array moving as a rigid body along its path).
struct MovingMicrophones {
    std::vector<Transducer> elements;
    std::vector<RoomPose> array_path;
};

// The render of a moving source heard by (possibly moving) microphones: output sample n of
// microphone m is the sum over the images of order ≤ early_order (and ≤ the responses' max_order)
// of the input at the image's retarded time (interpolated; the kernel's taps that lag the output by
// the response length or more left out, as the responses drop what arrives after their end), times
// 1/(4πr), the source's and microphone's directivity and the walls' (and air's) gains at that time;
// plus the crossfading render (render_room) of the images of higher order only (responses that
// leave the early images out, one pass, with the delay lines' response length, spaced as
// render_room spaces them, the late part's arrivals through late_taps), so the two parts join
// without a step and a still source and
// microphone give render_room's output (to rounding; with a high-pass or bands that differ, the
// bank's ringing outside the response, which the response cuts, is kept). With moving microphones
// the later sound is crossfaded between the array's poses every `late_pose_seconds` (the
// microphones still within each of those input spans). Output length as render_room's. Raises
// RunError as render_room does, for a path not slower than sound, a pose that is not finite, a
// microphone that leaves the room, an early order outside 0 .. 10, a late_taps that is even,
// negative or above 4095, and where an image reaches a microphone at distance 0.
RoomRender render_room_doppler(const RoomModel& room, const double* input, std::size_t count, const Transducer& source,
                               const std::vector<RoomPathPoint>& path, const MovingMicrophones& microphones,
                               const DopplerRenderOptions& options);

// The spacing of the array's poses in the later sound of a moving array, seconds.
inline constexpr double late_pose_seconds = 0.05;

}  // namespace tavrenox
