// The engine's single-precision complex FFT for a fixed list of 26 lengths from 2 to 1024:
// radix-4 passes (with one radix-2 step for odd powers of two) and one outer radix-3 or
// radix-5 stage for the other lengths. Each length has its own fixed-count routine, chosen by
// the selectors; no planning, no heap, no state. Complex samples are float pairs (real,
// imaginary) in natural order. X[k] = sum x[n] e^(-2 pi i nk / N); the scaled routine also
// multiplies by 1/N. A routine reads its whole input before writing, so out may equal in.
#pragma once

#include <cstdint>

using fft_transform_fn = void (*)(float* out, const float* in, uint32_t n);

struct fft_pair {
  fft_transform_fn unscaled;
  fft_transform_fn scaled;  // times 1/N
};

// The pair for N, or null when N is not one of the supported lengths (2048 included).
const fft_pair* fft_select_a(uint32_t n);
fft_transform_fn fft_select_b(uint32_t n);
fft_transform_fn fft_select_c(uint32_t n);
