// Activity detector for the band where speech carries most of its energy (about 150 Hz to
// 1 kHz). A key press while this sees no activity means typing, not talking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio_processing/kst_dsp/dsp_stats.h"
#include "audio/audio_processing/kst_dsp/dump_file.h"

namespace webrtc {

class KeyboardVad {
 public:
  KeyboardVad();
  virtual ~KeyboardVad() = default;

  void Configure(int rate, int frame_length);
  // F keeps its value: the next frame restarts the slow level from it.
  void Reset();
  // A count above the configured frame length is cut to it.
  void Process(const std::int16_t* samples, int count);
  // Stored only; this detector writes no dump of its own.
  void EnableDumps(const std::string& prefix, unsigned instance);
  void DisableDumps();

  bool decision = false;
  std::int32_t sample_rate = 16000;
  std::int32_t frame_length = 160;
  float P = 0.0f;          // smoothed decision
  float S = -1.0f;         // slow level, -1 while not set
  float activity_threshold = 0.0f;
  float F = -1.0f;         // fast level, -1 while not set
  float decision_threshold = 0.3f;
  float fast_rising = 0.99f, fast_falling = 0.99f, slow_rising = 0.99f, slow_falling = 0.99f,
        decision_rising = 0.99f, decision_falling = 0.99f;

 private:
  std::vector<std::int16_t> frame_;
  BiquadQ12 high_pass_, low_pass_;
  DumpRequest dumps_;
};

}  // namespace webrtc
