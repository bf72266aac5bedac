// Real transforms by complex transforms of half the length: the circular convolution they make
// against one summed in extended precision, term by term; and the one pass between the
// transforms (vectors where the processor has them) against the unpacking, products and packing
// done one after another, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "streaming/fft_convolution.hpp"
#include "streaming/real_transform.hpp"

namespace tavrenox {

namespace {

struct Signals {
    std::vector<double> x, h;
};

Signals random_signals(std::size_t length, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Signals s;
    for (std::size_t t = 0; t < length; ++t) s.x.push_back(uniform(random));
    for (std::size_t t = 0; t < length; ++t) s.h.push_back(uniform(random));
    return s;
}

class RealTransform : public testing::TestWithParam<std::size_t> {};

TEST_P(RealTransform, ConvolvesCircularlyAndTheOnePassEqualsTheStepsOneByOne) {
    const std::size_t length = GetParam();
    const std::size_t bins = length / 2 + 1;
    FftSetup setup = make_fft_setup(length, 1);
    FftWorkspace& workspace = setup.workspaces.front();
    const Signals s = random_signals(length, 3 + length);

    // h's spectrum, then x convolved with it in one pass.
    std::memcpy(workspace.time, s.h.data(), length * sizeof(double));
    forward_real_transform(setup.real, workspace.time, workspace.spectrum);
    std::vector<fftw_complex> by(bins);
    std::memcpy(by.data(), workspace.spectrum, bins * sizeof(fftw_complex));
    std::memcpy(workspace.time, s.x.data(), length * sizeof(double));
    convolve_by_real_transforms(setup.real, workspace.time, workspace.spectrum, by.data());
    const std::vector<double> fused(workspace.time, workspace.time + length);

    // The same steps one by one.
    std::memcpy(workspace.time, s.x.data(), length * sizeof(double));
    forward_real_transform(setup.real, workspace.time, workspace.spectrum);
    for (std::size_t k = 0; k < bins; ++k) {
        const double a = workspace.spectrum[k][0];
        const double b = workspace.spectrum[k][1];
        workspace.spectrum[k][0] = a * by[k][0] - b * by[k][1];
        workspace.spectrum[k][1] = a * by[k][1] + b * by[k][0];
    }
    backward_real_transform(setup.real, workspace.spectrum, workspace.time);
    for (std::size_t t = 0; t < length; ++t) ASSERT_EQ(fused[t], workspace.time[t]) << "sample " << t;

    // Against the circular convolution summed directly (the transforms are unnormalised: N·(x ⊛ h)).
    long double worst = 0.0L;
    long double norm = 0.0L;
    for (std::size_t t = 0; t < length; ++t) {
        long double sum = 0.0L;
        for (std::size_t d = 0; d < length; ++d) sum += static_cast<long double>(s.h[d]) * s.x[(t + length - d) % length];
        worst = std::max(worst, std::fabs(fused[t] / static_cast<long double>(length) - sum));
        norm += sum * sum;
    }
    // ‖x‖₂‖h‖₂ ≈ N/3 here; the transforms' error is about 1e-16 of it.
    EXPECT_LT(worst, 1e-12L * std::sqrt(norm / static_cast<long double>(length)));
}

INSTANTIATE_TEST_SUITE_P(ShortLengthsOfEveryRadix, RealTransform, testing::Values(512, 720, 768, 640, 576, 960, 1440),
                         [](const testing::TestParamInfo<std::size_t>& info) { return std::to_string(info.param); });

// Bins 0, N/4 and N/2, and the last pair before N/4, where the vector pass hands over to the
// scalar one: a spectrum with one bin each gives back its cosine.
TEST(RealTransformBins, GivesBackTheCosineOfEachSpecialBin) {
    const std::size_t length = 720;
    FftSetup setup = make_fft_setup(length, 1);
    FftWorkspace& workspace = setup.workspaces.front();
    const double two_pi = 6.283185307179586;
    for (const std::size_t bin : {std::size_t{0}, std::size_t{1}, std::size_t{178}, std::size_t{179},
                                  std::size_t{180}, std::size_t{181}, std::size_t{359}, std::size_t{360}}) {
        SCOPED_TRACE(bin);
        for (std::size_t t = 0; t < length; ++t)
            workspace.time[t] = std::cos(two_pi * static_cast<double>(bin * t % length) / static_cast<double>(length));
        forward_real_transform(setup.real, workspace.time, workspace.spectrum);
        const double peak = bin == 0 || bin == length / 2 ? static_cast<double>(length) : static_cast<double>(length) / 2;
        for (std::size_t k = 0; k <= length / 2; ++k) {
            EXPECT_NEAR(workspace.spectrum[k][0], k == bin ? peak : 0.0, 1e-9) << "bin " << k;
            EXPECT_NEAR(workspace.spectrum[k][1], 0.0, 1e-9) << "bin " << k;
        }
        backward_real_transform(setup.real, workspace.spectrum, workspace.time);
        for (std::size_t t = 0; t < length; ++t)
            EXPECT_NEAR(workspace.time[t] / static_cast<double>(length),
                        std::cos(two_pi * static_cast<double>(bin * t % length) / static_cast<double>(length)), 1e-12);
    }
}

}  // namespace

}  // namespace tavrenox
