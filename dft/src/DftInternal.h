// Records and helpers shared inside the real DFT kit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dft/RealDft.h"

struct DftComplex {
  float re;
  float im;
};

struct RealDftPow2Plan;
struct ComplexFftSpec;
struct ComplexDftSpec;

constexpr int dftMaxStages = 20;

// One factor of the factored plan.
struct RealDftStage {
  int32_t radix;
  int32_t span;          // length of each sub-transform this stage combines
  int32_t stride;        // input distance of neighbouring samples of a sub-transform
  int32_t blockProduct;
  DftComplex* primeTable;  // direct table of an odd radix above 13 (may be shared)
  DftComplex* twiddles;
};

struct RealDftSpec {
  int32_t idTag;
  int32_t length;
  int32_t scaleForward;
  int32_t scaleInverse;
  float scaleFactor;
  int32_t accuracyHint;
  int32_t workBufferSize;
  int32_t usePow2Plan;
  int32_t planMode;
  int32_t oddRealPlan;
  int32_t bluesteinLength;
  DftComplex* directTable;
  DftComplex* splitTable;
  DftComplex* mergeTable;
  DftComplex* chirp;
  DftComplex* chirpSpectrum;
  void* pow2Plan;  // RealDftPow2Plan, or ComplexFftSpec inside a ComplexDftSpec
  ComplexDftSpec* bluesteinSpec;
  int32_t useFactoredPlan;
  int32_t lastTwiddleStage;
  int32_t* digitReversal;
  RealDftStage stages[dftMaxStages];
};

// The kit's internal complex specification: the same record, tag 13.
struct ComplexDftSpec : RealDftSpec {};

// ---- memory and vector helpers --------------------------------------------------------
void* realDftAlignedAlloc(int32_t n);
void realDftAlignedFree(void* p);
void* realDftMallocB(int32_t n);
void realDftFreeB(void* p);
void* realDftBulkCopy(const void* src, void* dst, int32_t n);
RealDftStatus realDftCopyChecked(const void* src, void* dst, int32_t n);
void realDftGatherBlock(const DftComplex* src, DftComplex* dst, int32_t stride, int32_t rows,
                        int32_t columns);
void realDftScatterBlock(DftComplex* dst, const DftComplex* src, int32_t stride, int32_t rows,
                         int32_t columns, int32_t convert);
void realDftConjugateCopy(const DftComplex* src, DftComplex* dst, int32_t n);
void realDftComplexMultiply(const DftComplex* a, const DftComplex* b, DftComplex* dst, int32_t n);
void realDftComplexMultiplyInPlace(const DftComplex* a, DftComplex* b, int32_t n);
RealDftStatus dftConjugateCopy(const DftComplex* src, DftComplex* dst, int32_t n);
RealDftStatus dftComplexMultiply(const DftComplex* a, const DftComplex* b, DftComplex* dst, int32_t n);
RealDftStatus dftComplexMultiplyInPlace(const DftComplex* a, DftComplex* dst, int32_t n);
RealDftStatus dftZeroComplex(DftComplex* dst, int32_t n);
void dftMemZero(void* p, int32_t n);
// The zero fill's leaf-2 descriptor table (descriptor, bytes), largest cache first, ending
// with a zero descriptor.
const int32_t (*dftZeroCacheTable())[2];
void dftZeroFloats(float* data, int32_t n);
void dftScaleFloats(float factor, float* data, int32_t n);
RealDftStatus dftScale(float factor, float* data, int32_t n);

// Rounds a record or buffer pointer up to the next multiple of 64 bytes.
template <typename T>
T* dftAlignUp64(T* p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<T*>((v + 63) & ~uintptr_t{63});
}

// ---- processor level ------------------------------------------------------------------
int32_t realDftCurrentLevel();
// Sets the level the dispatch uses; tests force each level the processor can run.
void realDftForceCpuLevel(int32_t level);
// The level rule on a given feature word; returns the level, and the status of the selection
// through *status.
int32_t realDftLevelFromFeatures(uint32_t features, bool cpuidPresent, bool genuineIntel,
                                 int32_t* status);
int32_t realDftGetCpuFeatures(uint32_t features[2], uint32_t info[4]);
int32_t realDftReadFeatureBits(uint32_t features[2]);
int32_t realDftCpuidAvailable();
uint32_t realDftCpuidMaxLeaf();
int32_t realDftIsGenuineIntel();
int32_t realDftOsSavesAvx();
void realDftCpuid(uint32_t out[4], uint32_t leaf, uint32_t subLeaf);
int32_t realDftCacheSizeFromDescriptors(const int32_t table[][2]);
// Same rule on given leaf-2 registers; what realDftCacheSizeFromDescriptors does after cpuid.
int32_t realDftCacheSizeFromRegisters(const uint32_t regs[4], const int32_t table[][2]);

// ---- generic bodies -------------------------------------------------------------------
RealDftStatus realDftCreateSpec_generic(RealDftSpec** out, int32_t N, int32_t flag,
                                        int32_t accuracyHint);
RealDftStatus realDftFreeSpec_generic(RealDftSpec* spec);
RealDftStatus realDftGetBufferSize_generic(const RealDftSpec* spec, int32_t* size);
RealDftStatus realDftForward_generic(const float* src, float* dst, const RealDftSpec* spec,
                                     uint8_t* work);
RealDftStatus realDftInverse_generic(const float* src, float* dst, const RealDftSpec* spec,
                                     uint8_t* work);

// ---- specification helpers ------------------------------------------------------------
// Scaling switches and factor from the flag; false for a bad flag.
bool dftApplyScaleFlag(RealDftSpec* spec, int32_t N, int32_t flag);
// W_L[k] = exp(-2 pi i k / L), k < L, completed by exact symmetries.
DftComplex* dftMakeRootTable(int32_t L);
// n roots W_n followed by 2n int32 index entries 2 (e mod n); L is a multiple of n.
DftComplex* dftMakeDirectTable(int32_t n, const DftComplex* rootTable, int32_t L);
// Factor list of L into stage radices; returns the count, 0 when not accepted.
int32_t dftFactorize(int32_t L, int32_t factors[dftMaxStages]);
// Releases every table of a record (not the record itself).
void dftReleaseTables(RealDftSpec* spec);

// ---- methods --------------------------------------------------------------------------
RealDftStatus dftBuildFactoredPlan(RealDftSpec* spec, int32_t L, const DftComplex* rootTable,
                                   int32_t a);
void dftQuadToInterleaved(DftComplex* v, int32_t count);

// Pass twiddles of a radix up to 13 whose span is a multiple of 4 go by pairs of column
// groups (columns 8p .. 8p + 7): per pair and leg eight real parts, then eight imaginary
// parts, so an eight-column pass loads each whole. The real parts of group g, leg l (l from
// 0) start at this offset in floats; its imaginary parts lie 8 floats on.
// Whether p sits on a 16-byte boundary (the aligned 128-bit loads and stores need it).
inline bool dftAligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

inline int64_t dftPairTwiddleOffset(int32_t legs, int32_t g, int32_t l) {
  return (int64_t(g / 2) * legs + l) * 16 + (g % 2) * 4;
}
void cfftFactoredFwd(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work);
void cfftFactoredInv(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work);
// Their bodies for processor level 6 (AVX2 with FMA).
void cfftFactoredFwd_avx2(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                          void* work);
void cfftFactoredInv_avx2(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                          void* work);
void rdftFactoredOddFwd(const RealDftSpec* spec, const float* src, float* dst, void* work);
void rdftFactoredOddInv(const RealDftSpec* spec, const float* src, float* dst, void* work);
void rdftFactoredOddFwd_avx2(const RealDftSpec* spec, const float* src, float* dst, void* work);
void rdftFactoredOddInv_avx2(const RealDftSpec* spec, const float* src, float* dst, void* work);

void rdftDirectOddFwd(const float* src, float* dst, int32_t n, const DftComplex* directTable,
                      float* work);
void rdftDirectOddInv(const float* src, float* dst, int32_t n, const DftComplex* directTable,
                      float* work);
void cdftDirect(const DftComplex* src, DftComplex* dst, int32_t n, int32_t direction,
                const DftComplex* directTable, DftComplex* work);

// Paired [R0, R(N/2), R1, I1, ...] to packed [R0, R1, I1, ..., R(N/2)] in place, and back
// (src == dst allowed).
void pairedToPacked(float* d, int32_t N);
void packedToPaired(const float* src, float* dst, int32_t N);

void rdftSplitForward(float* data, int32_t L, const DftComplex* splitTable);
// The same split from the half-length spectrum z into dst in the packed layout.
void rdftSplitForwardPacked(const DftComplex* z, float* dst, int32_t L,
                            const DftComplex* splitTable);
// The split table of a half length L holds (L + 1) / 2 entries, then their terms as the
// wide split uses them, so it needs no lane shuffles or sign flips: per entry the real part
// and its negation, and after 2 (L + 1) / 2 floats the imaginary part twice.
inline const float* dftWideSplitTerms(const DftComplex* splitTable, int32_t L) {
  return reinterpret_cast<const float*>(splitTable + (L + 1) / 2);
}
// Its vector part at processor level 6 from k = from, the result for k at out[2k + shift];
// returns the first k left to do.
int32_t rdftSplitForwardBody_avx2(const float* z, float* out, int32_t shift, int32_t L,
                                  const DftComplex* splitTable, int32_t from);
// Merge of the spectrum S (S[0] = s0, S[k] = upper[k - 1]) into out; out may be the paired
// spectrum upper - 1 itself.
void rdftMergeInverse(DftComplex s0, const DftComplex* upper, DftComplex* out, int32_t L,
                      const DftComplex* mergeTable);
// The merge table of a half length L holds (L + 1) / 2 roots W[k], then the terms the wide
// merge uses: per entry -Re W[k] and Re W[k], and after 2 (L + 1) / 2 floats 1 + Im W[k] twice.
inline const float* dftWideMergeTerms(const DftComplex* mergeTable, int32_t L) {
  return reinterpret_cast<const float*>(mergeTable + (L + 1) / 2);
}
// Its vector part at processor level 6 from k = from; returns the first k left to do.
int32_t rdftMergeInverseBody_avx2(const DftComplex* upper, DftComplex* out, int32_t L,
                                  const DftComplex* mergeTable, int32_t from);

RealDftStatus dftBuildBluesteinPlan(RealDftSpec* spec, int32_t n, const DftComplex* rootTable,
                                    int32_t a);
RealDftStatus cdftBluestein(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                            int32_t n, int32_t direction, DftComplex* work);
RealDftStatus rdftBluesteinOddFwd(const RealDftSpec* spec, const float* src, float* dst,
                                  DftComplex* work);
RealDftStatus rdftBluesteinOddInv(const RealDftSpec* spec, const float* src, float* dst,
                                  DftComplex* work);

RealDftStatus complexDftCreateSpec(ComplexDftSpec** out, int32_t length, int32_t flag,
                                   int32_t accuracyHint);
RealDftStatus complexDftForward(const DftComplex* src, DftComplex* dst, const ComplexDftSpec* spec,
                                uint8_t* work);
RealDftStatus complexDftInverse(const DftComplex* src, DftComplex* dst, const ComplexDftSpec* spec,
                                uint8_t* work);
RealDftStatus complexDftGetBufferSize(const ComplexDftSpec* spec, int32_t* size);
RealDftStatus complexDftFreeSpec(ComplexDftSpec* spec);

// The inverse radix-7 pass of the factored complex transform (count blocks of 7 a values, a
// the span; count 0 the final quad-planar pass), and the unaligned quad-planar member of the
// inverse radix-11 pass; the twiddles in the plan's form for the radix and a. src == dst
// is allowed.
void realDftInverseRadix7Pass(const float* src, float* dst, int32_t a, int32_t count,
                              const float* twiddles);
void realDftInverseRadix11PassSplitUnaligned(const float* src, float* dst, int32_t a,
                                             int32_t count, const float* twiddles);
// Their bodies for processor level 6.
void realDftInverseRadix7Pass_avx2(const float* src, float* dst, int32_t a, int32_t count,
                                   const float* twiddles);
void realDftInverseRadix11PassSplitUnaligned_avx2(const float* src, float* dst, int32_t a,
                                                  int32_t count, const float* twiddles);
