// The symmetric square root by cyclic Jacobi rotations (see the header).
#include "room/symmetric_square_root.hpp"

#include <algorithm>
#include <cmath>

namespace tavrenox {

namespace {

// Sweeps are quadratically convergent once the off-diagonal part is small; matrices of the sizes
// used here converge in under ten. The cap only guards against a matrix holding NaN.
constexpr int max_sweeps = 60;

double off_diagonal_squares(const double* a, std::size_t n) {
    double sum = 0.0;
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = p + 1; q < n; ++q) sum += a[p * n + q] * a[p * n + q];
    return sum;
}

double squares(const double* a, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n * n; ++i) sum += a[i] * a[i];
    return sum;
}

// A ← Jᵀ A J and V ← V J for the rotation J in the plane (p, q) that zeroes a_pq:
// J_pp = J_qq = c, J_pq = s, J_qp = −s, with t = s / c the smaller root of
// t² + 2θt − 1 = 0, θ = (a_qq − a_pp) / (2 a_pq).
void rotate(double* a, double* v, std::size_t n, std::size_t p, std::size_t q) {
    const double apq = a[p * n + q];
    const double theta = (a[q * n + q] - a[p * n + p]) / (2.0 * apq);
    const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
    const double c = 1.0 / std::sqrt(t * t + 1.0);
    const double s = t * c;
    for (std::size_t k = 0; k < n; ++k) {
        const double akp = a[k * n + p], akq = a[k * n + q];
        a[k * n + p] = c * akp - s * akq;
        a[k * n + q] = s * akp + c * akq;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double apk = a[p * n + k], aqk = a[q * n + k];
        a[p * n + k] = c * apk - s * aqk;
        a[q * n + k] = s * apk + c * aqk;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const double vkp = v[k * n + p], vkq = v[k * n + q];
        v[k * n + p] = c * vkp - s * vkq;
        v[k * n + q] = s * vkp + c * vkq;
    }
}

}  // namespace

SymmetricRootWorkspace symmetric_root_workspace(std::size_t size) {
    return {size, std::vector<double>(size * size), std::vector<double>(size)};
}

void symmetric_square_root(double* matrix, SymmetricRootWorkspace& workspace) {
    const std::size_t n = workspace.size;
    double* v = workspace.eigenvectors.data();
    std::fill(v, v + n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
    // Converged when the off-diagonal part is below rounding of the whole matrix.
    const double negligible = 1e-32 * squares(matrix, n);
    for (int sweep = 0; sweep < max_sweeps && off_diagonal_squares(matrix, n) > negligible; ++sweep)
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q)
                if (matrix[p * n + q] != 0.0) rotate(matrix, v, n, p, q);
    for (std::size_t i = 0; i < n; ++i) workspace.roots[i] = std::sqrt(std::max(matrix[i * n + i], 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i; j < n; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += v[i * n + k] * workspace.roots[k] * v[j * n + k];
            matrix[i * n + j] = sum;
            matrix[j * n + i] = sum;
        }
}

}  // namespace tavrenox
