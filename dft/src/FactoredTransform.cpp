// Mixed-radix transforms over a factored plan: decimation in time, all leaf transforms
// first (reading the input at the plan's stride), then each twiddle stage over all its
// blocks, from the last stage back to stage 0. Odd real lengths never form complex arrays: each level merges
// (forward) or splits (inverse) half spectra of odd length.
#include "FactoredComplex.h"
#include "OddRealLeaves.h"
#include "ShortKernels.h"
#include "pow2/pow2_kernels.h"

namespace {

// ---- odd real lengths: every level keeps the half spectrum of its odd length -------------

// Element j (0 <= j <= (n-1)/2) of a packed half spectrum of odd length n.
DftComplex halfAt(const float* h, int64_t j) {
  return j == 0 ? DftComplex{h[0], 0.0f} : DftComplex{h[2 * j - 1], h[2 * j]};
}

void halfPut(float* h, int64_t j, DftComplex v) {
  if (j == 0) {
    h[0] = v.re;
  } else {
    h[2 * j - 1] = v.re;
    h[2 * j] = v.im;
  }
}

DftComplex conj(DftComplex v) {
  return DftComplex{v.re, -v.im};
}

// Elements j, j+1, ... (j >= 1) of a packed half spectrum as consecutive complex values.
DftComplex* halfColumns(float* h, int32_t j) {
  return reinterpret_cast<DftComplex*>(h + 2 * j - 1);
}
const DftComplex* halfColumns(const float* h, int32_t j) {
  return reinterpret_cast<const DftComplex*>(h + 2 * j - 1);
}

// omega^(k t) for the four columns k = j .. j+3.
QuadComplex columnTwiddles(const RealDftStage& st, int32_t j, int32_t t) {
  QuadComplex w;
  for (int i = 0; i < 4; ++i) {
    const DftComplex v = twiddleAt(st, j + i, t, true);
    w.re[i] = v.re;
    w.im[i] = v.im;
  }
  return w;
}

// In-place complex DFT of one radix, on single values or four lanes.
template <int Sign, typename C>
void radixDft(int32_t r, C* x, const DftComplex* primeTable) {
  switch (r) {
    case 3:
      Dft<3, Sign>::run(x, 1, x);
      return;
    case 5:
      Dft<5, Sign>::run(x, 1, x);
      return;
    case 7:
      Dft<7, Sign>::run(x, 1, x);
      return;
    case 11:
      Dft<11, Sign>::run(x, 1, x);
      return;
    case 13:
      Dft<13, Sign>::run(x, 1, x);
      return;
    default:
      primeDft<Sign>(x, x, r, primeTable);
      return;
  }
}

// Merges r half spectra of length m (at sub, m floats apart) into the half spectrum of length
// r m: for column j the r-point DFT of omega^(s j) H_s[j] gives X[j + q m]; outputs past the
// middle are stored as the conjugate of their mirror.
void oddRealPassFwd(const RealDftStage& st, const float* sub, float* out) {
  const int32_t r = st.radix, m = st.span;
  const int64_t L = int64_t(r) * m, halfL = (L - 1) / 2;
  DftComplex x[maxPrime];
  for (int32_t t = 0; t < r; ++t) x[t] = DftComplex{sub[int64_t(t) * m], 0.0f};
  radixDft<-1>(r, x, st.primeTable);
  out[0] = x[0].re;
  for (int32_t q = 1; q <= (r - 1) / 2; ++q) halfPut(out, int64_t(q) * m, x[q]);
  const int32_t halfM = (m - 1) / 2;
  int32_t j = 1;
  QuadComplex v[maxPrime];
  for (; j + 3 <= halfM; j += 4) {
    // Columns j .. j+3 sit side by side in every packed sub-spectrum.
    v[0] = loadQuad(halfColumns(sub, j));
    for (int32_t t = 1; t < r; ++t)
      v[t] = dftsmall::mul(loadQuad(halfColumns(sub + int64_t(t) * m, j)), columnTwiddles(st, j, t));
    radixDft<-1>(r, v, st.primeTable);
    for (int32_t q = 0; q < r; ++q) {
      for (int i = 0; i < 4; ++i) {
        const int64_t k = j + i + int64_t(q) * m;
        const DftComplex y{v[q].re[i], v[q].im[i]};
        if (k <= halfL) {
          halfPut(out, k, y);
        } else {
          halfPut(out, L - k, conj(y));
        }
      }
    }
  }
  for (; j <= halfM; ++j) {
    x[0] = halfAt(sub, j);
    for (int32_t t = 1; t < r; ++t)
      x[t] = dftsmall::mul(halfAt(sub + int64_t(t) * m, j), twiddleAt(st, j, t, true));
    radixDft<-1>(r, x, st.primeTable);
    for (int32_t q = 0; q < r; ++q) {
      const int64_t k = j + int64_t(q) * m;
      if (k <= halfL) {
        halfPut(out, k, x[q]);
      } else {
        halfPut(out, L - k, conj(x[q]));
      }
    }
  }
}

// The transpose: splits the half spectrum of length r m into r half spectra of length m.
void oddRealPassInv(const RealDftStage& st, const float* in, float* sub) {
  const int32_t r = st.radix, m = st.span;
  const int64_t L = int64_t(r) * m, halfL = (L - 1) / 2;
  auto spectrum = [&](int64_t k) { return k <= halfL ? halfAt(in, k) : conj(halfAt(in, L - k)); };
  DftComplex x[maxPrime];
  for (int32_t q = 0; q < r; ++q) x[q] = spectrum(int64_t(q) * m);
  radixDft<1>(r, x, st.primeTable);
  for (int32_t t = 0; t < r; ++t) sub[int64_t(t) * m] = x[t].re;
  const int32_t halfM = (m - 1) / 2;
  int32_t j = 1;
  QuadComplex v[maxPrime];
  for (; j + 3 <= halfM; j += 4) {
    for (int32_t q = 0; q < r; ++q) {
      for (int i = 0; i < 4; ++i) {
        const DftComplex y = spectrum(j + i + int64_t(q) * m);
        v[q].re[i] = y.re;
        v[q].im[i] = y.im;
      }
    }
    radixDft<1>(r, v, st.primeTable);
    storeQuad(halfColumns(sub, j), v[0]);
    for (int32_t t = 1; t < r; ++t) {
      storeQuad(halfColumns(sub + int64_t(t) * m, j), dftsmall::mulConj(v[t], columnTwiddles(st, j, t)));
    }
  }
  for (; j <= halfM; ++j) {
    for (int32_t q = 0; q < r; ++q) x[q] = spectrum(j + int64_t(q) * m);
    radixDft<1>(r, x, st.primeTable);
    halfPut(sub, j, x[0]);
    for (int32_t t = 1; t < r; ++t) {
      halfPut(sub + int64_t(t) * m, j, dftsmall::mulConj(x[t], twiddleAt(st, j, t, true)));
    }
  }
}

// The radix leaves of the last stage from in on: leaf t takes in[t s + q s h] (q < n, h = radix);
// the inverse scatters the same samples.
template <bool Fwd>
void oddLeaves(const RealDftSpec* spec, const float* in, int32_t s, int32_t h, float* out) {
  using Leaf = void (*)(const float*, int32_t, float*, int32_t, int32_t, const int32_t*);
  static constexpr int32_t oneBlock = 0;
  const int32_t c = spec->lastTwiddleStage;
  const int32_t n = spec->stages[c].span;
  Leaf leaf = nullptr;
  switch (n) {
    case 3:
      leaf = Fwd ? rfftLeaf3Fwd : rfftLeaf3Inv;
      break;
    case 5:
      leaf = Fwd ? rfftLeaf5Fwd : rfftLeaf5Inv;
      break;
    case 7:
      leaf = Fwd ? rfftLeaf7Fwd : rfftLeaf7Inv;
      break;
    case 11:
      leaf = Fwd ? rfftLeaf11Fwd : rfftLeaf11Inv;
      break;
    case 13:
      leaf = Fwd ? rfftLeaf13Fwd : rfftLeaf13Inv;
      break;
    default:
      break;
  }
  if (leaf != nullptr) return leaf(in, s, out, h, 1, &oneBlock);
  float scratch[maxPrime];
  (Fwd ? rfftLeafPrimeFwd : rfftLeafPrimeInv)(in, s, out, n, h, spec->stages[c + 1].primeTable, scratch);
}

// Level a: the samples src[offset + i s(a)] into the half spectrum at out; the sub-spectra
// go to scratch, deeper levels use the scratch after them.
void rdftFactoredOddFwdLevel(const RealDftSpec* spec, const float* src, int64_t offset, int32_t a, float* out,
                             float* scratch) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  const int64_t L = int64_t(st.radix) * st.span;
  if (a == c) {
    oddLeaves<true>(spec, src + offset, st.stride, st.radix, scratch);
  } else {
    for (int32_t s = 0; s < st.radix; ++s) {
      rdftFactoredOddFwdLevel(spec, src, offset + int64_t(s) * st.stride, a + 1,
                              scratch + int64_t(s) * st.span, scratch + L);
    }
  }
  oddRealPassFwd(st, scratch, out);
}

void rdftFactoredOddInvLevel(const RealDftSpec* spec, const float* in, int32_t a, float* dst, int64_t offset,
                             float* scratch) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  const int64_t L = int64_t(st.radix) * st.span;
  oddRealPassInv(st, in, scratch);
  if (a == c) {
    oddLeaves<false>(spec, scratch, st.stride, st.radix, dst + offset);
  } else {
    for (int32_t s = 0; s < st.radix; ++s) {
      rdftFactoredOddInvLevel(spec, scratch + int64_t(s) * st.span, a + 1, dst,
                              offset + int64_t(s) * st.stride, scratch + L);
    }
  }
}

}  // namespace

void cfftFactoredFwd(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  if (dftPow2WideKernels()) return cfftFactoredFwd_avx2(spec, src, dst, work);
  complexFactored<-1>(spec, src, dst, work);
}

void cfftFactoredInv(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  if (dftPow2WideKernels()) return cfftFactoredInv_avx2(spec, src, dst, work);
  complexFactored<1>(spec, src, dst, work);
}

// Every read of src happens before the last pass writes dst, so src == dst is allowed.
void rdftFactoredOddFwd(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  rdftFactoredOddFwdLevel(spec, src, 0, 0, dst, static_cast<float*>(work));
}

// The first pass consumes src into the work buffer before any sample is written.
void rdftFactoredOddInv(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  rdftFactoredOddInvLevel(spec, src, 0, dst, 0, static_cast<float*>(work));
}
