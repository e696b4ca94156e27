#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

int GainControl::set_stream_analog_level(int level) {
  analog_level_set_ = true;
  if (level < minimum_analog_level_ || level > maximum_analog_level_) return AudioProcessing::kBadParameterError;
  if (mode_ != kAdaptiveAnalog) return AudioProcessing::kNoError;
  analog_capture_level_ = level;
  return AudioProcessing::kNoError;
}

int GainControl::set_mode(int mode) {
  std::lock_guard lock(*lock_);
  if (mode < kAdaptiveAnalog || mode > kFixedDigital) return AudioProcessing::kBadParameterError;
  mode_ = static_cast<Mode>(mode);
  return AudioProcessing::kNoError;
}

int GainControl::set_target_level_dbfs(int level) {
  std::lock_guard lock(*lock_);
  if (level < 0 || level > 31) return AudioProcessing::kBadParameterError;
  target_level_dbfs_ = level;
  return AudioProcessing::kNoError;
}

int GainControl::set_compression_gain_db(int gain) {
  std::lock_guard lock(*lock_);
  if (gain < 0 || gain > 90) return AudioProcessing::kBadParameterError;
  compression_gain_db_ = gain;
  return AudioProcessing::kNoError;
}

int GainControl::enable_limiter(bool enable) {
  std::lock_guard lock(*lock_);
  limiter_ = enable;
  return AudioProcessing::kNoError;
}

int GainControl::set_analog_level_limits(int minimum, int maximum) {
  std::lock_guard lock(*lock_);
  if (minimum < 0 || maximum > 65535 || maximum < minimum) return AudioProcessing::kBadParameterError;
  minimum_analog_level_ = minimum;
  maximum_analog_level_ = maximum;
  return AudioProcessing::kNoError;
}

int GainControl::set_spare_flag_a(bool flag) {
  spare_flag_a_ = flag;
  return AudioProcessing::kNoError;
}

int GainControl::set_spare_flag_b(bool flag) {
  spare_flag_b_ = flag;
  return AudioProcessing::kNoError;
}

int GainControl::set_digital_agc_gain_db(int gain_db) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "GainControlImpl::set_digital_agc_gain_db(%d)", gain_db);
  fixed_digital_gain_db_ = static_cast<float>(gain_db);
  return AudioProcessing::kNoError;
}

int GainControl::GetStatistics(Statistics* statistics) const {
  std::lock_guard lock(*lock_);
  if (statistics) *statistics = statistics_;
  return AudioProcessing::kNoError;
}

}  // namespace webrtc
