// Per-bin gains against background noise and residual echo, from a priori SNRs per bin and
// per Bark band, with a speech-presence probability steering the echo suppression.
#pragma once

#include <vector>

#include "audio/audio_processing/kst_aec/band_banks.h"

namespace KST::AudioDsp {

class SpectralSuppressor {
 public:
  static constexpr int kBands = 24;
  void Init(int frame_size, int sample_rate);
  void set_noise_suppression_db(float db) { noise_suppression_db_ = db; }
  float noise_suppression_db() const { return noise_suppression_db_; }
  // power, noise and echo have frame_size + 1 bins; writes frame_size + 1 gains.
  void Process(const float* power, const float* noise, const float* echo, float* gains);
  float speech_probability() const { return speech_probability_; }
  // The last block's per-bin gain floor: the share of the background the suppression leaves.
  const std::vector<float>& gain_floor() const { return bin_floor_; }

 private:
  struct Snr {
    std::vector<float> post, prior, old;
  };
  // SNRs against total + least.
  static void UpdateSnr(Snr& snr, int i, float power, float total, float least);

  int frame_size_ = 0;
  int sample_rate_ = 0;
  int bins_ = 0;
  int block_counter_ = 0;
  bool speech_ = false;
  float speech_probability_ = 0.3f;
  float effective_echo_db_ = -40.0f;
  float noise_suppression_db_ = -25.0f;
  BarkFilterBank bark_;
  Snr bin_, band_, band_echo_, band_noise_;
  std::vector<float> band_gain_, band_floor_, band_speech_gain_, zeta_, zeta_echo_, zeta_noise_;
  std::vector<float> bin_gain_, bin_floor_, bin_speech_gain_;
  std::vector<float> bin_ratio_, bin_x_, bin_table_;  // scratch of the per-bin gain loop
  std::vector<float> power_bands_, noise_bands_, echo_bands_;
};

// The gain rule's H(x), tabulated at half steps.
float SuppressorGainCurve(float x);

}  // namespace KST::AudioDsp
