// Placeholder power-of-two path: every plan build fails with -6 until the power-of-two
// module replaces this file.
#include "Pow2Hooks.h"

// Only the status reports the failure: the plan pointer is not written, so a caller must test the
// result before reading it.
RealDftStatus dftBuildPow2Plan(RealDftPow2Plan**, int32_t, int32_t, int32_t) { return realDftBadSize; }
RealDftStatus dftPow2PlanBufferSize(const RealDftPow2Plan*, int32_t*) { return realDftBadSize; }
// Releasing succeeds whatever it is given, because no build here hands out a plan and there is
// nothing to free.
RealDftStatus dftFreePow2Plan(RealDftPow2Plan*) { return realDftOk; }
RealDftStatus rdftPow2Forward(const float*, float*, const RealDftPow2Plan*, uint8_t*) {
  return realDftBadSize;
}
RealDftStatus rdftPow2Inverse(const float*, float*, const RealDftPow2Plan*, uint8_t*) {
  return realDftBadSize;
}
RealDftStatus complexFftCreateSpec(ComplexFftSpec**, int32_t, int32_t, int32_t) { return realDftBadSize; }
// The size stays unwritten too, so it holds whatever the caller put there.
RealDftStatus complexFftGetBufferSize(const ComplexFftSpec*, int32_t*) { return realDftBadSize; }
RealDftStatus complexFftFreeSpec(ComplexFftSpec*) { return realDftOk; }
RealDftStatus complexFftForward(const DftComplex*, DftComplex*, const ComplexFftSpec*, uint8_t*) {
  return realDftBadSize;
}
RealDftStatus complexFftInverse(const DftComplex*, DftComplex*, const ComplexFftSpec*, uint8_t*) {
  return realDftBadSize;
}
