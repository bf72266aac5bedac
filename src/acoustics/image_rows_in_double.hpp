// The image rows in double arithmetic, four images at a time, each image proven to have the entry
// of the extended chain or computed by that chain.
#pragma once

#include <cstdint>
#include <vector>

#include "acoustics/compute_image_tables.hpp"

namespace tavrenox {

// Whether this processor has the vector instructions of the double form (AVX2 and FMA). Without
// them compute_image_rows_in_double computes every image by the extended chain.
bool image_rows_in_double_available();

// compute_image_rows_extended's rows, with every delay, gain and check field bitwise the same.
// When `extended_images` is not null it receives how many images were computed by the extended
// chain because their entry could not be proven in double (or because the processor or the
// scene's ranges leave the double form out).
ImageTableCheck compute_image_rows_in_double(std::int32_t* delays, double* gains, const ImageFactors& factors,
                                             const ImageRowFactors& rows, double sample_rate, int first_row,
                                             int end_row, std::int64_t* extended_images = nullptr);

// The wall factors as the double form reads them, for ImageFactors::wall_factor_split: by
// reflection count e, the high part, the low part and whether the gain is 0 whatever the
// distance (a mask of all bits), then the same three reversed (by the largest count less e).
void wall_factors_in_double(const std::vector<long double>& wall_factor, std::vector<double>& split);

}  // namespace tavrenox
