// Straight-line kernels of lengths 1 to 16 (real and complex) and of complex length 32.
// Real forward kernels write the paired layout for even N and the packed layout for odd N;
// the inverse kernels read the same. Every kernel reads all its input before writing, so
// src == dst is allowed; no alignment is needed.
#pragma once

#include <cstdint>

using RealShortKernel = void (*)(const float* src, float* dst);
using RealShortScaledKernel = void (*)(const float* src, float* dst, float factor);
// Complex kernels take interleaved (re, im) floats.
using ComplexShortKernel = void (*)(const float* src, float* dst);
using ComplexShortScaledKernel = void (*)(const float* src, float* dst, float factor);

// Indexed by length - 1 (lengths 1 to 16).
extern const RealShortKernel rdftShortFwdTable[16];
extern const RealShortScaledKernel rdftShortFwdScaledTable[16];
extern const RealShortKernel rdftShortInvTable[16];
extern const RealShortScaledKernel rdftShortInvScaledTable[16];
extern const ComplexShortKernel cdftShortFwdTable[16];
extern const ComplexShortKernel cdftShortInvTable[16];
// Scaled complex kernels of the internal complex specification.
extern const ComplexShortScaledKernel cdftShortFwdScaledTable[16];
extern const ComplexShortScaledKernel cdftShortInvScaledTable[16];

// Named members the power-of-two path calls; SmallDft.h offers the same networks for
// other fixed lengths.
#define DFT_SHORT_MEMBER_DECLS(N)                                    \
  void rdftShortFwd##N(const float* src, float* dst);                \
  void rdftShortFwdScaled##N(const float* src, float* dst, float f); \
  void rdftShortInv##N(const float* src, float* dst);                \
  void rdftShortInvScaled##N(const float* src, float* dst, float f); \
  void cdftShortFwd##N(const float* src, float* dst);                \
  void cdftShortInv##N(const float* src, float* dst);
DFT_SHORT_MEMBER_DECLS(3)
DFT_SHORT_MEMBER_DECLS(4)
DFT_SHORT_MEMBER_DECLS(5)
DFT_SHORT_MEMBER_DECLS(6)
DFT_SHORT_MEMBER_DECLS(7)
DFT_SHORT_MEMBER_DECLS(8)
DFT_SHORT_MEMBER_DECLS(9)
DFT_SHORT_MEMBER_DECLS(10)
DFT_SHORT_MEMBER_DECLS(11)
DFT_SHORT_MEMBER_DECLS(12)
DFT_SHORT_MEMBER_DECLS(13)
DFT_SHORT_MEMBER_DECLS(14)
DFT_SHORT_MEMBER_DECLS(15)
DFT_SHORT_MEMBER_DECLS(16)
#undef DFT_SHORT_MEMBER_DECLS
// Lengths 1 and 2 serve both directions.
void rdftShort1(const float* src, float* dst);
void rdftShort2(const float* src, float* dst);
void rdftShortScaled1(const float* src, float* dst, float factor);
void rdftShortScaled2(const float* src, float* dst, float factor);
void cdftShort1(const float* src, float* dst);
void cdftShort2(const float* src, float* dst);
void cfftPow2InvScaled16(const float* src, float* dst, float factor);
void cfftPow2Inv32(const float* src, float* dst);
void cfftPow2InvScaled32(const float* src, float* dst, float factor);
