// Constant tables of the FFT, computed once from their rules before first use.
#pragma once

#include <cstdint>

// Block twiddles of the power-of-two passes, indexed by block m = 0..255: cos and -sin of
// theta, 2 theta and 3 theta with theta = (pi / 2) * rho(m), rho the binary radical inverse.
struct fft_block_twiddle_table {
  alignas(16) float cos1[256], msin1[256], cos2[256], msin2[256], cos3[256], msin3[256];
};
const fft_block_twiddle_table& fft_block_twiddles();

// Output index tables of the final pass: for N = 16 .. 2048, N / 16 entries, entry i =
// 2 * bitrev(i) over log2(N / 16) bits; located by the number of leading zero bits of N.
const uint16_t* fft_bitrev_table(uint32_t n);

// The lengths with an outer radix-3 or radix-5 stage over an inner transform of n / radix.
struct fft_outer_stage {
  uint32_t n, radix;
};
inline constexpr fft_outer_stage kFftOuterStages[] = {
    {20, 5},  {40, 5},  {48, 3},  {60, 3},  {80, 5},  {96, 3},  {120, 3}, {160, 5},
    {192, 3}, {240, 5}, {320, 5}, {384, 3}, {480, 5}, {640, 5}, {768, 3}, {960, 3}};

// Outer-stage twiddles of a length N = R * M: entry (j - 1) * M + k holds
// (cos, sin)(2 pi j k / N) for leg j = 1..R-1; null for a length without an outer stage.
const float* fft_stage_twiddles(uint32_t n);

// Split layout of the composite lengths whose innermost transform has 16 points or more: the
// inner transforms leave their results as vector pairs (four real parts, then four imaginary)
// in the final pass's own order, and the outer stage works on those vectors without
// re-interleaving. Vector v of the inner length M holds the points base[v] + {0, 2, 1, 3} *
// lane_step; twiddles hold, per vector v and leg j = 1..R-1, the four cosines then the four
// negated sines of 2 pi j k / N for those points (the stage's conjugate twiddles). Null
// members for a length without that layout.
struct fft_split_stage {
  const uint16_t* base;   // M / 4 entries
  const float* twiddles;  // (R - 1) * M * 2 floats
  uint32_t lane_step;
};
const fft_split_stage& fft_split_stage_tables(uint32_t n);
