// Attenuation of sound by air, ISO 9613-1: equation 5 for the coefficient, equations 3 and 4 for
// the relaxation frequencies of oxygen and nitrogen, annex B for the saturation vapour pressure.
#include <cmath>

#include "tavrenox/room.hpp"

namespace tavrenox {

double air_attenuation_db_per_metre(double frequency_hz, double temperature_celsius, double humidity_percent) {
    const double reference_kelvin = 293.15;       // T0
    const double triple_point_kelvin = 273.16;    // T01
    const double pressure_ratio = 1.0;            // pa / pr at the standard atmosphere
    const double kelvin = temperature_celsius + 273.15;
    const double saturation_ratio =
        std::pow(10.0, -6.8346 * std::pow(triple_point_kelvin / kelvin, 1.261) + 4.6151);  // psat / pr
    const double vapour = humidity_percent * saturation_ratio / pressure_ratio;  // h, molar %
    const double t = kelvin / reference_kelvin;
    const double oxygen = pressure_ratio * (24.0 + 4.04e4 * vapour * (0.02 + vapour) / (0.391 + vapour));
    const double nitrogen = pressure_ratio * std::pow(t, -0.5) *
                            (9.0 + 280.0 * vapour * std::exp(-4.170 * (std::pow(t, -1.0 / 3.0) - 1.0)));
    const double f2 = frequency_hz * frequency_hz;
    return 8.686 * f2 *
           (1.84e-11 / pressure_ratio * std::sqrt(t) +
            std::pow(t, -2.5) * (0.01275 * std::exp(-2239.1 / kelvin) / (oxygen + f2 / oxygen) +
                                 0.1068 * std::exp(-3352.0 / kelvin) / (nitrogen + f2 / nitrogen)));
}

BandValues air_band_gains(const RoomModel& room, double distance_metres) {
    BandValues gains;
    gains.fill(1.0);
    if (!room.air_absorption) return gains;
    for (std::size_t band = 0; band < room_band_count; ++band)
        gains[band] = std::pow(10.0, -air_attenuation_db_per_metre(room_band_centres_hz[band], room.temperature_celsius,
                                                                   room.humidity_percent) *
                                         distance_metres / 20.0);
    return gains;
}

}  // namespace tavrenox
