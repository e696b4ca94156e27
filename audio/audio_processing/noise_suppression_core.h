// Noise suppression of one channel, 10 ms at a time: overlapped analysis of the low band, a
// quantile noise estimate per bin, decision-directed Wiener gains bounded by the level's floor,
// and a Gaussian-model speech likelihood per bin that steers the prior speech probability.
// The arrays the component's queries read stay as the last frame left them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct DspFftHandle;

namespace webrtc {

class NoiseSuppressionCore {
 public:
  static constexpr int kMaxBins = 129;
  // Frames whose noise estimate is the quantile of all frames seen, before the tracker takes over.
  static constexpr int kStartupFrames = 50;
  using Spectrum = std::array<float, kMaxBins>;

  NoiseSuppressionCore() = default;
  ~NoiseSuppressionCore();
  NoiseSuppressionCore(const NoiseSuppressionCore&) = delete;
  NoiseSuppressionCore& operator=(const NoiseSuppressionCore&) = delete;

  // 8000 or 16000 Hz, or 32000 Hz whose low band runs at 16000. -1 for other rates or when the
  // transform cannot be set up; the core then stays uninitialised.
  int Init(int sample_rate);
  // 0 low, 1 moderate, 2 high, 3 very high; -1 outside.
  int set_policy(int level);
  // One 10 ms frame in place: the low band (80 samples at 8000 Hz, else 160) and, at 32000 Hz,
  // the high band of 160 samples (else null). -1 before Init.
  int Process(std::int16_t* low, std::int16_t* high);

  bool initialized() const { return initialized_; }
  int sample_rate() const { return sample_rate_; }
  int bins() const { return bins_; }
  const Spectrum& smoothed_gain() const { return smoothed_gain_; }
  // Magnitudes (sample units, unnormalised transform) of the last frame.
  const Spectrum& noise_prev() const { return noise_prev_; }
  const Spectrum& magnitude_prev() const { return magnitude_prev_; }
  const Spectrum& log_lrt_mean() const { return log_lrt_mean_; }
  float prior_speech_probability() const { return prior_speech_probability_; }
  // The output lags the input by this many samples of the low band.
  int delay_samples() const { return block_ - hop_; }

 private:
  float SpeechPresence(int k) const;
  void UpdateNoise(const float* power);
  void SuppressHighBand(std::int16_t* high);

  bool initialized_ = false;
  int sample_rate_ = 0;
  int hop_ = 0;
  int block_ = 0;
  int bins_ = 0;
  int frames_ = 0;
  float overdrive_ = 1.0f;
  float gain_floor_ = 0.25f;
  DspFftHandle* fft_ = nullptr;
  std::vector<float> window_, analysis_, synthesis_, frame_, spectrum_;
  std::vector<float> log_quantile_, noise_power_, clean_power_prev_;
  // Per bin, the log magnitudes of the start-up frames.
  std::vector<float> startup_log_magnitude_, startup_scratch_;
  std::vector<std::int16_t> high_delay_;
  float high_gain_ = 1.0f;
  Spectrum smoothed_gain_{};
  Spectrum noise_prev_{};
  Spectrum magnitude_prev_{};
  Spectrum log_lrt_mean_{};
  float prior_speech_probability_ = 0.5f;
};

}  // namespace webrtc
