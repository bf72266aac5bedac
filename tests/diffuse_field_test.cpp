// The diffuse noise field: the symmetric square root it mixes by (R·R = A on matrices of known
// spectrum, singular ones included), each bin's mix against sin(kd)/(kd) read through a DFT written
// here (the power kept per channel included), and the refused values. Its statistics
// over long noises are checked in tests/python/test_diffuse_field.py with Welch's estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "refusal_line.hpp"
#include "room/symmetric_square_root.hpp"
#include "tavrenox/diffuse_field.hpp"
#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

constexpr double pi = std::numbers::pi;

// Square n by n matrices are stored row by row. With `transpose_b` the two indices of b are
// swapped, which gives a·bᵀ without building the transpose.
std::vector<double> product(const std::vector<double>& a, const std::vector<double>& b, std::size_t n, bool transpose_b) {
    std::vector<double> c(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k) c[i * n + j] += a[i * n + k] * (transpose_b ? b[j * n + k] : b[k * n + j]);
    return c;
}

// Q diag(λ) Qᵀ for a random orthogonal Q (Gram–Schmidt of a seeded Gaussian matrix).
std::vector<double> matrix_with_eigenvalues(const std::vector<double>& eigenvalues, unsigned seed) {
    const std::size_t n = eigenvalues.size();
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<double> q(n * n);
    for (double& value : q) value = normal(generator);
    // Columns are taken left to right. Column j loses its part along every earlier column, and
    // those already have unit length, so `dot` needs no division. Each `dot` is taken from the
    // column as already reduced, which keeps the columns closer to orthogonal under rounding than
    // using the original column would.
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
            double dot = 0.0;
            for (std::size_t k = 0; k < n; ++k) dot += q[k * n + i] * q[k * n + j];
            for (std::size_t k = 0; k < n; ++k) q[k * n + j] -= dot * q[k * n + i];
        }
        double norm = 0.0;
        for (std::size_t k = 0; k < n; ++k) norm += q[k * n + j] * q[k * n + j];
        for (std::size_t k = 0; k < n; ++k) q[k * n + j] /= std::sqrt(norm);
    }
    // Scaling column j by eigenvalue j gives Q diag(λ); the product with Qᵀ then completes the
    // matrix. Rounding can leave entries (i, j) and (j, i) differing in their last bits, and can
    // turn a zero eigenvalue into a tiny one of either sign.
    std::vector<double> scaled(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) scaled[i * n + j] = q[i * n + j] * eigenvalues[j];
    return product(scaled, q, n, true);
}

// Only the position is given, so every other member keeps its default. The refusal test depends on
// this: changing the pattern of one microphone is what makes its input refused.
std::vector<Transducer> omni_at(const std::vector<Point3>& positions) {
    std::vector<Transducer> microphones;
    for (const Point3& p : positions) microphones.push_back({p});
    return microphones;
}

}  // namespace

TEST(SymmetricSquareRoot, SquaresBackToTheMatrixAndIsSymmetricAndSemidefinite) {
    struct Case {
        const char* name;
        std::vector<double> eigenvalues;
    };
    const std::vector<Case> cases = {
        {"one", {2.25}},
        {"distinct", {4.0, 1.0, 0.25, 0.01}},
        {"repeated", {1.0, 1.0, 1.0, 3.0, 3.0}},
        {"singular (rank 1)", {5.0, 0.0, 0.0, 0.0}},
        {"spread over fourteen decades", {1.0, 1e-4, 1e-8, 1e-14, 0.5, 0.3, 0.2, 0.1}},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.eigenvalues.size();
        const std::vector<double> matrix = matrix_with_eigenvalues(c.eigenvalues, 7);
        // The root replaces its input in place, so it works on a copy and `matrix` stays whole for
        // the comparison.
        std::vector<double> root = matrix;
        SymmetricRootWorkspace workspace = symmetric_root_workspace(n);
        symmetric_square_root(root.data(), workspace);
        const std::vector<double> square = product(root, root, n, false);
        double largest = 0.0;
        for (double lambda : c.eigenvalues) largest = std::max(largest, lambda);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                // The tolerance follows the largest eigenvalue, not each entry: 5e-13 for the rank
                // 1 case. An eigenvalue of 1e-14 beside one of 1 is therefore below what this
                // check can resolve.
                EXPECT_NEAR(square[i * n + j], matrix[i * n + j], 1e-13 * largest) << c.name << " at " << i << ", " << j;
                // Symmetry is asked for bit for bit, with no tolerance.
                EXPECT_EQ(root[i * n + j], root[j * n + i]) << c.name;
            }
        // The root's eigenvalues are the √λ: its trace is their sum (a non-negative root's).
        double trace = 0.0, expected = 0.0;
        for (std::size_t i = 0; i < n; ++i) trace += root[i * n + i];
        for (double lambda : c.eigenvalues) expected += std::sqrt(lambda);
        // Squaring hides signs, the trace does not: for 4, 1, 0.25 and 0.01 it must be 2 + 1 + 0.5
        // + 0.1 = 3.6, and a root with −0.1 would give 3.4. The tolerance is wider here because a
        // square root magnifies errors near zero: a zero eigenvalue off by 1e-16 has a root of
        // 1e-8.
        EXPECT_NEAR(trace, expected, 1e-7 * expected) << c.name;
    }
}

TEST(DiffuseNoiseField, EachBinIsMixedByAFactorOfTheCoherenceOfASphericallyIsotropicField) {
    // The field is linear in the signals: a cosine at bin k in signal j alone gives, at microphone
    // i, the bin C_ij of that bin's mix. C·Cᵀ must be Γ_ij = sin(kd)/(kd) with d the distance of
    // i and j (1 on the diagonal: every channel keeps the signals' power), and the other bins empty.
    const double rate = 16000.0, c = 343.0;
    // Bins are 16000 / 640 = 25 Hz apart, and a cosine at bin k makes k whole cycles, so it leaks
    // into no other bin.
    const std::size_t length = 640;
    const std::vector<Point3> positions = {{1.0, 1.0, 1.0}, {1.05, 1.0, 1.0}, {1.0, 1.2, 1.0}, {1.1, 1.1, 1.3},
                                           {1.05, 1.0, 1.0}};  // the last twice: a singular Γ
    const std::vector<Transducer> microphones = omni_at(positions);
    const std::size_t count = positions.size();
    // From the first bin above zero to the last below 320, the Nyquist bin. At either of those two
    // a cosine would sum to `length` rather than length / 2, and the scaling below would not hold.
    for (const std::size_t k : {std::size_t{1}, std::size_t{40}, std::size_t{123}, std::size_t{319}}) {
        std::vector<double> mix(count * count);  // C_ij
        for (std::size_t j = 0; j < count; ++j) {
            // Signals lie one after another, `length` samples each. With all but signal j silent,
            // the outputs give column j of the mix.
            std::vector<double> signals(count * length, 0.0);
            for (std::size_t n = 0; n < length; ++n)
                signals[j * length + n] = std::cos(2.0 * pi * double(k) * double(n) / double(length));
            const std::vector<double> field = diffuse_noise_field(microphones, signals, length, rate, c);
            for (std::size_t i = 0; i < count; ++i) {
                std::complex<double> bin = 0.0, other = 0.0;
                for (std::size_t n = 0; n < length; ++n) {
                    bin += field[i * length + n] * std::polar(1.0, -2.0 * pi * double(k) * double(n) / double(length));
                    other += field[i * length + n] * std::polar(1.0, -2.0 * pi * double(k + 1) * double(n) / double(length));
                }
                // A cosine of amplitude 1 sums to length / 2 = 320 in its own bin, so this
                // division leaves the amplitude with its sign. The imaginary part must vanish
                // because the mix is real and shifts no phase.
                mix[i * count + j] = bin.real() / (double(length) / 2.0);
                EXPECT_NEAR(bin.imag(), 0.0, 1e-9) << "bin " << k;
                EXPECT_NEAR(std::abs(other), 0.0, 1e-9) << "bin " << k;
            }
        }
        const double f = double(k) * rate / double(length);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t l = 0; l < count; ++l) {
                // The dot product of rows i and l is entry (i, l) of C·Cᵀ. Any factor of Γ passes,
                // not just the symmetric one.
                double covariance = 0.0;
                for (std::size_t j = 0; j < count; ++j) covariance += mix[i * count + j] * mix[l * count + j];
                const Point3 a = positions[i], b = positions[l];
                const double d = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
                const double kd = 2.0 * pi * f * d / c;
                // For bin 40 (1000 Hz) and microphones 0 and 1, d = 0.05 gives kd ≈ 0.916 and a
                // coherence of about 0.866. The limit 1 replaces 0/0 on the diagonal and for
                // microphones 1 and 4, which share a position.
                EXPECT_NEAR(covariance, kd == 0.0 ? 1.0 : std::sin(kd) / kd, 1e-9) << "bin " << k << " pair " << i << ", " << l;
            }
    }
}

TEST(DiffuseNoiseField, RefusesWhatItCannotModel) {
    const std::vector<Transducer> two = omni_at({{1.0, 1.0, 1.0}, {1.1, 1.0, 1.0}});
    const std::vector<double> signals(2 * 100, 0.5);
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::vector<Transducer> microphones;
        std::vector<double> signals;
        std::size_t length;
        double rate, speed;
        const char* named;
    };
    // Each altered input starts from the valid pair and changes one thing, so the refusal can be
    // traced to it.
    std::vector<Transducer> cardioid = two;
    cardioid[1].pattern = Pattern::cardioid;
    std::vector<Transducer> lost = two;
    lost[0].position.y = nan;
    std::vector<double> not_finite = signals;
    // Index 150 is 1 · 100 + 50, which the message must report as signal 1, sample 50, both
    // counted from zero.
    not_finite[150] = nan;
    const std::vector<Case> cases = {
        {"no microphone", {}, {}, 100, 16000.0, 343.0, "at least one microphone"},
        {"a cardioid", cardioid, signals, 100, 16000.0, 343.0, "microphones[1] is cardioid"},
        {"a position not finite", lost, signals, 100, 16000.0, 343.0, "microphones[0] position (1, nan, 1)"},
        {"rate 0", two, signals, 100, 0.0, 343.0, "rate is 0"},
        {"speed NaN", two, signals, 100, 16000.0, nan, "speed of sound is nan"},
        {"length 0", two, {}, 0, 16000.0, 343.0, "at least one sample"},
        {"three signals for two", two, std::vector<double>(300, 0.5), 100, 16000.0, 343.0, "not 300 samples"},
        {"a sample NaN", two, not_finite, 100, 16000.0, 343.0, "signal 1 sample 50 is nan"},
    };
    for (const Case& c : cases) {
        const std::string line = refusal_of([&] { diffuse_noise_field(c.microphones, c.signals, c.length, c.rate, c.speed); });
        EXPECT_NE(line.find(c.named), std::string::npos) << c.name << ": " << line;
        // Searching backwards from position 0 can match only at the very start, so this asks for
        // the prefix.
        EXPECT_EQ(line.rfind("Error: ", 0), 0u) << c.name << ": " << line;
        // The first newline must also be the last character, so the message is a single finished
        // line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name << ": " << line;
    }
}

}  // namespace tavrenox
