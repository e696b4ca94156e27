// Twiddle passes of radix 7, 11 and 13 and of the odd primes above 13. Each radix is a small
// family: an entry that picks, once per call, a body from m and the alignment of src and dst,
// and one member per layout (quad-planar when m is a multiple of 4, interleaved otherwise).
// Internal linkage, like TwiddlePasses.h, so each instruction-set file builds its own copy.
#pragma once

#include <cstdint>

#include "TwiddlePasses.h"

namespace {

// Twiddles of columns j .. j+3 from the pair entries of (j, j+1) and (j+2, j+3).
inline QuadComplex pairEntryTwiddles(const DftComplex* first, const DftComplex* second) {
  const __m128 lo = _mm_loadu_ps(&first->re), hi = _mm_loadu_ps(&second->re);
  return QuadComplex{(dftsmall::Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                     (dftsmall::Quad)_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

// Interleaved blocks over the column-pair table: an odd m takes column 0 alone (no
// twiddles) and starts the table after its r - 1 unused slots; the remaining columns go
// four at a time (two pair entries per leg), a last lone pair one column at a time.
// Nothing happens for count <= 0. in == out is allowed.
template <int R, int Sign>
void oddRadixPassInterleaved(const DftComplex* in, DftComplex* out, int32_t m, int32_t count,
                             const DftComplex* table) {
  constexpr int legs = R - 1;
  const int32_t start = m & 1;
  const int64_t block = int64_t(R) * m;
  for (int32_t b = 0; b < count; ++b) {
    const DftComplex* src = in + b * block;
    DftComplex* dst = out + b * block;
    const DftComplex* tw = table + start * legs;
    int32_t j = start;
    if (start == 1) {
      DftComplex x[R];
      for (int n = 0; n < R; ++n) x[n] = src[int64_t(n) * m];
      dftsmall::Dft<R, Sign>::run(x, 1, x);
      for (int q = 0; q < R; ++q) dst[int64_t(q) * m] = x[q];
    }
#ifdef DFT_WIDE_PASSES
    // Eight columns a step in the lane order of loadOct (0 1 4 5 | 2 3 6 7): the four pair
    // entries of a leg load as [p | p+1] and [p+2 | p+3] and take the same shuffle.
    for (; j + 7 < m; j += 8, tw += 8 * legs) {
      OctComplex x[R];
      x[0] = loadOct(src + j);
      for (int n = 1; n < R; ++n) {
        const float* e = &tw[2 * (n - 1)].re;
        const int step = 4 * legs;  // floats between the same leg of neighbouring pairs
        const __m256 lo = _mm256_loadu2_m128(e + step, e), hi = _mm256_loadu2_m128(e + 3 * step, e + 2 * step);
        const OctComplex w{(Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
                           (Oct)_mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
        x[n] = twiddle<Sign>(loadOct(src + int64_t(n) * m + j), w);
      }
      dftsmall::Dft<R, Sign>::run(x, 1, x);
      for (int q = 0; q < R; ++q) storeOct(dst + int64_t(q) * m + j, x[q]);
    }
#endif
    for (; j + 3 < m; j += 4, tw += 4 * legs) {
      QuadComplex x[R];
      x[0] = dftsmall::loadInterleaved(src + j);
      for (int n = 1; n < R; ++n) {
        const QuadComplex w = pairEntryTwiddles(tw + 2 * (n - 1), tw + 2 * legs + 2 * (n - 1));
        x[n] = twiddle<Sign>(dftsmall::loadInterleaved(src + int64_t(n) * m + j), w);
      }
      dftsmall::Dft<R, Sign>::run(x, 1, x);
      for (int q = 0; q < R; ++q) dftsmall::storeInterleaved(dst + int64_t(q) * m + j, x[q]);
    }
    for (; j + 1 < m; j += 2, tw += 2 * legs) {
      for (int i = 0; i < 2; ++i) {
        DftComplex x[R];
        x[0] = src[j + i];
        for (int n = 1; n < R; ++n) x[n] = twiddle<Sign>(src[int64_t(n) * m + j + i], tw[2 * (n - 1) + i]);
        dftsmall::Dft<R, Sign>::run(x, 1, x);
        for (int q = 0; q < R; ++q) dst[int64_t(q) * m + j + i] = x[q];
      }
    }
  }
}

// The quad-planar members share the column steps of the other quad-planar passes, which read
// the data with unaligned loads (no dearer on aligned data here). At level 6 the members
// walk the blocks of eight-column spans themselves: with this second caller the compiler
// keeps the eight-column step out of the four-column pass, which stays as fast as before.
template <int R, int Sign>
void oddRadixPassQuad(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  if (count < 0) return;
#ifdef DFT_WIDE_PASSES
  if (m % 8 == 0) {
    const int64_t block = 2 * int64_t(R) * m;  // floats
    for (int32_t b = 0; b < std::max(count, 1); ++b) {
      passOctPlanar<R, Sign>(src + b * block, reinterpret_cast<DftComplex*>(dst + b * block), m, m, tw,
                             count == 0);
    }
    return;
  }
#endif
  cfftPassPlanar<R, Sign>(reinterpret_cast<const DftComplex*>(src), reinterpret_cast<DftComplex*>(dst), m, count,
                          reinterpret_cast<const DftComplex*>(tw));
}

template <int R, int Sign>
void oddRadixPassPairs(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixPassInterleaved<R, Sign>(reinterpret_cast<const DftComplex*>(src), reinterpret_cast<DftComplex*>(dst), m,
                                   count, reinterpret_cast<const DftComplex*>(tw));
}

using OddRadixMember = void (*)(const float*, float*, int32_t, int32_t, const float*);

// The entry's choice: quad-planar aligned or not; aligned pairs (when the radix has such a
// member); else the entry's own interleaved loop.
template <int R, int Sign>
void oddRadixEntry(const float* src, float* dst, int32_t m, int32_t count, const float* tw, OddRadixMember quad,
                   OddRadixMember quadUnaligned, OddRadixMember pairs) {
  const bool aligned = dftAligned16(src) && dftAligned16(dst);
  if (m % 4 == 0) return (aligned ? quad : quadUnaligned)(src, dst, m, count, tw);
  if (m % 2 == 0 && aligned && pairs != nullptr) return pairs(src, dst, m, count, tw);
  oddRadixPassPairs<R, Sign>(src, dst, m, count, tw);
}

#define DFT_ODD_RADIX_MEMBER(NAME, R, SIGN, BODY)                                   \
  void NAME(const float* src, float* dst, int32_t m, int32_t count, const float* tw) { \
    BODY<R, SIGN>(src, dst, m, count, tw);                                           \
  }
DFT_ODD_RADIX_MEMBER(cfftPass7Fwd_quad, 7, -1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass7Fwd_quadUnaligned, 7, -1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass11Fwd_quad, 11, -1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass11Fwd_quadUnaligned, 11, -1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass11Fwd_pairs, 11, -1, oddRadixPassPairs)
DFT_ODD_RADIX_MEMBER(cfftPass11Inv_quad, 11, 1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass11Inv_pairs, 11, 1, oddRadixPassPairs)
DFT_ODD_RADIX_MEMBER(cfftPass13Fwd_quad, 13, -1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass13Fwd_quadUnaligned, 13, -1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass13Fwd_pairs, 13, -1, oddRadixPassPairs)
DFT_ODD_RADIX_MEMBER(cfftPass13Inv_quad, 13, 1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass13Inv_quadUnaligned, 13, 1, oddRadixPassQuad)
DFT_ODD_RADIX_MEMBER(cfftPass13Inv_pairs, 13, 1, oddRadixPassPairs)
#undef DFT_ODD_RADIX_MEMBER

// Radix 7 has no pairs member: its entry holds the aligned two-column loop itself.
void cfftPass7Fwd(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixEntry<7, -1>(src, dst, m, count, tw, cfftPass7Fwd_quad, cfftPass7Fwd_quadUnaligned, nullptr);
}
void cfftPass11Fwd(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixEntry<11, -1>(src, dst, m, count, tw, cfftPass11Fwd_quad, cfftPass11Fwd_quadUnaligned, cfftPass11Fwd_pairs);
}
void cfftPass13Fwd(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixEntry<13, -1>(src, dst, m, count, tw, cfftPass13Fwd_quad, cfftPass13Fwd_quadUnaligned, cfftPass13Fwd_pairs);
}
// The unaligned quad-planar radix-11 inverse is the kit's shared realDftInverseRadix11PassSplitUnaligned.
void cfftPass11Inv(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixEntry<11, 1>(src, dst, m, count, tw, cfftPass11Inv_quad, realDftInverseRadix11PassSplitUnaligned,
                       cfftPass11Inv_pairs);
}
void cfftPass13Inv(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixEntry<13, 1>(src, dst, m, count, tw, cfftPass13Inv_quad, cfftPass13Inv_quadUnaligned, cfftPass13Inv_pairs);
}
// This level's body of the inverse radix-7 pass (realDftInverseRadix7Pass) and of the
// unaligned quad-planar radix-11 inverse.
void inverseRadix7PassBody(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  if (m % 4 == 0) return oddRadixPassQuad<7, 1>(src, dst, m, count, tw);
  oddRadixPassPairs<7, 1>(src, dst, m, count, tw);
}
void inverseRadix11QuadUnalignedBody(const float* src, float* dst, int32_t m, int32_t count, const float* tw) {
  oddRadixPassQuad<11, 1>(src, dst, m, count, tw);
}

// One block of any odd prime radix r above 13; the table holds legs 0 to r - 1 per column
// (interleaved) or per group of four columns (quad-planar). A quad-planar result stays
// quad-planar unless interleave is set: the driver's final pass writes it interleaved
// itself, which spares a separate conversion over the whole array.
template <int Sign>
void cfftPassPrime(const float* src, float* dst, int32_t r, int32_t m, const DftComplex* primeTable,
                   const DftComplex* table, bool interleave = false) {
  if (m % 4 == 0) {
    const auto* tw = reinterpret_cast<const float*>(table);
    QuadComplex x[maxPrime];
    for (int32_t k = 0; k < m; k += 4) {
      const float* w = tw + int64_t(k / 4) * r * 8;
      x[0] = loadPlanar(src + 2 * k);
      for (int32_t n = 1; n < r; ++n) {
        x[n] = twiddle<Sign>(loadPlanar(src + 2 * (int64_t(n) * m + k)), loadPlanar(w + n * 8));
      }
      primeDft<Sign>(x, x, r, primeTable);
      for (int32_t q = 0; q < r; ++q) {
        float* at = dst + 2 * (int64_t(q) * m + k);
        if (interleave) {
          dftsmall::storeInterleaved(reinterpret_cast<DftComplex*>(at), x[q]);
        } else {
          storePlanar(at, x[q]);
        }
      }
    }
    return;
  }
  const auto* in = reinterpret_cast<const DftComplex*>(src);
  auto* out = reinterpret_cast<DftComplex*>(dst);
  DftComplex x[maxPrime];
  for (int32_t k = 0; k < m; ++k) {
    const DftComplex* w = table + int64_t(k) * r;
    x[0] = in[k];
    for (int32_t n = 1; n < r; ++n) {
      const DftComplex v = in[int64_t(n) * m + k];
      x[n] = k == 0 ? v : twiddle<Sign>(v, w[n]);
    }
    primeDft<Sign>(x, x, r, primeTable);
    for (int32_t q = 0; q < r; ++q) out[int64_t(q) * m + k] = x[q];
  }
}

void cfftPassPrimeFwd(const float* src, float* dst, int32_t r, int32_t m, const DftComplex* primeTable,
                      const DftComplex* tw) {
  cfftPassPrime<-1>(src, dst, r, m, primeTable, tw);
}
void cfftPassPrimeInv(const float* src, float* dst, int32_t r, int32_t m, const DftComplex* primeTable,
                      const DftComplex* tw) {
  cfftPassPrime<1>(src, dst, r, m, primeTable, tw);
}

}  // namespace
