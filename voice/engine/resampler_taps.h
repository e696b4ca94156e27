// The resampler's prototype filters (generated table, see resampler_taps.cpp).
#pragma once

#include <cstdint>

struct resampler_prototype {
  uint32_t factor;
  uint32_t taps;  // 24 x factor
  const float* coefficients;
};

extern const resampler_prototype kResamplerPrototypes[11];
