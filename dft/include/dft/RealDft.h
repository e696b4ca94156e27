// Real DFT kit: single-precision real transforms of any length.
//
// Create one specification per length and scaling mode, ask it for the work-buffer size,
// then call realDftForward / realDftInverse as often as needed. A specification is
// read-only after creation and may be shared by threads that each bring their own work
// buffer and destination.
//
// Spectra cross this interface in the packed layout (N floats, R = real, I = imaginary):
//   even N: [R0, R1, I1, R2, I2, ..., R(N/2-1), I(N/2-1), R(N/2)]
//   odd N:  [R0, R1, I1, ..., R((N-1)/2), I((N-1)/2)]
// I0 and I(N/2) are always zero and not stored.
#pragma once

#include <cstdint>

using RealDftStatus = int32_t;

// Status of every public operation.
enum : RealDftStatus {
  realDftOk = 0,
  realDftBadSize = -6,         // bad length or size
  realDftNullPointer = -8,
  realDftNoMemory = -9,
  realDftOrderOutOfRange = -15,
  realDftBadFlag = -16,
  realDftWrongRecord = -17,    // record of the wrong kind (tag mismatch)
};

// Scaling flags of realDftCreateSpec.
enum : int32_t {
  realDftScaleForward = 1,     // forward result times 1/N
  realDftScaleInverse = 2,     // inverse result times 1/N
  realDftScaleBothSqrt = 4,    // both directions times 1/sqrt(N)
  realDftNoScale = 8,
};

// Kind tags carried in the first word of the kit's records; cleared on release.
enum : int32_t {
  realDftSpecTag = 15,
  complexDftSpecTag = 13,
  realDftPow2PlanTag = 6,
  complexFftSpecTag = 4,
};

// Results of realDftSelectCpuLevel.
enum : int32_t {
  realDftCpuNotIntel = 20,     // no identification instruction, or another vendor
  realDftCpuNoSse2 = 36,
};

struct RealDftSpec;

void* realDftMalloc(int32_t n);
void realDftFree(void* p);
RealDftStatus realDftCreateSpec(RealDftSpec** out, int32_t N, int32_t flag, int32_t accuracyHint);
RealDftStatus realDftFreeSpec(RealDftSpec* spec);
// Bytes of work buffer every transform call needs (0: none); already includes the slack
// for rounding the caller's pointer up to 64 bytes.
RealDftStatus realDftGetBufferSize(const RealDftSpec* spec, int32_t* size);
// work may be null: the call then allocates and releases its own buffer. Otherwise it must
// hold at least realDftGetBufferSize bytes of this very spec; its size is not passed, so it
// cannot be checked here.
RealDftStatus realDftForward(const float* src, float* dst, const RealDftSpec* spec, uint8_t* work);
RealDftStatus realDftInverse(const float* src, float* dst, const RealDftSpec* spec, uint8_t* work);

// Chooses the processor level once, at module initialisation; returns 0, 20 or 36.
int32_t realDftSelectCpuLevel();
