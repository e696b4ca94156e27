/*
 * Fills the lookup tables that the power-of-two transforms read while they run: sines, bit
 * reversals, radix-4 and column twiddles, and real-split factors. The twiddle and split builders
 * take their roots through rootOf from a quarter-wave sine table of order b, so b must be at least
 * the order of the table being built. Separate byte-count functions size the memory beforehand and
 * have to stay in step with the builders' loops. The large plan chains several builders, each
 * starting at the aligned address the previous one returned.
 */
#include "pow2_tables.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Taylor series on [0, pi/4]; exact enough that every entry rounds to the float of the
// true value, so no sine is evaluated at run time for orders up to 10.
constexpr double seriesSin(double x) {
  // Each step turns the x^(2n-1) term into the x^(2n+1) term, so no power or factorial is formed;
  // n = 1 multiplies x by -x * x / 6.
  double term = x, sum = x;
  for (int n = 1; n < 14; ++n) {
    term *= -x * x / ((2 * n) * (2 * n + 1));
    sum += term;
  }
  return sum;
}
constexpr double seriesCos(double x) {
  double term = 1, sum = 1;
  for (int n = 1; n < 14; ++n) {
    term *= -x * x / ((2 * n - 1) * (2 * n));
    sum += term;
  }
  return sum;
}

// Has 257 entries rather than 256 because rootOf reads sine[quarter - r] as the cosine, and r = 0
// needs the entry at quarter itself.
struct BuiltinSine {
  float v[257];
};
constexpr BuiltinSine makeBuiltinSine() {
  BuiltinSine t{};
  for (int k = 0; k <= 256; ++k) {
    t.v[k] = k <= 128 ? static_cast<float>(seriesSin(2 * kPi * k / 1024))
                      : static_cast<float>(seriesCos(2 * kPi * (256 - k) / 1024));
  }
  t.v[256] = 1.0f;
  return t;
}
alignas(64) constexpr BuiltinSine kBuiltinSine = makeBuiltinSine();

// exp(-2*pi*i*idx/2^ord) read from the quarter-wave table of order b (ord <= b),
// folded by quadrant: (cos, -sin).
struct Root {
  float re, im;
};
Root rootOf(const float* sine, int32_t b, int64_t idx, int32_t ord) {
  const int64_t full = int64_t{1} << b;
  const int64_t quarter = full / 4;
  // Scales the index to the table's order and wraps it to one turn, so callers may pass products
  // such as 3 * K unreduced. With b = 10, ord = 4 and idx = 5, j is 320: quadrant 1 with r = 64,
  // giving (-sine[64], -sine[192]), the root at 112.5 degrees.
  const int64_t j = (idx << (b - ord)) & (full - 1);
  const int64_t r = j % quarter;
  const float s = sine[r], c = sine[quarter - r];
  switch (j / quarter) {
    case 0: return {c, -s};
    case 1: return {-s, -c};
    case 2: return {-c, s};
    default: return {s, c};
  }
}

int32_t reverseBits(int64_t x, int32_t bits) {
  int64_t r = 0;
  for (int32_t i = 0; i < bits; ++i) r |= ((x >> i) & 1) << (bits - 1 - i);
  return static_cast<int32_t>(r);
}

int32_t log2Of(int64_t v) {
  int32_t l = 0;
  while ((int64_t{1} << l) < v) ++l;
  return l;
}

constexpr int32_t kLargeColumnBits[] = {4, 4, 4, 6, 6, 6, 8};
constexpr int32_t kLargeBlockBits[] = {9, 10, 10, 13, 13, 13, 14};

// Two-level split tables from this real order on (N >= 2^19).
constexpr int32_t kTwoLevelSplitOrder = 19;

// A group is eight floats, four real parts and then four imaginary parts, so a 128-bit load takes
// one kind of part for four consecutive indices.
void storeRoot(float* group, int lane, Root w) {
  group[lane] = w.re;
  group[4 + lane] = w.im;
}

// Splits an index k in 1..N/4 as 1024 * m + j with j in 1..1024, so its root is the product of one
// coarse and one fine entry; k = 1025 is m = 1, j = 1. Fine roots are stored in groups of four,
// coarse ones as interleaved pairs.
float* buildTwoLevel(int32_t a, const float* sine, int32_t b, float* table) {
  for (int32_t j = 1; j <= 1024; ++j) storeRoot(table + ((j - 1) / 4) * 8, (j - 1) % 4, rootOf(sine, b, j, a));
  float* coarse = table + 256 * 8;
  const int64_t count = ((int64_t{1} << a) / 4 + 1023) / 1024;
  for (int64_t m = 0; m < count; ++m) {
    Root w = rootOf(sine, b, 1024 * m, a);
    coarse[2 * m] = w.re;
    coarse[2 * m + 1] = w.im;
  }
  return dftAlignUp64(coarse + 2 * count);
}

// Must give exactly the number of floats buildColumnTwiddles writes. For L = 16 there are 128
// strips of 6 * 32 + 2 * 128 = 448 floats, 57344 in all.
int64_t columnTwiddleFloats(int32_t L) {
  const int32_t n = dftLargeColumnBits(L), m = dftLargeBlockBits(L);
  const int64_t R = int64_t{1} << (L - n), a = int64_t{1} << (m - n);
  int64_t perStrip = 0, s = a;
  for (int32_t j = 0; j < n / 2; ++j, s *= 4) perStrip += (j < n / 2 - 1) ? 6 * s : 2 * s;
  return perStrip * (R / a);
}

// Column twiddles of one level in the order the column passes read them: strip after
// strip, pass after pass, four block positions at a time.
float* buildColumnTwiddles(int32_t L, const float* sine, int32_t b, float* at) {
  const int32_t n = dftLargeColumnBits(L), m = dftLargeBlockBits(L);
  const int64_t R = int64_t{1} << (L - n), a = int64_t{1} << (m - n);
  float* t = at;
  for (int64_t x = 0; x < R; x += a) {
    int64_t S = R, s = a;
    // S is the span of the pass in the whole transform and s its share within one strip. On the
    // last pass 4 * S equals 2^L, which is why b may not be below L.
    for (int32_t j = 0; j < n / 2; ++j, S *= 4, s *= 4) {
      const int32_t ord = log2Of(4 * S);
      const bool last = j == n / 2 - 1;
      // The last pass gets two roots for half of the positions instead of three for all of them,
      // hence 16 floats per group of four and not 24.
      const int64_t positions = last ? s / 2 : s;
      for (int64_t q = 0; q < positions; q += 4) {
        for (int lane = 0; lane < 4; ++lane) {
          const int64_t qq = q + lane;
          // Maps a strip position back to its index in the full span: with R = 4096, a = 32 and x
          // = 32, position 37 becomes 4096 + 32 + 5 = 4133.
          const int64_t K = (qq / a) * R + x + qq % a;
          if (last) {
            storeRoot(t, lane, rootOf(sine, b, K, ord));
            storeRoot(t + 8, lane, rootOf(sine, b, 2 * K, ord));
          } else {
            for (int p = 1; p <= 3; ++p) storeRoot(t + 8 * (p - 1), lane, rootOf(sine, b, p * K, ord));
          }
        }
        t += last ? 16 : 24;
      }
    }
  }
  return dftAlignUp64(t);
}

}  // namespace

const float* dftBuiltinSineTable() { return kBuiltinSine.v; }

// Orders above 22 share the last entry, and d below 16 would index before the array. The column
// bits are even because each column pass consumes two of them.
int32_t dftLargeColumnBits(int32_t d) { return kLargeColumnBits[(d > 22 ? 22 : d) - 16]; }
int32_t dftLargeBlockBits(int32_t d) { return kLargeBlockBits[(d > 22 ? 22 : d) - 16]; }

int64_t dftSineTableBytes(int32_t b) { return ((int64_t{1} << b) / 4 + 1) * 4; }

float* realDftBuildSineTable(int32_t b, float* table) {
  const int64_t full = int64_t{1} << b, quarter = full / 4;
  const double x = 2 * kPi / static_cast<double>(full);
  // The second octant from the cosine, so entries near 1 keep their accuracy.
  for (int64_t k = 0; k <= quarter; ++k) {
    table[k] = k <= full / 8 ? static_cast<float>(std::sin(k * x))
                             : static_cast<float>(std::cos((quarter - k) * x));
  }
  table[quarter] = 1.0f;
  return dftAlignUp64(table + quarter + 1);
}

int64_t dftBitReverseTableBytes(int32_t a) { return a < 2 ? 0 : ((int64_t{1} << (a - 2)) + 1) * 4; }

int32_t* realDftBuildBitReverseTable(int32_t a, int32_t* table) {
  if (a < 2) return table;
  const int64_t count = int64_t{1} << (a - 2);
  // Doubled because the entries are offsets in floats and a complex value takes two; for a = 6, i
  // = 1 reverses to 8 and is stored as 16.
  for (int64_t i = 0; i < count; ++i) table[i] = 2 * reverseBits(i, a - 2);
  table[count] = 0;
  return dftAlignUp64(table + count + 1);
}

constexpr int32_t kTileBits = 6;
constexpr int32_t kInTilePairs = 2016;  // 12-bit indices i with i < rev(i)

// Valid only for tables built with tileBits equal to kTileBits. Of the 4096 in-tile indices 64 are
// their own reversal, which leaves (4096 - 64) / 2 = 2016 pairs.
int64_t dftTileBitReverseTableBytes(int32_t a) {
  return ((int64_t{1} << (a - 2 * kTileBits)) + 2 * kInTilePairs + 1) * 4;
}

int32_t* realDftBuildTileBitReverseTable(int32_t a, int32_t tileBits, int32_t* table) {
  const int32_t middle = a - 2 * tileBits;
  const int64_t tiles = int64_t{1} << middle;
  // Reverses just the middle bits and leaves the low tileBits clear for the position within a
  // tile; for a = 17, t = 1 gives 16 << 6 = 1024.
  for (int64_t t = 0; t < tiles; ++t) table[t] = reverseBits(t, middle) << tileBits;
  // In-tile list: element pairs (i, rev(i)) over the 2*tileBits index bits of a
  // gathered tile, ended by -1.
  int32_t* list = table + tiles;
  const int32_t bits = 2 * tileBits;
  for (int32_t i = 0; i < (1 << bits); ++i) {
    const int32_t r = reverseBits(i, bits);
    if (i < r) {
      *list++ = i;
      *list++ = r;
    }
  }
  *list++ = -1;
  return dftAlignUp64(list);
}

int64_t dftRadix4TwiddleBytes(int32_t d) {
  if (d < 4) return 0;
  int64_t bytes = 0;
  // Three complex roots of 8 bytes for each of s positions. Order 6 has spans 4 and 16, so 96 +
  // 384 = 480 bytes.
  for (int64_t s = (d % 2 == 0) ? 4 : 8; s <= (int64_t{1} << d) / 4; s *= 4) bytes += 24 * s;
  return bytes;
}

float* realDftBuildRadix4Twiddles(int32_t d, const float* sine, int32_t b, float* table) {
  if (d < 4) return table;
  float* t = table;
  // Sections lie in order of growing span, because the passes walk the table forward by 6 * s
  // floats after each one.
  for (int64_t s = (d % 2 == 0) ? 4 : 8; s <= (int64_t{1} << d) / 4; s *= 4) {
    const int32_t ord = log2Of(4 * s);
    for (int64_t k = 0; k < s; k += 4, t += 24) {
      for (int lane = 0; lane < 4; ++lane) {
        for (int p = 1; p <= 3; ++p) storeRoot(t + 8 * (p - 1), lane, rootOf(sine, b, p * (k + lane), ord));
      }
    }
  }
  return dftAlignUp64(t);
}

int64_t dftSplitTableBytes(int32_t a) {
  const int64_t n4 = (int64_t{1} << a) / 4;
  // Two levels keep the table small: order 19 takes 8192 + 1024 bytes, whereas order 18 in one
  // level takes 524288.
  if (a >= kTwoLevelSplitOrder) return 256 * 32 + ((n4 + 1023) / 1024) * 8;
  return ((n4 + 3) / 4) * 32;
}

// Below order 19 the halving is already folded into the entries, so this table and the inverse
// one, which holds plain roots, are not interchangeable. From order 19 on both builders produce
// the same plain two-level table.
float* realDftBuildForwardSplitTable(int32_t a, const float* sine, int32_t b, float* table) {
  if (a >= kTwoLevelSplitOrder) return buildTwoLevel(a, sine, b, table);
  const int64_t n4 = (int64_t{1} << a) / 4;
  for (int64_t k = 1; k <= n4; ++k) {
    Root w = rootOf(sine, b, k, a);
    // (cos/2, (1 - sin)/2) of the angle 2*pi*k/N; w.im is -sin.
    storeRoot(table + ((k - 1) / 4) * 8, (k - 1) % 4, {0.5f * w.re, 0.5f + 0.5f * w.im});
  }
  return dftAlignUp64(table + ((n4 + 3) / 4) * 8);
}

float* realDftBuildInverseSplitTable(int32_t a, const float* sine, int32_t b, float* table) {
  if (a >= kTwoLevelSplitOrder) return buildTwoLevel(a, sine, b, table);
  const int64_t n4 = (int64_t{1} << a) / 4;
  for (int64_t k = 1; k <= n4; ++k) storeRoot(table + ((k - 1) / 4) * 8, (k - 1) % 4, rootOf(sine, b, k, a));
  return dftAlignUp64(table + ((n4 + 3) / 4) * 8);
}

void realDftLargePlanSizes(int32_t d, int64_t* planBytes, int32_t* workBytes) {
  int64_t plan = 0, work = 0;
  int32_t L = d;
  while (true) {
    const int32_t n = dftLargeColumnBits(L), r = L - n;
    plan += columnTwiddleFloats(L) * 4 + 64;
    // Work space is the largest single need, not the sum: a column block, the deepest row or,
    // above order 16, the tile buffer.
    work = std::max<int64_t>(work, (int64_t{8} << dftLargeBlockBits(L)));
    if (r < 16) {
      plan += dftRadix4TwiddleBytes(r) + 64;
      work = std::max<int64_t>(work, dftRoundUp64(int64_t{8} << r));
      break;
    }
    L = r;
  }
  if (d == 16) {
    plan += dftBitReverseTableBytes(16) + 64;
  } else {
    plan += dftTileBitReverseTableBytes(d) + 64;
    work = std::max<int64_t>(work, 65536);
  }
  *planBytes = plan;
  *workBytes = static_cast<int32_t>(work);
}

uint8_t* realDftBuildLargePlan(DftLargeTables* out, int32_t d, const float* sine, int32_t b, uint8_t* at) {
  *out = DftLargeTables{};
  int32_t* perm = reinterpret_cast<int32_t*>(dftAlignUp64(at));
  out->bitReversal = perm;
  uint8_t* next = reinterpret_cast<uint8_t*>(d == 16 ? realDftBuildBitReverseTable(16, perm)
                                                     : realDftBuildTileBitReverseTable(d, kTileBits, perm));
  int32_t L = d;
  // Has to visit the same levels as realDftLargePlanSizes. Order 24 leaves 16 after 8 column bits,
  // which is still too long for a row, so a second level brings it down to 12.
  for (int depth = 0;; ++depth) {
    float* col = reinterpret_cast<float*>(next);
    out->columnTwiddles[depth] = col;
    next = reinterpret_cast<uint8_t*>(buildColumnTwiddles(L, sine, b, col));
    const int32_t r = L - dftLargeColumnBits(L);
    if (r < 16) {
      out->rowTwiddles = reinterpret_cast<float*>(next);
      next = reinterpret_cast<uint8_t*>(realDftBuildRadix4Twiddles(r, sine, b, out->rowTwiddles));
      break;
    }
    L = r;
  }
  // Only workBytes is kept from this call; the plan size is needed by whoever allocates the memory
  // before building.
  int64_t planBytes = 0;
  realDftLargePlanSizes(d, &planBytes, &out->workBytes);
  return next;
}
