// Direct O(n^2) transforms of the short odd lengths the factored plan does not cover,
// halved by the symmetry of the roots. Root indices advance through the doubled index
// table, so the inner loops never divide.
#include "DftInternal.h"

namespace {

const int32_t* indexTable(const DftComplex* directTable, int32_t n) {
  return reinterpret_cast<const int32_t*>(directTable + n);
}

// Root q as floats: roots[2q] = cos, roots[2q + 1] = -sin.
const float* rootFloats(const DftComplex* directTable) {
  return reinterpret_cast<const float*>(directTable);
}

}  // namespace

void rdftDirectOddFwd(const float* src, float* dst, int32_t n, const DftComplex* directTable,
                      float* work) {
  const int32_t h = (n - 1) / 2;
  const float* roots = rootFloats(directTable);
  const int32_t* next = indexTable(directTable, n);
  const float x0 = src[0];
  float sum = x0;
  for (int32_t j = 1; j <= h; ++j) {
    work[2 * (j - 1)] = src[j] + src[n - j];
    work[2 * (j - 1) + 1] = src[j] - src[n - j];
    sum += work[2 * (j - 1)];
  }
  // dst may be src: every input now lives in work.
  for (int32_t k = 1; k <= h; ++k) {
    float re = x0, im = 0.0f;
    int32_t offset = 0;  // float offset 2q of root q = jk mod n
    for (int32_t j = 1; j <= h; ++j) {
      offset = next[(offset + 2 * k) / 2];
      re += work[2 * (j - 1)] * roots[offset];
      im += work[2 * (j - 1) + 1] * roots[offset + 1];
    }
    dst[2 * k - 1] = re;
    dst[2 * k] = im;
  }
  dst[0] = sum;
}

void rdftDirectOddInv(const float* src, float* dst, int32_t n, const DftComplex* directTable,
                      float* work) {
  const int32_t h = (n - 1) / 2;
  const float* roots = rootFloats(directTable);
  const int32_t* next = indexTable(directTable, n);
  const float X0 = src[0];
  float sum = X0;
  for (int32_t j = 1; j <= h; ++j) {
    work[2 * (j - 1)] = 2.0f * src[2 * j - 1];
    work[2 * (j - 1) + 1] = 2.0f * src[2 * j];
    sum += work[2 * (j - 1)];
  }
  for (int32_t t = 1; t <= h; ++t) {
    float A = X0, B = 0.0f;
    int32_t offset = 0;
    for (int32_t j = 1; j <= h; ++j) {
      offset = next[(offset + 2 * t) / 2];
      A += work[2 * (j - 1)] * roots[offset];
      B += work[2 * (j - 1) + 1] * roots[offset + 1];  // -2 I_j sin
    }
    dst[t] = A + B;
    dst[n - t] = A - B;
  }
  dst[0] = sum;
}

void cdftDirect(const DftComplex* src, DftComplex* dst, int32_t n, int32_t direction,
                const DftComplex* directTable, DftComplex* work) {
  const int32_t h = (n - 1) / 2;
  const float* roots = rootFloats(directTable);
  const int32_t* next = indexTable(directTable, n);
  const DftComplex z0 = src[0];
  DftComplex y0 = z0;
  for (int32_t j = 1; j <= h; ++j) {
    const DftComplex a = src[j], b = src[n - j];
    work[2 * (j - 1)] = DftComplex{a.re + b.re, a.im + b.im};
    work[2 * (j - 1) + 1] = DftComplex{a.re - b.re, a.im - b.im};
    y0.re += work[2 * (j - 1)].re;
    y0.im += work[2 * (j - 1)].im;
  }
  for (int32_t k = 1; k <= h; ++k) {
    DftComplex A = z0, B{0.0f, 0.0f};
    int32_t offset = 0;
    for (int32_t j = 1; j <= h; ++j) {
      offset = next[(offset + 2 * k) / 2];
      const float c = roots[offset], s = -roots[offset + 1];
      A.re += work[2 * (j - 1)].re * c;
      A.im += work[2 * (j - 1)].im * c;
      B.re += work[2 * (j - 1) + 1].re * s;
      B.im += work[2 * (j - 1) + 1].im * s;
    }
    // Forward: Y[k] = A - iB, Y[n-k] = A + iB; the inverse exchanges the signs.
    const DftComplex minusIB{B.im, -B.re};
    const float d = float(direction);
    dst[k] = DftComplex{A.re + d * minusIB.re, A.im + d * minusIB.im};
    dst[n - k] = DftComplex{A.re - d * minusIB.re, A.im - d * minusIB.im};
  }
  dst[0] = y0;
}
