// Bit-pattern approximations of ln, exp, powers, tanh, cos and sin. The canceller's
// suppression constants were tuned against these, so they are used in place of libm.
#pragma once

#include <bit>
#include <cstdint>

namespace KST::AudioDsp {

inline float FastLn(float x) {
  return (static_cast<float>(std::bit_cast<std::int32_t>(x)) * 1.1920929e-7f - 126.9426956f) * 0.69314718f;
}

// Exponents are held inside what a float can carry, so the integer conversions below stay in
// range (a NaN takes the upper bound).
inline float ClampExponent(float c) {
  if (c < -126.0f) return -126.0f;
  return c < 127.0f ? c : 127.0f;
}

inline float FastExp(float p) {
  const float c = ClampExponent(p * 1.4426950f);
  return std::bit_cast<float>(static_cast<std::int32_t>(8388608.0f * (c + 126.9426956f)));
}

inline float AccurateLog2(float x) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(x);
  const float m = std::bit_cast<float>((bits & 0x007FFFFF) | 0x3F000000);
  const float y = static_cast<float>(bits) * 1.1920929e-7f;
  return y - 124.2255173f - 1.4980303f * m - 1.7258800f / (0.3520887f + m);
}

inline float AccurateLn(float x) { return AccurateLog2(x) * 0.69314718f; }

inline float FastPow2(float z) {
  const float c = ClampExponent(z);
  const float r = c - static_cast<float>(static_cast<std::int32_t>(c)) + (z < 0.0f ? 1.0f : 0.0f);
  return std::bit_cast<float>(static_cast<std::int32_t>(
      8388608.0f * (c + 121.2740555f + 27.7280235f / (4.8425255f - r) - 1.4901291f * r)));
}

inline float FastPow(float x, float p) { return FastPow2(p * AccurateLog2(x)); }

inline float FastTanh(float p) { return -1.0f + 2.0f / (1.0f + FastPow2(-2.0f * 1.4426950f * p)); }

inline float FastCos(float x) {
  const float q = 1.0f - 0.63661975f * (x < 0 ? -x : x);
  return q + 0.54641336f * q * (1.0f - q * q);
}

inline float FastSin(float x) {
  const float q = 1.27323949f * x - 0.40528473f * x * (x < 0 ? -x : x);
  return x >= 0 ? q * (0.77633023f + 0.22308510f * q) : q * (0.77633023f - 0.22308510f * q);
}

// Float sample to 16 bits, rounding half up and saturating.
inline std::int16_t RoundToInt16(float v) {
  if (v < -32767.5f) return -32768;
  if (v > 32766.5f) return 32767;
  const float f = v + 0.5f;
  const auto t = static_cast<std::int32_t>(f);
  return static_cast<std::int16_t>(static_cast<float>(t) > f ? t - 1 : t);
}

}  // namespace KST::AudioDsp
