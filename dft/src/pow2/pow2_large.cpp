// Bit reversal and the large transforms (2^16 complex points and more): a permutation in
// 64 x 64 tiles, row transforms below 2^15 points, then column passes over strips
// gathered into the work buffer.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "pow2_kernels.h"
#include "radix4_passes.h"

namespace {

using namespace pow2simd;

constexpr int32_t kRev2[4] = {0, 2, 1, 3};
constexpr int64_t kTileSide = 64;
constexpr int64_t kTileValues = kTileSide * kTileSide;
constexpr int64_t kCopyChunkBytes = 4 << 20;

inline void swapComplex(float* v, int64_t a, int64_t b) {
  uint64_t x, y;
  std::memcpy(&x, v + 2 * a, 8);
  std::memcpy(&y, v + 2 * b, 8);
  std::memcpy(v + 2 * a, &y, 8);
  std::memcpy(v + 2 * b, &x, 8);
}

void copyInChunks(const float* src, float* dst, int64_t floats) {
  const auto* s = reinterpret_cast<const uint8_t*>(src);
  auto* d = reinterpret_cast<uint8_t*>(dst);
  for (int64_t left = floats * 4; left > 0; left -= kCopyChunkBytes) {
    const int64_t n = left < kCopyChunkBytes ? left : kCopyChunkBytes;
    std::memcpy(d, s, static_cast<size_t>(n));
    d += n;
    s += n;
  }
}

DftComplex* asComplex(float* p) {
  return reinterpret_cast<DftComplex*>(p);
}

// Bit reversal by whole cache lines: with C = 2^d, index k = a C/8 + 8 b + c (a and c of three
// bits) goes to rev3(c) C/8 + 8 rev(b) + rev3(a), so the eight lines (a, b) fill exactly the
// eight lines (., rev b) as an 8 x 8 transpose. Every line is read once and written once,
// where single exchanges touch a line of each quarter per element.
constexpr int64_t kLineTileValues = 64;
constexpr int32_t kRev3[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// rev(b) over d - 6 bits, from the plan's table: entry 2b holds 2 rev(2b) over d - 2 bits, that is
// 16 rev(b).
inline int64_t lineTilePartner(const int32_t* bitReversal, int64_t b) {
  return bitReversal[2 * b] >> 4;
}

inline void loadLineTile(const float* v, int64_t C, int64_t b, uint64_t* tile) {
  for (int64_t a = 0; a < 8; ++a) std::memcpy(tile + 8 * a, v + 2 * (a * (C / 8) + 8 * b), 64);
}

inline void storeLineTile(float* v, int64_t C, int64_t rb, const uint64_t* tile) {
  for (int64_t j = 0; j < 8; ++j) {
    uint64_t line[8];
    for (int64_t i = 0; i < 8; ++i) line[i] = tile[8 * kRev3[i] + kRev3[j]];
    std::memcpy(v + 2 * (j * (C / 8) + 8 * rb), line, 64);
  }
}
const DftComplex* asComplex(const float* p) {
  return reinterpret_cast<const DftComplex*>(p);
}

void gatherTile(const float* base, int64_t rowStride, float* tile) {
  realDftGatherBlock(asComplex(base), asComplex(tile), static_cast<int32_t>(rowStride), kTileSide, kTileSide);
}

constexpr std::array<uint8_t, kTileSide> kRev6 = [] {
  std::array<uint8_t, kTileSide> r{};
  for (int i = 0; i < kTileSide; ++i) {
    int v = 0;
    for (int b = 0; b < 6; ++b) v |= ((i >> b) & 1) << (5 - b);
    r[i] = static_cast<uint8_t>(v);
  }
  return r;
}();

// The tile permuted over its 12 index bits (row i, column j to row rev j, column rev i) as it
// goes out: row u of the result is column rev u of the tile, read in reversed order, two
// values a store. The same moves as the plan's exchange list followed by a plain scatter.
void scatterReversedTile(float* base, int64_t rowStride, const float* tile) {
  for (int64_t u = 0; u < kTileSide; ++u) {
    const float* column = tile + 2 * kRev6[u];
    float* row = base + 2 * u * rowStride;
    for (int64_t v = 0; v < kTileSide; v += 2) {
      const V pair = _mm_loadh_pi(
          _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(column + 2 * kTileSide * kRev6[v])),
          reinterpret_cast<const __m64*>(column + 2 * kTileSide * kRev6[v + 1]));
      _mm_storeu_ps(row + 2 * v, pair);
    }
  }
}

// Tile t (columns 64t .. 64t + 63 of the 64 rows) exchanges its values with the tile
// the tile table names, each permuted over its 12 index bits.
void tiledBitReverse(const float* src, float* dst, int64_t C, const int32_t* tileTable, float* work) {
  const int64_t rowStride = C / kTileSide;
  const int64_t tiles = C / kTileValues;
  float* first = work;
  float* second = work + 2 * kTileValues;
  if (src != dst) {
    for (int64_t t = 0; t < tiles; ++t) {
      gatherTile(src + 2 * tileTable[t], rowStride, first);
      scatterReversedTile(dst + 2 * kTileSide * t, rowStride, first);
    }
    return;
  }
  for (int64_t t = 0; t < tiles; ++t) {
    const int64_t partner = tileTable[t] / kTileSide;
    if (partner < t) continue;
    gatherTile(dst + 2 * kTileSide * t, rowStride, first);
    if (partner == t) {
      scatterReversedTile(dst + 2 * kTileSide * t, rowStride, first);
      continue;
    }
    gatherTile(dst + 2 * kTileSide * partner, rowStride, second);
    scatterReversedTile(dst + 2 * kTileSide * partner, rowStride, first);
    scatterReversedTile(dst + 2 * kTileSide * t, rowStride, second);
  }
}

// Last column pass in the radix-2-squared form: two stored twiddles per position of the
// lower half; the upper half derives them (D times -i, H times exp(-i*pi/4)).
template <bool Inv>
void lastColumnPass(float* v, int64_t s, const float* tw) {
  const V c = _mm_set1_ps(0.70710677f);
  for (int half = 0; half < 2; ++half) {
    for (int64_t k = 0; k < s / 2; k += 4) {
      const float* w = tw + 4 * k;
      V hr = _mm_load_ps(w), hi = _mm_load_ps(w + 4), dr = _mm_load_ps(w + 8), di = _mm_load_ps(w + 12);
      if (half == 1) {
        const V ndr = di, ndi = -dr;
        dr = ndr;
        di = ndi;
        const V nhr = c * (hr + hi), nhi = c * (hi - hr);
        hr = nhr;
        hi = nhi;
      }
      float* p = v + 2 * (k + half * (s / 2));
      V r0 = ld(p), i0 = ld(p + 4), r1 = ld(p + 2 * s), i1 = ld(p + 2 * s + 4);
      V r2 = ld(p + 4 * s), i2 = ld(p + 4 * s + 4), r3 = ld(p + 6 * s), i3 = ld(p + 6 * s + 4);
      cmul<Inv>(r1, i1, dr, di);
      cmul<Inv>(r3, i3, dr, di);
      const V pr = r0 + r1, pi = i0 + i1, qr = r0 - r1, qi = i0 - i1;
      V rr = r2 + r3, ri = i2 + i3, ur = r2 - r3, ui = i2 - i3;
      cmul<Inv>(rr, ri, hr, hi);
      cmul<Inv>(ur, ui, hr, hi);
      st(p, pr + rr);
      st(p + 4, pi + ri);
      st(p + 4 * s, pr - rr);
      st(p + 4 * s + 4, pi - ri);
      if constexpr (Inv) {
        st(p + 2 * s, qr - ui);
        st(p + 2 * s + 4, qi + ur);
        st(p + 6 * s, qr + ui);
        st(p + 6 * s + 4, qi - ur);
      } else {
        st(p + 2 * s, qr + ui);
        st(p + 2 * s + 4, qi - ur);
        st(p + 6 * s, qr - ui);
        st(p + 6 * s + 4, qi + ur);
      }
    }
  }
}

// Rows and column passes of one level of order L on a block in bit-reversed order.
template <bool Inv>
void largeLevel(const DftLargeTables& t, int32_t scale, float factor, float* block, int32_t L, int depth,
                float* work, bool interleaved) {
  // Plans never nest deeper than their column-twiddle pointers (two depths up to order 28).
  if (depth >= 3) return;
  const int32_t n = dftLargeColumnBits(L);
  const int64_t R = int64_t{1} << (L - n), rows = int64_t{1} << n;
  const int64_t a = int64_t{1} << (dftLargeBlockBits(L) - n);
  for (int64_t i = 0; i < rows; ++i) {
    float* row = block + 2 * i * R;
    if (L - n < 16) {
      if constexpr (Inv) {
        cfftPow2InvBitReversed(row, static_cast<int32_t>(R), t.rowTwiddles, work, 0);
      } else {
        cfftPow2FwdBitReversed(row, static_cast<int32_t>(R), t.rowTwiddles, work, 0);
      }
      if (scale == 1) dftScale(factor, row, static_cast<int32_t>(2 * R));
    } else {
      largeLevel<Inv>(t, scale, factor, row, L - n, depth + 1, work, false);
    }
  }
  const float* tw = t.columnTwiddles[depth];
  for (int64_t x = 0; x < R; x += a) {
    realDftGatherBlock(asComplex(block + 2 * x), asComplex(work), static_cast<int32_t>(R),
                       static_cast<int32_t>(rows), static_cast<int32_t>(a));
    int64_t span = a, groups = rows / 4;
    for (int32_t j = 0; j < n / 2 - 1; ++j) {
      radix4Pass<Inv>(work, work, span, groups, tw);
      tw += 6 * span;
      span *= 4;
      groups /= 4;
    }
    lastColumnPass<Inv>(work, span, tw);
    tw += 2 * span;
    realDftScatterBlock(asComplex(block + 2 * x), asComplex(work), static_cast<int32_t>(R),
                        static_cast<int32_t>(rows), static_cast<int32_t>(a), interleaved ? 1 : 0);
  }
}

template <bool Inv>
void largeTransform(const DftLargeTables& t, int32_t scale, float factor, const float* src, float* dst,
                    int32_t d, float* work) {
  const int64_t C = int64_t{1} << d;
  if (d == 16) {
    if (src != dst) copyInChunks(src, dst, 2 * C);
    dftBitReverseInPlace(dst, static_cast<int32_t>(C), t.bitReversal);
  } else if (src != dst && d < 19) {
    tiledBitReverse(src, dst, C, t.bitReversal, work);
  } else {
    if (src != dst) copyInChunks(src, dst, 2 * C);
    tiledBitReverse(dst, dst, C, t.bitReversal, work);
  }
  largeLevel<Inv>(t, scale, factor, dst, d, 0, work, true);
}

}  // namespace

void dftBitReverseInPlace(float* v, int32_t C, const int32_t* bitReversal) {
  if (C == 8) {
    swapComplex(v, 1, 4);
    swapComplex(v, 3, 6);
    return;
  }
  if (C >= kLineTileValues) {
    // Tiles b and rev(b) trade places once; a tile that is its own partner is permuted in place.
    alignas(64) uint64_t tile[kLineTileValues], partner[kLineTileValues];
    for (int64_t b = 0; b < C / kLineTileValues; ++b) {
      const int64_t rb = lineTilePartner(bitReversal, b);
      if (rb < b) continue;
      loadLineTile(v, C, b, tile);
      if (rb != b) loadLineTile(v, C, rb, partner);
      storeLineTile(v, C, rb, tile);
      if (rb != b) storeLineTile(v, C, b, partner);
    }
    return;
  }
  const int64_t quarter = C / 4;
  for (int64_t i = 0; i < quarter; ++i) {
    const int64_t r = bitReversal[i] / 2;
    for (int l = 0; l < 4; ++l) {
      const int64_t k = 4 * i + l, p = kRev2[l] * quarter + r;
      if (k < p) swapComplex(v, k, p);
    }
  }
}

void dftBitReverseCopy(const float* src, float* dst, int32_t C, const int32_t* bitReversal) {
  if (C == 8) {
    for (int k = 0; k < 8; ++k) std::memcpy(dst + 2 * kRev3[k], src + 2 * k, 8);
    return;
  }
  if (C >= kLineTileValues) {
    alignas(64) uint64_t tile[kLineTileValues];
    for (int64_t b = 0; b < C / kLineTileValues; ++b) {
      loadLineTile(src, C, b, tile);
      storeLineTile(dst, C, lineTilePartner(bitReversal, b), tile);
    }
    return;
  }
  // Destination in order, four values per table entry: the entry's value in each quarter.
  const int64_t quarter = C / 2;  // floats
  for (int64_t i = 0; i < C / 4; ++i) {
    const float* from = src + bitReversal[i];
    const auto* q = reinterpret_cast<const __m64*>(from);
    const V first =
        _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), q), reinterpret_cast<const __m64*>(from + 2 * quarter));
    const V second =
        _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(from + quarter)),
                     reinterpret_cast<const __m64*>(from + 3 * quarter));
    st(dst + 8 * i, first);
    st(dst + 8 * i + 4, second);
  }
}

void dftBitReverseTile(float* tile, int32_t count, const int32_t* pairs) {
  if (count < 4) return;
  for (; pairs[0] >= 0; pairs += 2) swapComplex(tile, pairs[0], pairs[1]);
}

void complexFftColumnPassForward(const float* in, float* out, int32_t span, int32_t groups, const float* tw) {
  radix4Pass<false>(in, out, span, groups, tw);
}

void complexFftColumnPassInverse(const float* in, float* out, int32_t span, int32_t groups, const float* tw) {
  radix4Pass<true>(in, out, span, groups, tw);
}

void dftPow2LargeForward(const DftLargeTables& tables, int32_t scale, float factor, const float* src,
                         float* dst, int32_t d, float* work) {
  largeTransform<false>(tables, scale, factor, src, dst, d, work);
}

void complexFftLargeInverse(const DftLargeTables& tables, int32_t scale, float factor, const float* src,
                            float* dst, int32_t d, float* work) {
  largeTransform<true>(tables, scale, factor, src, dst, d, work);
}
