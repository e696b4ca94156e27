/*
 * Wraps two echo cancellers as components of the audio module: EchoCancellation drives the
 * WebRtcAec functions, EchoControlMobile the canceller in the 0.3 library, and within one module
 * neither can be enabled while the other is. Both keep one handle per pair of output and reverse
 * channel. Far-end frames enter through ProcessRenderAudio; ProcessCaptureAudio then works on the
 * near end in place, needs the stream delay set first, and watches how much far end is waiting.
 * Settings such as the suppression level or routing mode are stored and reach the handles through
 * Configure. Handles are used under lock_.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "audio/audio_processing/aec/aec_front_end.h"
#include "audio/audio_processing/apm03_library.h"
#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"

namespace webrtc {

EchoCancellation::EchoCancellation() = default;
EchoCancellation::~EchoCancellation() = default;

// Each handle owns its canceller, so clearing handles_ frees them through here.
void EchoCancellation::HandleDeleter::operator()(AecFrontEnd* handle) const { WebRtcAec_Free(handle); }

int EchoCancellation::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  // Only enabling is checked, so the component can always be turned off. EchoControlMobile::Enable
  // makes the mirrored check, and the two must be changed together.
  if (enable && module() && module()->echo_control_mobile()->is_enabled()) return AudioProcessing::kBadParameterError;
  return EnableAndInitialize(enable);
}

// set_device_sample_rate_hz calls this with lock_ already held, so lock_ has to be a mutex that
// the same thread can take twice.
int EchoCancellation::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int pairs = module() ? module()->num_output_channels() * module()->num_reverse_channels() : 1;
  // Two output and two reverse channels need 2 * 2 = 4 handles. Existing handles are kept when the
  // count still fits and are only re-initialised below; otherwise all are made anew. A creation
  // that fails part way leaves a shorter list, which the next call finds not to fit and rebuilds.
  if (static_cast<int>(handles_.size()) != pairs) {
    handles_.clear();
    for (int i = 0; i < pairs; ++i) {
      AecFrontEnd* handle = nullptr;
      if (WebRtcAec_Create(&handle) != 0) return AudioProcessing::kCreationFailedError;
      handles_.emplace_back(handle);
    }
  }
  for (const Handle& handle : handles_) {
    if (InitializeHandle(handle.get()) != 0) return GetHandleError(handle.get());
  }
  if (const int result = Configure(); result != AudioProcessing::kNoError) return result;
  // A drift value given before the restart no longer counts: with drift compensation on, the next
  // capture frame needs a new one.
  stream_drift_set_ = false;
  delay_finder_.Reset();
  return AudioProcessing::kNoError;
}

int EchoCancellation::InitializeHandle(AecFrontEnd* handle) const {
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  return WebRtcAec_Init(handle, rate, device_sample_rate_hz_);
}

AecConfig EchoCancellation::HandleConfig() const {
  AecConfig config;
  config.nlpMode = static_cast<std::int16_t>(suppression_level_.load());
  config.skewMode = drift_compensation_ ? 1 : 0;
  config.metricsMode = metrics_ ? 1 : 0;
  config.delay_logging = delay_logging_ ? 1 : 0;
  return config;
}

// Each handle is given the configuration even after an earlier one has refused it, and the caller
// gets the first error. Without handles this returns kNoError; the stored settings are then
// applied once Initialize has made some.
int EchoCancellation::Configure() {
  const AecConfig config = HandleConfig();
  int first_error = AudioProcessing::kNoError;
  for (const Handle& handle : handles_) {
    if (WebRtcAec_set_config(handle.get(), config) != 0 && first_error == AudioProcessing::kNoError)
      first_error = GetHandleError(handle.get());
  }
  return first_error;
}

// A failed library call only says that it failed; the cause is read from the handle afterwards and
// mapped to the module's codes. The warning is kept apart from the errors because
// ProcessCaptureAudio carries on after it.
int EchoCancellation::GetHandleError(AecFrontEnd* handle) const {
  switch (WebRtcAec_get_error_code(handle)) {
    case kAecUnsupportedFunctionError: return AudioProcessing::kUnsupportedFunctionError;
    case kAecBadParameterError: return AudioProcessing::kBadParameterError;
    case kAecBadParameterWarning: return AudioProcessing::kBadStreamParameterWarning;
    default: return AudioProcessing::kUnspecifiedError;
  }
}

int EchoCancellation::ProcessRenderAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || handles_.empty()) return AudioProcessing::kNoError;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  delay_finder_.AddFar(audio->low_pass_split_data(0), audio->samples_per_split_channel());
  std::size_t index = 0;
  // Handles are ordered by output channel, then by reverse channel: index = output * reverse + j.
  // With two of each, handles 0 to 3 receive far channels 0, 1, 0, 1, and ProcessCaptureAudio has
  // to walk them in the same order.
  while (index < handles_.size()) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      AecFrontEnd* handle = handles_[index].get();
      if (WebRtcAec_BufferFarend(handle, audio->low_pass_split_data(j), audio->samples_per_split_channel()) != 0)
        return GetHandleError(handle);
    }
  }
  return AudioProcessing::kNoError;
}

// A far end below 20 ms keeps the starved flag raised for 100 frames; the counter decides when
// a starving canceller is re-initialised.
void EchoCancellation::WatchFarBuffer(int far_ms) {
  // The counter returns to 0 on every 101st low reading, the moment at which the caller may reset
  // the handle. Readings of 20 ms or more leave it standing, so the low ones need not be
  // consecutive. There is one reading per handle, so two handles count twice as fast. After the
  // far end recovers, 100 readings use up the hold and the next one lowers the flag.
  if (far_ms < 20) {
    if (++starvation_counter_ > 100) starvation_counter_ = 0;
    buffer_starved_ = true;
    starvation_hold_ = 100;
  } else if (starvation_hold_ > 0) {
    --starvation_hold_;
  } else {
    buffer_starved_ = false;
  }
}

int EchoCancellation::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  if (module() && !module()->was_stream_delay_set()) return AudioProcessing::kStreamParameterNotSetError;
  // With compensation on, a drift value serves one frame: the flag is cleared at the end of this
  // method.
  if (drift_compensation_ && !stream_drift_set_) return AudioProcessing::kStreamParameterNotSetError;
  stream_has_echo_ = false;
  const int delay_ms = module() ? module()->stream_delay_ms() : 0;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  const int samples = audio->samples_per_split_channel();
  // Read once so that shifting down and back up use the same count; set_mic_signal_shift_bits does
  // not take lock_ and may change the member meanwhile.
  const int bits = mic_shift_bits_;
  delay_finder_.AddNear(audio->low_pass_split_data(0), samples);
  // Only the canceller call gets this delay. The starvation check and the observer go on using the
  // reported delay_ms.
  const int filter_delay_ms = delay_finder_.DelayMs(delay_ms, tail_length_result_);
  std::size_t index = 0;
  for (int i = 0; i < audio->num_channels() && index < handles_.size(); ++i) {
    std::int16_t* low = audio->low_pass_split_data(i);
    std::int16_t* high = audio->high_pass_split_data(i);
    // With several reverse channels the handles work in series on one capture channel: each takes
    // the samples the previous one wrote back and treats them against its own far channel.
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      AecFrontEnd* handle = handles_[index].get();
      // Lowers the level before the canceller and restores it afterwards, at the cost of the low
      // bits: with 2 bits, 1003 becomes 250 and comes back as 1000. The way up multiplies because
      // left-shifting a negative value was undefined before C++20. A missing high band is skipped.
      auto shift = [&](bool right) {
        if (!mic_shift_on_) return;
        for (std::int16_t* band : {low, high}) {
          if (band == nullptr) continue;
          for (int k = 0; k < samples; ++k)
            band[k] = static_cast<std::int16_t>(right ? band[k] >> bits : band[k] * (1 << bits));
        }
      };
      shift(true);
      const auto far_ms = static_cast<std::int16_t>(WebRtcAec_GetFarBufferMs(handle));
      WatchFarBuffer(far_ms);
      // The observer is called on every 100th pass whether or not the far end is low, so it
      // receives a regular report. Passes are counted per handle, and the call is made with lock_
      // held.
      if (++report_counter_ >= 100) {
        if (starvation_observer_) starvation_observer_->onEcStarvation(far_ms, delay_ms);
        report_counter_ = 0;
      }
      // A far end that already holds what a re-initialised handle would keep for this delay is
      // not starving: a reported delay of a few ms keeps it below 20 ms for good, and resetting
      // there only threw the learnt echo path away every second.
      if (far_ms < 20 && starvation_counter_ == 0 && far_ms < WebRtcAec_StartupBufferMs(handle, delay_ms)) {
        APM_LOG(kTraceWarning,
                "EchoCancellationImpl::ProcessCaptureAudio() Possible buffer starvation in AEC. Resetting AEC.");
        // Initialisation sets the stock configuration: the component's is given back, or the
        // drift compensation, suppression level, metrics and delay logging would be lost.
        if (InitializeHandle(handle) == 0) WebRtcAec_set_config(handle, HandleConfig());
      }
      const int result = WebRtcAec_Process_ext(handle, low, high, low, high, samples, filter_delay_ms,
                                             stream_drift_samples_);
      // Only the first handle's figure is passed on, in keeping with the finder's other input,
      // which is channel 0 of both ends.
      if (index == 0) delay_finder_.AddRemovedDb(WebRtcAec_GetInstantErle(handle));
      // Undone before the result is examined, so that an error return below does not leave the
      // samples at the lowered level.
      shift(false);
      if (result != 0) {
        const int error = GetHandleError(handle);
        if (error != AudioProcessing::kBadStreamParameterWarning) return error;
      }
      int status = 0;
      if (WebRtcAec_get_echo_status(handle, &status) != 0) return GetHandleError(handle);
      if (status == 1) stream_has_echo_ = true;
    }
  }
  stream_drift_set_ = false;
  return AudioProcessing::kNoError;
}

// The core belongs to the first handle and the lock is released on return, so the pointer must not
// be used after a call that rebuilds the handles, such as Initialize with a new channel count.
aec::AecCore* EchoCancellation::aec_core() {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || handles_.empty()) return nullptr;
  return WebRtcAec_aec_core(handles_[0].get());
}

int EchoCancellation::enable_drift_compensation(bool enable) {
  std::lock_guard lock(*lock_);
  // Stored before it is applied, so the choice stays even if a handle refuses the configuration.
  drift_compensation_ = enable;
  return Configure();
}

// The rate is an argument of handle initialisation and not part of AecConfig, so a change restarts
// all handles. Both limits, 8000 and 96000, are accepted. While the component is disabled the rate
// is only stored.
int EchoCancellation::set_device_sample_rate_hz(int rate) {
  std::lock_guard lock(*lock_);
  if (rate < 8000 || rate > 96000) return AudioProcessing::kBadParameterError;
  device_sample_rate_hz_ = rate;
  return Initialize();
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
  // The handle list only changes under the module lock.
  std::lock_guard lock(*lock_);
  int sum = 0;
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (enable) {
      // The leading :: selects the library function; without it the name would find this method.
      // Results are added up over the handles, while disabling adds nothing and returns 0.
      sum += ::enable_aecmetrics_logging(handles_[i].get(), path, static_cast<int>(i));
    } else {
      WebRtcAec_DisableMetricsLogging(handles_[i].get());
    }
  }
  return sum;
}

// There is one observer at a time, and a second registration is refused until the first is
// removed. Only the pointer is kept, so the observer must live until then. Removal also needs the
// component enabled, so it has to come before disabling.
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

int EchoCancellation::GetEchoLevels(float* erl, float* erle) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || !metrics_) return AudioProcessing::kNotEnabledError;
  if (handles_.empty()) return AudioProcessing::kUnspecifiedError;
  // The library call takes erle before erl, the reverse of this method's parameters.
  if (WebRtcAec_GetErlErle(handles_[0].get(), erle, erl) != 0) return GetHandleError(handles_[0].get());
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetEchoCorrelation(float* correlation, int* lag, int handle) {
  std::lock_guard lock(*lock_);
  // While disabled, zeros count as a valid answer and either pointer may be null; while enabled
  // both are required. The last line returns the library's own result, not one mapped by
  // GetHandleError.
  if (!is_enabled()) {
    if (correlation) *correlation = 0.0f;
    if (lag) *lag = 0;
    return AudioProcessing::kNoError;
  }
  if (!correlation || !lag) return AudioProcessing::kNullPointerError;
  if (handle < 0 || handle >= static_cast<int>(handles_.size())) return AudioProcessing::kBadParameterError;
  return WebRtcAec_GetEchoCorrelation(handles_[handle].get(), correlation, lag);
}

int EchoCancellation::is_buffer_starved(bool* starved) const {
  if (starved) *starved = buffer_starved_;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetPeakDelayMs(int handle) const {
  std::lock_guard lock(*lock_);
  // A disabled component and a bad index both give 0, which the caller cannot tell from a delay of
  // 0.
  if (!is_enabled() || handle < 0 || handle >= static_cast<int>(handles_.size())) return 0;
  return WebRtcAec_GetDelayMs(handles_[handle].get());
}

int EchoCancellation::TakeResetFlag(bool* reset) {
  std::lock_guard lock(*lock_);
  bool any = false;
  if (is_enabled()) {
    // The call stands before "|| any" so that each handle's flag is taken. The other way round,
    // the first raised flag would stop the evaluation and leave the later ones to show up in the
    // next query.
    for (const Handle& handle : handles_) any = WebRtcAec_TakeResetFlag(handle.get()) > 0 || any;
  }
  if (reset) *reset = any;
  return AudioProcessing::kNoError;
}

int EchoCancellation::GetErleDb(float* erle_db) const {
  std::lock_guard lock(*lock_);
  float smallest = 0.0f;
  if (is_enabled()) {
    // Starts at 100, which caps the answer, and keeps the weakest handle: 12 and 7 dB give 7. A
    // disabled component answers 0.
    smallest = 100.0f;
    for (const Handle& handle : handles_) smallest = std::min(smallest, WebRtcAec_GetInstantErle(handle.get()));
  }
  if (erle_db) *erle_db = smallest;
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_aec_nlp_delay_filtering(bool enable) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_aec_nlp_delay_filtering(%s)", TrueFalse(enable));
  std::lock_guard lock(*lock_);
  // This switch goes straight to the present handles and is not part of HandleConfig, so Configure
  // does not pass it on again.
  for (const Handle& handle : handles_) WebRtcAec_SetNlpDelayFiltering(handle.get(), enable ? 1 : 0);
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_suppression_level(int level) {
  std::lock_guard lock(*lock_);
  if (level < kLowSuppression || level > kHighSuppression) return AudioProcessing::kBadParameterError;
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_suppression_level() Setting AES Suppression Level to %d.", level);
  // HandleConfig passes this number on unchanged as nlpMode, so the suppression constants must
  // keep the values the library expects.
  suppression_level_ = level;
  return Configure();
}

int EchoCancellation::enable_metrics(bool enable) {
  std::lock_guard lock(*lock_);
  metrics_ = enable;
  return Configure();
}

int EchoCancellation::GetMetrics(Metrics* metrics) {
  std::lock_guard lock(*lock_);
  if (!metrics) return AudioProcessing::kNullPointerError;
  if (!is_enabled() || !metrics_) return AudioProcessing::kNotEnabledError;
  *metrics = Metrics{};
  // The result has been reset by now, so this error and a library failure come with default
  // figures; the returns above leave the caller's struct untouched.
  if (handles_.empty()) return AudioProcessing::kUnspecifiedError;
  AecMetrics m;
  if (WebRtcAec_GetMetrics(handles_[0].get(), &m) != 0) return GetHandleError(handles_[0].get());
  // Fills EchoStatistic by position, which relies on its fields being in the order instant,
  // average, max, min.
  auto copy = [](const AecLevel& from, EchoStatistic& to) { to = {from.instant, from.average, from.max, from.min}; };
  copy(m.erl, metrics->echo_return_loss);
  copy(m.erle, metrics->echo_return_loss_enhancement);
  copy(m.rerl, metrics->residual_echo_return_loss);
  copy(m.aNlp, metrics->a_nlp);
  return AudioProcessing::kNoError;
}

int EchoCancellation::enable_delay_logging(bool enable) {
  std::lock_guard lock(*lock_);
  delay_logging_ = enable;
  return Configure();
}

int EchoCancellation::GetDelayMetrics(int* median, int* std) {
  std::lock_guard lock(*lock_);
  if (!median || !std) return AudioProcessing::kNullPointerError;
  if (!is_enabled() || !delay_logging_) return AudioProcessing::kNotEnabledError;
  if (handles_.empty()) return AudioProcessing::kUnspecifiedError;
  if (WebRtcAec_GetDelayMetrics(handles_[0].get(), median, std) != 0) return GetHandleError(handles_[0].get());
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_aux_flag(bool flag) {
  aux_flag_ = flag;
  return AudioProcessing::kNoError;
}

int EchoCancellation::set_taillength_ms(int ms) {
  if (!is_enabled()) return AudioProcessing::kNoError;
  // Out-of-range values are moved to the nearest limit, not refused: 10 becomes 20 and 200 becomes
  // 140.
  const int clamped = std::clamp(ms, 20, 140);
  APM_LOG(kTraceWarning, "EchoCancellationImpl::set_taillength_ms() taillength = %d", clamped);
  std::lock_guard lock(*lock_);
  const int inputs = module() ? module()->num_input_channels() : 1;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  std::size_t index = 0;
  for (int i = 0; i < inputs; ++i) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      // The last handle reached decides the stored result, which ProcessCaptureAudio hands to the
      // delay finder with every frame.
      tail_length_result_ = static_cast<std::int16_t>(WebRtcAec_SetTailLength(handles_[index].get(), clamped));
    }
  }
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
  // An error code here does not mean that nothing changed: 0 or less switches the shift off, and 5
  // switches it on with 3 bits, yet both return kBadParameterError. Only 1 to 3 return kNoError.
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

namespace {
void closeDump(std::FILE*& file) {
  // The pointer is cleared through the reference, so a second close does nothing and writeSamples
  // sees that the dump is off.
  if (file) std::fclose(file);
  file = nullptr;
}
// Opens path + name for binary writing unless open; false when it cannot be.
bool openDump(std::FILE*& file, const char* path, const char* name) {
  // An open file is kept even if path has changed; it has to be closed before the dump can move.
  if (file) return true;
  // No separator is added: "logs/" gives logs/aecmFar.pcm, but "logs" gives logsaecmFar.pcm.
  file = std::fopen((std::string(path) + name).c_str(), "wb");
  return file != nullptr;
}
void writeSamples(std::FILE* file, const std::int16_t* samples, int count) {
  if (file) std::fwrite(samples, sizeof *samples, static_cast<std::size_t>(count), file);
}
}  // namespace

int EchoControlMobile::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  if (enable && module() && module()->echo_cancellation()->is_enabled()) return AudioProcessing::kBadParameterError;
  // Checked only when enabling, so turning the component off works without the library. The
  // processing methods rely on this check and use the library pointer without testing it.
  if (enable && Apm03Library::Get() == nullptr) {
    APM_LOG(kTraceError, "EchoControlMobileImpl: the 0.3 library is missing: %s", Apm03Library::LoadError().c_str());
    return AudioProcessing::kUnsupportedComponentError;
  }
  return EnableAndInitialize(enable);
}

int EchoControlMobile::InitializeHandles(int count) {
  const Apm03Library* library = Apm03Library::Get();
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  const void* path = echo_path_.empty() ? nullptr : echo_path_.data();
  for (int i = 0; i < count && i < static_cast<int>(handles_.size()); ++i) {
    // Assigning frees the previous canceller with the aecm_free stored beside it. The new one
    // starts from the path given to SetEchoPath, or from null if there is none, so whatever the
    // old one had learnt is dropped; Configure is the way to keep it.
    handles_[i] = Apm03Handle(library->aecm_create(rate, routing_mode_, comfort_noise_ ? 1 : 0, path), library->aecm_free);
    if (!handles_[i]) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

int EchoControlMobile::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  if (module() && module()->sample_rate_hz() == 32000) {
    APM_LOG(kTraceError, "AECM only supports 16 kHz or lower sample rates");
    return AudioProcessing::kBadSampleRateError;
  }
  if (Apm03Library::Get() == nullptr) return AudioProcessing::kUnsupportedComponentError;
  const int pairs = module() ? module()->num_output_channels() * module()->num_reverse_channels() : 1;
  handles_.clear();
  // Empty placeholders set the list's length, because InitializeHandles only replaces entries that
  // exist.
  for (int i = 0; i < pairs; ++i) handles_.emplace_back(nullptr, nullptr);
  far_waiting_ = 0;
  return InitializeHandles(pairs);
}

// 0.3 takes routing and comfort noise only when a canceller is made; a new setting makes the
// handles again, keeping the echo path each has learnt.
int EchoControlMobile::Configure() {
  if (!is_enabled() || handles_.empty()) return AudioProcessing::kNoError;
  const Apm03Library* library = Apm03Library::Get();
  for (Apm03Handle& handle : handles_) {
    std::uint8_t learnt[kEchoPathSizeBytes];
    // Read from the old handle before the assignment below frees it. If it cannot be read, the new
    // canceller is created with a null path.
    const bool has_path = library->aecm_get_echo_path(handle.get(), learnt, kEchoPathSizeBytes) == 0;
    const int rate = module() ? module()->sample_rate_hz() : 16000;
    handle = Apm03Handle(library->aecm_create(rate, routing_mode_, comfort_noise_ ? 1 : 0, has_path ? learnt : nullptr),
                         library->aecm_free);
    if (!handle) return AudioProcessing::kUnspecifiedError;
  }
  return AudioProcessing::kNoError;
}

int EchoControlMobile::FarBufferMs() const {
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  // Rounds down: at 16000 Hz 320 samples are 20 ms, but 319 are 19 ms and already count as low.
  return static_cast<int>(far_waiting_ * 1000 / rate);
}

int EchoControlMobile::ProcessRenderAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (handles_.empty()) return AudioProcessing::kNoError;
  const Apm03Library* library = Apm03Library::Get();
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  std::size_t index = 0;
  while (index < handles_.size()) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      if (index == 0) writeSamples(far_dump_, audio->low_pass_split_data(j), audio->samples_per_split_channel());
      if (library->aecm_render(handles_[index].get(), audio->low_pass_split_data(j)) != 0)
        return AudioProcessing::kUnspecifiedError;
    }
  }
  // Added once per frame, outside the loop: the handles receive the same stretch of time, so
  // counting per handle would overstate what is waiting.
  far_waiting_ += audio->samples_per_split_channel();
  return AudioProcessing::kNoError;
}

int EchoControlMobile::ProcessCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  if (module() && !module()->was_stream_delay_set()) return AudioProcessing::kStreamParameterNotSetError;
  const Apm03Library* library = Apm03Library::Get();
  const int delay_ms = module() ? module()->stream_delay_ms() : 0;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  std::size_t index = 0;
  for (int i = 0; i < audio->num_channels() && index < handles_.size(); ++i) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      const int samples = audio->samples_per_split_channel();
      if (index == 0) writeSamples(near_dump_, audio->low_pass_split_data(i), samples);
      if (library->aecm_capture(handles_[index].get(), audio->low_pass_split_data(i), delay_ms) != 0)
        return AudioProcessing::kUnspecifiedError;
      if (index == 0) {
        writeSamples(out_dump_, audio->low_pass_split_data(i), samples);
        WriteDelayRecords(samples, delay_ms);
      }
    }
  }
  // The mobile front end first fills its far-end buffer to the reported delay, then takes a
  // frame per frame; 0.3 does not show that buffer, so it is followed here the same way.
  const long delay_samples = static_cast<long>(delay_ms) * (module() ? module()->sample_rate_hz() : 16000) / 1000;
  // A reported delay of 60 ms at 16000 Hz is 960 samples. With frames of 160, six waiting frames
  // equal it and nothing is taken yet; with a seventh, 1120 exceeds 960 and this capture frame
  // takes 160.
  if (far_waiting_ > delay_samples) far_waiting_ = std::max(0L, far_waiting_ - audio->samples_per_split_channel());

  const auto far_ms = static_cast<std::int16_t>(FarBufferMs());
  // The same counting as EchoCancellation::WatchFarBuffer, but made once per capture frame, not
  // once per handle.
  if (far_ms < 20) {
    if (++starvation_counter_ > 100) starvation_counter_ = 0;
    buffer_starved_ = true;
    starvation_hold_ = 100;
  } else if (starvation_hold_ > 0) {
    --starvation_hold_;
  } else {
    buffer_starved_ = false;
  }
  if (far_ms < 20 && starvation_counter_ == 0) {
    APM_LOG(kTraceWarning,
            "EchoControlMobileImpl::ProcessCaptureAudio() Possible buffer starvation in AECM. Resetting AECM.");
    // Here the observer hears only of an actual reset, unlike the regular report of
    // EchoCancellation.
    if (starvation_observer_) starvation_observer_->onEcStarvation(far_ms, delay_ms);
    far_waiting_ = 0;
    if (const int result = InitializeHandles(reverse); result != AudioProcessing::kNoError) return result;
  }
  return AudioProcessing::kNoError;
}

int EchoControlMobile::set_routing_mode(int mode) {
  std::lock_guard lock(*lock_);
  if (mode < kQuietEarpieceOrHeadset || mode > kLoudSpeakerphone) return AudioProcessing::kBadParameterError;
  // Configure applies the mode by making the handles again, so even setting the present mode
  // replaces them.
  routing_mode_ = mode;
  return Configure();
}

int EchoControlMobile::enable_comfort_noise(bool enable) {
  std::lock_guard lock(*lock_);
  comfort_noise_ = enable;
  return Configure();
}

int EchoControlMobile::SetEchoPath(const void* echo_path, int size_bytes) {
  std::lock_guard lock(*lock_);
  if (!echo_path) return AudioProcessing::kNullPointerError;
  if (size_bytes != kEchoPathSizeBytes) return AudioProcessing::kBadParameterError;
  const auto* bytes = static_cast<const std::uint8_t*>(echo_path);
  // The bytes are copied, so the caller may free its buffer. Initialize then builds the handles
  // from them; while the component is disabled they wait for the next Initialize that finds it
  // enabled.
  echo_path_.assign(bytes, bytes + size_bytes);
  return Initialize();
}

int EchoControlMobile::GetEchoPath(void* echo_path, int size_bytes) const {
  std::lock_guard lock(*lock_);
  if (!echo_path) return AudioProcessing::kNullPointerError;
  if (size_bytes != kEchoPathSizeBytes) return AudioProcessing::kBadParameterError;
  if (!is_enabled() || handles_.empty()) return AudioProcessing::kNotEnabledError;
  // Returns what the first handle holds now, which may have moved away from the path stored by
  // SetEchoPath.
  if (Apm03Library::Get()->aecm_get_echo_path(handles_[0].get(), echo_path, size_bytes) != 0)
    return AudioProcessing::kUnspecifiedError;
  return AudioProcessing::kNoError;
}

// 0.3's mobile canceller shows neither its blocks nor its far-end alignment, so the sample
// dumps are written around its calls, a frame at a time: the far end as it is handed over, the
// near end before processing and the output after it.

EchoControlMobile::~EchoControlMobile() {
  for (std::FILE** file : {&far_dump_, &near_dump_, &out_dump_, &delay_dump_}) closeDump(*file);
}

int EchoControlMobile::enable_audio_logging(bool enable, const char* path) {
  std::lock_guard lock(*lock_);
  if (!enable) {
    // The delay file is left alone; enable_aecmetrics_logging opens and closes it separately.
    for (std::FILE** file : {&far_dump_, &near_dump_, &out_dump_}) closeDump(*file);
    return AudioProcessing::kNoError;
  }
  if (handles_.empty()) return -2;
  if (!path) return -1;
  bool opened = openDump(far_dump_, path, "aecmFar.pcm");
  // openDump stands before "&& opened" so that all three files are tried even after one has
  // failed. Those that did open stay open despite the -1, and a repeated call tries only the
  // missing ones.
  opened = openDump(near_dump_, path, "aecmNear.pcm") && opened;
  opened = openDump(out_dump_, path, "aecmOut.pcm") && opened;
  return opened ? 0 : -1;
}

int EchoControlMobile::enable_aecmetrics_logging(bool enable, const char* path) {
  std::lock_guard lock(*lock_);
  if (!enable) {
    // Closed directly, not through closeDump, because the result of fclose is this method's
    // answer.
    const int result = delay_dump_ ? std::fclose(delay_dump_) : 0;
    delay_dump_ = nullptr;
    return result;
  }
  if (handles_.empty()) return -2;
  if (!path || !openDump(delay_dump_, path, "aecm_delay.dat")) return -1;
  delay_block_samples_ = 0;
  return 0;
}

// One record per 64-sample block the canceller runs: the delay in use, the far-end fetch's known
// and last known delays and the core's current delay. The library shows only the delay it is
// given; the three values it keeps inside are written as -1.
void EchoControlMobile::WriteDelayRecords(int samples, int delay_ms) {
  if (!delay_dump_) return;
  // Samples left over carry into the next frame: 160 give 2 records and leave 32, and the next 160
  // make 192, which gives 3 and leaves none.
  delay_block_samples_ += samples;
  for (; delay_block_samples_ >= 64; delay_block_samples_ -= 64) {
    const std::int32_t values[3] = {delay_ms, -1, -1};
    // This is -1 in 16 bits. The two writes make a record of 12 + 2 = 14 bytes; a struct holding
    // the same fields would normally be padded to 16.
    const std::uint16_t current = 0xFFFF;
    std::fwrite(values, sizeof values, 1, delay_dump_);
    std::fwrite(&current, sizeof current, 1, delay_dump_);
  }
}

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
  // Returns -1 while disabled and leaves *starved unset, whereas EchoCancellation's method of the
  // same name answers in either state.
  if (!is_enabled()) return -1;
  if (starved) *starved = buffer_starved_;
  return 0;
}

}  // namespace webrtc
