// The transform library's own error, measured. The FFT bound rests on a normwise error of at most
// ε·‖exact‖₂ for one computed transform, ε = assumed_transform_error(length): a constant taken from
// the classical analysis of radix-2 transforms and widened sixteenfold for the library's mixed-radix
// and real-data kernels. Nothing proves that of each generated kernel, so this test measures it, for
// every length the engine can choose, with the very plans the engine makes (this machine's measured
// plans where its cache folder holds them; measured_plans_test checks plans made there), against a transform
// computed in extended precision: a change of library build or processor that brings the error
// within a safe factor of the constant fails here, before it could break the proof unseen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "streaming/fft_convolution.hpp"
#include "streaming/transform_error.hpp"

namespace tavrenox {

namespace {

// One test per length, so that the lengths are measured side by side.
class FftError : public testing::TestWithParam<std::size_t> {};

TEST_P(FftError, StaysFarBelowTheConstantTheBoundAssumes) {
    const std::size_t length = GetParam();
    {
        FftSetup setup = make_fft_setup(length, 1);
        FftWorkspace& workspace = setup.workspaces.front();
        const long double allowed = assumed_transform_error(length) / transform_error_safety_factor;
        const TransformErrors errors = measured_transform_errors(setup.real, workspace.time, workspace.spectrum,
                                                                 13 + length);
        const long double forward = errors.forward;
        const long double backward = errors.backward;
        EXPECT_LT(forward, allowed) << "forward transform error " << static_cast<double>(forward);
        EXPECT_LT(backward, allowed) << "backward transform error " << static_cast<double>(backward);
        std::printf("length %zu: transform error %.3g of the assumed constant\n", length,
                    static_cast<double>(std::max(forward, backward) / assumed_transform_error(length)));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLengthTheEngineCanChoose, FftError, testing::ValuesIn(fft_length_candidates()),
                         [](const testing::TestParamInfo<std::size_t>& info) { return std::to_string(info.param); });

}  // namespace

}  // namespace tavrenox
