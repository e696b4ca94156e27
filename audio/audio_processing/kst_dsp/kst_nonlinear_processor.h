// Per-channel core of the non-linear processor: takes the speaker loss off the loudspeaker
// signal and the microphone loss off the microphone signal, filling what the latter removes
// with comfort noise. Gains move sample by sample with time constants chosen by the talk-state
// transition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_dsp/dsp_stats.h"
#include "audio/audio_processing/kst_dsp/dump_file.h"

// A value of the uniform generator (0..32767) as white noise before shaping: -2048..2046.
inline std::int16_t UniformToWhite(std::int16_t u) {
  return static_cast<std::int16_t>(((static_cast<std::int32_t>(u) * 4095) >> 15) - 2048);
}

class KstNonlinearProcessor {
 public:
  enum ComfortNoiseMode : std::int32_t { kNoComfortNoise = 0, kShapedWhiteNoise = 1, kSpectrumNoise = 2 };

  static KstNonlinearProcessor* Create();
  static void Destroy(KstNonlinearProcessor* processor);
  KstNonlinearProcessor();

  void Initialize(int rate);
  void Configure();
  void SetSampleRate(int rate);
  // nbins values (129; 65 at 8000 Hz).
  void SetNoiseSpectrum(const float* spectrum);
  void SetComfortNoiseLevel(float db);
  // In place; `high` may be null. A count above the frame length is cut to it.
  void ProcessNearEnd(std::int16_t* low, std::int16_t* high, float loss_db, int previous, int current, int count);
  void ProcessFarEnd(std::int16_t* low, std::int16_t* high, float loss_db, int previous, int current, int count);
  void EnableDumps(const std::string& prefix, unsigned instance);
  void DisableDumps();

  // The count samples of comfort noise of this frame, as ProcessNearEnd mixes them.
  void GenerateComfortNoise(int count);
  const std::vector<float>& comfort_noise() const { return noise_frame_; }
  const std::vector<std::int16_t>& random_values() const { return random_; }

  std::int32_t sample_rate = 16000;
  std::int32_t frame_length = 160;
  float speaker_gain = 1.0f, microphone_gain = 1.0f;
  std::int32_t comfort_noise_mode = kSpectrumNoise;
  float mix_value = 0.0f;
  float comfort_noise_level_db = -36.0f;
  std::uint8_t esm_active = 0;
  std::int32_t nfft = 256, nbins = 129;

 private:
  void LoadShapingFilters();
  void DumpControl(bool near_side);

  // The frame length the buffers were sized for: SetSampleRate may change frame_length alone.
  int configured_frame_length_ = 160;
  float speaker_rising_[5][5] = {}, speaker_falling_[5][5] = {}, mic_rising_[5][5] = {}, mic_falling_[5][5] = {};
  float mix_coefficients_[5] = {};
  std::vector<float> noise_spectrum_, noise_frame_;
  std::uint32_t random_state_ = 4919;
  std::vector<std::int16_t> random_;
  BiquadQ12 shaping_[2];
  std::vector<float> packed_, window_, overlap_, fft_w_;
  std::vector<std::size_t> fft_ip_;
  bool dumps_requested_ = false, near_dumps_open_ = false, far_dump_open_ = false;
  std::string dump_prefix_;
  unsigned dump_instance_ = 0;
  DumpFile speaker_loss_dump_, mic_loss_dump_;
};
