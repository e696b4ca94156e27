// The 3 x 3 eigenvector tracker: follows the eigenvectors and eigenvalues of a slowly changing
// symmetric matrix (a running covariance of three channels) with one orthogonal-iteration step
// per call, started from the previous basis, so a few steps per frame keep it converged.
#pragma once

#include <cstddef>
#include <cstdint>

struct eig3_settings {
  uint32_t complex_mode;  // 0: real matrices; else Hermitian ones, each element a (real, imaginary) pair
};

struct eig3 {
  uint32_t complex_mode;
  // Row-major; its columns are the eigenvectors, by falling eigenvalue. Complex: 9 pairs.
  float basis[18];
  float eigenvalues[3];
};

// Two-pass layout; a laid-out tracker is reset.
int eig3_layout(void* memory, size_t* size, const eig3_settings* settings);
int eig3_new(eig3** out, const eig3_settings* settings);
void eig3_delete(eig3** state);
void eig3_reset(eig3* state);
// One iteration on the row-major matrix `a` (9 floats, or 9 pairs in complex mode).
void eig3_step(eig3* state, const float* a);
// The basis (row-major, columns by falling eigenvalue) and the three eigenvalues.
void eig3_get(const eig3* state, const float** basis, const float** eigenvalues);
