// A real DFT of one fixed even length N: forward scaled by 1/N, inverse unscaled, so
// inverse(forward(x)) == x. Spectra use the kit's packed layout.
#pragma once

#include <cstdint>

struct RealDftSpec;

struct DspFftHandle {
  RealDftSpec* spec;
  std::uint8_t* work;
};

// Null when the kit cannot set up a transform of this length or allocate its work buffer.
DspFftHandle* dsp_fft_create(std::int32_t length);
void dsp_fft_forward(const DspFftHandle* handle, const float* source, float* destination);
void dsp_fft_inverse(const DspFftHandle* handle, const float* source, float* destination);
void dsp_fft_destroy(DspFftHandle* handle);

// Element-wise helpers; the destination may be one of the sources.
void dsp_multiply(const float* a, const float* b, float* destination, std::int32_t count);
void dsp_add(const float* a, const float* b, float* destination, std::int32_t count);
void dsp_subtract(const float* a, const float* b, float* destination, std::int32_t count);
