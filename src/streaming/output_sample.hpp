// From the extended-precision sum of one output sample to the 16-bit value written.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrenox {

// The sum is rounded once to a double and truncated toward zero. A value beyond the 16-bit range
// is saturated to the nearest end rather than wrapped (a wrapped sample is a loud click), and a
// NaN sum, which only non-finite gains can produce, gives silence; `saturated` tells either case.
inline std::int16_t output_sample(long double sum, bool& saturated) {
    const double rounded = static_cast<double>(sum);
    saturated = false;
    if (std::isnan(rounded)) {
        saturated = true;
        return 0;
    }
    if (rounded >= 32768.0) {
        saturated = true;
        return 32767;
    }
    if (rounded <= -32769.0) {
        saturated = true;
        return -32768;
    }
    return static_cast<std::int16_t>(static_cast<int>(rounded));
}

}  // namespace tavrenox
