// Strided two-dimensional views over float arrays that transpose without moving data, their
// product, and the interleaving of three channel rows into frame order.
#pragma once

#include <cstdint>

struct MatView {
  float* data;  // a view never owns its data
  int32_t dim_a;
  int32_t dim_b;
  int32_t transposed;  // 0 or 1
};

void mat_view_init3(MatView* view, float* data);
int mat_view_transpose(MatView* view);
// Element (i, j) lies at data + i * stride_a + j * stride_b.
void mat_view_strides(const MatView* view, int32_t* stride_a, int32_t* stride_b);
// O(i, j) = sum over k < R.dim_b of L(i, k) R(k, j) for i < O.dim_b, j < O.dim_a, summed in
// single precision in order of k. Arguments in the order output, right, left.
void mat_view_multiply(const MatView* out, const MatView* right, const MatView* left);

// Three rows of n complex values (float pairs) into frame order, conjugated: destination
// complex index 3k + r = conj(row r element k). Source and destination must not overlap.
void interleave3_conj(const float* rows, float* destination, uint32_t n);
// destination[3k + r] = rows[r * n + k].
void interleave3(const float* rows, float* destination, uint32_t n);
