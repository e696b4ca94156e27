// Mixed-radix transforms over a factored plan: decimation in time, all leaf transforms
// first (reading the input at the plan's stride), then each twiddle stage over all its
// blocks, from the last stage back to stage 0. Odd real lengths never form complex arrays: each level merges
// (forward) or splits (inverse) half spectra of odd length.
#include "FactoredComplex.h"
#include "OddRealTransform.h"
#include "ShortKernels.h"
#include "pow2/pow2_kernels.h"

void cfftFactoredFwd(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  if (dftPow2WideKernels()) return cfftFactoredFwd_avx2(spec, src, dst, work);
  complexFactored<-1>(spec, src, dst, work);
}

void cfftFactoredInv(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  if (dftPow2WideKernels()) return cfftFactoredInv_avx2(spec, src, dst, work);
  complexFactored<1>(spec, src, dst, work);
}

void realDftInverseRadix7Pass(const float* src, float* dst, int32_t a, int32_t count, const float* twiddles) {
  if (dftPow2WideKernels()) return realDftInverseRadix7Pass_avx2(src, dst, a, count, twiddles);
  inverseRadix7PassBody(src, dst, a, count, twiddles);
}

void realDftInverseRadix11PassSplitUnaligned(const float* src, float* dst, int32_t a, int32_t count,
                                             const float* twiddles) {
  if (dftPow2WideKernels()) return realDftInverseRadix11PassSplitUnaligned_avx2(src, dst, a, count, twiddles);
  inverseRadix11QuadUnalignedBody(src, dst, a, count, twiddles);
}

// Every read of src happens before the last pass writes dst, so src == dst is allowed.
void rdftFactoredOddFwd(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  if (dftPow2WideKernels()) return rdftFactoredOddFwd_avx2(spec, src, dst, work);
  rdftFactoredOddFwdLevel(spec, src, 0, 0, dst, static_cast<float*>(work));
}

// The first pass consumes src into the work buffer before any sample is written.
void rdftFactoredOddInv(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  if (dftPow2WideKernels()) return rdftFactoredOddInv_avx2(spec, src, dst, work);
  float* w = static_cast<float*>(work);
  rdftFactoredOddInvLevel(spec, src, w + spec->length, 0, dst, 0, w);
}
