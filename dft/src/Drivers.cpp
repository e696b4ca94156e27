// Forward and inverse drivers: argument checks, work buffer, method dispatch, the real
// split and merge of even lengths, scaling and the packed/paired layout conversion.
#include <cstring>

#include "DftInternal.h"
#include "Pow2Hooks.h"
#include "ShortKernels.h"
#include "SmallDft.h"
#include "pow2/pow2_kernels.h"

namespace {

// The caller's buffer (rounded up to 64), or one of our own for this call.
class WorkBuffer {
 public:
  WorkBuffer(uint8_t* caller, int32_t size) {
    if (size <= 0) return;
    if (caller != nullptr) {
      ptr_ = dftAlignUp64(caller);
    } else {
      owned_ = static_cast<uint8_t*>(realDftAlignedAlloc(size));
      ptr_ = owned_;
      failed_ = owned_ == nullptr;
    }
  }
  ~WorkBuffer() { realDftAlignedFree(owned_); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  bool failed() const { return failed_; }
  uint8_t* get() const { return ptr_; }
  float* floats() const { return reinterpret_cast<float*>(ptr_); }
  DftComplex* complex() const { return reinterpret_cast<DftComplex*>(ptr_); }

 private:
  uint8_t* ptr_ = nullptr;
  uint8_t* owned_ = nullptr;
  bool failed_ = false;
};

const RealDftSpec* checkedSpec(const RealDftSpec* spec, RealDftStatus* status) {
  spec = dftAlignUp64(spec);
  if (spec == nullptr) {
    *status = realDftNullPointer;
  } else if (spec->idTag != realDftSpecTag) {
    *status = realDftWrongRecord;
  } else {
    *status = realDftOk;
  }
  return spec;
}

}  // namespace

// Paired [R0, R(N/2), R1, I1, ...] to packed [R0, R1, I1, ..., R(N/2)], in place.
void pairedToPacked(float* d, int32_t N) {
  const float nyquist = d[1];
  std::memmove(d + 1, d + 2, (N - 2) * sizeof(float));
  d[N - 1] = nyquist;
}

// Packed src to paired dst, working from the top down so that src == dst is safe.
void packedToPaired(const float* src, float* dst, int32_t N) {
  if (N % 2 == 1) {
    if (src != dst) {
      for (int32_t i = 0; i < N; ++i) dst[i] = src[i];
    }
    return;
  }
  if (N == 1) {
    dst[0] = src[0];
    return;
  }
  // Every value but the first and the last moves up one place.
  const float first = src[0], nyquist = src[N - 1];
  std::memmove(dst + 2, src + 1, (N - 2) * sizeof(float));
  dst[0] = first;
  dst[1] = nyquist;
}

namespace {

using dftsmall::Quad;
using dftsmall::QuadComplex;

// Four consecutive values; reversed: v[3], v[2], v[1], v[0] in lanes 0 to 3.
QuadComplex load4(const DftComplex* v, bool reverse) {
  QuadComplex q = dftsmall::loadInterleaved(v);
  if (reverse) q = QuadComplex{dftsmall::reversed(q.re), dftsmall::reversed(q.im)};
  return q;
}

void store4(DftComplex* v, const QuadComplex& q, bool reverse) {
  dftsmall::storeInterleaved(
      v, reverse ? QuadComplex{dftsmall::reversed(q.re), dftsmall::reversed(q.im)} : q);
}

DftComplex* asComplex(float* p) { return reinterpret_cast<DftComplex*>(p); }
const DftComplex* asComplex(const float* p) { return reinterpret_cast<const DftComplex*>(p); }

}  // namespace

namespace {

// Pairs k and L - k of the half-length spectrum z; the result for k goes to the floats
// out[2k + shift], out[2k + shift + 1] (shift 0: the paired layout, -1: the packed one).
// In place (z == out, shift 0) every pair is read before it is written.
void rdftSplitPairs(const float* z, float* out, int32_t shift, int32_t L,
                           const DftComplex* splitTable) {
  const DftComplex* Z = asComplex(z);
  auto at = [&](int32_t k) { return asComplex(out + 2 * k + shift); };
  const int32_t half = (L + 1) / 2;
  // Four k at a time; slots k .. k+3 and L-k-3 .. L-k never overlap below the middle.
  auto quadStep = [&](int32_t k) {
    const QuadComplex a = load4(Z + k, false);
    QuadComplex bc = load4(Z + L - k - 3, true);
    bc.im = -bc.im;
    const QuadComplex t = load4(splitTable + k - 1, false);
    const QuadComplex D{a.re - bc.re, a.im - bc.im};
    const QuadComplex Q{t.im * D.re + t.re * D.im, t.im * D.im - t.re * D.re};
    store4(at(k), QuadComplex{bc.re + Q.re, bc.im + Q.im}, false);
    store4(at(L - k - 3), QuadComplex{a.re - Q.re, Q.im - a.im}, true);
  };
  const bool wide = dftPow2WideKernels();
  int32_t k = wide ? rdftSplitForwardBody_avx2(z, out, shift, L, splitTable, 1) : 1;
  for (; k + 3 < half; k += 4) quadStep(k);
  // Out of place, the last pairs take one more step that ends below the middle: the pairs it
  // repeats come out the same.
  if (z != out && k < half && half >= 5) {
    if (wide) {
      rdftSplitForwardBody_avx2(z, out, shift, L, splitTable, half - 4);
    } else {
      quadStep(half - 4);
    }
    k = half;
  }
  for (; k < half; ++k) {
    const DftComplex a = Z[k];
    const DftComplex bc{Z[L - k].re, -Z[L - k].im};  // conj(Z[L-k])
    const DftComplex D{a.re - bc.re, a.im - bc.im};
    const float tr = splitTable[k - 1].re, ti = splitTable[k - 1].im;
    // Q = (ti - i tr) * D
    const DftComplex Q{ti * D.re + tr * D.im, ti * D.im - tr * D.re};
    *at(k) = DftComplex{bc.re + Q.re, bc.im + Q.im};
    *at(L - k) = DftComplex{a.re - Q.re, -(a.im - Q.im)};
  }
}

}  // namespace

void rdftSplitForward(float* data, int32_t L, const DftComplex* splitTable) {
  DftComplex* Z = asComplex(data);
  const DftComplex z0 = Z[0];
  Z[0] = DftComplex{z0.re + z0.im, z0.re - z0.im};
  rdftSplitPairs(data, data, 0, L, splitTable);
  if (L % 2 == 0) Z[L / 2].im = -Z[L / 2].im;
}

void rdftSplitForwardPacked(const DftComplex* z, float* dst, int32_t L,
                            const DftComplex* splitTable) {
  dst[0] = z[0].re + z[0].im;
  dst[2 * L - 1] = z[0].re - z[0].im;
  rdftSplitPairs(&z[0].re, dst, -1, L, splitTable);
  if (L % 2 == 0) {
    dst[L - 1] = z[L / 2].re;
    dst[L] = -z[L / 2].im;
  }
}

void rdftMergeInverse(DftComplex s0, const DftComplex* upper, DftComplex* out, int32_t L,
                      const DftComplex* mergeTable) {
  // S[k] = upper[k - 1] for k >= 1.
  out[0] = DftComplex{s0.re + s0.im, s0.re - s0.im};
  if (L % 2 == 0 && L > 1) {
    const DftComplex m = upper[L / 2 - 1];
    out[L / 2] = DftComplex{2.0f * m.re, -2.0f * m.im};
  }
  const int32_t half = (L + 1) / 2;
  auto quadStep = [&](int32_t k) {
    const QuadComplex a = load4(upper + k - 1, false);
    QuadComplex bc = load4(upper + L - k - 4, true);
    bc.im = -bc.im;
    const QuadComplex u = load4(mergeTable + k - 1, false);
    const QuadComplex E{a.re + bc.re, a.im + bc.im};
    const QuadComplex D{a.re - bc.re, a.im - bc.im};
    const QuadComplex M{u.im * D.re - u.re * D.im, u.im * D.im + u.re * D.re};
    store4(out + k, QuadComplex{E.re + M.re, E.im + M.im}, false);
    store4(out + L - k - 3, QuadComplex{E.re - M.re, M.im - E.im}, true);
  };
  const bool wide = dftPow2WideKernels();
  int32_t k = wide ? rdftMergeInverseBody_avx2(upper, out, L, mergeTable, 1) : 1;
  for (; k + 3 < half; k += 4) quadStep(k);
  // Into a separate buffer the last pairs take one more step ending below the middle.
  const bool apart = upper + (L - 1) <= out || out + L <= upper;
  if (apart && k < half && half >= 5) {
    if (wide) {
      rdftMergeInverseBody_avx2(upper, out, L, mergeTable, half - 4);
    } else {
      quadStep(half - 4);
    }
    k = half;
  }
  for (; k < half; ++k) {
    const DftComplex a = upper[k - 1];
    const DftComplex bc{upper[L - k - 1].re, -upper[L - k - 1].im};
    const DftComplex E{a.re + bc.re, a.im + bc.im};
    const DftComplex D{a.re - bc.re, a.im - bc.im};
    const float ur = mergeTable[k - 1].re, ui = mergeTable[k - 1].im;
    // M = (ui + i ur) * D
    const DftComplex M{ui * D.re - ur * D.im, ui * D.im + ur * D.re};
    out[k] = DftComplex{E.re + M.re, E.im + M.im};
    out[L - k] = DftComplex{E.re - M.re, -E.im + M.im};
  }
}

RealDftStatus realDftForward_generic(const float* src, float* dst, const RealDftSpec* spec,
                                     uint8_t* work) {
  RealDftStatus status;
  spec = checkedSpec(spec, &status);
  if (status != realDftOk) return status;
  if (src == nullptr || dst == nullptr) return realDftNullPointer;
  const int32_t N = spec->length;
  if (N <= 16) {
    if (spec->scaleForward) {
      rdftShortFwdScaledTable[N - 1](src, dst, spec->scaleFactor);
    } else {
      rdftShortFwdTable[N - 1](src, dst);
    }
    if (N % 2 == 0 && N > 2) pairedToPacked(dst, N);
    return realDftOk;
  }
  WorkBuffer buffer(work, spec->workBufferSize);
  if (buffer.failed()) return realDftNoMemory;
  bool scale = spec->scaleForward != 0;
  if (spec->usePow2Plan) {
    // The plan scales itself and writes the packed layout.
    return rdftPow2ForwardPacked(src, dst, static_cast<const RealDftPow2Plan*>(spec->pow2Plan),
                                 buffer.get());
  }
  if (N % 2 == 1) {
    if (spec->useFactoredPlan) {
      rdftFactoredOddFwd(spec, src, dst, buffer.get());
    } else if (spec->directTable != nullptr) {
      rdftDirectOddFwd(src, dst, N, spec->directTable, buffer.floats());
    } else {
      status = rdftBluesteinOddFwd(spec, src, dst, buffer.complex());
    }
  } else {
    const int32_t L = N / 2;
    if (L > 16 && spec->useFactoredPlan) {
      // The transform goes to the work buffer and the split writes the packed layout, so no
      // layout pass follows.
      DftComplex* z = buffer.complex();
      cfftFactoredFwd(spec, asComplex(src), z, nullptr);
      rdftSplitForwardPacked(z, dst, L, spec->splitTable);
      if (scale) dftScale(spec->scaleFactor, dst, N);
      return realDftOk;
    }
    if (L <= 16) {
      cdftShortFwdTable[L - 1](src, dst);
    } else if (spec->useFactoredPlan) {
      cfftFactoredFwd(spec, asComplex(src), asComplex(dst), buffer.get());
    } else if (spec->directTable != nullptr) {
      cdftDirect(asComplex(src), asComplex(dst), L, 1, spec->directTable, buffer.complex());
    } else {
      status = cdftBluestein(spec, asComplex(src), asComplex(dst), L, 1, buffer.complex());
    }
    if (status == realDftOk) rdftSplitForward(dst, L, spec->splitTable);
  }
  if (scale && status == realDftOk) dftScale(spec->scaleFactor, dst, N);
  if (N % 2 == 0 && N > 2) pairedToPacked(dst, N);
  return status;
}

RealDftStatus realDftInverse_generic(const float* src, float* dst, const RealDftSpec* spec,
                                     uint8_t* work) {
  RealDftStatus status;
  spec = checkedSpec(spec, &status);
  if (status != realDftOk) return status;
  if (src == nullptr || dst == nullptr) return realDftNullPointer;
  const int32_t N = spec->length;
  if (N % 2 == 0 && N > 32 && spec->useFactoredPlan && !spec->usePow2Plan) {
    // The merge reads the packed input straight into the work buffer, so the transform runs
    // out of place into dst with no layout pass and no copy back.
    WorkBuffer buffer(work, spec->workBufferSize);
    if (buffer.failed()) return realDftNoMemory;
    const int32_t L = N / 2;
    DftComplex* z = buffer.complex();
    rdftMergeInverse(DftComplex{src[0], src[N - 1]}, asComplex(src + 1), z, L, spec->mergeTable);
    cfftFactoredInv(spec, z, asComplex(dst), nullptr);
    if (spec->scaleInverse) dftScale(spec->scaleFactor, dst, N);
    return realDftOk;
  }
  if (spec->usePow2Plan) {
    // The plan reads the packed layout and scales itself.
    WorkBuffer buffer(work, spec->workBufferSize);
    if (buffer.failed()) return realDftNoMemory;
    return rdftPow2InversePacked(src, dst, static_cast<const RealDftPow2Plan*>(spec->pow2Plan),
                                 buffer.get());
  }
  packedToPaired(src, dst, N);
  if (N <= 16) {
    if (spec->scaleInverse) {
      rdftShortInvScaledTable[N - 1](dst, dst, spec->scaleFactor);
    } else {
      rdftShortInvTable[N - 1](dst, dst);
    }
    return realDftOk;
  }
  WorkBuffer buffer(work, spec->workBufferSize);
  if (buffer.failed()) return realDftNoMemory;
  const bool scale = spec->scaleInverse != 0;
  if (N % 2 == 1) {
    if (spec->useFactoredPlan) {
      rdftFactoredOddInv(spec, dst, dst, buffer.get());
    } else if (spec->directTable != nullptr) {
      rdftDirectOddInv(dst, dst, N, spec->directTable, buffer.floats());
    } else {
      status = rdftBluesteinOddInv(spec, dst, dst, buffer.complex());
    }
  } else {
    const int32_t L = N / 2;
    rdftMergeInverse(asComplex(dst)[0], asComplex(dst) + 1, asComplex(dst), L, spec->mergeTable);
    if (L <= 16) {
      cdftShortInvTable[L - 1](dst, dst);
    } else if (spec->useFactoredPlan) {
      cfftFactoredInv(spec, asComplex(dst), asComplex(dst), buffer.get());
    } else if (spec->directTable != nullptr) {
      cdftDirect(asComplex(dst), asComplex(dst), L, -1, spec->directTable, buffer.complex());
    } else {
      status = cdftBluestein(spec, asComplex(dst), asComplex(dst), L, -1, buffer.complex());
    }
  }
  if (scale && status == realDftOk) dftScale(spec->scaleFactor, dst, N);
  return status;
}
