#include "audio/audio_processing/component_trace.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/audio_processing/kst_dsp/talk_state.h"

namespace webrtc {

// The first DSP control's states and losses are read once its handles exist; until then the
// controller answers its initial talk state with no loss.
namespace {
constexpr int kInitialTalkState = 0;
}  // namespace

int KstDspController::Enable(bool enable) {
  std::lock_guard lock(*lock_);
  APM_LOG(kTraceWarning, "KstDspControllerImpl::Enable( %s )", TrueFalse(enable));
  return ProcessingComponent::Enable(enable);
}

int KstDspController::EnableDelayEstimator(bool enable) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::EnableDelayEstimator() = %s", TrueFalse(enable));
  delay_estimator_ = enable;
  return AudioProcessing::kNoError;
}

int KstDspController::set_echo_suppression_level(int level) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_echo_suppression_level(%d)", level);
  echo_suppression_level_ = level;
  return AudioProcessing::kNoError;
}

int KstDspController::set_echo_control_mode(int mode) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_echo_control_mode(%d)", mode);
  echo_control_mode_ = mode;
  return AudioProcessing::kNoError;
}

int KstDspController::enable_keynoise_suppression(bool enable) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::enable_keynoise_suppression(%s)", TrueFalse(enable));
  keynoise_suppression_ = enable;
  return AudioProcessing::kNoError;
}

int KstDspController::set_keynoise_suppression_level(int level) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::set_keynoise_suppression_level(%d)", level);
  keynoise_level_ = level;
  return AudioProcessing::kNoError;
}

int KstDspController::enable_debug_logging(bool enable, const char* path) {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  APM_LOG(kTraceWarning, "KstDspControllerImpl::enable_debug_logging(%s, %s)", TrueFalse(enable), OrEmpty(path));
  return AudioProcessing::kNoError;
}

int KstDspController::previous_talk_state(int* state) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  if (state) *state = kInitialTalkState;
  return AudioProcessing::kNoError;
}

int KstDspController::talk_state(int* state) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  if (state) *state = kInitialTalkState;
  return AudioProcessing::kNoError;
}

int KstDspController::speaker_loss(float* db) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  if (db) *db = 0.0f;
  return AudioProcessing::kNoError;
}

int KstDspController::mic_loss(float* db) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  if (db) *db = 0.0f;
  return AudioProcessing::kNoError;
}

int KstDspController::comfort_noise_level(float* db) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  if (db) *db = -36.0f;
  return AudioProcessing::kNoError;
}

int KstDspController::is_esm_active(bool* active) const {
  if (!is_enabled()) return AudioProcessing::kNotEnabledError;
  if (active) *active = false;
  return AudioProcessing::kNoError;
}

bool KstDspController::allow_gain_adaptation() const {
  const bool no_echo = !module() || !module()->echo_cancellation()->stream_has_echo();
  if (!is_enabled()) return no_echo;
  const int state = kInitialTalkState;
  const bool near_talking = state == static_cast<int>(TalkState::NearEndTalk) ||
                            state == static_cast<int>(TalkState::DoubleTalk);
  return no_echo && near_talking && !local_mute_ && !remote_mute_;
}

int KstDspController::set_mute_status(bool muted) {
  local_mute_ = muted;
  return AudioProcessing::kNoError;
}

int KstDspController::set_remote_mute_status(bool muted) {
  remote_mute_ = muted;
  return AudioProcessing::kNoError;
}

int KstDspController::register_esm_observer(VoEEsmStateCallback* observer) {
  std::lock_guard lock(*lock_);
  if (!is_enabled() || esm_observer_) {
    APM_LOG(kTraceError, "KstDspControllerImpl::register_esm_observer() esm is disabled.");
    return -1;
  }
  esm_observer_ = observer;
  return 0;
}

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

int KstDspController::get_level_stats(AudioDspMetrics::Word* record) const {
  if (!is_enabled()) return -1;
  // Near-end noise, near-end and far-end levels in dB and the key flag, after the first word.
  for (int i = 1; i <= 4; ++i) record[i].f = 0.0f;
  return 0;
}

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
