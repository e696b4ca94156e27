// The voice engine's audio processing: every 10 ms capture frame and far-end frame passes
// through it. The engine creates a pass-through one unless its user hands one in at Init.
#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {

// 10 ms of interleaved 16-bit audio.
struct AudioFrame {
  static constexpr int kMaxDataSizeSamples = 3840;  // 10 ms of 48 kHz stereo, twice over
  std::uint32_t timestamp = 0;
  int samples_per_channel = 0;
  int sample_rate_hz = 0;
  int num_channels = 1;
  std::int16_t data[kMaxDataSizeSamples] = {};
};

class AudioProcessing {
 public:
  virtual ~AudioProcessing() = default;
  virtual int Initialize() = 0;
  // The capture chain; changes the frame in place.
  virtual int ProcessStream(AudioFrame* frame) = 0;
  // The far-end chain; reads the frame.
  virtual int AnalyzeReverseStream(AudioFrame* frame) = 0;
};

// Leaves every frame as it is.
std::unique_ptr<AudioProcessing> CreatePassThroughAudioProcessing();

}  // namespace webrtc
