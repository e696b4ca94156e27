// The FFT plan a band translator keeps for its transform size: the size and the routine pair.
#pragma once

#include <cstddef>
#include <cstdint>

#include "voice/engine/fft.h"

struct cdsp_fft_plan_settings {
  uint32_t n;
};

struct cdsp_fft_plan {
  uint32_t n;
  const fft_pair* pair;  // null when the FFT does not offer n
};

// Two-pass layout: with memory it stores n and the pair; 0, or -5 when the size is not offered.
int cdsp_fft_plan_layout(void* memory, size_t* size, const cdsp_fft_plan_settings* settings);
