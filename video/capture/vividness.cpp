/*
 * Changes the contrast and colour strength of an I420 frame in place, using vector kernels only.
 * The two frame-level functions read plane pointers, strides and row counts, ask a selector which
 * kernel suits the stride and processor, and run it over the plane. Each kernel widens bytes to 16
 * bits, applies the luma curve or the chroma scaling, and packs back to bytes. The luma and chroma
 * passes share no state, so either can run alone or first. A plane for which no kernel qualifies
 * stays as it was.
 */
#include "video/capture/vividness.h"

#include <immintrin.h>

namespace webrtc::videocapturemodule {
namespace {

// The tone curve by luma range: multiplier (as a signed 16-bit multiply-high with rounding
// factor) and offset. Bytes 0-25 darken, 26-128 lift a little, 129-207 lift, 208-255 saturate.
constexpr int16_t kMulLow = int16_t(211 * 256 - 65536), kMulMid = 28 * 256, kMulHigh = 12 * 256,
                  kMulTop = int16_t(205 * 256 - 65536);
// The offsets make neighbouring ranges meet: 25 and 26 both give 16, 128 gives 140 and 129 gives
// 141, 207 gives 226 and 208 gives 227. Changing one multiplier or offset alone opens a step in
// the curve.
constexpr int16_t kOffMid = -16, kOffTop = 102;

// Computes y + offset + round(y * m / 32768) per 16-bit lane. With kMulMid the factor is 0.21875,
// so 128 becomes 128 - 16 + 28 = 140, while 26 becomes 26 - 16 + 6 = 16; that range darkens below
// 71 and lifts above 75.
__attribute__((target("sse4.1"))) __m128i lumaCurve16(__m128i y) {
  const __m128i above25 = _mm_cmpgt_epi16(y, _mm_set1_epi16(25));
  const __m128i above128 = _mm_cmpgt_epi16(y, _mm_set1_epi16(128));
  const __m128i above207 = _mm_cmpgt_epi16(y, _mm_set1_epi16(207));
  __m128i m = _mm_set1_epi16(kMulLow), o = _mm_setzero_si128();
  // The masks nest, as a value above 207 is also above 128 and 25, so the blends must run from the
  // lowest threshold up for the last match to win. Comparison masks are all ones or all zeros per
  // lane, which lets a bytewise blend pick whole 16-bit values.
  m = _mm_blendv_epi8(m, _mm_set1_epi16(kMulMid), above25);
  o = _mm_blendv_epi8(o, _mm_set1_epi16(kOffMid), above25);
  m = _mm_blendv_epi8(m, _mm_set1_epi16(kMulHigh), above128);
  o = _mm_blendv_epi8(o, _mm_setzero_si128(), above128);
  m = _mm_blendv_epi8(m, _mm_set1_epi16(kMulTop), above207);
  o = _mm_blendv_epi8(o, _mm_set1_epi16(kOffTop), above207);
  return _mm_add_epi16(_mm_add_epi16(y, o), _mm_mulhrs_epi16(y, m));
}

// Must stay in step with the 128-bit overload, or the picture's tone would depend on the processor
// and stride.
__attribute__((target("avx2"))) __m256i lumaCurve16(__m256i y) {
  const __m256i above25 = _mm256_cmpgt_epi16(y, _mm256_set1_epi16(25));
  const __m256i above128 = _mm256_cmpgt_epi16(y, _mm256_set1_epi16(128));
  const __m256i above207 = _mm256_cmpgt_epi16(y, _mm256_set1_epi16(207));
  __m256i m = _mm256_set1_epi16(kMulLow), o = _mm256_setzero_si256();
  m = _mm256_blendv_epi8(m, _mm256_set1_epi16(kMulMid), above25);
  o = _mm256_blendv_epi8(o, _mm256_set1_epi16(kOffMid), above25);
  m = _mm256_blendv_epi8(m, _mm256_set1_epi16(kMulHigh), above128);
  o = _mm256_blendv_epi8(o, _mm256_setzero_si256(), above128);
  m = _mm256_blendv_epi8(m, _mm256_set1_epi16(kMulTop), above207);
  o = _mm256_blendv_epi8(o, _mm256_set1_epi16(kOffTop), above207);
  return _mm256_add_epi16(_mm256_add_epi16(y, o), _mm256_mulhrs_epi16(y, m));
}

// Scales the distance from neutral 128 by factor / 16, so 16 leaves chroma unchanged. With factor
// 20, 200 becomes 128 + (72 * 20 >> 4) = 218 and 100 becomes 93. Only the low 16 bits of the
// product are kept, so factors must lie within -255 to 256 for it to fit.
__attribute__((target("sse2"))) __m128i chroma16(__m128i c, __m128i factor) {
  const __m128i centred = _mm_sub_epi16(c, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srai_epi16(_mm_mullo_epi16(centred, factor), 4), _mm_set1_epi16(128));
}

__attribute__((target("avx2"))) __m256i chroma16(__m256i c, __m256i factor) {
  const __m256i centred = _mm256_sub_epi16(c, _mm256_set1_epi16(128));
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_mullo_epi16(centred, factor), 4), _mm256_set1_epi16(128));
}

}  // namespace

// The kernels have no scalar tail, so the stride must be a whole number of vectors. A stride of
// 176 is no multiple of 32 and takes the 16-byte kernel even where AVX2 is present.
PlaneKernel lumaKernelFor(int stride, const CpuFeatures& cpu) {
  if (stride <= 0) return PlaneKernel::kNone;
  if (stride % 32 == 0 && cpu.avx2) return PlaneKernel::kAvx2;
  if (stride % 16 == 0 && cpu.sse41) return PlaneKernel::kSse;
  return PlaneKernel::kNone;
}

// Needs just SSE2 for the 16-byte kernel, since the chroma arithmetic uses neither blends nor
// rounding multiplies.
PlaneKernel chromaKernelFor(int stride, const CpuFeatures& cpu) {
  if (stride <= 0) return PlaneKernel::kNone;
  if (stride % 32 == 0 && cpu.avx2) return PlaneKernel::kAvx2;
  if (stride % 16 == 0 && cpu.sse2) return PlaneKernel::kSse;
  return PlaneKernel::kNone;
}

__attribute__((target("sse4.1"))) void enhanceLumaPlaneSse(uint8_t* plane, int stride, int rows) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < rows; ++r) {
    // Widening before the multiplication keeps the row offset from overflowing int on large
    // planes.
    uint8_t* row = plane + ptrdiff_t(r) * stride;
    // Runs across the full stride, so padding bytes beyond the visible width are rewritten too.
    for (int x = 0; x + 16 <= stride; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i lo = lumaCurve16(_mm_unpacklo_epi8(v, zero));
      const __m128i hi = lumaCurve16(_mm_unpackhi_epi8(v, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(lo, hi));
    }
  }
}

__attribute__((target("avx2"))) void enhanceLumaPlaneAvx2(uint8_t* plane, int stride, int rows) {
  const __m256i zero = _mm256_setzero_si256();
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = plane + ptrdiff_t(r) * stride;
    for (int x = 0; x + 32 <= stride; x += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
      // Unpacking and packing both work per 128-bit lane, so the bytes come back in order.
      const __m256i lo = lumaCurve16(_mm256_unpacklo_epi8(v, zero));
      const __m256i hi = lumaCurve16(_mm256_unpackhi_epi8(v, zero));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_packus_epi16(lo, hi));
    }
  }
}

__attribute__((target("sse2"))) void scaleChromaPlaneSse(uint8_t* plane, int stride, int rows,
                                                         int32_t factor) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i f = _mm_set1_epi16(int16_t(uint16_t(factor)));
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = plane + ptrdiff_t(r) * stride;
    for (int x = 0; x + 16 <= stride; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i lo = chroma16(_mm_unpacklo_epi8(v, zero), f);
      const __m128i hi = chroma16(_mm_unpackhi_epi8(v, zero), f);
      // Unsigned saturation clamps strong colours: 250 with factor 24 reaches 311 and is stored as
      // 255.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(lo, hi));
    }
  }
}

__attribute__((target("avx2"))) void scaleChromaPlaneAvx2(uint8_t* plane, int stride, int rows,
                                                          int32_t factor) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i f = _mm256_set1_epi16(int16_t(uint16_t(factor)));
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = plane + ptrdiff_t(r) * stride;
    for (int x = 0; x + 32 <= stride; x += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
      const __m256i lo = chroma16(_mm256_unpacklo_epi8(v, zero), f);
      const __m256i hi = chroma16(_mm256_unpackhi_epi8(v, zero), f);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), _mm256_packus_epi16(lo, hi));
    }
  }
}

void enhanceLumaPlane(I420VideoFrame& frame) {
  uint8_t* y = frame.buffer(kYPlane);
  const int stride = frame.stride(kYPlane), rows = frame.height();
  if (!y || rows <= 0) return;
  switch (lumaKernelFor(stride, cpuFeatures())) {
    case PlaneKernel::kAvx2:
      enhanceLumaPlaneAvx2(y, stride, rows);
      break;
    case PlaneKernel::kSse:
      enhanceLumaPlaneSse(y, stride, rows);
      break;
    case PlaneKernel::kNone:
      break;
  }
}

void scaleChromaPlane(I420VideoFrame& frame, int32_t factor) {
  // Rounds up because an odd height still has a chroma row for its last luma row: 17 rows give 9.
  const int rows = (frame.height() + 1) / 2;
  if (rows <= 0) return;
  for (int p : {kUPlane, kVPlane}) {
    uint8_t* plane = frame.buffer(p);
    const int stride = frame.stride(p);
    if (!plane) continue;
    // Chosen per plane, as U and V each bring their own stride; one may be skipped while the other
    // is scaled.
    switch (chromaKernelFor(stride, cpuFeatures())) {
      case PlaneKernel::kAvx2:
        scaleChromaPlaneAvx2(plane, stride, rows, factor);
        break;
      case PlaneKernel::kSse:
        scaleChromaPlaneSse(plane, stride, rows, factor);
        break;
      case PlaneKernel::kNone:
        break;
    }
  }
}

}  // namespace webrtc::videocapturemodule
