// Chirp (Bluestein) method for lengths with a large prime factor, and the internal
// complex specification that carries its convolution transform.
#include <algorithm>
#include <climits>
#include <cstring>

#include "DftInternal.h"
#include "Pow2Hooks.h"
#include "ShortKernels.h"

namespace {

// Convolution lengths with small factors (2, 3, 5) up to 8192; powers of two beyond.
constexpr int32_t convolutionLengths[] = {128,  144,  160,  192,  200,  256,  288,  320,
                                          384,  400,  512,  576,  640,  768,  800,  1024,
                                          1152, 1280, 1536, 1600, 2048, 2304, 2560, 3072,
                                          3200, 4096, 4608, 5120, 6144, 6400, 8192};

// Upper bound for lengths that are not powers of two; complexDftCreateSpec turns down such a
// length from here on.
constexpr int32_t largestLength = 134217728;   // 2^27
// The largest n whose convolution still has 8M bytes within int32_t: 2n - 1 = 2^27 - 3 gives M =
// 2^27 and 2^30 bytes. An n of 2^26 + 1 would need M = 2^28, whose 2^31 bytes overflow.
constexpr int32_t largestChirpOdd = 67108863;  // 2^26 - 1

DftComplex mul(DftComplex a, DftComplex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// Steps 2 to 4 of every chirp transform: w = IDFT(DFT(w) * chirpSpectrum).
RealDftStatus convolve(const RealDftSpec* spec, DftComplex* w) {
  // w must hold M points followed by the inner transform's scratch. M is a multiple of 8 for each
  // length the builder picks, so inner keeps the 64-byte alignment of w.
  const int32_t M = spec->bluesteinLength;
  auto* inner = reinterpret_cast<uint8_t*>(w + M);
  RealDftStatus st = complexDftForward(w, w, spec->bluesteinSpec, inner);
  if (st != realDftOk) return st;
  // The spectrum already carries the factor 1/M, so the unscaled inverse that follows yields the
  // true convolution.
  realDftComplexMultiplyInPlace(spec->chirpSpectrum, w, M);
  return complexDftInverse(w, w, spec->bluesteinSpec, inner);
}

// Undoes a half-built record and passes the status through. The record was zero-filled at
// creation, so tables not yet built are null here, and they must go before the record that holds
// their pointers.
RealDftStatus failComplex(ComplexDftSpec* spec, DftComplex* rootTable, RealDftStatus status) {
  realDftAlignedFree(rootTable);
  dftReleaseTables(spec);
  spec->idTag = 0;
  realDftAlignedFree(spec);
  return status;
}

// Rounds the pointer up before reading the tag. Null stays null under the rounding, so testing
// afterwards still catches it; the result may be used only when *status is realDftOk.
const ComplexDftSpec* checkedComplex(const ComplexDftSpec* spec, RealDftStatus* status) {
  spec = dftAlignUp64(spec);
  if (spec == nullptr) {
    *status = realDftNullPointer;
  } else if (spec->idTag != complexDftSpecTag) {
    *status = realDftWrongRecord;
  } else {
    *status = realDftOk;
  }
  return spec;
}

// Sign is the sign of the exponent: -1 forward, +1 inverse. The methods are tried in the order
// creation chose them: short kernel, power of two, factored, direct, chirp.
template <int Sign>
RealDftStatus complexTransform(const DftComplex* src, DftComplex* dst, const ComplexDftSpec* spec,
                               uint8_t* work) {
  RealDftStatus status;
  spec = checkedComplex(spec, &status);
  if (status != realDftOk) return status;
  if (src == nullptr || dst == nullptr) return realDftNullPointer;
  const int32_t n = spec->length;
  const bool scale = (Sign < 0 ? spec->scaleForward : spec->scaleInverse) != 0;
  const auto* in = reinterpret_cast<const float*>(src);
  auto* out = reinterpret_cast<float*>(dst);
  // Lengths 1 to 16 need no scratch, and their kernels scale as they go, so this path leaves
  // before the buffer and dftScale.
  if (n <= 16) {
    if (scale) {
      (Sign < 0 ? cdftShortFwdScaledTable : cdftShortInvScaledTable)[n - 1](in, out, spec->scaleFactor);
    } else {
      (Sign < 0 ? cdftShortFwdTable : cdftShortInvTable)[n - 1](in, out);
    }
    return realDftOk;
  }
  uint8_t* owned = nullptr;
  uint8_t* buffer = nullptr;
  if (spec->workBufferSize > 0) {
    // Rounding up can consume up to 63 bytes of the caller's buffer, which is why the sizes set in
    // this file include 64 spare bytes. Without a buffer, one is allocated for this call alone.
    if (work != nullptr) {
      buffer = dftAlignUp64(work);
    } else {
      owned = static_cast<uint8_t*>(realDftAlignedAlloc(spec->workBufferSize));
      if (owned == nullptr) return realDftNoMemory;
      buffer = owned;
    }
  }
  bool scaleAfter = scale;
  if (spec->usePow2Plan) {
    const auto* plan = static_cast<const ComplexFftSpec*>(spec->pow2Plan);
    status = Sign < 0 ? complexFftForward(src, dst, plan, buffer) : complexFftInverse(src, dst, plan, buffer);
    scaleAfter = false;  // the plan applies its own switches
  } else if (spec->useFactoredPlan) {
    if (Sign < 0) {
      cfftFactoredFwd(spec, src, dst, buffer);
    } else {
      cfftFactoredInv(spec, src, dst, buffer);
    }
  } else if (spec->directTable != nullptr) {
    // The direction argument runs opposite to Sign: forward is +1 here, so -Sign converts it.
    cdftDirect(src, dst, n, -Sign, spec->directTable, reinterpret_cast<DftComplex*>(buffer));
  } else {
    status = cdftBluestein(spec, src, dst, n, -Sign, reinterpret_cast<DftComplex*>(buffer));
  }
  // Scaling covers 2n floats, real and imaginary parts alike. A failed transform is not scaled but
  // still reaches the free below.
  if (scaleAfter && status == realDftOk) dftScale(spec->scaleFactor, out, 2 * n);
  realDftAlignedFree(owned);
  return status;
}

}  // namespace

// Rests on jk = (j^2 + k^2 - (k - j)^2) / 2: the DFT becomes a product with the chirp c, a
// convolution with conj(c), and another product with c. rootTable holds the a-th roots. On failure
// the tables built so far stay in spec for the caller to release.
RealDftStatus dftBuildBluesteinPlan(RealDftSpec* spec, int32_t n, const DftComplex* rootTable,
                                    int32_t a) {
  // The differences k - j run from -(n - 1) to n - 1, so a circular convolution needs 2n - 1
  // points to avoid wrapping onto wanted results. For n = 53 that is 105, and M becomes 128.
  const int32_t need = 2 * n - 1;
  int32_t M = 0;
  for (int32_t len : convolutionLengths) {
    if (len >= need) {
      M = len;
      break;
    }
  }
  if (M == 0) {
    M = 16384;
    while (M < need) M *= 2;
  }
  spec->bluesteinLength = M;
  spec->chirp = static_cast<DftComplex*>(realDftAlignedAlloc(int32_t(sizeof(DftComplex)) * n));
  spec->chirpSpectrum =
      static_cast<DftComplex*>(realDftAlignedAlloc(int32_t(sizeof(DftComplex)) * M));
  if (spec->chirp == nullptr || spec->chirpSpectrum == nullptr) return realDftNoMemory;

  DftComplex* own = nullptr;
  const DftComplex* W2n = rootTable;
  // The chirp needs roots of order 2n. complexDftCreateSpec passes a table of order n, so on that
  // path a temporary one is made.
  if (a != 2 * n) {
    own = dftMakeRootTable(2 * n);
    if (own == nullptr) return realDftNoMemory;
    W2n = own;
  }
  // c[j] = W_2n[j^2 mod 2n], the exponent advanced by 2j + 1 without multiplying.
  int64_t s = 0;
  // With n = 5 the exponents are 0, 1, 4, 9, then 9 + 7 = 16, reduced to 6. Since s < 2n and the
  // step is below 2n, one subtraction is enough.
  for (int32_t j = 0; j < n; ++j) {
    spec->chirp[j] = W2n[s];
    s += 2 * j + 1;
    while (s >= 2 * n) s -= 2 * n;
  }
  realDftAlignedFree(own);

  // The filter is conj(c) at 0 .. n - 1, mirrored to the top because c[-j] = c[j]. For n = 53 and
  // M = 128 the mirror fills 76 .. 127 and zeros fill 53 .. 75; M >= 2n - 1 keeps the two parts
  // apart.
  DftComplex* h = spec->chirpSpectrum;
  realDftConjugateCopy(spec->chirp, h, n);
  if (n < M) {
    dftMemZero(h + n, int32_t(sizeof(DftComplex)) * (M - n));
    for (int32_t j = 1; j < n; ++j) h[M - j] = h[j];
  }
  // Unscaled on purpose: the forward and inverse pair then has a gain of M, which the 1/M put into
  // h below cancels once for all later calls.
  RealDftStatus st = complexDftCreateSpec(&spec->bluesteinSpec, M, realDftNoScale, 0);
  if (st != realDftOk) return st;
  st = complexDftForward(h, h, spec->bluesteinSpec, nullptr);
  if (st != realDftOk) return st;
  dftScale(1.0f / float(M), reinterpret_cast<float*>(h), 2 * M);
  // The work area is w with 8M bytes, then the inner scratch, plus 64 bytes for rounding the
  // caller's pointer up.
  int32_t innerSize = 0;
  complexDftGetBufferSize(spec->bluesteinSpec, &innerSize);
  // The largest convolutions would overflow the 32-bit size; refuse them rather than
  // report a buffer too small for the transform.
  const int64_t total = int64_t(innerSize) + 8 * int64_t(M) + 64;
  if (total > INT32_MAX) return realDftBadSize;
  spec->workBufferSize = int32_t(total);
  return realDftOk;
}

RealDftStatus cdftBluestein(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst,
                            int32_t n, int32_t direction, DftComplex* work) {
  const int32_t M = spec->bluesteinLength;
  DftComplex* w = work;
  // src is consumed completely into w before dst is written, so both may be the same array.
  realDftComplexMultiply(spec->chirp, src, w, n);
  dftMemZero(w + n, int32_t(sizeof(DftComplex)) * (M - n));
  const RealDftStatus st = convolve(spec, w);
  if (st != realDftOk) return st;
  realDftComplexMultiply(spec->chirp, w, dst, n);
  // The inverse is the forward result read at -k mod n. Entry 0 stays; for n = 5 the entries 1, 2,
  // 3, 4 become 4, 3, 2, 1.
  if (direction < 0) std::reverse(dst + 1, dst + n);
  return realDftOk;
}

RealDftStatus rdftBluesteinOddFwd(const RealDftSpec* spec, const float* src, float* dst,
                                  DftComplex* work) {
  const int32_t n = spec->length;
  const int32_t M = spec->bluesteinLength;
  DftComplex* w = work;
  for (int32_t j = 0; j < n; ++j) w[j] = DftComplex{src[j] * spec->chirp[j].re, src[j] * spec->chirp[j].im};
  dftMemZero(w + n, int32_t(sizeof(DftComplex)) * (M - n));
  const RealDftStatus st = convolve(spec, w);
  if (st != realDftOk) return st;
  // Bin 0 of real input is real, so its imaginary part is dropped and the packed layout R0, R1,
  // I1, ... fills exactly n floats for odd n.
  dst[0] = mul(w[0], spec->chirp[0]).re;
  for (int32_t k = 1; k <= n / 2; ++k) {
    const DftComplex X = mul(w[k], spec->chirp[k]);
    dst[2 * k - 1] = X.re;
    dst[2 * k] = X.im;
  }
  return realDftOk;
}

RealDftStatus rdftBluesteinOddInv(const RealDftSpec* spec, const float* src, float* dst,
                                  DftComplex* work) {
  const int32_t n = spec->length;
  const int32_t M = spec->bluesteinLength;
  DftComplex* w = work;
  // The conjugated full spectrum; its forward transform is the (real) inverse.
  w[0] = mul(DftComplex{src[0], 0.0f}, spec->chirp[0]);
  // Bin n - j of a real signal's spectrum is the conjugate of bin j, so after conjugation j gets R
  // - iI and n - j gets R + iI.
  for (int32_t j = 1; j <= n / 2; ++j) {
    const float R = src[2 * j - 1], I = src[2 * j];
    w[j] = mul(DftComplex{R, -I}, spec->chirp[j]);
    w[n - j] = mul(DftComplex{R, I}, spec->chirp[n - j]);
  }
  dftMemZero(w + n, int32_t(sizeof(DftComplex)) * (M - n));
  const RealDftStatus st = convolve(spec, w);
  if (st != realDftOk) return st;
  // The exact result is real, so only the real part of the last chirp product is computed. No
  // scale factor is applied here.
  for (int32_t t = 0; t < n; ++t) {
    dst[t] = w[t].re * spec->chirp[t].re - w[t].im * spec->chirp[t].im;
  }
  return realDftOk;
}

RealDftStatus complexDftCreateSpec(ComplexDftSpec** out, int32_t length, int32_t flag,
                                   int32_t accuracyHint) {
  if (out == nullptr) return realDftNullPointer;
  if (length <= 0) return realDftBadSize;
  auto* spec = static_cast<ComplexDftSpec*>(realDftAlignedAlloc(int32_t(sizeof(ComplexDftSpec))));
  if (spec == nullptr) return realDftNoMemory;
  // Zeroing gives null tables and a zero buffer size, which failComplex and the short-length
  // return rely on.
  dftMemZero(spec, int32_t(sizeof(ComplexDftSpec)));
  spec->idTag = complexDftSpecTag;
  spec->length = length;
  spec->accuracyHint = accuracyHint;
  if (!dftApplyScaleFlag(spec, length, flag)) return failComplex(spec, nullptr, realDftBadFlag);
  if (length <= 16) {
    *out = spec;
    return realDftOk;
  }
  if ((length & (length - 1)) == 0) {
    int32_t order = 0;
    while ((int32_t{1} << order) < length) ++order;
    spec->usePow2Plan = 1;
    ComplexFftSpec* plan = nullptr;
    // The plan receives the same flag, so it does the scaling itself and complexTransform must not
    // repeat it.
    RealDftStatus st = complexFftCreateSpec(&plan, order, flag, accuracyHint);
    if (st != realDftOk) return failComplex(spec, nullptr, st);
    // Stored before the size query so that failComplex can release the plan if the query fails.
    spec->pow2Plan = plan;
    int32_t size = 0;
    st = complexFftGetBufferSize(plan, &size);
    if (st != realDftOk) return failComplex(spec, nullptr, st);
    spec->workBufferSize = size;
    *out = spec;
    return realDftOk;
  }
  if (length >= largestLength) return failComplex(spec, nullptr, realDftBadSize);
  DftComplex* W = dftMakeRootTable(length);
  if (W == nullptr) return failComplex(spec, nullptr, realDftNoMemory);
  int32_t factors[dftMaxStages];
  const int32_t count = dftFactorize(length, factors);
  RealDftStatus st = realDftOk;
  if (count > 0) {
    spec->useFactoredPlan = 1;
    spec->lastTwiddleStage = count - 2;
    for (int32_t i = 0; i < count; ++i) spec->stages[i].radix = factors[i];
    st = dftBuildFactoredPlan(spec, length, W, length);
  } else if (length <= 50) {
    spec->directTable = dftMakeDirectTable(length, W, length);
    if (spec->directTable == nullptr) st = realDftNoMemory;
    // cdftDirect stores n - 1 complex values, a sum and a difference for each pair j, n - j; the
    // 64 bytes allow for alignment.
    spec->workBufferSize = 8 * length + 64;
  } else if (length > largestChirpOdd) {
    st = realDftBadSize;
  } else {
    st = dftBuildBluesteinPlan(spec, length, W, length);
  }
  if (st != realDftOk) return failComplex(spec, W, st);
  realDftAlignedFree(W);
  *out = spec;
  return realDftOk;
}

RealDftStatus complexDftForward(const DftComplex* src, DftComplex* dst, const ComplexDftSpec* spec,
                                uint8_t* work) {
  return complexTransform<-1>(src, dst, spec, work);
}

RealDftStatus complexDftInverse(const DftComplex* src, DftComplex* dst, const ComplexDftSpec* spec,
                                uint8_t* work) {
  return complexTransform<1>(src, dst, spec, work);
}

// Reports 0 for lengths up to 16. On an error *size is left untouched.
RealDftStatus complexDftGetBufferSize(const ComplexDftSpec* spec, int32_t* size) {
  if (size == nullptr) return realDftNullPointer;
  RealDftStatus status;
  spec = checkedComplex(spec, &status);
  if (status != realDftOk) return status;
  *size = spec->workBufferSize;
  return realDftOk;
}

// The tag is read without rounding the pointer up, so pass exactly the pointer that creation
// returned.
RealDftStatus complexDftFreeSpec(ComplexDftSpec* spec) {
  if (spec == nullptr) return realDftNullPointer;
  if (spec->idTag != complexDftSpecTag) return realDftWrongRecord;
  dftReleaseTables(spec);
  spec->idTag = 0;
  realDftAlignedFree(spec);
  return realDftOk;
}
