// Four-lane cosine/sine and power for the NLP's gains and comfort noise, in place of the scalar
// library calls that took a sixth of the NLP block. Polynomials on reduced arguments; the
// bounds are checked by the core's tests (AecNlpMath.*).
#pragma once

#include <emmintrin.h>

namespace aec::nlp_math {

namespace detail {

inline __m128 Select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

}  // namespace detail

// cos and sin of 2 pi u for u in [0, 1): absolute error at most 6e-7 (the float rounding of
// 2 pi u alone is up to 3.7e-7).
inline void CosSinTurns(__m128 u, __m128& cos_out, __m128& sin_out) {
  using detail::Select;
  // u = q / 4 + r with |r| <= 1/8: the angle is q quarter turns plus x, |x| <= pi / 4.
  const __m128i q = _mm_cvtps_epi32(_mm_mul_ps(u, _mm_set1_ps(4.0f)));
  const __m128 r = _mm_sub_ps(u, _mm_mul_ps(_mm_cvtepi32_ps(q), _mm_set1_ps(0.25f)));
  const __m128 x = _mm_mul_ps(r, _mm_set1_ps(6.28318530717958648f));
  const __m128 x2 = _mm_mul_ps(x, x);
  // Taylor to x^7 and x^8: the first terms left out are below 3.2e-7 and 2.5e-8 at pi / 4.
  __m128 s = _mm_add_ps(_mm_set1_ps(1.0f / 120), _mm_mul_ps(x2, _mm_set1_ps(-1.0f / 5040)));
  s = _mm_add_ps(_mm_set1_ps(-1.0f / 6), _mm_mul_ps(x2, s));
  s = _mm_add_ps(x, _mm_mul_ps(_mm_mul_ps(x, x2), s));
  __m128 c = _mm_add_ps(_mm_set1_ps(-1.0f / 720), _mm_mul_ps(x2, _mm_set1_ps(1.0f / 40320)));
  c = _mm_add_ps(_mm_set1_ps(1.0f / 24), _mm_mul_ps(x2, c));
  c = _mm_add_ps(_mm_set1_ps(-0.5f), _mm_mul_ps(x2, c));
  c = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(x2, c));
  // Odd quadrants swap the two; quadrants 1 and 2 negate the cosine, 2 and 3 the sine.
  const __m128i one = _mm_set1_epi32(1), two = _mm_set1_epi32(2);
  const __m128 swap = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, one), one));
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 negate_cos =
      _mm_and_ps(sign, _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(_mm_add_epi32(q, one), two), two)));
  const __m128 negate_sin = _mm_and_ps(sign, _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, two), two)));
  cos_out = _mm_xor_ps(Select(swap, s, c), negate_cos);
  sin_out = _mm_xor_ps(Select(swap, c, s), negate_sin);
}

// base^exponent for base in [0, 1] and exponent > 0 (the gains and overdrives of the NLP):
// relative error at most 1e-5 where the result is at least 1e-30 and the exponent at most 100
// (6e-6 against powf at exponents up to 30);
// results below 2^-126 come out as 0. A NaN in either operand gives NaN; 1^e is exactly 1.
inline __m128 PowUnit(__m128 base, __m128 exponent) {
  using detail::Select;
  // log2(base) = e + log2(m), m in [sqrt(1/2), sqrt(2)).
  const __m128i bits = _mm_castps_si128(base);
  __m128i e = _mm_sub_epi32(_mm_srli_epi32(bits, 23), _mm_set1_epi32(127));
  __m128 m = _mm_castsi128_ps(
      _mm_or_si128(_mm_and_si128(bits, _mm_set1_epi32(0x007fffff)), _mm_set1_epi32(0x3f800000)));
  const __m128 high = _mm_cmpgt_ps(m, _mm_set1_ps(1.41421356f));
  m = Select(high, _mm_mul_ps(m, _mm_set1_ps(0.5f)), m);
  e = _mm_sub_epi32(e, _mm_castps_si128(high));  // the mask is -1 where m was halved
  // log2(m) = 2 atanh(t) / ln 2, t = (m - 1) / (m + 1), |t| <= 0.172: odd series to t^11.
  const __m128 t = _mm_div_ps(_mm_sub_ps(m, _mm_set1_ps(1.0f)), _mm_add_ps(m, _mm_set1_ps(1.0f)));
  const __m128 t2 = _mm_mul_ps(t, t);
  // 2 / (k ln 2) for k = 11, 9, 7, 5, 3, 1.
  __m128 series = _mm_add_ps(_mm_set1_ps(0.3205989f), _mm_mul_ps(t2, _mm_set1_ps(0.26230819f)));
  series = _mm_add_ps(_mm_set1_ps(0.41219858f), _mm_mul_ps(t2, series));
  series = _mm_add_ps(_mm_set1_ps(0.57707802f), _mm_mul_ps(t2, series));
  series = _mm_add_ps(_mm_set1_ps(0.96179669f), _mm_mul_ps(t2, series));
  series = _mm_add_ps(_mm_set1_ps(2.8853901f), _mm_mul_ps(t2, series));
  const __m128 log2_base = _mm_add_ps(_mm_cvtepi32_ps(e), _mm_mul_ps(t, series));

  // 2^y = 2^n 2^f, n the nearest integer, |f| <= 1/2: Taylor of e^(f ln 2) to the seventh power.
  const __m128 y = _mm_min_ps(_mm_mul_ps(exponent, log2_base), _mm_set1_ps(127.0f));
  const __m128 underflow = _mm_cmplt_ps(y, _mm_set1_ps(-126.0f));
  const __m128 y_safe = _mm_andnot_ps(underflow, y);
  const __m128i n = _mm_cvtps_epi32(y_safe);
  const __m128 f = _mm_sub_ps(y_safe, _mm_cvtepi32_ps(n));
  // ln2^k / k! for k = 7 .. 1.
  __m128 p = _mm_add_ps(_mm_set1_ps(1.540353e-4f), _mm_mul_ps(f, _mm_set1_ps(1.5252734e-5f)));
  p = _mm_add_ps(_mm_set1_ps(1.3333558e-3f), _mm_mul_ps(f, p));
  p = _mm_add_ps(_mm_set1_ps(9.6181291e-3f), _mm_mul_ps(f, p));
  p = _mm_add_ps(_mm_set1_ps(5.5504109e-2f), _mm_mul_ps(f, p));
  p = _mm_add_ps(_mm_set1_ps(2.4022651e-1f), _mm_mul_ps(f, p));
  p = _mm_add_ps(_mm_set1_ps(6.9314718e-1f), _mm_mul_ps(f, p));
  p = _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(f, p));
  const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23));
  __m128 result = _mm_mul_ps(p, scale);

  // Zero, subnormal and negative bases, and results beyond the normal range, give 0.
  const __m128 zero = _mm_or_ps(underflow, _mm_cmplt_ps(base, _mm_set1_ps(1.17549435e-38f)));
  result = _mm_andnot_ps(zero, result);
  return Select(_mm_cmpunord_ps(base, exponent), _mm_add_ps(base, exponent), result);
}

}  // namespace aec::nlp_math
