// Gain control of one channel, 10 ms at a time. The adaptive modes hold the speech level at the
// target: the analog mode by a new microphone level for the source, the adaptive digital mode by
// the virtual microphone's level applied here. The digital stage then compresses by the table
// that the target level and compression gain give, and the limiter keeps every sample below
// -1 dBFS. While the stream has echo, no gain or level adapts.
#pragma once

#include <array>
#include <cstdint>

namespace webrtc {

class GainControlCore {
 public:
  enum Mode { kAdaptiveAnalog, kAdaptiveDigital, kFixedDigital };
  struct Config {
    int target_level_dbfs = 3;
    int compression_gain_db = 9;
    bool limiter = true;
  };
  static constexpr std::int32_t kUnityGain = 65536;
  static constexpr int kVirtualMicUnity = 127;
  static constexpr int kVirtualMicMax = 255;
  // Speech leaves this far below the target level: the target is the level of the speech's
  // peaks, the adaptation measures the mean power of what leaves.
  static constexpr int kSpeechCrestDb = 12;
  // Output samples stay within -1 dBFS while the limiter is on.
  static constexpr int kLimiterCeiling = 29204;

  // Levels of the microphone (analog mode) between minimum and maximum; sample rate 8000,
  // 16000 or 32000 Hz. -1 on a bad argument, the core then uninitialised.
  int Init(int minimum_level, int maximum_level, Mode mode, int sample_rate);
  // -1 outside target 0..31 or compression 0..90.
  int set_config(const Config& config);
  // The capture frame before the rest of the chain: measured for the adaptation and, in the
  // digital modes, scaled by the virtual microphone.
  int Analyze(std::int16_t* low, std::int16_t* high, int samples);
  // The capture frame after the rest of the chain: adaptation (unless has_echo), the digital
  // stage and the limiter. in_level is the level the frame was taken at; out_level the one to
  // take the next at. saturation_warning: the frame's input reached full scale.
  int Process(std::int16_t* low, std::int16_t* high, int samples, int in_level, int* out_level, bool has_echo,
              bool* saturation_warning);

  // The virtual microphone of the digital modes; 127 is unity, 255 is +15 dB. Returns the
  // level in 0..255.
  int SetVirtualMicLevel(int level);
  int virtual_mic_level() const { return virtual_mic_level_; }
  // The level that gives a fixed gain of gain_db (limited to 0..15 dB).
  static int VirtualMicLevelForGain(int gain_db);
  // The digital stage's current gain, 65536 for unity.
  std::int32_t digital_gain() const;
  bool initialized() const { return initialized_; }
  // The digital stage's gain in dB for a signal envelope of level_dbfs (0 to -90).
  float CompressorGainDb(int level_dbfs) const;

 private:
  void Adapt(int* level);
  void BuildCompressorTable();
  void ApplyDigitalStage(std::int16_t* low, std::int16_t* high, int samples, bool has_echo);

  bool initialized_ = false;
  Mode mode_ = kAdaptiveAnalog;
  Config config_;
  int sample_rate_ = 16000;
  int minimum_level_ = 0;
  int maximum_level_ = 255;
  int virtual_mic_level_ = kVirtualMicUnity;
  std::array<float, 91> compressor_db_{};  // index: dB below full scale
  // Measurements of the frame being processed: its input saturation, its output level.
  float frame_level_db_ = -100.0f;
  bool frame_saturated_ = false;
  // Speech level tracking.
  float noise_floor_db_ = 0.0f;
  bool floor_known_ = false;
  double speech_energy_ = 0.0;
  int speech_frames_ = 0;
  int last_level_ = -1;
  int frames_since_cut_ = 0;
  int frames_since_change_ = 0;  // frames since the analog or virtual level last moved
  // Digital stage.
  float envelope_db_ = -90.0f;
  int frames_held_ = 0;
  float gain_db_ = 0.0f;
  float applied_gain_ = 1.0f;
};

}  // namespace webrtc
