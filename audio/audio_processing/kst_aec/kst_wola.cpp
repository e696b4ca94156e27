/*
 * Splits a signal into overlapping windowed spectra and joins them again. After a successful
 * Setup, each hop takes one Analyze, then optional changes to the spectrum in place, then one
 * Synthesize. Both ends share the frame buffer and window, while the history and overlap buffers
 * carry half a frame to the next hop.
 */
#include "audio/audio_processing/kst_aec/kst_wola.h"

#include <cmath>
#include <numbers>

namespace KST::AudioDsp {

// The window is applied twice, so squares of entries half a length apart must sum to 1. Such a
// pair shares one t: one entry takes sqrt(s), the other sqrt(1 - s). At a quarter and three
// quarters of the length both are 0.7071.
float KstWolaWindow(std::int32_t i, std::int32_t length) {
  const float x = 4.0f * static_cast<float>(i) / static_cast<float>(length);
  float t = x;
  bool complemented = false;
  if (x < 1.0f) {
    t = x;
  } else if (x < 2.0f) {
    t = 2.0f - x;
    complemented = true;
  } else if (x < 3.0f) {
    t = x - 2.0f;
    complemented = true;
  } else {
    t = 4.0f - x;
  }
  // 1.271903 puts s at 0.5 for t = 1, so the four pieces meet at the quarter points.
  const float scaled = t * 1.271903f;
  const float angle = static_cast<float>(static_cast<double>(scaled) * (std::numbers::pi / 2.0));
  const float half = static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(angle)));
  const float s = half * half;
  return complemented ? std::sqrt(1.0f - s) : std::sqrt(s);
}

KstWola::KstWola(KstWola&& other) noexcept
    : fft_(other.fft_),
      hop_(other.hop_),
      sample_rate_(other.sample_rate_),
      bins_(other.bins_),
      frame_length_(other.frame_length_),
      frame_(std::move(other.frame_)),
      spectrum_(std::move(other.spectrum_)),
      window_(std::move(other.window_)),
      history_(std::move(other.history_)),
      overlap_(std::move(other.overlap_)) {
  // The handle now belongs to the new object; without this both destructors would destroy it.
  other.fft_ = nullptr;
}

KstWola::~KstWola() { dsp_fft_destroy(fft_); }

bool KstWola::Setup(int sample_rate, std::int32_t hop) {
  sample_rate_ = sample_rate;
  hop_ = hop;
  bins_ = hop + 1;
  frame_length_ = 2 * hop;
  dsp_fft_destroy(fft_);
  fft_ = nullptr;
  // The old transform is already gone here, so a failed Setup leaves no transform and the bank
  // must not be run.
  if (hop <= 0 || !frame_.Resize(frame_length_) || !spectrum_.Resize(frame_length_) ||
      !history_.Resize(hop) || !overlap_.Resize(hop) || !window_.Resize(frame_length_)) {
    return false;
  }
  frame_.Clear();
  spectrum_.Clear();
  history_.Clear();
  overlap_.Clear();
  for (std::int32_t i = 0; i < frame_length_; ++i) window_[i] = KstWolaWindow(i, frame_length_);
  fft_ = dsp_fft_create(frame_length_);
  return fft_ != nullptr;
}

void KstWola::Analyze(const float* source) {
  for (std::int32_t i = 0; i < hop_; ++i) {
    frame_[i] = history_[i];
    frame_[hop_ + i] = source[i];
    // The old sample has to be copied into the frame before the new one replaces it.
    history_[i] = source[i];
  }
  dsp_multiply(frame_.data(), window_.data(), frame_.data(), frame_length_);
  dsp_fft_forward(fft_, frame_.data(), spectrum_.data());
}

void KstWola::ApplyGain(const float* gains) {
  float* s = spectrum_.data();
  // `gains` needs hop + 1 entries; the first and last bins are real and take one slot each.
  s[0] *= gains[0];
  for (std::int32_t k = 1; k < hop_; ++k) {
    s[2 * k - 1] *= gains[k];
    s[2 * k] *= gains[k];
  }
  s[frame_length_ - 1] *= gains[hop_];
}

void KstWola::AddSpectrum(const float* other) {
  dsp_add(spectrum_.data(), other, spectrum_.data(), frame_length_);
}

void KstWola::Synthesize(float* destination) {
  dsp_fft_inverse(fft_, spectrum_.data(), frame_.data());
  dsp_multiply(frame_.data(), window_.data(), frame_.data(), frame_length_);
  for (std::int32_t i = 0; i < hop_; ++i) {
    destination[i] = overlap_[i] + frame_[i];
    // The second half of the frame waits here to be added to the first half of the next one.
    overlap_[i] = frame_[hop_ + i];
  }
}

}  // namespace KST::AudioDsp
