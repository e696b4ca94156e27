// The capture thread's path: the device's frame at 16 kHz, its speech input level, the typing
// detection, the audio processing (with the device's delay, drift and microphone level), the
// microphone recorder, then every sending channel. Typing heard while the voice detection says
// the user speaks is reported to the engine's observer, at most once a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "audio/common_audio/speex_resampler.h"
#include "audio/voice_engine/audio_level.h"
#include "audio/voice_engine/file_recorder.h"
#include "audio/voice_engine/typing_detection.h"

namespace webrtc::voe {

class SharedData;

class TransmitMixer {
 public:
  // What the device tells with each frame.
  struct DeviceState {
    std::uint32_t totalDelayMs = 0;
    std::int32_t clockDrift = 0;
    std::uint32_t micLevel = 0;
    bool keyPressed = false;
  };
  static constexpr int kTypingWarningIntervalFrames = 100;

  // One 10 ms mono frame at `rate` Hz; false for a frame that is not that. newMicLevel is the
  // level the gain control asks of the microphone, 0 for no change.
  bool ProcessAndSend(SharedData& shared, const std::int16_t* samples, std::size_t count, int rate,
                      const DeviceState& device, std::uint32_t& newMicLevel);
  unsigned SpeechInputLevel() const { return level_.Level(); }
  void SetTypingParameters(const TypingDetection::Parameters& parameters);
  TypingDetection::Parameters TypingParameters();
  int SecondsSinceLastTyping() const { return framesSinceTyping_.load() / 100; }
  RecorderSlot& microphone_recorder() { return microphoneRecorder_; }
  // Left and right of stereo capture are swapped when on; the device hands the mixer mono
  // frames, which have nothing to swap.
  void EnableStereoChannelSwapping(bool enable) { swapChannels_ = enable; }
  bool IsStereoChannelSwappingEnabled() const { return swapChannels_; }

 private:
  SpeexResampler resampler_;  // capture thread's
  int resamplerRate_ = 0;
  AudioLevel level_;
  std::mutex typingMutex_;  // the parameters come from API threads
  TypingDetection typing_;
  std::atomic<int> framesSinceTyping_{0};
  int framesSinceTypingWarning_ = kTypingWarningIntervalFrames;  // capture thread's
  RecorderSlot microphoneRecorder_;
  std::atomic<bool> swapChannels_{false};
};

}  // namespace webrtc::voe
