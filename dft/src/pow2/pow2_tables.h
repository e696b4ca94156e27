// Table builders of the power-of-two transforms. Every builder writes at the given
// address and returns the next free address rounded up to 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DftInternal.h"

// Order of the built-in quarter-wave sine table (257 entries of sin(2*pi*k/1024)).
constexpr int32_t kBuiltinSineOrder = 10;
const float* dftBuiltinSineTable();

// Column-pass split of a large complex transform of order d (16..28): n index bits are
// done as column passes over blocks of 2^m values.
int32_t dftLargeColumnBits(int32_t d);
int32_t dftLargeBlockBits(int32_t d);

inline int64_t dftRoundUp64(int64_t n) { return (n + 63) & ~int64_t{63}; }

float* realDftBuildSineTable(int32_t b, float* table);
int32_t* realDftBuildBitReverseTable(int32_t a, int32_t* table);
int32_t* realDftBuildTileBitReverseTable(int32_t a, int32_t tileBits, int32_t* table);
float* realDftBuildRadix4Twiddles(int32_t d, const float* sine, int32_t b, float* table);
float* realDftBuildForwardSplitTable(int32_t a, const float* sine, int32_t b, float* table);
float* realDftBuildInverseSplitTable(int32_t a, const float* sine, int32_t b, float* table);

// Byte counts of the tables above (without the rounding slack of the address).
int64_t dftSineTableBytes(int32_t b);
int64_t dftBitReverseTableBytes(int32_t a);
int64_t dftTileBitReverseTableBytes(int32_t a);
int64_t dftRadix4TwiddleBytes(int32_t d);
int64_t dftSplitTableBytes(int32_t a);

// Tables of the large (tiled) transform of complex order d (16..28).
struct DftLargeTables {
  int32_t* bitReversal = nullptr;        // plain table (d = 16) or tile table + in-tile list
  float* rowTwiddles = nullptr;          // radix-4 twiddles of the deepest rows
  float* columnTwiddles[3] = {};         // per recursion depth
  int32_t workBytes = 0;
};
uint8_t* realDftBuildLargePlan(DftLargeTables* out, int32_t d, const float* sine, int32_t b,
                               uint8_t* at);
// Bytes the large tables of order d take (including 64-byte slack per table) and the
// work bytes their transforms need.
void realDftLargePlanSizes(int32_t d, int64_t* planBytes, int32_t* workBytes);
