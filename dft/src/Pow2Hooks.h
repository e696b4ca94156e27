// What the drivers call for power-of-two lengths. The power-of-two module (src/pow2/)
// implements these; until it does, src/pow2/Pow2Stubs.cpp answers every build with -6.
//
// Real plan (tag 6): the forward writes the paired layout [R0, R(N/2), R1, I1, ...] with the
// forward scaling applied; the inverse reads the paired layout and scales itself. The
// drivers rotate between paired and packed layouts. src == dst is allowed.
// Complex plan (tag 4): interleaved (re, im) values; used by the chirp method for
// convolution lengths that are powers of two (128 .. 2^28).
#pragma once

#include <cstdint>

#include "DftInternal.h"

RealDftStatus dftBuildPow2Plan(RealDftPow2Plan** out, int32_t order, int32_t flag, int32_t hint);
RealDftStatus dftPow2PlanBufferSize(const RealDftPow2Plan* plan, int32_t* size);
RealDftStatus dftFreePow2Plan(RealDftPow2Plan* plan);
RealDftStatus rdftPow2Forward(const float* src, float* dst, const RealDftPow2Plan* plan,
                              uint8_t* work);
RealDftStatus rdftPow2Inverse(const float* src, float* dst, const RealDftPow2Plan* plan,
                              uint8_t* work);
// The same two on the packed layout [R0, R1, I1, ..., R(N/2)] the drivers hand out.
RealDftStatus rdftPow2ForwardPacked(const float* src, float* dst, const RealDftPow2Plan* plan,
                                    uint8_t* work);
RealDftStatus rdftPow2InversePacked(const float* src, float* dst, const RealDftPow2Plan* plan,
                                    uint8_t* work);

RealDftStatus complexFftCreateSpec(ComplexFftSpec** out, int32_t order, int32_t flag, int32_t hint);
RealDftStatus complexFftGetBufferSize(const ComplexFftSpec* plan, int32_t* size);
RealDftStatus complexFftFreeSpec(ComplexFftSpec* plan);
RealDftStatus complexFftForward(const DftComplex* src, DftComplex* dst, const ComplexFftSpec* plan,
                                uint8_t* work);
RealDftStatus complexFftInverse(const DftComplex* src, DftComplex* dst, const ComplexFftSpec* plan,
                                uint8_t* work);
