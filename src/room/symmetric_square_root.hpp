// The symmetric square root of a real symmetric positive semidefinite matrix, by the cyclic Jacobi
// eigenvalue method (Golub & Van Loan, Matrix Computations, 4th ed., §8.5): A = V Λ Vᵀ, then
// A^½ = V max(Λ, 0)^½ Vᵀ. Eigenvalues below 0 are rounding's (the matrices are semidefinite):
// they are taken as 0. The root is the unique symmetric semidefinite one, a continuous function of
// A, which is why it is chosen over a Cholesky factor (which a singular A does not have) or
// V Λ^½ (whose columns' signs and order may jump between neighbouring matrices).
#pragma once

#include <cstddef>
#include <vector>

namespace tavrenox {

// What one root needs besides its matrix, sized once for matrices of `size` × `size` so that
// roots in a loop allocate nothing.
struct SymmetricRootWorkspace {
    std::size_t size = 0;
    std::vector<double> eigenvectors;  // size × size, row-major
    std::vector<double> roots;         // √max(λ, 0) per eigenvalue
};

SymmetricRootWorkspace symmetric_root_workspace(std::size_t size);

// Replaces `matrix` (size × size, row-major, symmetric) by its symmetric square root.
void symmetric_square_root(double* matrix, SymmetricRootWorkspace& workspace);

}  // namespace tavrenox
