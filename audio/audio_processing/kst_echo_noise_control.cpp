/*
 * Runs a set of KstAec cancellers that remove echo and noise from the capture signal in place.
 * Render frames are buffered as far end first, and the capture step then cancels each channel
 * against them while updating the echo and buffer starvation flags. Most setters store a field and
 * call Configure, which rebuilds the complete configuration and sends it to the existing handles,
 * so settings made while the component is off take effect at the next Initialize. Handles and most
 * state are guarded by the module lock, which has to be recursive because locked methods call one
 * another.
 */
#include <algorithm>

#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/audio_processing/kst_aec/kst_aec.h"

namespace webrtc {

KstEchoNoiseControl::KstEchoNoiseControl() = default;
KstEchoNoiseControl::~KstEchoNoiseControl() = default;

// A deleter has no way to return an error, so a failed Free is only logged.
void KstEchoNoiseControl::HandleDeleter::operator()(KstAecInstance* handle) const {
  if (KstAec::Free(handle) != 0) APM_LOG(kTraceError, "KstEchoNoiseControlImpl WebRtcAec_Free error.");
}

// Refuses to start beside the echo canceller, the mobile echo control or the noise suppressor,
// since the capture signal would then be processed twice. Those must be turned off first.
// Disabling skips this check.
int KstEchoNoiseControl::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && module() &&
      (module()->echo_control_mobile()->is_enabled() || module()->echo_cancellation()->is_enabled() ||
       module()->noise_suppression()->is_enabled())) {
    return AudioProcessing::kBadParameterError;
  }
  return EnableAndInitialize(enable);
}

// Creates the handles if their number no longer fits the channel layout, then initializes and
// configures them. One reverse, one output and two input channels give two handles. An unchanged
// count keeps the handles but still initializes them again.
int KstEchoNoiseControl::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int count = module() ? module()->num_reverse_channels() * module()->num_output_channels() *
                                   module()->num_input_channels()
                             : 1;
  if (static_cast<int>(handles_.size()) != count) {
    // A changed count discards the old handles completely, and a failed creation empties the list
    // again, so a partly built set is not left behind.
    handles_.clear();
    for (int i = 0; i < count; ++i) {
      KstAecInstance* handle = nullptr;
      if (KstAec::Create(&handle) != 0 || handle == nullptr) {
        APM_LOG(kTraceError, "KstEchoNoiseControlImpl WebRtcAec_Create error.");
        handles_.clear();
        return AudioProcessing::kCreationFailedError;
      }
      handles_.emplace_back(handle);
    }
  }
  for (const Handle& handle : handles_) {
    if (InitializeHandle(handle.get()) != 0) {
      APM_LOG(kTraceError, "KstEchoNoiseControlImpl WebRtcAec_Init error.");
      return GetHandleError(handle.get());
    }
  }
  if (const int result = Configure(); result != AudioProcessing::kNoError) return result;
  // A drift value from before the restart does not count. With drift compensation on, a new one
  // must be set before the next capture frame.
  stream_drift_set_ = false;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::InitializeHandle(KstAecInstance* handle) const {
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  return KstAec_Init(handle, rate, device_sample_rate_hz_);
}

// Sends one record to the handles. A failing handle does not stop the loop, so the others still
// get the new settings, and the first error is the one returned. With no handles the result is
// kNoError, which is why setters succeed before the component is enabled.
int KstEchoNoiseControl::Configure() {
  const Config c = config();
  KstAecConfig record;
  record.nlpMode = c.nlp_mode;
  record.skewMode = c.skew_mode;
  record.metricsMode = c.metrics_mode;
  // The field called reserved16 carries the delay logging switch.
  record.reserved16 = c.delay_logging;
  record.noiseMode = c.noise_mode;
  record.delayMode = c.delay_mode;
  record.psychoNlp = c.psycho_nlp;
  record.spare = c.spare;
  record.delayMs = c.delay_ms;
  record.reserved32 = c.reserved;
  int first_error = AudioProcessing::kNoError;
  for (const Handle& handle : handles_) {
    if (KstAec_Config(handle.get(), record) != 0) {
      APM_LOG(kTraceError, "KstEchoNoiseControlImpl WebRtcAec_set_config error.");
      if (first_error == AudioProcessing::kNoError) first_error = GetHandleError(handle.get());
    }
  }
  return first_error;
}

// Turns a handle's last error into an AudioProcessing code, so it should be called right after the
// failing call. The warning code is kept apart because ProcessCaptureAudio continues after it.
int KstEchoNoiseControl::GetHandleError(const KstAecInstance* handle) const {
  switch (KstAec_GetLastError(handle)) {
    case 12001: return AudioProcessing::kUnsupportedFunctionError;
    case KST_AEC_BAD_PARAMETER_ERROR: return AudioProcessing::kBadParameterError;
    case KST_AEC_BAD_PARAMETER_WARNING: return AudioProcessing::kBadStreamParameterWarning;
    default: return AudioProcessing::kUnspecifiedError;
  }
}

// Buffers the low band of the render channels as far end, with the reverse channel innermost, so
// render channel j goes to handles i * channels + j. The first failure ends the call, and the
// handles after it do not get this frame.
int KstEchoNoiseControl::ProcessRenderAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int outputs = module() ? module()->num_output_channels() : 1;
  std::size_t index = 0;
  for (int i = 0; i < outputs; ++i) {
    for (int j = 0; j < audio->num_channels() && index < handles_.size(); ++j, ++index) {
      KstAecInstance* handle = handles_[index].get();
      if (KstAec_BufferFarend(handle, audio->low_pass_split_data(j),
                              static_cast<std::int16_t>(audio->samples_per_split_channel())) != 0)
        return GetHandleError(handle);
    }
  }
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  // The stream delay must be set before the capture frame, and so must the drift when compensation
  // is on. Either omission returns before any samples are changed.
  if (module() && !module()->was_stream_delay_set()) return AudioProcessing::kStreamParameterNotSetError;
  if (drift_compensation_ && !stream_drift_set_) {
    APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::ProcessCaptureAudio drift_compensation_enabled_ error");
    return AudioProcessing::kStreamParameterNotSetError;
  }
  // Cleared for each frame and set again if at least one handle reports echo, so the flag
  // describes the current frame only.
  stream_has_echo_ = false;
  const int delay_ms = module() ? module()->stream_delay_ms() : 0;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  const auto samples = static_cast<std::int16_t>(audio->samples_per_split_channel());
  std::size_t index = 0;
  for (int i = 0; i < audio->num_channels() && index < handles_.size(); ++i) {
    std::int16_t* low = audio->low_pass_split_data(i);
    std::int16_t* high = audio->high_pass_split_data(i);
    // Input and output are the same buffers. With two reverse channels the second handle therefore
    // works on what the first has already cleaned, which removes the echo of both far ends in
    // turn.
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      KstAecInstance* handle = handles_[index].get();
      // The fill level is read before Process, which works on the buffered far end.
      const int far_ms = KstAec_GetFarBufferMs(handle);
      // The flag holds for 100 frames after the far end recovers.
      if (far_ms < 20) {
        buffer_starved_ = true;
        starvation_countdown_ = 100;
      } else if (starvation_countdown_ > 0) {
        --starvation_countdown_;
      } else {
        buffer_starved_ = false;
      }
      // The counter advances once per handle, not once per frame, so with two handles the observer
      // is called every 50 frames. It gets the current fill level and stream delay whether or not
      // the buffer is starved.
      if (++report_counter_ >= 100) {
        report_counter_ = 0;
        if (starvation_observer_) starvation_observer_->onEcStarvation(far_ms, delay_ms);
      }
      if (KstAec::Process(handle, low, high, low, high, samples, static_cast<std::int16_t>(delay_ms),
                          stream_drift_samples_) != 0) {
        const int error = GetHandleError(handle);
        // The delay warning leaves a processed frame.
        if (error != AudioProcessing::kBadStreamParameterWarning) {
          APM_LOG(kTraceError, "KstEchoNoiseControlImpl WebRtcAec_Process error.");
          return error;
        }
      }
      int status = 0;
      if (KstAec_GetEchoStatus(handle, &status) != 0) {
        APM_LOG(kTraceError, "KstEchoNoiseControlImpl WebRtcAec_get_echo_status error.");
        return GetHandleError(handle);
      }
      if (status == 1) stream_has_echo_ = true;
    }
  }
  // The drift value is good for one frame and has to be set again before the next. An error return
  // above skips this line and leaves it set.
  stream_drift_set_ = false;
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::enable_drift_compensation(bool enable) {
  std::lock_guard lock(*lock_);
  drift_compensation_ = enable;
  return Configure();
}

// Accepts 8000 to 96000 inclusive. The rate reaches the handles only through KstAec_Init, so a
// full Initialize is needed rather than Configure. While the component is off the rate is stored
// and used later.
int KstEchoNoiseControl::set_device_sample_rate_hz(int rate) {
  std::lock_guard lock(*lock_);
  if (rate < 8000 || rate > 96000) return AudioProcessing::kBadParameterError;
  device_sample_rate_hz_ = rate;
  return Initialize();
}

int KstEchoNoiseControl::enable_audio_logging(bool enable, const char* path) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::enable_audio_logging() enable = %s path = %s", TrueFalse(enable),
          OrEmpty(path));
  // The handle list only changes under the module lock.
  std::lock_guard lock(*lock_);
  // Returns the sum of the results of starting the dumps, and 0 when stopping them. The handle
  // index is passed so that dumps under the same path can be told apart.
  int sum = 0;
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (enable) {
      sum += KstAec_EnableDumps(handles_[i].get(), OrEmpty(path), static_cast<int>(i));
    } else {
      KstAec_DisableDumps(handles_[i].get());
    }
  }
  return sum;
}

// Holds one observer at a time and does not own it, so it must outlive its registration. The
// component has to be on both to register and to deregister.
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

// While off, the outputs are set to 0 with kNoError and null pointers are tolerated. Once on, both
// pointers are required and handle must be a valid index.
int KstEchoNoiseControl::GetEchoCorrelation(float* correlation, int* lag, int handle) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    if (correlation) *correlation = 0.0f;
    if (lag) *lag = 0;
    return AudioProcessing::kNoError;
  }
  if (!correlation || !lag) return AudioProcessing::kNullPointerError;
  if (handle < 0 || handle >= static_cast<int>(handles_.size())) return AudioProcessing::kBadParameterError;
  return KstAec_GetEchoCorrelation(handles_[handle].get(), correlation, lag);
}

int KstEchoNoiseControl::is_buffer_starved(bool* starved) const {
  if (starved) *starved = buffer_starved_;
  return AudioProcessing::kNoError;
}

// A bad index or a component that is off gives 0, which callers cannot tell from a real delay of
// 0.
std::int16_t KstEchoNoiseControl::GetPeakDelayMs(int handle) const {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || handle < 0 || handle >= static_cast<int>(handles_.size())) return 0;
  return static_cast<std::int16_t>(KstAec_GetPeakDelayMs(handles_[handle].get()));
}

// Reading clears the flags on all handles, so a second call returns false until another reset
// happens.
int KstEchoNoiseControl::TakeResetFlag(bool* reset) {
  std::lock_guard lock(*lock_);
  bool any = false;
  if (is_enabled()) {
    // Every handle is asked, so each one's flag is cleared.
    for (const Handle& handle : handles_) any = KstAec_TakeResetFlag(handle.get()) != 0 || any;
  }
  if (reset) *reset = any;
  return AudioProcessing::kNoError;
}

// Reports the weakest handle, since that one limits the result: 12 dB and 7 dB give 7 dB. The
// search starts from 100, which is therefore also the upper limit, and the value is 0 while the
// component is off.
int KstEchoNoiseControl::GetErleDb(float* erle_db) const {
  std::lock_guard lock(*lock_);
  float smallest = 0.0f;
  if (is_enabled()) {
    smallest = 100.0f;
    for (const Handle& handle : handles_) smallest = std::min(smallest, KstAec_GetErleDb(handle.get()));
  }
  if (erle_db) *erle_db = smallest;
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

// Takes the figures of handle 0 alone. The array is written only on success, so a caller that
// ignores the result must fill it itself.
int KstEchoNoiseControl::GetMetrics(float metrics[kMetricsWords]) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || !metrics_) return AudioProcessing::kNotEnabledError;
  if (handles_.empty()) return AudioProcessing::kUnspecifiedError;
  KstAecMetrics m;
  if (KstAec_GetMetrics(handles_[0].get(), &m) != 0) {
    APM_LOG(kTraceError, "KstEchoNoiseControlImpl::GetMetrics() error.");
    return GetHandleError(handles_[0].get());
  }
  // The order is a contract with KstDspController::AccumulateStatistics, which picks the words by
  // number. For example, word 7 is the far buffer level, of which it keeps the minimum.
  const float words[kMetricsWords] = {static_cast<float>(m.zero), m.erleDb,   m.delayMs,  m.filteredDelayMs,
                                      m.knownDelayMs,            m.peakDelayMs, m.divergence, m.farBufferMs,
                                      m.drift[0],                m.drift[1],   m.skew,     static_cast<float>(m.softResets)};
  std::copy(words, words + kMetricsWords, metrics);
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::enable_delay_logging(bool enable) {
  std::lock_guard lock(*lock_);
  delay_logging_ = enable;
  return Configure();
}

// Null pointers are rejected before the enabled test, so that error comes back even while off.
// Delay logging must have been switched on through enable_delay_logging.
int KstEchoNoiseControl::GetDelayMetrics(int* median, int* deviation) {
  std::lock_guard lock(*lock_);
  if (!median || !deviation) return AudioProcessing::kNullPointerError;
  if (!is_enabled() || !delay_logging_) return AudioProcessing::kNotEnabledError;
  if (handles_.empty()) return AudioProcessing::kUnspecifiedError;
  if (KstAec_GetDelayMetrics(handles_[0].get(), median, deviation) != 0) {
    APM_LOG(kTraceError, "KstEchoNoiseControlImpl::WebRtcAec_GetDelayMetrics error.");
    return GetHandleError(handles_[0].get());
  }
  return AudioProcessing::kNoError;
}

int KstEchoNoiseControl::set_aux_flag(bool flag) {
  aux_flag_ = flag;
  return AudioProcessing::kNoError;
}

// Goes directly to the handles and not through Configure, so a call while the component is off
// stores nothing yet returns kNoError. Lengths are limited to 60 to 300 ms: 20 becomes 60 and 500
// becomes 300.
int KstEchoNoiseControl::set_taillength_ms(int ms) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int clamped = std::clamp(ms, 60, 300);
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_taillength_ms() taillength = %d", clamped);
  // The handle list only changes under the module lock.
  std::lock_guard lock(*lock_);
  const int inputs = module() ? module()->num_input_channels() : 1;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  std::size_t index = 0;
  for (int i = 0; i < inputs; ++i) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      // Each pass overwrites the result, so tail_length_result returns what the last handle
      // answered.
      tail_length_result_ = KstAec_SetTailLength(handles_[index].get(), clamped);
    }
  }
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

int KstEchoNoiseControl::set_aec_delay_logging(bool enable, const char* path) {
  APM_LOG(kTraceWarning, "KstEchoNoiseControlImpl::set_aec_delay_logging(%s)", TrueFalse(enable));
  // The handle list only changes under the module lock.
  std::lock_guard lock(*lock_);
  // Buffer logging runs on handle 0 only. The component need not be on, but without handles the
  // call has no effect.
  if (!handles_.empty()) KstAec_SetBufferLogging(handles_[0].get(), path, enable);
  return AudioProcessing::kNoError;
}

// Translates the stored settings into the values KstAec_Config receives. Configure calls it under
// the lock, so the fields belong to one consistent set.
KstEchoNoiseControl::Config KstEchoNoiseControl::config() const {
  Config c;
  const int esl = echo_suppression_level_;
  // Levels 0 and 1 pass through and any other value gives 2, so a level of 5 selects the same mode
  // as 2.
  c.nlp_mode = static_cast<std::int16_t>(esl == 0 ? 0 : esl == 1 ? 1 : 2);
  c.skew_mode = drift_compensation_ ? 1 : 0;
  c.metrics_mode = metrics_ ? 1 : 0;
  c.delay_logging = delay_logging_ ? 1 : 0;
  const int nsl = noise_suppression_level_;
  // Levels 0, 2 and 3 are kept and anything else falls back to 1, so both 7 and -1 become 1.
  c.noise_mode = static_cast<std::int16_t>(nsl == 0 || nsl == 2 || nsl == 3 ? nsl : 1);
  c.delay_mode = delay_mode_;
  c.psycho_nlp = psycho_nlp_ ? 1 : 0;
  c.delay_ms = kTailLengthMs;
  return c;
}

}  // namespace webrtc
