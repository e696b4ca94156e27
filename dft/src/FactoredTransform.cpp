// Mixed-radix transforms over a factored plan: decimation in time, the leaf transforms
// reading the input at the plan's stride, then the twiddle passes from the last stage back
// to stage 0. The odd real transforms run the same passes on the real samples and keep the
// half spectrum.
#include <cstring>

#include "DftInternal.h"
#include "SmallDft.h"

namespace {

using dftsmall::Dft;

constexpr int maxPrime = 149;

// DFT of an odd prime length p from its direct table (roots (cos, -sin)); y may alias x.
template <int Sign>
void primeDft(const DftComplex* x, DftComplex* y, int32_t p, const DftComplex* roots) {
  const int32_t h = (p - 1) / 2;
  DftComplex a[maxPrime / 2 + 1], b[maxPrime / 2 + 1], low[maxPrime / 2 + 1],
      high[maxPrime / 2 + 1];
  const DftComplex x0 = x[0];
  DftComplex y0 = x0;
  for (int32_t j = 1; j <= h; ++j) {
    a[j] = dftsmall::add(x[j], x[p - j]);
    b[j] = dftsmall::sub(x[j], x[p - j]);
    y0 = dftsmall::add(y0, a[j]);
  }
  for (int32_t k = 1; k <= h; ++k) {
    DftComplex A = x0, B{0.0f, 0.0f};
    int32_t q = 0;
    for (int32_t j = 1; j <= h; ++j) {
      q += k;
      if (q >= p) q -= p;
      const float c = roots[q].re, s = -roots[q].im;
      A.re += a[j].re * c;
      A.im += a[j].im * c;
      B.re += b[j].re * s;
      B.im += b[j].im * s;
    }
    const DftComplex iB{-Sign * B.im, Sign * B.re};
    low[k] = dftsmall::add(A, iB);
    high[k] = dftsmall::sub(A, iB);
  }
  y[0] = y0;
  for (int32_t k = 1; k <= h; ++k) {
    y[k] = low[k];
    y[p - k] = high[k];
  }
}

template <int Sign>
DftComplex twiddle(DftComplex x, DftComplex w) {
  return Sign < 0 ? dftsmall::mul(x, w) : dftsmall::mulConj(x, w);
}

// One twiddle pass over a block of r sub-results of length m, in place.
template <int R, int Sign>
void passFixed(DftComplex* out, int32_t m, const DftComplex* tw) {
  for (int32_t k = 0; k < m; ++k) {
    DftComplex x[R];
    x[0] = out[k];
    const DftComplex* w = tw + int64_t(k) * (R - 1);
    for (int l = 1; l < R; ++l) x[l] = twiddle<Sign>(out[int64_t(l) * m + k], w[l - 1]);
    DftComplex y[R];
    Dft<R, Sign>::run(x, 1, y);
    for (int q = 0; q < R; ++q) out[int64_t(q) * m + k] = y[q];
  }
}

template <int Sign>
void passPrime(DftComplex* out, int32_t m, int32_t r, const DftComplex* tw,
               const DftComplex* roots) {
  DftComplex x[maxPrime];
  for (int32_t k = 0; k < m; ++k) {
    const DftComplex* w = tw + int64_t(k) * r;
    for (int32_t l = 0; l < r; ++l) x[l] = twiddle<Sign>(out[int64_t(l) * m + k], w[l]);
    primeDft<Sign>(x, x, r, roots);
    for (int32_t q = 0; q < r; ++q) out[int64_t(q) * m + k] = x[q];
  }
}

template <int Sign>
void pass(DftComplex* out, const RealDftStage& st) {
  const int32_t m = st.span;
  switch (st.radix) {
    case 2: passFixed<2, Sign>(out, m, st.twiddles); break;
    case 3: passFixed<3, Sign>(out, m, st.twiddles); break;
    case 4: passFixed<4, Sign>(out, m, st.twiddles); break;
    case 5: passFixed<5, Sign>(out, m, st.twiddles); break;
    case 6: passFixed<6, Sign>(out, m, st.twiddles); break;
    case 7: passFixed<7, Sign>(out, m, st.twiddles); break;
    case 8: passFixed<8, Sign>(out, m, st.twiddles); break;
    case 11: passFixed<11, Sign>(out, m, st.twiddles); break;
    case 13: passFixed<13, Sign>(out, m, st.twiddles); break;
    case 16: passFixed<16, Sign>(out, m, st.twiddles); break;
    default: passPrime<Sign>(out, m, st.radix, st.twiddles, st.primeTable); break;
  }
}

template <int N, int Sign, typename Input>
void leafFixed(const Input& in, int64_t offset, int64_t stride, DftComplex* out) {
  DftComplex x[N];
  for (int t = 0; t < N; ++t) x[t] = in(offset + stride * t);
  Dft<N, Sign>::run(x, 1, out);
}

template <int Sign, typename Input>
void leaf(const Input& in, int64_t offset, int64_t stride, int32_t length,
          const DftComplex* roots, DftComplex* out) {
  switch (length) {
    case 2: leafFixed<2, Sign>(in, offset, stride, out); return;
    case 3: leafFixed<3, Sign>(in, offset, stride, out); return;
    case 4: leafFixed<4, Sign>(in, offset, stride, out); return;
    case 5: leafFixed<5, Sign>(in, offset, stride, out); return;
    case 6: leafFixed<6, Sign>(in, offset, stride, out); return;
    case 7: leafFixed<7, Sign>(in, offset, stride, out); return;
    case 8: leafFixed<8, Sign>(in, offset, stride, out); return;
    case 11: leafFixed<11, Sign>(in, offset, stride, out); return;
    case 13: leafFixed<13, Sign>(in, offset, stride, out); return;
    case 16: leafFixed<16, Sign>(in, offset, stride, out); return;
    default: break;
  }
  DftComplex x[maxPrime];
  for (int32_t t = 0; t < length; ++t) x[t] = in(offset + stride * t);
  primeDft<Sign>(x, out, length, roots);
}

// Transform of stage a: the r_a m_a samples in(offset + t P_a) into out, densely.
template <int Sign, typename Input>
void stage(const RealDftSpec* spec, const Input& in, int64_t offset, int32_t a, DftComplex* out) {
  const RealDftStage& st = spec->stages[a];
  const int32_t c = spec->lastTwiddleStage;
  for (int32_t s = 0; s < st.radix; ++s) {
    DftComplex* part = out + int64_t(s) * st.span;
    const int64_t subOffset = offset + int64_t(s) * st.stride;
    if (a == c) {
      leaf<Sign>(in, subOffset, int64_t(st.stride) * st.radix, st.span,
                 spec->stages[c + 1].primeTable, part);
    } else {
      stage<Sign>(spec, in, subOffset, a + 1, part);
    }
  }
  pass<Sign>(out, st);
}

template <int Sign>
void complexFactored(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  const int32_t L = spec->stages[0].radix * spec->stages[0].span;
  DftComplex* out = (src == dst) ? static_cast<DftComplex*>(work) : dst;
  auto input = [src](int64_t i) { return src[i]; };
  stage<Sign>(spec, input, 0, 0, out);
  if (out != dst) std::memcpy(dst, out, sizeof(DftComplex) * size_t(L));
}

}  // namespace

void cfftFactoredFwd(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  complexFactored<-1>(spec, src, dst, work);
}

void cfftFactoredInv(const RealDftSpec* spec, const DftComplex* src, DftComplex* dst, void* work) {
  complexFactored<1>(spec, src, dst, work);
}

void rdftFactoredOddFwd(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  const int32_t N = spec->length;
  auto* out = static_cast<DftComplex*>(work);
  auto input = [src](int64_t i) { return DftComplex{src[i], 0.0f}; };
  stage<-1>(spec, input, 0, 0, out);
  dst[0] = out[0].re;
  for (int32_t k = 1; k <= N / 2; ++k) {
    dst[2 * k - 1] = out[k].re;
    dst[2 * k] = out[k].im;
  }
}

void rdftFactoredOddInv(const RealDftSpec* spec, const float* src, float* dst, void* work) {
  const int32_t N = spec->length;
  auto* out = static_cast<DftComplex*>(work);
  // The full spectrum from the packed half: X[N-k] = conj X[k].
  auto input = [src, N](int64_t n) {
    if (n == 0) return DftComplex{src[0], 0.0f};
    if (2 * n < N) return DftComplex{src[2 * n - 1], src[2 * n]};
    const int64_t k = N - n;
    return DftComplex{src[2 * k - 1], -src[2 * k]};
  };
  stage<1>(spec, input, 0, 0, out);
  for (int32_t n = 0; n < N; ++n) dst[n] = out[n].re;
}
