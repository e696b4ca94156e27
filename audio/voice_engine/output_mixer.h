// The render thread's path: every playing channel's 10 ms summed with saturation, the speech
// output level of the mix, the far-end analysis of the audio processing, then the device's
// rate.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/common_audio/speex_resampler.h"
#include "audio/voice_engine/audio_level.h"
#include "audio/voice_engine/file_recorder.h"

namespace webrtc::voe {

class SharedData;

class OutputMixer {
 public:
  static constexpr int kMixingRate = 16000;

  // Fills `count` samples at `rate` Hz (10 ms); false for another shape.
  bool MixAndPlay(SharedData& shared, std::int16_t* out, std::size_t count, int rate);
  unsigned SpeechOutputLevel() const { return level_.Level(); }
  // The mix runs at 16 kHz, the rate every channel decodes to; a minimum above it is refused.
  bool SetMinimumMixingFrequency(int hz);
  int MinimumMixingFrequency() const { return minimumMixingFrequency_; }
  // Records the mix at 16 kHz, before the device's rate.
  RecorderSlot& mix_recorder() { return mixRecorder_; }

 private:
  std::atomic<int> minimumMixingFrequency_{8000};
  SpeexResampler resampler_;  // render thread's
  int resamplerRate_ = 0;
  AudioLevel level_;
  RecorderSlot mixRecorder_;
};

}  // namespace webrtc::voe
