// The capture thread's path: the device's frame at 16 kHz, its speech input level, the typing
// detection, the audio processing (with the device's delay, drift and microphone level), then
// every sending channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/common_audio/speex_resampler.h"
#include "audio/voice_engine/audio_level.h"
#include "audio/voice_engine/typing_detection.h"

namespace webrtc::voe {

class SharedData;

class TransmitMixer {
 public:
  // One 10 ms mono frame at `rate` Hz; false for a frame that is not that.
  bool ProcessAndSend(SharedData& shared, const std::int16_t* samples, std::size_t count, int rate,
                      std::uint32_t totalDelayMs, std::int32_t clockDrift, bool keyPressed);
  unsigned SpeechInputLevel() const { return level_.Level(); }
  void SetTypingParameters(const TypingDetection::Parameters& parameters);
  TypingDetection::Parameters TypingParameters();
  int SecondsSinceLastTyping() const { return framesSinceTyping_.load() / 100; }

 private:
  SpeexResampler resampler_;  // capture thread's
  int resamplerRate_ = 0;
  AudioLevel level_;
  std::mutex typingMutex_;  // the parameters come from API threads
  TypingDetection typing_;
  std::atomic<int> framesSinceTyping_{0};
  std::uint32_t micLevel_ = 0;
  bool micLevelKnown_ = false;
};

}  // namespace webrtc::voe
