// Inverse radix-7 and radix-11 passes over whole arrays: count groups of p x a values,
// leg r of butterfly j at index r a + j. With a a multiple of four the data and the
// twiddles are split (four real parts, then four imaginary parts of four neighbouring
// butterflies); otherwise interleaved, the twiddles in pairs of butterflies.
#include <cstring>

#include "DftInternal.h"
#include "SmallDft.h"

namespace {

using dftsmall::Dft;
using dftsmall::Quad;
using dftsmall::QuadComplex;

QuadComplex loadSplit(const float* p) {
  QuadComplex q;
  std::memcpy(&q.re, p, sizeof(Quad));
  std::memcpy(&q.im, p + 4, sizeof(Quad));
  return q;
}

void storeSplit(float* p, const QuadComplex& q) {
  std::memcpy(p, &q.re, sizeof(Quad));
  std::memcpy(p + 4, &q.im, sizeof(Quad));
}

// Four butterflies per step; unaligned data only changes how the loads are issued, so
// one body serves both the aligned and the unaligned entry.
template <int P>
void inversePassSplit(const float* src, float* dst, int32_t a, int32_t count, const float* tw) {
  for (int32_t g = 0; g < count; ++g) {
    const int64_t base = int64_t(g) * P * a * 2;  // floats
    for (int32_t j = 0; j < a; j += 4) {
      const float* w = tw + int64_t(j / 4) * (P - 1) * 8;
      QuadComplex x[P];
      x[0] = loadSplit(src + base + int64_t(j) * 2);
      for (int r = 1; r < P; ++r) {
        x[r] = dftsmall::mulConj(loadSplit(src + base + (int64_t(r) * a + j) * 2), loadSplit(w + (r - 1) * 8));
      }
      QuadComplex y[P];
      Dft<P, 1>::run(x, 1, y);
      for (int k = 0; k < P; ++k) storeSplit(dst + base + (int64_t(k) * a + j) * 2, y[k]);
    }
  }
}

template <int P>
void inverseButterfly(const DftComplex* src, DftComplex* dst, int32_t a, int32_t j,
                      const DftComplex* w, int32_t wStep) {
  DftComplex x[P];
  x[0] = src[j];
  for (int r = 1; r < P; ++r) {
    const DftComplex v = src[int64_t(r) * a + j];
    x[r] = w == nullptr ? v : dftsmall::mulConj(v, w[int64_t(r - 1) * wStep]);
  }
  DftComplex y[P];
  Dft<P, 1>::run(x, 1, y);
  for (int k = 0; k < P; ++k) dst[int64_t(k) * a + j] = y[k];
}

template <int P>
void inversePassInterleaved(const DftComplex* src, DftComplex* dst, int32_t a, int32_t count,
                            const DftComplex* tw) {
  const int32_t start = a % 2;  // an odd a takes butterfly 0 alone, without twiddles
  for (int32_t g = 0; g < count; ++g) {
    const DftComplex* s = src + int64_t(g) * P * a;
    DftComplex* d = dst + int64_t(g) * P * a;
    if (start == 1) inverseButterfly<P>(s, d, a, 0, nullptr, 0);
    for (int32_t j = start; j + 1 < a; j += 2) {
      // Per pair: (w(j, r), w(j+1, r)) for r = 1 .. P-1.
      const DftComplex* w = tw + int64_t(start) * (P - 1) + int64_t((j - start) / 2) * 2 * (P - 1);
      inverseButterfly<P>(s, d, a, j, w, 2);
      inverseButterfly<P>(s, d, a, j + 1, w + 1, 2);
    }
  }
}

}  // namespace

void realDftInverseRadix7Pass(const float* src, float* dst, int32_t a, int32_t count,
                              const float* twiddles) {
  if (a % 4 == 0) {
    inversePassSplit<7>(src, dst, a, count, twiddles);
  } else {
    inversePassInterleaved<7>(reinterpret_cast<const DftComplex*>(src),
                              reinterpret_cast<DftComplex*>(dst), a, count,
                              reinterpret_cast<const DftComplex*>(twiddles));
  }
}

void realDftInverseRadix11PassSplitUnaligned(const float* src, float* dst, int32_t a,
                                             int32_t count, const float* twiddles) {
  inversePassSplit<11>(src, dst, a, count, twiddles);
}
