// Weighted overlap-add filter bank: hops of b samples in, spectra of 2b points, hops of b
// samples out, with a power-complementary window so analysis plus synthesis reproduce the
// input delayed by b samples.
#pragma once

#include <cstdint>

#include "audio/audio_processing/kst_aec/aligned_buffer.h"
#include "audio/audio_processing/kst_aec/dsp_fft.h"

namespace KST::AudioDsp {

class KstWola {
 public:
  KstWola() = default;
  KstWola(KstWola&& other) noexcept;
  KstWola& operator=(KstWola&&) = delete;
  virtual ~KstWola();

  // Re-initialises completely. False when the transform or a buffer cannot be created.
  bool Setup(int sample_rate, std::int32_t hop);
  void Analyze(const float* source);
  void ApplyGain(const float* gains);
  void AddSpectrum(const float* other);
  void Synthesize(float* destination);

  float* spectrum() { return spectrum_.data(); }
  const float* spectrum() const { return spectrum_.data(); }
  const float* window() const { return window_.data(); }
  std::int32_t hop() const { return hop_; }

 private:
  DspFftHandle* fft_ = nullptr;
  std::int32_t hop_ = 0;
  int sample_rate_ = 0;
  std::int32_t bins_ = 0;
  std::int32_t frame_length_ = 0;
  AlignedBuffer<float> frame_;
  AlignedBuffer<float> spectrum_;
  AlignedBuffer<float> window_;
  AlignedBuffer<float> history_;
  AlignedBuffer<float> overlap_;
};

// Window value i of a window of `length` entries (power-complementary at half the length).
float KstWolaWindow(std::int32_t i, std::int32_t length);

}  // namespace KST::AudioDsp
