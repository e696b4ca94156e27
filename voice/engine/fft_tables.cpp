/*
 * Builds the FFT's constant tables in one static object and hands out pointers into it, which stay
 * valid because nothing changes them after construction. The constructor works in dependency
 * order: block twiddles and index tables come first, then the stage twiddles of each composite
 * length, and from those the split tables, which hold the same values regrouped per vector with
 * the sines negated.
 */
#include "voice/engine/fft_tables.h"

#include <bit>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

uint32_t BitReverse(uint32_t v, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((v >> b) & 1u) << (bits - 1 - b);
  return r;
}

uint32_t Radix(uint32_t n) {
  for (const fft_outer_stage& o : kFftOuterStages)
    if (o.n == n) return o.radix;
  return 0;
}

// The power of two at the bottom of n's chain of outer stages.
uint32_t Innermost(uint32_t n) {
  while (Radix(n) != 0) n /= Radix(n);
  return n;
}

// Point held by lane 0 of each vector of the split layout of n (n a power of two >= 16 or a
// composite over one): the final pass's order, then leg q of an outer stage at q * M.
std::vector<uint16_t> SplitBase(uint32_t n) {
  std::vector<uint16_t> base;
  if (const uint32_t r = Radix(n); r != 0) {
    const std::vector<uint16_t> inner = SplitBase(n / r);
    for (uint32_t q = 0; q < r; ++q)
      for (uint16_t b : inner) base.push_back(static_cast<uint16_t>(b + q * (n / r)));
    return base;
  }
  // For n = 32 there is one bit, so the bases run 0, 8, 16, 24, then 1, 9, 17, 25; n = 16 has zero
  // bits and gives 0, 4, 8, 12.
  const int bits = std::countr_zero(n) - 4;
  for (uint32_t i = 0; i < n / 16; ++i)
    for (uint32_t k = 0; k < 4; ++k) base.push_back(static_cast<uint16_t>(k * n / 4 + BitReverse(i, bits)));
  return base;
}

struct SplitTables {
  std::vector<uint16_t> base;
  std::vector<float> twiddles;
};

struct Tables {
  fft_block_twiddle_table block;
  std::vector<uint16_t> bitrev[33];  // by leading zeros of N
  std::vector<float> stage[1025];    // by N
  SplitTables split_tables[1025];    // by N
  fft_split_stage split[1025];

  Tables() {
    for (uint32_t m = 0; m < 256; ++m) {
      // Theta stays below pi / 2: m = 1 reverses to 128 and gives pi / 4.
      const double theta = std::numbers::pi / 2 * (BitReverse(m, 8) / 256.0);
      block.cos1[m] = static_cast<float>(std::cos(theta));
      block.msin1[m] = static_cast<float>(-std::sin(theta));
      block.cos2[m] = static_cast<float>(std::cos(2 * theta));
      block.msin2[m] = static_cast<float>(-std::sin(2 * theta));
      block.cos3[m] = static_cast<float>(std::cos(3 * theta));
      block.msin3[m] = static_cast<float>(-std::sin(3 * theta));
    }
    for (uint32_t n = 16; n <= 2048; n *= 2) {
      const int bits = std::countr_zero(n) - 4;
      std::vector<uint16_t>& t = bitrev[std::countl_zero(n)];
      for (uint32_t i = 0; i < n / 16; ++i) t.push_back(static_cast<uint16_t>(2 * BitReverse(i, bits)));
    }
    for (const fft_outer_stage& o : kFftOuterStages) {
      const uint32_t n = o.n, r = o.radix, m = n / r;
      std::vector<float>& t = stage[n];
      for (uint32_t j = 1; j < r; ++j)
        for (uint32_t k = 0; k < m; ++k) {
          const double a = 2 * std::numbers::pi * j * k / n;
          t.push_back(static_cast<float>(std::cos(a)));
          t.push_back(static_cast<float>(std::sin(a)));
        }
      // Lengths 20, 40, 60 and 120 end in a transform of 4 or 8 points and keep null split
      // members.
      if (Innermost(n) < 16) continue;
      SplitTables& st = split_tables[n];
      st.base = SplitBase(m);
      const uint32_t step = Innermost(n) / 16;
      for (uint16_t b : st.base)
        for (uint32_t j = 1; j < r; ++j) {
          for (uint32_t l : {0u, 2u, 1u, 3u}) st.twiddles.push_back(t[2 * ((j - 1) * m + b + l * step)]);
          for (uint32_t l : {0u, 2u, 1u, 3u}) st.twiddles.push_back(-t[2 * ((j - 1) * m + b + l * step) + 1]);
        }
      // These pointers go into the vectors' storage, so neither vector may grow after this line.
      split[n] = {st.base.data(), st.twiddles.data(), step};
    }
  }
};

const Tables& Get() {
  // The first caller builds the tables while concurrent callers wait for it.
  static const Tables tables;
  return tables;
}

}  // namespace

const fft_block_twiddle_table& fft_block_twiddles() {
  return Get().block;
}

const uint16_t* fft_bitrev_table(uint32_t n) {
  // The power-of-two test is needed because 48 has as many leading zeros as 32 and would get its
  // table.
  if (n < 16 || n > 2048 || !std::has_single_bit(n)) return nullptr;
  return Get().bitrev[std::countl_zero(n)].data();
}

const float* fft_stage_twiddles(uint32_t n) {
  // The range test must come first, since stage has no entry beyond 1024.
  if (n > 1024 || Get().stage[n].empty()) return nullptr;
  return Get().stage[n].data();
}

const fft_split_stage& fft_split_stage_tables(uint32_t n) {
  static const fft_split_stage none{};
  return n <= 1024 ? Get().split[n] : none;
}
