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
