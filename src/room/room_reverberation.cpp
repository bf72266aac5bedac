// Sabine's and Eyring's reverberation times of a shoebox, T = 24 ln(10) V / (c (A + 4 m V)) with
// A = Σ S_w α_w (Sabine) or −S ln(1 − ᾱ) (Eyring), m the air's energy attenuation per metre.
#include <cmath>
#include <limits>
#include <numbers>

#include "tavrenox/room.hpp"

namespace tavrenox {

namespace {

struct RoomSurfaces {
    double volume = 0.0;
    double area = 0.0;
    double absorbing = 0.0;  // Σ S_w α_w
    double air = 0.0;        // 4 m V
};

RoomSurfaces surfaces_of(const RoomModel& room, std::size_t band) {
    const double x = room.size.x, y = room.size.y, z = room.size.z;
    const double wall_areas[room_wall_count] = {y * z, y * z, x * z, x * z, x * y, x * y};
    RoomSurfaces surfaces;
    surfaces.volume = x * y * z;
    for (std::size_t wall = 0; wall < room_wall_count; ++wall) {
        surfaces.area += wall_areas[wall];
        surfaces.absorbing += wall_areas[wall] * room.absorption[wall][band];
    }
    if (room.air_absorption) {
        // dB per metre of pressure (and of energy) to the energy attenuation m in nepers per metre.
        const double db = air_attenuation_db_per_metre(room_band_centres_hz[band], room.temperature_celsius,
                                                       room.humidity_percent);
        surfaces.air = 4.0 * (db * std::numbers::ln10 / 10.0) * surfaces.volume;
    }
    return surfaces;
}

double time_of(double volume, double speed, double absorption) {
    if (!(absorption > 0.0)) return std::numeric_limits<double>::infinity();
    return 24.0 * std::numbers::ln10 * volume / (speed * absorption);
}

}  // namespace

double sabine_time(const RoomModel& room, std::size_t band) {
    const RoomSurfaces s = surfaces_of(room, band);
    return time_of(s.volume, room.speed_of_sound, s.absorbing + s.air);
}

double eyring_time(const RoomModel& room, std::size_t band) {
    const RoomSurfaces s = surfaces_of(room, band);
    const double mean = s.absorbing / s.area;
    const double walls = mean >= 1.0 ? std::numeric_limits<double>::infinity() : -s.area * std::log1p(-mean);
    return time_of(s.volume, room.speed_of_sound, walls + s.air);
}

}  // namespace tavrenox
