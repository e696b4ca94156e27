// Float-array kernels that every processing module runs on its sample blocks: scaling by a
// gain or a power of two, filling, adding, weighted sums of blocks, a cross-fading window,
// energy, peak and dot product. Leaf functions without allocation. Where an aligned form
// exists the caller takes it exactly when the data start on 16 bytes and n is a multiple of 4;
// both forms give the same result up to the order of float additions.
#pragma once

#include <cstdint>

// One engine block.
inline constexpr uint32_t kEngineBlock = 32;

void vec_scale(float* out, const float* in, float g, uint32_t n);
void vec_scale_n(float* x, uint32_t n, float g);
// x[i] *= 2^e with e clamped to [-60, 60]; e = 0 writes nothing.
void vec_scale_pow2(float* x, int e, uint32_t n);
void vec_scale_pow2_b(float* x, int e, uint32_t n);
void vec_fill_words(void* x, uint32_t n, uint32_t v);
void vec_fill_16(void* x, uint32_t n, uint32_t v);
// Products and sum in double precision; 0 for n = 0.
double vec_dot(const float* a, const float* b, uint32_t n);
float vec_energy(const float* x, uint32_t n);
float vec_energy_a(const float* x, uint32_t n);
// The largest magnitude (-min when -min > max, else max); 0 for n = 0.
float vec_peak_abs(const float* x, uint32_t n);
float vec_peak_abs_a(const float* x, uint32_t n);

void vec_scale_32(float* block, float g);
void vec_add_32(float* out, const float* a, const float* b);
// out = in * (2^e * g), e clamped to the float exponent range [-126, 127].
void vec_scale_gain_pow2_32(float* out, const float* in, float g, int e);
void vec_scale_gain_pow2_32_a(float* out, const float* in, float g, int e);
void vec_mix1_32(float* out, const float* w, const float* in0);
void vec_mix2_32(float* out, const float* w, const float* in0, const float* in1);
void vec_mix3_32(float* out, const float* w, const float* in0, const float* in1, const float* in2);
void vec_mix4_32(float* out, const float* w, const float* in0, const float* in1, const float* in2,
                 const float* in3);

// Cross-fade position: p runs over the window of length L (a multiple of 32) in blocks.
struct overlap_window_state {
  uint32_t p;
  uint32_t L;
};
// out[i] = (a x[i]) w[L-1-(p+i)] + (b x[i]) w[p+i]; then p advances by 32, wrapping at L.
void overlap_window_32(float* out, overlap_window_state* state, const float* in, const float* w,
                       float a, float b);

// 2^e exactly, from the exponent bits (e within [-126, 127]).
float pow2_from_bits(int e);
