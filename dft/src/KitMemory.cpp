// Aligned memory, copies, strided blocks and the vector helpers of the kit.
#include <cstdlib>
#include <cstring>

#include "DftInternal.h"

// The heap block's address is kept whole (all 64 bits) just below the aligned pointer;
// a 32-bit word would lose the upper half of heap addresses.
void* realDftAlignedAlloc(int32_t n) {
  if (n <= 0) return nullptr;
  const size_t total = size_t(n) + 64 + sizeof(void*);
  void* base = std::malloc(total);
  if (base == nullptr) return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + sizeof(void*) + 63) & ~uintptr_t{63};
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &base, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

void realDftAlignedFree(void* p) {
  if (p == nullptr) return;
  void* base = nullptr;
  std::memcpy(&base, static_cast<char*>(p) - sizeof(void*), sizeof(void*));
  std::free(base);
}

void* realDftMallocB(int32_t n) {
  if (n <= 0) return nullptr;
  return realDftAlignedAlloc(n);
}

void realDftFreeB(void* p) { realDftAlignedFree(p); }

void* realDftBulkCopy(const void* src, void* dst, int32_t n) {
  if (n > 0) std::memcpy(dst, src, size_t(n));
  return dst;
}

RealDftStatus realDftCopyChecked(const void* src, void* dst, int32_t n) {
  if (src == nullptr || dst == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  realDftBulkCopy(src, dst, n);
  return realDftOk;
}

void realDftGatherBlock(const DftComplex* src, DftComplex* dst, int32_t stride, int32_t rows,
                        int32_t columns) {
  for (int32_t i = 0; i < rows; ++i) {
    std::memcpy(dst + size_t(i) * columns, src + size_t(i) * stride, sizeof(DftComplex) * columns);
  }
}

void realDftScatterBlock(DftComplex* dst, const DftComplex* src, int32_t stride, int32_t rows,
                         int32_t columns, int32_t convert) {
  for (int32_t i = 0; i < rows; ++i) {
    const DftComplex* from = src + size_t(i) * columns;
    DftComplex* to = dst + size_t(i) * stride;
    if (convert == 0) {
      std::memcpy(to, from, sizeof(DftComplex) * columns);
      continue;
    }
    // Each group of four values arrives as four real parts then four imaginary parts.
    for (int32_t g = 0; g < columns; g += 4) {
      const float* q = reinterpret_cast<const float*>(from + g);
      for (int l = 0; l < 4; ++l) to[g + l] = DftComplex{q[l], q[4 + l]};
    }
  }
}

void realDftConjugateCopy(const DftComplex* src, DftComplex* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = DftComplex{src[i].re, -src[i].im};
}

void realDftComplexMultiply(const DftComplex* a, const DftComplex* b, DftComplex* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const DftComplex x = a[i], y = b[i];
    dst[i] = DftComplex{x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
  }
}

void realDftComplexMultiplyInPlace(const DftComplex* a, DftComplex* b, int32_t n) {
  realDftComplexMultiply(a, b, b, n);
}

RealDftStatus dftConjugateCopy(const DftComplex* src, DftComplex* dst, int32_t n) {
  if (src == nullptr || dst == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  realDftConjugateCopy(src, dst, n);
  return realDftOk;
}

RealDftStatus dftComplexMultiply(const DftComplex* a, const DftComplex* b, DftComplex* dst,
                                 int32_t n) {
  if (a == nullptr || b == nullptr || dst == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  realDftComplexMultiply(a, b, dst, n);
  return realDftOk;
}

RealDftStatus dftComplexMultiplyInPlace(const DftComplex* a, DftComplex* dst, int32_t n) {
  if (a == nullptr || dst == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  realDftComplexMultiplyInPlace(a, dst, n);
  return realDftOk;
}

RealDftStatus dftZeroComplex(DftComplex* dst, int32_t n) {
  if (dst == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  dftMemZero(dst, n * int32_t(sizeof(DftComplex)));
  return realDftOk;
}

void dftMemZero(void* p, int32_t n) {
  if (n > 0) std::memset(p, 0, size_t(n));
}

void dftZeroFloats(float* data, int32_t n) { dftMemZero(data, n * int32_t(sizeof(float))); }

void dftScaleFloats(float factor, float* data, int32_t n) {
  for (int32_t i = 0; i < n; ++i) data[i] *= factor;
}

RealDftStatus dftScale(float factor, float* data, int32_t n) {
  if (data == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  if (factor == 1.0f) return realDftOk;
  if (factor == 0.0f) {
    dftZeroFloats(data, n);
  } else {
    dftScaleFloats(factor, data, n);
  }
  return realDftOk;
}
