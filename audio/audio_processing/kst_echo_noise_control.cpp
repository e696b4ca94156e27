#include <algorithm>

#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

int KstNonlinearProcessor::set_comfort_noise_mode(int mode) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  comfort_noise_mode_ = mode;
  APM_LOG(kTraceWarning, "KstNonlinearProcessorImpl::set_comfort_noise_mode(%d)", mode);
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::comfort_noise_mode(int* mode) const {
  if (mode) *mode = comfort_noise_mode_;
  return AudioProcessing::kNoError;
}

int KstNonlinearProcessor::enable_debug_logging(bool enable, const char* path) {
  if (is_enabled()) {
    APM_LOG(kTraceWarning, "KstNonlinearProcessorImpl::enable_debug_logging(%s, %s)", TrueFalse(enable), OrEmpty(path));
  }
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && module() &&
      (module()->echo_control_mobile()->is_enabled() || module()->echo_cancellation()->is_enabled() ||
       module()->noise_suppression()->is_enabled())) {
    return AudioProcessing::kBadParameterError;
  }
  return ProcessingComponent::Enable(enable);
}

int KstEchoNoiseControl::enable_drift_compensation(bool enable) {
  std::lock_guard lock(*lock_);
  drift_compensation_ = enable;
  return Configure();
}

int KstEchoNoiseControl::set_device_sample_rate_hz(int rate) {
  std::lock_guard lock(*lock_);
  if (rate < 8000 || rate > 96000) return AudioProcessing::kBadParameterError;
  device_sample_rate_hz_ = rate;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::enable_audio_logging(bool enable, const char* path) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::enable_audio_logging() enable = %s path = %s", TrueFalse(enable),
          OrEmpty(path));
  return AudioProcessing::kNoError;  // the sum over the handles
}

int KstEchoNoiseControl::register_buffer_starvation_observer(VoeEcStarvationCallback* observer) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstEchoNoiseControlImpl::Echo noise control is disabled.");
    return -1;
  }
  if (starvation_observer_) {
    APM_LOG(kTraceError, "KstEchoNoiseControlImpl::register_buffer_starvation_observer() is already registered.");
    return -1;
  }
  starvation_observer_ = observer;
  return 0;
}

int KstEchoNoiseControl::deregister_buffer_starvation_observer() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstEchoNoiseControlImpl::Echo noise control is disabled.");
    return -1;
  }
  starvation_observer_ = nullptr;
  return 0;
}

int KstEchoNoiseControl::GetEchoLevels(float*, float*) {
  std::lock_guard lock(*lock_);
  return is_enabled() && metrics_ ? AudioProcessing::kNoError : AudioProcessing::kNotEnabledError;
}

int KstEchoNoiseControl::GetEchoCorrelation(float* correlation, int* lag, int) {
  if (correlation) *correlation = 0.0f;
  if (lag) *lag = 0;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::is_buffer_starved(bool* starved) const {
  if (starved) *starved = buffer_starved_;
  return AudioProcessing::kNoError;
}

std::int16_t KstEchoNoiseControl::GetPeakDelayMs(int) const { return 0; }

int KstEchoNoiseControl::TakeResetFlag(bool* reset) {
  if (reset) *reset = false;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::GetErleDb(float* erle_db) const {
  if (erle_db) *erle_db = is_enabled() ? 100.0f : 0.0f;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::set_echo_suppression_level(int level) {
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning,
          "KstEchoNoiseControlImpl::set_echo_suppression_level() Setting AES Echo Suppression Level to %d.", level);
  echo_suppression_level_ = level;
  return Configure();
}

int KstEchoNoiseControl::enable_metrics(bool enable) {
  std::lock_guard lock(*lock_);
  metrics_ = enable;
  return Configure();
}

int KstEchoNoiseControl::GetMetrics(float metrics[kMetricsWords]) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || !metrics_) return AudioProcessing::kNotEnabledError;
  std::fill(metrics, metrics + kMetricsWords, 0.0f);
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::enable_delay_logging(bool enable) {
  std::lock_guard lock(*lock_);
  delay_logging_ = enable;
  return Configure();
}

int KstEchoNoiseControl::GetDelayMetrics(int* median, int* deviation) {
  std::lock_guard lock(*lock_);
  if (!median || !deviation) return AudioProcessing::kNullPointerError;
  if (!is_enabled() || !delay_logging_) return AudioProcessing::kNotEnabledError;
  return AudioProcessing::kNoError;  // the canceller gives no values
}

int KstEchoNoiseControl::set_aux_flag(bool flag) {
  aux_flag_ = flag;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::set_taillength_ms(int ms) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int clamped = std::clamp(ms, 60, 300);
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_taillength_ms() taillength = %d", clamped);
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::tail_length_result(int* ms) const {
  if (ms) *ms = tail_length_result_;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::set_noise_suppression_level(int level) {
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_noise_suppression_level() Setting Noise Suppression Level to %d.",
          level);
  noise_suppression_level_ = level;
  return Configure();
}

int KstEchoNoiseControl::set_delay_mode(int mode, int delay_ms) {
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_delay_mode() Setting Delay Mode =  %d with delay = %d", mode,
          delay_ms);
  delay_mode_ = mode;
  return Configure();
}

int KstEchoNoiseControl::set_psycho_nlp(bool enable) {
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_psycho_nlp() %s Psycho NLP", enable ? "Enabling" : "Disabling");
  psycho_nlp_ = enable;
  return Configure();
}

int KstEchoNoiseControl::set_aec_delay_logging(bool enable, const char*) {
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_aec_delay_logging(%s)", TrueFalse(enable));
  return AudioProcessing::kNoError;
}

KstEchoNoiseControl::Config KstEchoNoiseControl::config() const {
  Config c;
  const int esl = echo_suppression_level_;
  c.nlp_mode = static_cast<std::int16_t>(esl == 0 ? 0 : esl == 1 ? 1 : 2);
  c.skew_mode = drift_compensation_ ? 1 : 0;
  c.metrics_mode = metrics_ ? 1 : 0;
  c.delay_logging = delay_logging_ ? 1 : 0;
  const int nsl = noise_suppression_level_;
  c.noise_mode = static_cast<std::int16_t>(nsl == 0 || nsl == 2 || nsl == 3 ? nsl : 1);
  c.delay_mode = delay_mode_;
  c.psycho_nlp = psycho_nlp_ ? 1 : 0;
  c.delay_ms = kTailLengthMs;
  return c;
}

}  // namespace webrtc
