/*
 * Plain loops over float arrays that callers run on their own buffers; the limiter takes its peak,
 * cross-fade and final gain from here. Lengths come either as n or fixed at kEngineBlock, and only
 * the cross-fade carries a position from call to call, in a struct the caller owns. Powers of two
 * are built from exponent bits after a clamp, so an extreme shift saturates instead of corrupting
 * the float.
 */
#include "voice/engine/vector_kernels.h"

#include <algorithm>
#include <bit>
#include <cstring>

// The biased exponent goes into bits 23 and up with a zero mantissa: e = 3 gives 130 << 23, which
// is 8.0f. Outside the range the bits no longer encode 2^e, so callers with a free e clamp first.
float pow2_from_bits(int e) {
  return std::bit_cast<float>(static_cast<uint32_t>(e + 127) << 23);
}

void vec_scale(float* out, const float* in, float g, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = in[i] * g;
}

void vec_scale_n(float* x, uint32_t n, float g) {
  for (uint32_t i = 0; i < n; ++i) x[i] *= g;
}

void vec_scale_pow2(float* x, int e, uint32_t n) {
  if (e == 0) return;
  const float f = pow2_from_bits(std::clamp(e, -60, 60));
  for (uint32_t i = 0; i < n; ++i) x[i] *= f;
}

void vec_scale_pow2_b(float* x, int e, uint32_t n) { vec_scale_pow2(x, e, n); }

// n counts 32-bit words, not bytes, and v is a bit pattern, so a float value must be passed as its
// bits. The memcpy lets x have any type and alignment.
void vec_fill_words(void* x, uint32_t n, uint32_t v) {
  auto* p = static_cast<uint8_t*>(x);
  for (uint32_t i = 0; i < n; ++i) std::memcpy(p + 4 * i, &v, 4);
}

// Rounds n down to a multiple of 4: n = 10 writes 8 words and leaves the last two as they were.
void vec_fill_16(void* x, uint32_t n, uint32_t v) { vec_fill_words(x, n & ~3u, v); }

double vec_dot(const float* a, const float* b, uint32_t n) {
  if (n == 0) return 0.0;
  // The first product seeds the sum, so the test for n = 0 has to come before this read.
  double sum = static_cast<double>(a[0]) * b[0];
  for (uint32_t i = 1; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
  return sum;
}

// Sums eight interleaved lanes, then the lanes, then the tail: n = 19 takes two rounds of 8 and
// three single samples. Changing the order changes the rounding.
float vec_energy(const float* x, uint32_t n) {
  float lanes[8] = {};
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) lanes[k] += x[i + k] * x[i + k];
  float sum = 0.0f;
  for (float l : lanes) sum += l;
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

// Ignores the last n % 4 samples and adds the lanes pairwise, so its rounding can differ from that
// of vec_energy.
float vec_energy_a(const float* x, uint32_t n) {
  float lanes[4] = {};
  for (uint32_t i = 0; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) lanes[k] += x[i + k] * x[i + k];
  return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
}

// Tracks the extremes and compares them at the end: {0.2, -0.7} gives lo = -0.7, hi = 0.2 and the
// result 0.7.
float vec_peak_abs(const float* x, uint32_t n) {
  if (n == 0) return 0.0f;
  float lo = x[0], hi = x[0];
  for (uint32_t i = 1; i < n; ++i) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return -lo > hi ? -lo : hi;
}

float vec_peak_abs_a(const float* x, uint32_t n) { return vec_peak_abs(x, n & ~3u); }

void vec_scale_32(float* block, float g) { vec_scale_n(block, kEngineBlock, g); }

void vec_add_32(float* out, const float* a, const float* b) {
  for (uint32_t i = 0; i < kEngineBlock; ++i) out[i] = a[i] + b[i];
}

void vec_scale_gain_pow2_32(float* out, const float* in, float g, int e) {
  const float f = pow2_from_bits(std::clamp(e, -126, 127)) * g;
  for (uint32_t i = 0; i < kEngineBlock; ++i) out[i] = in[i] * f;
}

void vec_scale_gain_pow2_32_a(float* out, const float* in, float g, int e) {
  vec_scale_gain_pow2_32(out, in, g, e);
}

// Each output sample is formed from its inputs before it is stored, so the output may be any
// of the inputs.
void vec_mix1_32(float* out, const float* w, const float* in0) {
  // The weights are read again for each sample, here and in the wider mixes, so out must not
  // overlap w.
  for (uint32_t i = 0; i < kEngineBlock; ++i) out[i] = w[0] * in0[i];
}

void vec_mix2_32(float* out, const float* w, const float* in0, const float* in1) {
  for (uint32_t i = 0; i < kEngineBlock; ++i) out[i] = w[0] * in0[i] + w[1] * in1[i];
}

void vec_mix3_32(float* out, const float* w, const float* in0, const float* in1, const float* in2) {
  for (uint32_t i = 0; i < kEngineBlock; ++i)
    out[i] = w[0] * in0[i] + w[1] * in1[i] + w[2] * in2[i];
}

void vec_mix4_32(float* out, const float* w, const float* in0, const float* in1, const float* in2,
                 const float* in3) {
  for (uint32_t i = 0; i < kEngineBlock; ++i)
    out[i] = w[0] * in0[i] + w[1] * in1[i] + w[2] * in2[i] + w[3] * in3[i];
}

// Reads w forwards for b and mirrored for a: with p = 0 and L = 32, sample 0 gets a * w[31] + b *
// w[0]. With a rising window the gain moves from a to b. p must be a multiple of 32 below L, or
// the indices leave the window.
void overlap_window_32(float* out, overlap_window_state* state, const float* in, const float* w,
                       float a, float b) {
  const uint32_t p = state->p, L = state->L;
  for (uint32_t i = 0; i < kEngineBlock; ++i) {
    const float x = in[i];
    out[i] = (a * x) * w[L - 1 - (p + i)] + (b * x) * w[p + i];
  }
  state->p = p + kEngineBlock >= L ? p + kEngineBlock - L : p + kEngineBlock;
}
