/*
 * Addresses a float array as a matrix through two strides, so a transpose swaps the dimensions and
 * flips a flag while the floats stay put. The product reads and writes its operands through those
 * strides; the interleave routines work on plain arrays without a view.
 */
#include "voice/engine/mat_view.h"

#include <bit>

void mat_view_init3(MatView* view, float* data) {
  view->data = data;
  view->dim_a = view->dim_b = 3;
  view->transposed = 0;
}

int mat_view_transpose(MatView* view) {
  const int32_t a = view->dim_a;
  view->dim_a = view->dim_b;
  view->dim_b = a;
  view->transposed ^= 1;
  return view->transposed;
}

// Untransposed, dim_a is the row length: with dim_a 3, element (1, 2) is at 1 * 3 + 2 = 5. After a
// transpose dim_b holds that 3, and (2, 1) gives 2 * 1 + 1 * 3 = 5, the same float.
void mat_view_strides(const MatView* view, int32_t* stride_a, int32_t* stride_b) {
  *stride_a = view->transposed ? 1 : view->dim_a;
  *stride_b = view->transposed ? view->dim_b : 1;
}

namespace {
float& at(const MatView* v, int32_t i, int32_t j) {
  int32_t sa, sb;
  mat_view_strides(v, &sa, &sb);
  return v->data[i * sa + j * sb];
}
}  // namespace

void mat_view_multiply(const MatView* out, const MatView* right, const MatView* left) {
  for (int32_t i = 0; i < out->dim_b; ++i)
    for (int32_t j = 0; j < out->dim_a; ++j) {
      float sum = 0.0f;
      for (int32_t k = 0; k < right->dim_b; ++k) sum += at(left, i, k) * at(right, k, j);
      // Later elements still read both inputs, so out must not share its floats with either.
      at(out, i, j) = sum;
    }
}

void interleave3_conj(const float* rows, float* destination, uint32_t n) {
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t k = 0; k < n; ++k) {
      const float* s = rows + 2 * (r * n + k);
      float* d = destination + 2 * (3 * k + r);
      d[0] = s[0];
      // Flip the sign bit only, so -0 and NaN payloads keep their other bits.
      d[1] = std::bit_cast<float>(std::bit_cast<uint32_t>(s[1]) ^ 0x80000000u);
    }
}

void interleave3(const float* rows, float* destination, uint32_t n) {
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t k = 0; k < n; ++k) destination[3 * k + r] = rows[r * n + k];
}
