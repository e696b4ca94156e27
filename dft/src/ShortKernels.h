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
void cdftShortFwd16(const float* src, float* dst);
void cdftShortInv16(const float* src, float* dst);
void cfftPow2InvScaled16(const float* src, float* dst, float factor);
void cfftPow2Inv32(const float* src, float* dst);
void cfftPow2InvScaled32(const float* src, float* dst, float factor);
