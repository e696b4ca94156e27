#include <algorithm>

#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

int EchoCancellation::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && module() && module()->echo_control_mobile()->is_enabled()) return AudioProcessing::kBadParameterError;
  return ProcessingComponent::Enable(enable);
}

int EchoCancellation::enable_drift_compensation(bool enable) {
  std::lock_guard lock(*lock_);
  drift_compensation_ = enable;
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_device_sample_rate_hz(int rate) {
  std::lock_guard lock(*lock_);
  if (rate < 8000 || rate > 96000) return AudioProcessing::kBadParameterError;
  device_sample_rate_hz_ = rate;
  return AudioProcessing::kNoError;
}

int EchoCancellation::enable_audio_logging(bool enable, const char* path) {
  if (is_enabled()) {
    APM_LOG(kTraceWarning, "EchoCancellationImpl::enable_audio_logging() enable = %s path = %s", TrueFalse(enable),
            OrEmpty(path));
  }
  return AudioProcessing::kNoError;
}

int EchoCancellation::enable_aecmetrics_logging(bool enable, const char* path) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  APM_LOG(kTraceWarning, "EchoCancellationImpl::enable_aecmetrics_logging() enable = %s path = %s", TrueFalse(enable),
          OrEmpty(path));
  return AudioProcessing::kNoError;  // the sum over the handles
}

int EchoCancellation::register_buffer_starvation_observer(VoeEcStarvationCallback* observer) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "EchoCancellationImpl::Echo cancellation is disabled.");
    return -1;
  }
  if (starvation_observer_) {
    APM_LOG(kTraceError, "EchoCancellationImpl::register_buffer_starvation_observer() is already registered.");
    return -1;
  }
  starvation_observer_ = observer;
  return 0;
}

int EchoCancellation::deregister_buffer_starvation_observer() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "EchoCancellationImpl::Echo cancellation is disabled.");
    return -1;
  }
  starvation_observer_ = nullptr;
  return 0;
}

int EchoCancellation::GetEchoLevels(float*, float*) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || !metrics_) return AudioProcessing::kNotEnabledError;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetEchoCorrelation(float* correlation, int* lag, int) {
  if (correlation) *correlation = 0.0f;
  if (lag) *lag = 0;
  return AudioProcessing::kNoError;
}

int EchoCancellation::is_buffer_starved(bool* starved) const {
  if (starved) *starved = buffer_starved_;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetPeakDelayMs(int) const { return 0; }

int EchoCancellation::TakeResetFlag(bool* reset) {
  if (reset) *reset = false;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetErleDb(float* erle_db) const {
  if (erle_db) *erle_db = is_enabled() ? 100.0f : 0.0f;
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_aec_nlp_delay_filtering(bool enable) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_aec_nlp_delay_filtering(%s)", TrueFalse(enable));
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_suppression_level(int level) {
  std::lock_guard lock(*lock_);
  if (level < kLowSuppression || level > kHighSuppression) return AudioProcessing::kBadParameterError;
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_suppression_level() Setting AES Suppression Level to %d.", level);
  suppression_level_ = level;
  return AudioProcessing::kNoError;
}

int EchoCancellation::enable_metrics(bool enable) {
  std::lock_guard lock(*lock_);
  metrics_ = enable;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetMetrics(Metrics* metrics) {
  std::lock_guard lock(*lock_);
  if (!metrics) return AudioProcessing::kNullPointerError;
  if (!is_enabled() || !metrics_) return AudioProcessing::kNotEnabledError;
  *metrics = Metrics{};
  return AudioProcessing::kNoError;
}

int EchoCancellation::enable_delay_logging(bool enable) {
  std::lock_guard lock(*lock_);
  delay_logging_ = enable;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetDelayMetrics(int* median, int* std) {
  std::lock_guard lock(*lock_);
  if (!median || !std) return AudioProcessing::kNullPointerError;
  if (!is_enabled() || !delay_logging_) return AudioProcessing::kNotEnabledError;
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_aux_flag(bool flag) {
  aux_flag_ = flag;
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_taillength_ms(int ms) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int clamped = std::clamp(ms, 20, 140);
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_taillength_ms() taillength = %d", clamped);
  return AudioProcessing::kNoError;
}

int EchoCancellation::tail_length_result(int* ms) const {
  if (ms) *ms = tail_length_result_;
  return AudioProcessing::kNoError;
}

int EchoCancellation::enable_aectaps_logging(bool enable, const char* path) {
  if (is_enabled()) {
    APM_LOG(kTraceWarning, "EchoCancellationImpl::enable_aectaps_logging() enable = %s path = %s", TrueFalse(enable),
            OrEmpty(path));
  }
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_mic_signal_shift_bits(int bits) {
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_mic_signal_shift_bits() num_bits = %d", bits);
  if (bits <= 0) {
    mic_shift_on_ = false;
    mic_shift_bits_ = 0;
    return AudioProcessing::kBadParameterError;
  }
  mic_shift_on_ = true;
  mic_shift_bits_ = std::min(bits, 3);
  return bits > 3 ? AudioProcessing::kBadParameterError : AudioProcessing::kNoError;
}

int EchoCancellation::mic_signal_shift_bits(int* bits) const {
  if (bits) *bits = mic_shift_bits_;
  return AudioProcessing::kNoError;
}

int EchoControlMobile::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && module() && module()->echo_cancellation()->is_enabled()) return AudioProcessing::kBadParameterError;
  return ProcessingComponent::Enable(enable);
}

int EchoControlMobile::set_routing_mode(int mode) {
  std::lock_guard lock(*lock_);
  if (mode < kQuietEarpieceOrHeadset || mode > kLoudSpeakerphone) return AudioProcessing::kBadParameterError;
  routing_mode_ = mode;
  return AudioProcessing::kNoError;
}

int EchoControlMobile::enable_comfort_noise(bool enable) {
  std::lock_guard lock(*lock_);
  comfort_noise_ = enable;
  return AudioProcessing::kNoError;
}

int EchoControlMobile::SetEchoPath(const void* echo_path, int size_bytes) {
  std::lock_guard lock(*lock_);
  if (!echo_path) return AudioProcessing::kNullPointerError;
  if (size_bytes != kEchoPathSizeBytes) return AudioProcessing::kBadParameterError;
  const auto* bytes = static_cast<const std::uint8_t*>(echo_path);
  echo_path_.assign(bytes, bytes + size_bytes);
  return AudioProcessing::kNoError;
}

int EchoControlMobile::GetEchoPath(void* echo_path, int size_bytes) const {
  std::lock_guard lock(*lock_);
  if (!echo_path) return AudioProcessing::kNullPointerError;
  if (size_bytes != kEchoPathSizeBytes) return AudioProcessing::kBadParameterError;
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  // Before any SetEchoPath the path is the handle's own, which starts empty.
  auto* out = static_cast<std::uint8_t*>(echo_path);
  if (echo_path_.empty()) std::fill(out, out + size_bytes, std::uint8_t{0});
  else std::copy(echo_path_.begin(), echo_path_.end(), out);
  return AudioProcessing::kNoError;
}

int EchoControlMobile::enable_audio_logging(bool, const char*) { return AudioProcessing::kNoError; }
int EchoControlMobile::enable_aecmetrics_logging(bool, const char*) { return AudioProcessing::kNoError; }

int EchoControlMobile::register_buffer_starvation_observer(VoeEcStarvationCallback* observer) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "EchoControlMobileImpl::register_buffer_starvation_observer() AECM is disabled.");
    return -1;
  }
  if (starvation_observer_) {
    APM_LOG(kTraceError, "EchoControlMobileImpl::register_buffer_starvation_observer() is already registered.");
    return -1;
  }
  starvation_observer_ = observer;
  return 0;
}

int EchoControlMobile::deregister_buffer_starvation_observer() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "EchoControlMobileImpl::deregister_buffer_starvation_observer() AECM is disabled.");
    return -1;
  }
  starvation_observer_ = nullptr;
  return 0;
}

int EchoControlMobile::is_buffer_starved(bool* starved) const {
  if (!is_enabled()) return -1;
  if (starved) *starved = buffer_starved_;
  return 0;
}

}  // namespace webrtc
