// The direct form of the convolution with fixed tables, in double precision over a block of
// output samples, with the magnitude sum that bounds its rounding.
#pragma once

#include <cstddef>

#include "tavrenox/image_tables.hpp"

namespace tavrenox {

// For the `count` output samples at now[0 .. count): value[k] = Σ gain_i · now[k − delay_i] and
// magnitude[k] = Σ |gain_i| · |now[k − delay_i]|, each summed in image order in double (the
// products rounded to double). Every entry now[k − delay_i] must exist.
void direct_convolution(const float* now, std::size_t count, const ImageTables& tables, double* value,
                        double* magnitude);

// The factor by which a magnitude sum of direct_convolution over `image_count` images bounds
// |value − reference sum|. Both sums are inner products of image_count terms, the fast one in
// double (unit roundoff u = 2⁻⁵³), the reference in extended (2⁻⁶⁴): each lies within γ(n)·Σ|gᵢxᵢ|
// of the exact sum, γ(n) = n·u / (1 − n·u), whatever the order of summation, and the computed
// magnitude sum is at least (1 − γ(n)) times the exact one. The factor is widened so that the
// product magnitude · factor, rounded, still bounds.
double direct_bound_factor(std::size_t image_count);

}  // namespace tavrenox
