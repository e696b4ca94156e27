/*
 * Keeps one KstDspControl for each pair of reverse and output channel and feeds it the render,
 * capture and error signals of a frame. The error step comes last: it collects speech likelihood,
 * starvation and echo figures from the active components, hands them to the controls and lets them
 * process the frame. Reports to the registered observers are then drawn from the first control,
 * which also answers the state queries, while settings go to the whole set. The controls, counters
 * and observer pointers are shared under the module lock, which must be recursive because locked
 * methods call each other.
 */
#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/audio_processing/kst_dsp/kst_dsp_control.h"

namespace webrtc {

namespace {
// Intervals are counted in calls of AnalyzeErrorAudio. The controls are set up for 160 samples at
// 16000 Hz, or 10 ms a frame, so 1000 frames are about 10 s.
constexpr int kEsmReportFrames = 1000;
constexpr int kUnsupportedFrames = 500;
constexpr int kNotificationFrames = 25;
constexpr int kStatisticsFrames = 200;
constexpr int kMetricsLogFrames = 1000;
constexpr int kGlitchDelayMs = 1000;

// Double talk counts as near-end talk, both for the microphone animation and for the gain
// adaptation rule.
bool NearTalking(int state) { return state == NearEndTalk || state == DoubleTalk; }
}  // namespace

KstDspController::KstDspController() { ResetStatistics(statistics_, true); }
KstDspController::~KstDspController() = default;

// Lets the owning handles release a control through its own Destroy, the counterpart of the Create
// call in Initialize.
void KstDspController::ControlDeleter::operator()(::KstDspControl* control) const { ::KstDspControl::Destroy(control); }

// The constructor clears the full record. The periodic reset leaves word 11 and the words from 26
// on as they are, so values there outlive a reporting interval.
void KstDspController::ResetStatistics(AudioDspMetrics& record, bool construction) {
  for (int i = 0; i < AudioDspMetrics::kWords; ++i) {
    if (!construction && (i == 11 || i >= 26)) continue;
    record.words[i].i = 0;
  }
  // Words 7 and 8 collect minimums, so they start at the largest float and the first frame's value
  // replaces them. Starting from 0 would hide any positive minimum.
  record.words[7].f = FLT_MAX;
  record.words[8].f = FLT_MAX;
  record.words[9].f = FLT_MIN;
}

// Runs f on the controls in index order with the lock held throughout, so the list cannot change
// during the walk. With no controls it does nothing.
template <class F>
void KstDspController::ForEachControl(F f) {
  std::lock_guard lock(*lock_);
  for (std::size_t i = 0; i < handles_.size(); ++i) f(*handles_[i], static_cast<unsigned>(i));
}

// Reads from control 0 under the lock. If the controller is on but has no controls, f is not run
// and the result is still kNoError, so callers must give their output a value beforehand.
template <class F>
int KstDspController::ReadFirst(F f) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  std::lock_guard lock(*lock_);
  if (!handles_.empty()) f(*handles_[0]);
  return AudioProcessing::kNoError;
}

// Switching on is undone if initialization fails, so a failed call leaves the controller off and
// returns the error.
int KstDspController::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "KstDspControllerImpl::Enable( %s )", TrueFalse(enable));
  if (!enable) return ProcessingComponent::Enable(false);
  // The enabled flag has to be set first, because Initialize returns early with kNoError while the
  // controller is off and would create no controls.
  SetEnabled(true);
  if (const int result = Initialize(); result != AudioProcessing::kNoError) {
    SetEnabled(false);
    return result;
  }
  return AudioProcessing::kNoError;
}

// Brings the number of controls in line with the channel layout and sets their rate. Controls that
// already exist are kept, not recreated. Two reverse channels and two output channels give four
// controls; without a module there is one control at 16000 Hz.
int KstDspController::Initialize() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int rate = module() ? module()->sample_rate_hz() : 16000;
  if (rate != 8000 && rate != 16000 && rate != 32000) return AudioProcessing::kBadSampleRateError;
  const std::size_t pairs =
      module() ? static_cast<std::size_t>(module()->num_reverse_channels() * module()->num_output_channels()) : 1;
  while (handles_.size() < pairs) {
    ::KstDspControl* control = ::KstDspControl::Create();
    // Controls made before a failure stay in the list and are owned by it, so a later call only
    // has to create the remainder.
    if (control == nullptr) return AudioProcessing::kCreationFailedError;
    handles_.emplace_back(control);
  }
  // After the loop this can only shrink the list. Surplus controls are destroyed from the end, so
  // control 0, which the queries read, survives a layout change.
  handles_.resize(pairs);
  // A key-noise setting made while the controller was off.
  if (keynoise_pending_.exchange(false)) {
    // Both values are handed over even if just one was set while off; the other is whatever the
    // controller last stored. The exchange has already cleared the flag, so a later Initialize
    // does not repeat this.
    for (const Control& control : handles_) {
      control->SetKeyNoiseSuppression(keynoise_suppression_);
      control->SetKeyNoiseLevel(keynoise_level_);
    }
  }
  for (const Control& control : handles_) {
    control->SetSampleRate(rate);
    if (rate == 8000) {
      control->SetFormat(8000, 80);
    } else {
      // At 32000 Hz the format is still 16000 Hz with 160 samples, because the analysis calls pass
      // the low band of the split signal.
      control->SetFormat(16000, 160);
    }
  }
  return AudioProcessing::kNoError;
}

// The capture channel is the outer index, so channel i feeds controls i * reverse + j. With two
// reverse channels, capture channel 1 goes to controls 2 and 3. The index test keeps a buffer with
// more channels than expected from running past the list.
int KstDspController::AnalyzeCaptureAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int reverse = module() ? module()->num_reverse_channels() : 1;
  std::size_t index = 0;
  for (int i = 0; i < audio->num_channels(); ++i) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      handles_[index]->AnalyzeNearEnd(audio->low_pass_split_data(i), audio->samples_per_split_channel());
    }
  }
  return AudioProcessing::kNoError;
}

// The loops are nested as in AnalyzeCaptureAudio, with the reverse channel innermost, so that a
// control gets the far end of its own pair. With two render channels, channel 1 goes to controls 1
// and 3. Changing one nesting without the other would mix up the pairs.
int KstDspController::AnalyzeRenderAudio(AudioBuffer* audio) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) return AudioProcessing::kNoError;
  const int outputs = module() ? module()->num_output_channels() : 1;
  std::size_t index = 0;
  for (int o = 0; o < outputs; ++o) {
    for (int j = 0; j < audio->num_channels() && index < handles_.size(); ++j, ++index) {
      handles_[index]->AnalyzeFarEnd(audio->low_pass_split_data(j), audio->samples_per_split_channel());
    }
  }
  return AudioProcessing::kNoError;
}

// Processes the frame's error signal and then does the periodic reporting. Observers are called
// from here with the module lock held, so a slow callback delays the audio path and other users of
// that lock.
int KstDspController::AnalyzeErrorAudio(AudioBuffer* audio, bool typing) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || handles_.empty()) return AudioProcessing::kNoError;
  const AudioProcessing* apm = module();
  EchoCancellation* aec = apm ? apm->echo_cancellation() : nullptr;
  EchoControlMobile* aecm = apm ? apm->echo_control_mobile() : nullptr;
  KstEchoNoiseControl* enc = apm ? apm->kst_echo_noise_control() : nullptr;
  const bool aec_on = aec && aec->is_enabled();
  const bool enc_on = enc && enc->is_enabled();

  // The noise suppressor is the preferred source, and the echo noise control is asked only when
  // the suppressor is off or there is no module. If that request fails or neither is on, the
  // controls get 0.
  float likelihood = 0.0f;
  if (apm && apm->noise_suppression()->is_enabled()) {
    apm->noise_suppression()->GetSpeechLikelihood(&likelihood, 100, 4000);
  } else if (enc_on && enc->GetSpeechLikelihood(&likelihood, 100, 4000) != AudioProcessing::kNoError) {
    likelihood = 0.0f;
  }

  // Just one component is asked, in the order echo canceller, mobile echo control, echo noise
  // control. With none of them on, the flag stays false.
  bool starved = false;
  if (aec_on) {
    aec->is_buffer_starved(&starved);
  } else if (aecm && aecm->is_enabled()) {
    aecm->is_buffer_starved(&starved);
  } else if (enc_on) {
    enc->is_buffer_starved(&starved);
  }

  const int reverse = apm ? apm->num_reverse_channels() : 1;
  const int stream_delay = apm ? apm->stream_delay_ms() : 0;
  const int offset = apm ? apm->delay_offset_ms() : 0;
  // These starting values are what the controls receive when neither the echo canceller nor the
  // echo noise control is on. The mobile echo control supplies starvation only.
  float correlation = 0.0f, erle = 0.0f;
  int weak = 0;
  bool reset = false;
  std::size_t index = 0;
  for (int i = 0; i < audio->num_channels(); ++i) {
    for (int j = 0; j < reverse && index < handles_.size(); ++j, ++index) {
      // The pair index doubles as the canceller's handle index, so the cancellers must order their
      // handles the same way, with the reverse channel innermost.
      const int k = static_cast<int>(index);
      if (aec_on) {
        aec->GetEchoCorrelation(&correlation, &weak, k);
        aec->TakeResetFlag(&reset);
        aec->GetErleDb(&erle);
      } else if (enc_on) {
        enc->GetEchoCorrelation(&correlation, &weak, k);
        enc->TakeResetFlag(&reset);
        enc->GetErleDb(&erle);
      }
      ::KstDspControl& control = *handles_[index];
      // The setters come before ProcessError so that this frame's figures are in place when it
      // runs. The peak delay is passed only for the echo canceller and is 0 otherwise.
      control.SetEchoCorrelation(correlation, weak);
      control.SetSpeechLikelihood(likelihood);
      control.SetBufferStarvation(starved);
      control.SetCancellerFlag(reset);
      control.SetCancellerMetric(erle);
      control.ProcessError(audio->low_pass_split_data(i), stream_delay, offset, aec_on ? aec->GetPeakDelayMs(k) : 0,
                           typing, audio->samples_per_split_channel());
    }
  }

  ::KstDspControl& first = *handles_[0];
  // From here on the reports describe control 0 alone. It exists because an empty list has already
  // caused a return at the top.
  AfterErrorAnalysis(first);

  if (esm_observer_) {
    // The countdown stops at 0, so a freshly registered observer, whose countdown is 0, is told on
    // this very frame. It is then set to 1000, and the next report follows 1000 frames later.
    esm_countdown_ = std::max(esm_countdown_ - 1, 0);
    if (esm_countdown_ == 0) {
      last_esm_flag_ = first.IsEsmActive();
      esm_observer_->onEsmState(last_esm_flag_ ? 1 : 0, first.xcorr, first.echo_present_metric,
                                first.echo_removed_metric, first.echo_detect_metric);
      esm_countdown_ = kEsmReportFrames;
    }
  }

  const int mode = echo_control_mode_;
  // Watches for echo suppression that stays heavy. In automatic mode a level of kEsmModerate or
  // above counts, in enabled mode just kEsmHalfDuplex. A frame that does not qualify sets the
  // count back to 0, so the observer hears on the 501st qualifying frame in a row, and
  // unsupported_told_ then blocks further reports.
  if (unsupported_device_observer_ && !unsupported_told_ && (mode == kEsmAutomatic || mode == kEsmEnabled)) {
    const int level = first.esm_level;
    if (!first.IsEsmActive()) {
      unsupported_frames_ = 0;
    } else if ((mode == kEsmAutomatic && level >= kEsmModerate) || level == kEsmHalfDuplex) {
      ++unsupported_frames_;
    } else {
      unsupported_frames_ = 0;
    }
    if (unsupported_frames_ > kUnsupportedFrames) {
      unsupported_told_ = true;
      unsupported_device_observer_->onUnsupportedDevice(1);
    }
  }

  PostAudioNotifications(first);

  if (stats_observer_) {
    AccumulateStatistics();
    // Statistics are gathered only while an observer is registered and are delivered every 200
    // frames. The observer gets a pointer to the live record, which is reset as soon as onStats
    // returns, so it must copy what it wants to keep.
    if (++statistics_frames_ >= kStatisticsFrames) {
      statistics_frames_ = 0;
      stats_observer_->onStats(&statistics_);
      ResetStatistics(statistics_, false);
    }
  }

  // The observer is called on changes only: level 2 when near-end talk starts and level 0 when it
  // ends. mic_animation_state_ remembers the last level sent from here, so a long stretch of talk
  // gives one call.
  if (mic_animation_observer_) {
    const int state = first.talk_state;
    if (NearTalking(state) && mic_animation_state_ == 0) {
      mic_animation_state_ = 2;
      mic_animation_observer_->onMicLevel(2);
    } else if (!NearTalking(state) && mic_animation_state_ == 2) {
      mic_animation_state_ = 0;
      mic_animation_observer_->onMicLevel(0);
    }
  }

  // The counter is compared before it is incremented. After a reset the calls see 0 to 1000
  // without logging and the one that sees 1001 logs, so the lines are 1002 frames apart.
  if (metrics_log_counter_++ > kMetricsLogFrames) {
    metrics_log_counter_ = 0;
    APM_LOG(kTraceWarning, "KstDspControllerImpl::AnalyzeErrorAudio() Metrics: %f, %f, %f, %f, %f",
            static_cast<double>(first.erl_db), static_cast<double>(first.erle_db),
            static_cast<double>(first.echo_present_metric), static_cast<double>(first.echo_removed_metric),
            static_cast<double>(first.xcorr));
  }
  return AudioProcessing::kNoError;
}

// Counts frames whose requested delay is above both the applied delay and 1000 ms, and marks the
// glitch for reporting once a normal frame follows. With 1200 ms requested and 500 ms applied for
// three frames, the count reaches 3 and the fourth, normal frame sets glitch_pending_. This goes
// on without an observer, so a glitch can be reported to one that registers later.
void KstDspController::PostAudioNotifications(const ::KstDspControl& first) {
  const AudioProcessing* apm = module();
  const int requested = apm ? apm->requested_stream_delay_ms() : 0;
  const int delay = apm ? apm->stream_delay_ms() : 0;
  if (requested > delay && requested > kGlitchDelayMs) {
    ++glitch_count_;
    APM_LOG(kTraceWarning, "KstDspControllerImpl::post_audio_notifications() delay too high %d", glitch_count_);
  } else if (glitch_count_ > 0) {
    glitch_pending_ = true;
  }
  if (!notification_observer_) return;
  // The frame counter advances only with an observer present. The conditions are sampled on every
  // 25th such frame, so a state that comes and goes in between is not reported. A pending glitch
  // waits for that frame and is cleared there.
  if (++notification_frames_ % kNotificationFrames != 0) return;
  std::vector<std::string> names;
  if (first.LocalEchoProbable()) names.emplace_back("LocalEchoProbable");
  if (first.SpeakingWhileMuted()) names.emplace_back("SpeakingWhileMuted");
  if (first.ConstantAecBufferStarvation()) names.emplace_back("ConstantAecBufferStarvation");
  if (glitch_pending_) {
    APM_LOG(kTraceWarning, "KstDspControllerImpl::post_audio_notifications() audio glitch for %d frames", glitch_count_);
    glitch_count_ = 0;
    glitch_pending_ = false;
    names.emplace_back("AudioDriverGlitch");
  }
  if (!names.empty()) notification_observer_->onNotification(names);
}

// Words 13-16 take the sums of the gain control's words 1-4 (analog level, digital gain,
// saturation, adaptation held): the receiver divides them by word 12 into averages.
void KstDspController::AccumulateStatistics() {
  AudioDspMetrics::Word* w = statistics_.words;
  const AudioProcessing* apm = module();
  float m[KstEchoNoiseControl::kMetricsWords] = {};
  // Without a module or with metrics unavailable the frame is counted in word 0 all the same, with
  // zeros as its values. Those zeros also take part in the minimums of words 7 and 8.
  if (!apm || apm->kst_echo_noise_control()->GetMetrics(m) != AudioProcessing::kNoError) std::fill(m, m + 12, 0.0f);
  w[0].i += 1;
  // The indexes into m follow the word order that KstEchoNoiseControl::GetMetrics writes, so the
  // two must change together. Words 1, 6 and 9 keep a maximum, words 7 and 8 a minimum, and words
  // 3, 5 and 10 a sum.
  w[1].f = std::max(w[1].f, m[1]);
  w[3].f += m[3];
  w[5].f += m[5];
  w[6].f = std::max(w[6].f, m[6]);
  w[7].f = std::min(w[7].f, m[7]);
  w[8].f = std::min(w[8].f, m[8]);
  w[9].f = std::max(w[9].f, m[9]);
  w[10].f += m[10];

  GainControl::Statistics gain{};
  if (apm) apm->gain_control()->GetStatistics(&gain);
  w[12].i += 1;
  for (int i = 1; i <= 4; ++i) w[12 + i].f += gain[static_cast<std::size_t>(i)];

  AudioDspMetrics levels;
  // Word 17 counts the frames that had level figures and is the divisor for the sums in words 18
  // to 21. Word 4 of the levels is 1 or 0, so word 21 ends up as the number of frames with
  // last_key set.
  if (get_level_stats(levels.words) == 0) {
    w[17].i += 1;
    for (int i = 1; i <= 4; ++i) w[17 + i].f += levels.words[i].f;
  }
}

// Like the echo suppression level and echo control mode setters below, this fails while the
// controller is off and keeps nothing, so the caller has to repeat the call after enabling.
int KstDspController::EnableDelayEstimator(bool enable) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::EnableDelayEstimator() = %s", TrueFalse(enable));
  delay_estimator_ = enable;
  ForEachControl([&](::KstDspControl& c, unsigned) { c.EnableDelayEstimator(enable); });
  return AudioProcessing::kNoError;
}

int KstDspController::set_echo_suppression_level(int level) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_echo_suppression_level(%d)", level);
  echo_suppression_level_ = level;
  ForEachControl([&](::KstDspControl& c, unsigned) { c.SetEsmLevel(level); });
  return AudioProcessing::kNoError;
}

int KstDspController::set_echo_control_mode(int mode) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_echo_control_mode(%d)", mode);
  echo_control_mode_ = mode;
  ForEachControl([&](::KstDspControl& c, unsigned) { c.SetEchoControlMode(mode); });
  return AudioProcessing::kNoError;
}

// The key-noise switch and level are settings of the controller: while it is off they are kept
// and given to its controls when it comes on, so that setting them (as every stream start does
// after turning the controller off) is not a failure.
int KstDspController::enable_keynoise_suppression(bool enable) {
  if (!is_enabled()) {
    // The value is stored before the pending flag, so an Initialize that takes the flag also finds
    // the value that goes with it.
    keynoise_suppression_ = enable;
    keynoise_pending_ = true;
    return AudioProcessing::kNoError;
  }
  APM_LOG(kTraceWarning, "KstDspControllerImpl::enable_keynoise_suppression(%s)", TrueFalse(enable));
  keynoise_suppression_ = enable;
  ForEachControl([&](::KstDspControl& c, unsigned) { c.SetKeyNoiseSuppression(enable); });
  return AudioProcessing::kNoError;
}

int KstDspController::set_keynoise_suppression_level(int level) {
  if (!is_enabled()) {
    keynoise_level_ = level;
    keynoise_pending_ = true;
    return AudioProcessing::kNoError;
  }
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_keynoise_suppression_level(%d)", level);
  keynoise_level_ = level;
  ForEachControl([&](::KstDspControl& c, unsigned) { c.SetKeyNoiseLevel(level); });
  return AudioProcessing::kNoError;
}

int KstDspController::enable_debug_logging(bool enable, const char* path) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::enable_debug_logging(%s, %s)", TrueFalse(enable), OrEmpty(path));
  // The index is passed along so that the controls, which share one path, can be told apart in
  // their logs.
  ForEachControl([&](::KstDspControl& c, unsigned index) {
    if (enable) {
      c.EnableDebugLogging(OrEmpty(path), index);
    } else {
      c.DisableDebugLogging();
    }
  });
  return AudioProcessing::kNoError;
}

// A null pointer is accepted and simply receives nothing. The same holds for talk_state and
// is_esm_active.
int KstDspController::previous_talk_state(int* state) const {
  return ReadFirst([&](const ::KstDspControl& c) {
    if (state) *state = c.previous_talk_state;
  });
}

int KstDspController::talk_state(int* state) const {
  return ReadFirst([&](const ::KstDspControl& c) {
    if (state) *state = c.talk_state;
  });
}

int KstDspController::speaker_loss(float* db) const {
  return ReadFirst([&](const ::KstDspControl& c) { c.GetSpeakerLoss(db); });
}

int KstDspController::mic_loss(float* db) const {
  return ReadFirst([&](const ::KstDspControl& c) { c.GetMicLoss(db); });
}

int KstDspController::comfort_noise_level(float* db) const {
  return ReadFirst([&](const ::KstDspControl& c) { c.GetComfortNoiseLevel(db); });
}

int KstDspController::is_esm_active(bool* active) const {
  return ReadFirst([&](const ::KstDspControl& c) {
    if (active) *active = c.IsEsmActive();
  });
}

// The gain adapts only to near-end talk. (Calls once lost their microphone level under this rule
// in 10 dB steps: the canceller's NaN output, a constant -32768, read as speech at full scale.)
bool KstDspController::allow_gain_adaptation() const {
  // Without a module there is no echo to report. While the controller is off, this echo test alone
  // decides.
  const bool no_echo = !module() || !module()->echo_cancellation()->stream_has_echo();
  if (!is_enabled()) return no_echo;
  // Idle is the answer when there are no controls, because talk_state then leaves the variable
  // untouched. The gain is held in that case.
  int state = Idle;
  talk_state(&state);
  return no_echo && NearTalking(state) && !local_mute_ && !remote_mute_;
}

// Works while the controller is off as well. The member is what allow_gain_adaptation reads, and
// control 0 gets a copy because the notifications are taken from it.
int KstDspController::set_mute_status(bool muted) {
  std::lock_guard lock(*lock_);
  local_mute_ = muted;
  if (!handles_.empty()) handles_[0]->local_mute = muted;
  return AudioProcessing::kNoError;
}

int KstDspController::set_remote_mute_status(bool muted) {
  std::lock_guard lock(*lock_);
  remote_mute_ = muted;
  if (!handles_.empty()) handles_[0]->remote_mute = muted;
  return AudioProcessing::kNoError;
}

// There is room for one observer, and a second registration fails until the first is removed. Both
// refusals log the same text. The pointer is not owned, so the observer must live until it is
// deregistered.
int KstDspController::register_esm_observer(VoEEsmStateCallback* observer) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || esm_observer_) {
    APM_LOG(kTraceError, "KstDspControllerImpl::register_esm_observer() esm is disabled.");
    return -1;
  }
  esm_observer_ = observer;
  // A new observer hears the state on the next frame, not where the last one's countdown stood.
  esm_countdown_ = 0;
  return 0;
}

// Callbacks are made under the same lock, so once this returns 0 no other thread is still inside
// one. It has to be called while the controller is on; when off it returns -1 and the pointer
// stays registered.
int KstDspController::deregister_esm_observer() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstDspControllerImpl::deregister_esm_observer() esm is disabled.");
    return -1;
  }
  esm_observer_ = nullptr;
  return 0;
}

int KstDspController::register_unsupported_aud_dev_observer(VoEUnsupportedDeviceCallback* observer) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstDspControllerImpl::register_unsupported_aud_dev_observer() component is disabled.");
    return -1;
  }
  if (unsupported_device_observer_) {
    APM_LOG(kTraceError, "KstDspControllerImpl::register_unsupported_aud_dev_observer() callback already registered.");
    return -1;
  }
  unsupported_device_observer_ = observer;
  return 0;
}

int KstDspController::deregister_unsupported_aud_dev_observer() {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstDspControllerImpl::deregister_unsupported_aud_dev_observer() component is disabled.");
    return -1;
  }
  unsupported_device_observer_ = nullptr;
  return 0;
}

// Shared by the notification, statistics and microphone animation observers. The slot is taken by
// reference so that the test and the assignment happen under one lock, and name only completes the
// log text.
template <class T>
int KstDspController::RegisterObserver(T*& slot, T* observer, const char* name) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstDspControllerImpl::register_%s_observer() component is disabled.", name);
    return -1;
  }
  if (slot) {
    APM_LOG(kTraceError, "KstDspControllerImpl::register_%s_observer() observer previously registered.", name);
    return -1;
  }
  APM_LOG(kTraceWarning, "KstDspControllerImpl::register_%s_observer()", name);
  slot = observer;
  return 0;
}

template <class T>
int KstDspController::DeregisterObserver(T*& slot, const char* name) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstDspControllerImpl::deregister_%s_observer() component is disabled.", name);
    return -1;
  }
  APM_LOG(kTraceWarning, "KstDspControllerImpl::deregister_%s_observer()", name);
  slot = nullptr;
  return 0;
}

int KstDspController::register_audio_notifications_observer(VoEAudioNotificationCallback* observer) {
  return RegisterObserver(notification_observer_, observer, "audio_notifications");
}
int KstDspController::deregister_audio_notifications_observer() {
  return DeregisterObserver(notification_observer_, "audio_notifications");
}
int KstDspController::register_audio_stats_observer(VoEAudioStatsCallback* observer) {
  return RegisterObserver(stats_observer_, observer, "audio_stats");
}
int KstDspController::deregister_audio_stats_observer() { return DeregisterObserver(stats_observer_, "audio_stats"); }
int KstDspController::register_mic_animation_observer(VoEAudioMicAnimationCallback* observer) {
  return RegisterObserver(mic_animation_observer_, observer, "mic_animation");
}
int KstDspController::deregister_mic_animation_observer() {
  return DeregisterObserver(mic_animation_observer_, "mic_animation");
}

// Fills words 1 to 4 and leaves word 0 to the caller. Failure is -1 rather than an AudioProcessing
// code, and AccumulateStatistics relies on that to skip the frame.
int KstDspController::get_level_stats(AudioDspMetrics::Word* record) const {
  if (!is_enabled() || record == nullptr) return -1;
  std::lock_guard lock(*lock_);
  if (handles_.empty()) return -1;
  const ::KstDspControl& c = *handles_[0];
  record[1].f = c.near.stats.Nf_db;
  record[2].f = c.near.stats.P_db;
  record[3].f = c.far.stats.P_db;
  record[4].f = c.last_key ? 1.0f : 0.0f;
  return 0;
}

// Passes a level straight to the observer without touching mic_animation_state_, so the automatic
// changes in AnalyzeErrorAudio continue from their own last level. With no observer the call still
// succeeds.
int KstDspController::set_mic_animation_state(int state) {
  std::lock_guard lock(*lock_);
  if (!is_enabled()) {
    APM_LOG(kTraceError, "KstDspControllerImpl::set_mic_animation_state() component is disabled.");
    return -1;
  }
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_mic_animation_state(%d)", state);
  if (mic_animation_observer_) mic_animation_observer_->onMicLevel(state);
  return 0;
}

}  // namespace webrtc
