/*
 * Refines an estimate of a 3 x 3 matrix's eigenvectors by one step per call. eig3_step multiplies
 * the matrix by the basis kept from the previous call, makes the resulting columns orthonormal in
 * order, reads the eigenvalues from the diagonal of the projected matrix, and stores both sorted
 * by falling eigenvalue. Since each step starts from the stored basis, accuracy builds up over
 * calls and eig3_reset discards it. StepComplex runs the same steps with conjugated products on
 * interleaved pairs.
 */
#include "voice/engine/eig3.h"

#include <cmath>
#include <complex>
#include <new>
#include <utility>

#include "voice/engine/two_pass.h"
#include "voice/engine/vector_kernels.h"

int eig3_layout(void* memory, size_t* size, const eig3_settings* settings) {
  if (size) *size = sizeof(eig3);
  // The first pass comes without memory and wants just the size; the second builds the state in
  // place.
  if (!memory) return 0;
  auto* s = new (memory) eig3{};
  s->complex_mode = settings->complex_mode;
  // The reset must follow complex_mode, which decides where the identity's diagonal lies.
  eig3_reset(s);
  return 0;
}

int eig3_new(eig3** out, const eig3_settings* settings) { return two_pass_create(out, eig3_layout, settings); }

void eig3_delete(eig3** state) { two_pass_destroy(state); }

void eig3_get(const eig3* s, const float** basis, const float** eigenvalues) {
  // The pointers lead into the state itself, so their contents change with the next step and end
  // with the tracker.
  if (basis) *basis = s->basis;
  if (eigenvalues) *eigenvalues = s->eigenvalues;
}

void eig3_reset(eig3* s) {
  for (float& v : s->basis) v = 0.0f;
  const int pair = s->complex_mode ? 2 : 1;
  // Sets the diagonal to one: elements 0, 4 and 8 for real matrices, and 0, 8 and 16, the real
  // parts, for complex ones.
  for (int i = 0; i < 3; ++i) s->basis[pair * (3 * i + i)] = 1.0f;
  for (float& v : s->eigenvalues) v = 0.0f;
}

namespace {

using cf = std::complex<float>;

// Selection sort of the eigenvalues into falling order (a later value wins only when strictly
// greater); `order` follows the swaps, giving the columns' new order.
void SortFalling(float* lambda, int* order) {
  // Two rounds are enough for three values, as the last falls into place.
  for (int pos = 0; pos < 2; ++pos) {
    int best = pos;
    for (int k = pos + 1; k < 3; ++k)
      if (lambda[k] > lambda[best]) best = k;
    std::swap(lambda[pos], lambda[best]);
    std::swap(order[pos], order[best]);
  }
}

// The complex form: projections and D with the conjugate transpose.
void StepComplex(eig3* s, const float* raw) {
  cf a[9], basis[9];
  for (int i = 0; i < 9; ++i) {
    a[i] = {raw[2 * i], raw[2 * i + 1]};
    basis[i] = {s->basis[2 * i], s->basis[2 * i + 1]};
  }
  cf t[3][3], v[3][3];
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) {
      cf sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += a[3 * r + k] * basis[3 * k + c];
      // The product is stored transposed, one column per row of t, so that each column is
      // contiguous for the steps below.
      t[c][r] = sum;
    }
  auto norm = [](const cf* x) {
    double n = 0;
    for (int r = 0; r < 3; ++r) n += double(std::norm(x[r]));
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    const double p = norm(t[i]);
    cf col[3] = {t[i][0], t[i][1], t[i][2]};
    for (int j = 0; j < i; ++j) {
      cf proj = 0.0f;
      // The projection is taken from the original column t[i], not from the partly reduced col,
      // and conjugates the earlier vector as a complex inner product requires.
      for (int r = 0; r < 3; ++r) proj += std::conj(v[j][r]) * t[i][r];
      for (int r = 0; r < 3; ++r) col[r] -= proj * v[j][r];
    }
    const double rest = norm(col);
    // A column whose remainder is at most 1e-10 of its squared length depends on the earlier ones
    // and becomes zero. The comparison also catches an all-zero column, 0 >= 0, before the
    // division by its length.
    const float scale = p * 1e-10 >= rest ? 0.0f : static_cast<float>(1.0 / std::sqrt(rest));
    for (int r = 0; r < 3; ++r) v[i][r] = col[r] * scale;
  }
  float lambda[3];
  for (int i = 0; i < 3; ++i) {
    cf sum = 0.0f;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) sum += std::conj(v[i][r]) * a[3 * r + k] * v[i][k];
    // For a Hermitian matrix this sum is real, so the imaginary part holds rounding error and is
    // dropped.
    lambda[i] = sum.real();
  }
  int order[3] = {0, 1, 2};
  SortFalling(lambda, order);
  for (int c = 0; c < 3; ++c) {
    s->eigenvalues[c] = lambda[c];
    for (int r = 0; r < 3; ++r) {
      s->basis[2 * (3 * r + c)] = v[order[c]][r].real();
      s->basis[2 * (3 * r + c) + 1] = v[order[c]][r].imag();
    }
  }
}

}  // namespace

void eig3_step(eig3* s, const float* a) {
  if (s->complex_mode) {
    StepComplex(s, a);
    return;
  }
  // T = A · V, column by column (columns held as rows of `t`).
  float t[3][3];
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += a[3 * r + k] * s->basis[3 * k + c];
      t[c][r] = sum;
    }
  // Classical Gram-Schmidt on the columns in order.
  float v[3][3];
  for (int i = 0; i < 3; ++i) {
    const double p = vec_dot(t[i], t[i], 3);
    float col[3] = {t[i][0], t[i][1], t[i][2]};
    for (int j = 0; j < i; ++j) {
      const float proj = static_cast<float>(vec_dot(v[j], t[i], 3));
      for (int r = 0; r < 3; ++r) col[r] -= proj * v[j][r];
    }
    const double rest = vec_dot(col, col, 3);
    // The same cut as in StepComplex: a dependent or zero column is cleared rather than divided by
    // a length near zero.
    if (p * 1e-10 >= rest) {
      for (float& x : col) x = 0.0f;
    } else {
      vec_scale_n(col, 3, static_cast<float>(1.0 / std::sqrt(rest)));
    }
    for (int r = 0; r < 3; ++r) v[i][r] = col[r];
  }
  // The diagonal of Vᵀ · A · V.
  float lambda[3];
  for (int i = 0; i < 3; ++i) {
    float sum = 0.0f;
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) sum += v[i][r] * a[3 * r + k] * v[i][k];
    lambda[i] = sum;
  }
  int order[3] = {0, 1, 2};
  SortFalling(lambda, order);
  // lambda is already sorted, while v is still in its old order and is reached through order.
  for (int c = 0; c < 3; ++c) {
    s->eigenvalues[c] = lambda[c];
    for (int r = 0; r < 3; ++r) s->basis[3 * r + c] = v[order[c]][r];
  }
}
