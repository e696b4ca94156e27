// Aligned memory, copies, strided blocks and the vector helpers of the kit.
#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "DftInternal.h"

// The heap block's address is kept whole (all 64 bits) just below the aligned pointer;
// a 32-bit word would lose the upper half of heap addresses.
void* realDftAlignedAlloc(int32_t n) {
  if (n <= 0) return nullptr;
  // The extra 64 bytes plus one pointer cover the worst case. With 8-byte pointers the aligned
  // address lies 8 to 71 bytes above base, so n bytes from there end inside the n + 72 allocated.
  const size_t total = size_t(n) + 64 + sizeof(void*);
  void* base = std::malloc(total);
  if (base == nullptr) return nullptr;
  // Skipping a pointer's size before rounding up to 64 leaves room for the saved address. A base
  // of 0x1010 gives 0x1057, masked to 0x1040, with the slot at 0x1038.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + sizeof(void*) + 63) & ~uintptr_t{63};
  std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &base, sizeof(void*));
  return reinterpret_cast<void*>(aligned);
}

// Accepts only null or a pointer from realDftAlignedAlloc, because it reads the malloc address
// from the bytes just below p.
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

// A count of zero or less copies nothing. The two ranges must not overlap, since this is a plain
// memcpy.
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

// Packs rows that lie stride elements apart into consecutive rows of columns elements; both are
// counted in complex values, not bytes.
void realDftGatherBlock(const DftComplex* src, DftComplex* dst, int32_t stride, int32_t rows,
                        int32_t columns) {
  for (int32_t i = 0; i < rows; ++i) {
    std::memcpy(dst + size_t(i) * columns, src + size_t(i) * stride, sizeof(DftComplex) * columns);
  }
}

// The reverse of realDftGatherBlock: packed rows go back out at the stride. With convert set,
// columns must be a multiple of 4, because whole groups are read and written.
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
      // A group holding 1 2 3 4 5 6 7 8 becomes the pairs (1,5), (2,6), (3,7), (4,8).
      for (int l = 0; l < 4; ++l) to[g + l] = DftComplex{q[l], q[4 + l]};
    }
  }
}

void realDftConjugateCopy(const DftComplex* src, DftComplex* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) dst[i] = DftComplex{src[i].re, -src[i].im};
}

void realDftComplexMultiply(const DftComplex* a, const DftComplex* b, DftComplex* dst, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    // Both factors are copied before the store, so dst may be the same array as a or b;
    // realDftComplexMultiplyInPlace depends on this.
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

namespace {

// Leaf-2 cache descriptors with their sizes, largest first; a size code c stands for
// (c / 16) << (c % 16 + 18) bytes.
constexpr uint8_t kZeroCacheCodes[][2] = {
    {0xEC, 0x35}, {0xEB, 0x93}, {0x4D, 0x16}, {0xEA, 0x34}, {0x4C, 0x34}, {0xE4, 0x15}, {0xDE, 0x15},
    {0x4B, 0x15}, {0x47, 0x15}, {0x4E, 0x33}, {0x4A, 0x33}, {0xE3, 0x14}, {0xDD, 0x14}, {0xD8, 0x14},
    {0x49, 0x14}, {0x29, 0x14}, {0x46, 0x14}, {0x48, 0x32}, {0xE2, 0x13}, {0xDC, 0x13}, {0xD7, 0x13},
    {0xD2, 0x13}, {0x25, 0x13}, {0x7D, 0x13}, {0x85, 0x13}, {0x45, 0x13}, {0xD6, 0x12}, {0xD1, 0x12},
    {0x23, 0x12}, {0x87, 0x12}, {0x7C, 0x12}, {0x78, 0x12}, {0x84, 0x12}, {0x44, 0x12}, {0xD0, 0x11},
    {0x22, 0x11}, {0x7B, 0x11}, {0x80, 0x11}, {0x86, 0x11}, {0x3E, 0x11}, {0x7F, 0x11}, {0x83, 0x11},
    {0x43, 0x11}, {0, 0}};
constexpr int kZeroCacheEntries = int(sizeof kZeroCacheCodes / sizeof kZeroCacheCodes[0]);

// Expands the codes at compile time into rows of descriptor and size in bytes, keeping their order
// and the closing zero row.
struct ZeroCacheTable {
  int32_t rows[kZeroCacheEntries][2];
  constexpr ZeroCacheTable() : rows{} {
    for (int i = 0; i < kZeroCacheEntries; ++i) {
      const int c = kZeroCacheCodes[i][1];
      rows[i][0] = kZeroCacheCodes[i][0];
      // Code 0x35 gives 3 << 23, which is 24 MiB; code 0x11 gives 1 << 19, which is 512 KiB.
      rows[i][1] = c == 0 ? 0 : (c / 16) << (c % 16 + 18);
    }
  }
};
constexpr ZeroCacheTable kZeroCacheTable;

// Bytes from which a zero fill bypasses the cache: the largest listed cache of a
// "GenuineIntel" processor, 0 (never) elsewhere. Asked once.
int64_t streamingZeroThreshold() {
  static const int64_t threshold = [] {
    // Descriptors come from cpuid leaf 2, so the instruction, the vendor and that leaf are all
    // checked before the lookup.
    if (!realDftCpuidAvailable() || !realDftIsGenuineIntel() || realDftCpuidMaxLeaf() < 2) return int64_t{0};
    const int32_t size = realDftCacheSizeFromDescriptors(kZeroCacheTable.rows);
    return size > 0 ? int64_t{size} : int64_t{0};
  }();
  return threshold;
}

// 1-, 2-, 4- and 8-byte zero stores for the bits of n below 16; returns the end.
uint8_t* zeroShort(uint8_t* b, size_t n) {
  const uint64_t zero = 0;
  // Smallest store first, so a head fill stays aligned: from an address ending in 3, n = 13 writes
  // 1, 4 and 8 bytes at 3, 4 and 8, ending on a 16-byte boundary.
  if (n & 1) *b++ = 0;
  if (n & 2) std::memcpy(b, &zero, 2), b += 2;
  if (n & 4) std::memcpy(b, &zero, 4), b += 4;
  if (n & 8) std::memcpy(b, &zero, 8), b += 8;
  return b;
}

}  // namespace

const int32_t (*dftZeroCacheTable())[2] { return kZeroCacheTable.rows; }

void dftMemZero(void* p, int32_t n) {
  if (n <= 0) return;
  auto* b = static_cast<uint8_t*>(p);
  size_t left = size_t(n);
  // The outer mask turns 16 into 0 for an address already aligned, and the minimum keeps short
  // fills in bounds: an address ending in 5 needs 11 bytes, but only 3 are written when n is 3.
  const size_t head = std::min<size_t>((16 - (reinterpret_cast<uintptr_t>(b) & 15)) & 15, left);
  b = zeroShort(b, head);
  left -= head;
  if (left < 16) {
    // Less than one 16-byte store is left.
    zeroShort(b, left);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  // The size test comes first, so smaller fills never trigger the processor query.
  const bool stream = n > 524288 && streamingZeroThreshold() > 0 && int64_t{n} >= streamingZeroThreshold();
  for (; left >= 64; left -= 64, b += 64) {
    auto* v = reinterpret_cast<__m128i*>(b);
    if (stream) {
      // Streaming and aligned stores both fault on an address off a 16-byte boundary, which the
      // head fill has ruled out.
      _mm_stream_si128(v, zero);
      _mm_stream_si128(v + 1, zero);
      _mm_stream_si128(v + 2, zero);
      _mm_stream_si128(v + 3, zero);
    } else {
      _mm_store_si128(v, zero);
      _mm_store_si128(v + 1, zero);
      _mm_store_si128(v + 2, zero);
      _mm_store_si128(v + 3, zero);
    }
  }
  // Streaming stores are weakly ordered; the fence puts them ahead of every later store.
  if (stream) _mm_sfence();
  for (; left >= 16; left -= 16, b += 16) _mm_store_si128(reinterpret_cast<__m128i*>(b), zero);
  zeroShort(b, left);
}

void dftZeroFloats(float* data, int32_t n) { dftMemZero(data, n * int32_t(sizeof(float))); }

void dftScaleFloats(float factor, float* data, int32_t n) {
  int32_t i = 0;
  // Alignment takes at most three single steps, so 11 values leave at least the eight that one
  // vector round needs.
  if (n >= 11) {
    // Singly up to a 16-byte boundary when the floats sit on 4-byte ones, then eight at a
    // time; long arrays fetch the next block around the cache.
    if ((reinterpret_cast<uintptr_t>(data) & 3) == 0) {
      // Data off a 4-byte boundary would never reach a 16-byte one in these steps, hence the guard
      // and the unaligned loads and stores below.
      for (; i < n && (reinterpret_cast<uintptr_t>(data + i) & 15) != 0; ++i) data[i] *= factor;
    }
    const __m128 f = _mm_set1_ps(factor);
    const bool prefetch = n > 131072;
    for (; i + 8 <= n; i += 8) {
      // The hint may point past the end on the last round; a prefetch does not fault.
      if (prefetch) _mm_prefetch(reinterpret_cast<const char*>(data + i + 8), _MM_HINT_NTA);
      _mm_storeu_ps(data + i, _mm_mul_ps(_mm_loadu_ps(data + i), f));
      _mm_storeu_ps(data + i + 4, _mm_mul_ps(_mm_loadu_ps(data + i + 4), f));
    }
  }
  for (; i < n; ++i) data[i] *= factor;
}

RealDftStatus dftScale(float factor, float* data, int32_t n) {
  if (data == nullptr) return realDftNullPointer;
  if (n <= 0) return realDftBadSize;
  if (factor == 1.0f) return realDftOk;
  // Storing zeros instead of multiplying also clears infinities and NaNs, which times zero would
  // give NaN. A factor of -0.0 compares equal and takes this path too.
  if (factor == 0.0f) {
    dftZeroFloats(data, n);
  } else {
    dftScaleFloats(factor, data, n);
  }
  return realDftOk;
}
