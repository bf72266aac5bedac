// The room record's checks, its walls' reflection factors and the bands kept at a rate.
#include <cmath>
#include <string>

#include "room/room_messages.hpp"
#include "tavrenox/room.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Indexed by the wall's place in room.absorption, so the order here must follow that array or
// check_room names the wrong wall.
const char* const wall_names[room_wall_count] = {"1 (x = 0)", "2 (x = X)", "3 (y = 0)",
                                                 "4 (y = Y)", "5 (z = 0, floor)", "6 (z = Z, ceiling)"};

}  // namespace

// Counts the leading bands whose centre is at or below half the rate, 8000 Hz for a rate of 16000.
// The loop stops at the first centre above that, so the centres must ascend.
std::size_t room_bands_kept(double sample_rate) {
    std::size_t kept = 1;  // the lowest band always: it then holds the whole spectrum
    while (kept < room_band_count && room_band_centres_hz[kept] <= sample_rate / 2.0) ++kept;
    return kept;
}

// Nothing is checked here: an absorption outside [0, 1] stays in the record until check_room
// refuses it.
RoomModel uniform_room(const Point3& size, double absorption) {
    RoomModel room;
    room.size = size;
    for (BandValues& wall : room.absorption) wall.fill(absorption);
    return room;
}

// Throws at the first bad value, in the order size, absorption, speed, temperature, humidity. Each
// test is a negated "is valid", because a NaN fails every comparison and would slip through a
// plain "is out of range".
void check_room(const RoomModel& room) {
    const double sides[3] = {room.size.x, room.size.y, room.size.z};
    const char* const axes = "xyz";
    for (int axis = 0; axis < 3; ++axis)
        if (!(std::isfinite(sides[axis]) && sides[axis] > 0.0))
            throw RunError{std::string("Error: room size ") + axes[axis] + " is " + message_number(sides[axis]) +
                           ", not a positive finite length in metres\n"};
    for (std::size_t wall = 0; wall < room_wall_count; ++wall)
        for (std::size_t band = 0; band < room_band_count; ++band) {
            const double alpha = room.absorption[wall][band];
            if (!(alpha >= 0.0 && alpha <= 1.0))
                throw RunError{std::string("Error: room absorption of wall ") + wall_names[wall] + " in band " +
                               message_number(room_band_centres_hz[band]) + " Hz is " + message_number(alpha) +
                               ", not in [0, 1]\n"};
        }
    if (!(std::isfinite(room.speed_of_sound) && room.speed_of_sound > 0.0))
        throw RunError{"Error: speed of sound is " + message_number(room.speed_of_sound) +
                       ", not a positive finite speed in m/s\n"};
    // The two bounds also refuse infinities and NaN, so no isfinite is needed.
    if (!(room.temperature_celsius >= -60.0 && room.temperature_celsius <= 60.0))
        throw RunError{"Error: temperature is " + message_number(room.temperature_celsius) +
                       " degrees Celsius, not in [-60, 60]\n"};
    if (!(room.humidity_percent > 0.0 && room.humidity_percent <= 100.0))
        throw RunError{"Error: humidity is " + message_number(room.humidity_percent) + " %, not in (0, 100]\n"};
}

std::array<BandValues, room_wall_count> wall_reflections(const RoomModel& room) {
    std::array<BandValues, room_wall_count> beta{};
    for (std::size_t wall = 0; wall < room_wall_count; ++wall)
        for (std::size_t band = 0; band < room_band_count; ++band)
            beta[wall][band] = std::sqrt(1.0 - room.absorption[wall][band]);
    return beta;
}

}  // namespace tavrenox
