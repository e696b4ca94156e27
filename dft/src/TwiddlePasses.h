// Twiddle passes over quad-planar data: in place without lane shuffles; the final pass
// (count 0) writes interleaved values. Internal linkage, like the leaf kernels.
#pragma once

#include "LeafKernels.h"

namespace {

#ifdef DFT_WIDE_PASSES
// Two neighbouring quad-planar groups as eight columns: lanes 0-3 from the first group,
// 4-7 from the second, so loads and stores need no lane shuffles.
struct OctPlanar {
  __m256 re;
  __m256 im;
};

inline OctPlanar loadOctPlanar(const float* p) {
  return OctPlanar{_mm256_loadu2_m128(p + 8, p), _mm256_loadu2_m128(p + 12, p + 4)};
}

inline void storeOctPlanar(float* p, const OctPlanar& v) {
  _mm256_storeu_ps(p, _mm256_permute2f128_ps(v.re, v.im, 0x20));
  _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(v.re, v.im, 0x31));
}

inline void storeOctInterleaved(DftComplex* v, const OctPlanar& q) {
  const __m256 lo = _mm256_unpacklo_ps(q.re, q.im), hi = _mm256_unpackhi_ps(q.re, q.im);
  _mm256_storeu_ps(&v[0].re, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(&v[4].re, _mm256_permute2f128_ps(lo, hi, 0x31));
}

// Eight columns per step over columns 0 .. end-1 (end a multiple of 8) of legs m apart, each
// leg's twiddles one pair entry (dftPairTwiddleOffset).
template <int R, int Sign>
void passOctPlanar(const float* src, DftComplex* dst, int32_t m, int32_t end, const float* tw,
                   bool interleave) {
  typedef float Oct __attribute__((vector_size(32)));
  struct C8 {
    Oct re;
    Oct im;
  };
  auto load = [](const float* p) {
    const OctPlanar v = loadOctPlanar(p);
    return C8{(Oct)v.re, (Oct)v.im};
  };
  for (int32_t k = 0; k < end; k += 8, tw += 2 * (R - 1) * 8) {
    C8 x[R];
    x[0] = load(src + 2 * k);
    for (int n = 1; n < R; ++n) {
      const float* w = tw + (n - 1) * 16;
      const C8 t{(Oct)_mm256_loadu_ps(w), (Oct)_mm256_loadu_ps(w + 8)};
      x[n] = twiddle<Sign>(load(src + 2 * (int64_t(n) * m + k)), t);
    }
    C8 y[R];
    dftsmall::Dft<R, Sign>::run(x, 1, y);
    for (int q = 0; q < R; ++q) {
      DftComplex* at = dst + int64_t(q) * m + k;
      const OctPlanar v{(__m256)y[q].re, (__m256)y[q].im};
      if (interleave) {
        storeOctInterleaved(at, v);
      } else {
        storeOctPlanar(reinterpret_cast<float*>(at), v);
      }
    }
  }
}
#endif

// Twiddle pass of radix R over quad-planar blocks of R m values (m a multiple of 4), with
// the stage's pair table: count blocks keep the layout; count 0 is the final pass,
// one block written interleaved. in == out is allowed.
template <int R, int Sign>
void cfftPassPlanar(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                    const DftComplex* table) {
  const bool interleave = count == 0;
  const int32_t blocks = interleave ? 1 : count;
  const auto* tw = reinterpret_cast<const float*>(table);
  const int64_t block = int64_t(R) * m;
  int32_t b = 0;
#ifdef DFT_WIDE_PASSES
  // Spans of 4: two blocks a step, one in each half of the 256-bit registers (the same
  // twiddles in both).
  if (m == 4 && !interleave) {
    QuadComplex w[R];
    for (int n = 1; n < R; ++n) {
      const float* e = tw + dftPairTwiddleOffset(R - 1, 0, n - 1);
      w[n] = QuadComplex{loadPlanar(e).re, loadPlanar(e + 8).re};
    }
    for (; b + 1 < blocks; b += 2) {
      const auto* src = reinterpret_cast<const float*>(in + b * block);
      auto* dst = reinterpret_cast<float*>(out + b * block);
      const int64_t next = 2 * block;  // floats to the second block
      auto load = [&](const float* p) {
        return OctComplex{(Oct)_mm256_loadu2_m128(p + next, p), (Oct)_mm256_loadu2_m128(p + next + 4, p + 4)};
      };
      OctComplex x[R];
      x[0] = load(src);
      for (int n = 1; n < R; ++n) {
        const OctComplex t{(Oct)_mm256_set_m128((__m128)w[n].re, (__m128)w[n].re),
                           (Oct)_mm256_set_m128((__m128)w[n].im, (__m128)w[n].im)};
        x[n] = twiddle<Sign>(load(src + 8 * n), t);
      }
      OctComplex y[R];
      dftsmall::Dft<R, Sign>::run(x, 1, y);
      for (int q = 0; q < R; ++q) {
        float* at = dst + 8 * q;
        _mm256_storeu2_m128(at + next, at, (__m256)y[q].re);
        _mm256_storeu2_m128(at + next + 4, at + 4, (__m256)y[q].im);
      }
    }
  }
#endif
  for (; b < blocks; ++b) {
    const auto* src = reinterpret_cast<const float*>(in + b * block);
    DftComplex* dst = out + b * block;
    int32_t k = 0;
#ifdef DFT_WIDE_PASSES
    // Eight columns at a time; a span of 8 j + 4 leaves its last four to the loop below.
    k = m - m % 8;
    passOctPlanar<R, Sign>(src, dst, m, k, tw, interleave);
#endif
    for (; k < m; k += 4) {
      QuadComplex x[R];
      x[0] = loadPlanar(src + 2 * k);
      for (int n = 1; n < R; ++n) {
        const float* w = tw + dftPairTwiddleOffset(R - 1, k / 4, n - 1);
        const QuadComplex t{loadPlanar(w).re, loadPlanar(w + 8).re};
        x[n] = twiddle<Sign>(loadPlanar(src + 2 * (int64_t(n) * m + k)), t);
      }
      QuadComplex y[R];
      dftsmall::Dft<R, Sign>::run(x, 1, y);
      for (int q = 0; q < R; ++q) {
        DftComplex* at = dst + int64_t(q) * m + k;
        if (interleave) {
          dftsmall::storeInterleaved(at, y[q]);
        } else {
          storePlanar(reinterpret_cast<float*>(at), y[q]);
        }
      }
    }
  }
}

void cfftPass3Fwd(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                  const DftComplex* twiddles) {
  cfftPassPlanar<3, -1>(in, out, m, count, twiddles);
}
void cfftPass3Inv(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                  const DftComplex* twiddles) {
  cfftPassPlanar<3, 1>(in, out, m, count, twiddles);
}
void cfftPass4Fwd(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                  const DftComplex* twiddles) {
  cfftPassPlanar<4, -1>(in, out, m, count, twiddles);
}
void cfftPass4Inv(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                  const DftComplex* twiddles) {
  cfftPassPlanar<4, 1>(in, out, m, count, twiddles);
}
void cfftPass5Fwd(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                  const DftComplex* twiddles) {
  cfftPassPlanar<5, -1>(in, out, m, count, twiddles);
}
void cfftPass5Inv(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                  const DftComplex* twiddles) {
  cfftPassPlanar<5, 1>(in, out, m, count, twiddles);
}

}  // namespace
