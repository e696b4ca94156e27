#include "audio/audio_processing/include/processing_component.h"

#include "audio/audio_processing/include/audio_processing.h"

namespace webrtc {

int ProcessingComponent::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  enabled_.store(enable, std::memory_order_relaxed);
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_device_sample_rate_hz(int rate) {
  if (rate < 8000 || rate > 96000) return AudioProcessing::kBadParameterError;
  std::lock_guard lock(*lock_);
  device_sample_rate_hz_ = rate;
  return AudioProcessing::kNoError;
}

int GainControl::set_stream_analog_level(int level) {
  if (level < 0 || level > 65535) return AudioProcessing::kBadParameterError;
  stream_analog_level_ = level;
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
