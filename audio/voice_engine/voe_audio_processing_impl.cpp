/*
 * Exposes the engine's audio processing settings to the application. Capture calls act on the
 * shared processing module, receive calls on the settings kept by one channel, and the typing
 * calls join the device, the module and the transmit mixer. A capture call normally enters through
 * REACH, which takes the API lock and ends with -1 if there is no module to work on. Echo control
 * is spread over three cancellers, and many calls go to the one enabled at that moment, so
 * SetEcStatus has to come before them.
 */
#include "audio/audio_processing/include/processing_component.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

VoEAudioProcessingImpl::VoEAudioProcessingImpl(VoiceEngineImpl& engine)
    : shared_(engine.shared()), refs_(engine, "VoEAudioProcessing") {}

// Both trace macros read the member shared_, so they work only inside methods of the class; the
// instance id tells which engine a trace line belongs to.
#define VOE_TRACE(level, ...) Trace::Add(level, kTraceVoice, shared_.instance_id(), __VA_ARGS__)
#define VOE_API(...) VOE_TRACE(kTraceApiCall, __VA_ARGS__)
// Every operation holds the engine's API lock, so Terminate cannot take the module away under it.
#define REACH(call)                            \
  std::lock_guard api_lock(shared_.api_mutex()); \
  AudioProcessing* apm = Reach(call);            \
  if (!apm) return -1

namespace {
const char* TrueFalse(bool value) { return value ? "true" : "false"; }
}  // namespace

// The caller must already hold the API lock, because the pointer is good only while Terminate is
// kept out. Null covers both an engine that is not initialised and one that has no module; the
// name passed in tells CheckInitialized which operation asked.
AudioProcessing* VoEAudioProcessingImpl::Reach(const char* call) {
  if (!shared_.CheckInitialized(call)) return nullptr;
  return shared_.audio_processing();
}

// Joins recording the last error and returning -1, so that a failing branch is a single return
// statement. The level is merely passed on: a failure given as kTraceWarning still answers -1.
int VoEAudioProcessingImpl::Fail(int code, TraceLevel level, const char* text) {
  shared_.SetLastError(code, level, text);
  return -1;
}

// The mode is translated and checked before anything is written, so an invalid one leaves the
// module as it was. The level goes in before the switch, and a refused level means the switch is
// not touched.
int VoEAudioProcessingImpl::SetNsStatus(bool enable, NsModes mode) {
  VOE_API("SetNsStatus(enable=%d, mode=%d)", enable, mode);
  REACH("SetNsStatus");
  NoiseSuppression* ns = apm->noise_suppression();
  // Starting from the current level makes kNsUnchanged write back what is already there: with
  // kHigh in force, SetNsStatus(true, kNsUnchanged) sets kHigh again and then turns the
  // suppression on.
  int level = ns->level();
  switch (mode) {
    case kNsUnchanged: break;
    case kNsDefault: level = NoiseSuppression::kModerate; break;
    case kNsConference: level = NoiseSuppression::kHigh; break;
    case kNsLowSuppression: level = NoiseSuppression::kLow; break;
    case kNsModerateSuppression: level = NoiseSuppression::kModerate; break;
    case kNsHighSuppression: level = NoiseSuppression::kHigh; break;
    case kNsVeryHighSuppression: level = NoiseSuppression::kVeryHigh; break;
    default: return Fail(kVoEInvalidArgument, kTraceError, "SetNsStatus() invalid Ns mode");
  }
  if (ns->set_level(level) != 0) return Fail(kVoEAudioProcessingError, kTraceError, "SetNsStatus() failed to set Ns mode");
  if (ns->Enable(enable) != 0) return Fail(kVoEAudioProcessingError, kTraceError, "SetNsStatus() failed to set Ns state");
  return 0;
}

// The observer goes to the first canceller found enabled, in the order AEC, AECM, KST; with none
// enabled the answer is -1. Echo control therefore has to be chosen first. The observer is handed
// on by address, so it has to stay alive for as long as it is registered.
int VoEAudioProcessingImpl::RegisterEcBufferStarvationObserver(VoeEcStarvationCallback& observer) {
  VOE_API("RegisterEcBufferStarvationObserver()");
  REACH("RegisterEcBufferStarvationObserver");
  if (apm->echo_cancellation()->is_enabled()) return apm->echo_cancellation()->register_buffer_starvation_observer(&observer);
  if (apm->echo_control_mobile()->is_enabled()) {
    return apm->echo_control_mobile()->register_buffer_starvation_observer(&observer);
  }
  if (apm->kst_echo_noise_control()->is_enabled()) {
    return apm->kst_echo_noise_control()->register_buffer_starvation_observer(&observer);
  }
  return -1;
}

// The enabled canceller is looked up anew, not remembered from the registration, so this belongs
// before a SetEcStatus call that moves to another canceller.
int VoEAudioProcessingImpl::DeRegisterEcBufferStarvationObserver() {
  VOE_API("DeRegisterEcBufferStarvationObserver()");
  REACH("DeRegisterEcBufferStarvationObserver");
  if (apm->echo_cancellation()->is_enabled()) return apm->echo_cancellation()->deregister_buffer_starvation_observer();
  if (apm->echo_control_mobile()->is_enabled()) return apm->echo_control_mobile()->deregister_buffer_starvation_observer();
  if (apm->kst_echo_noise_control()->is_enabled()) {
    return apm->kst_echo_noise_control()->deregister_buffer_starvation_observer();
  }
  return -1;
}

// A null path is traced as an empty string, because a %s needs a real string. The path goes to the
// module unchanged, and stopping does not use it.
int VoEAudioProcessingImpl::SetNsLogging(bool enable, const char* path) {
  VOE_API("SetNsLogging(enable=%d, path=%s)", enable, path ? path : "");
  REACH("SetNsLogging");
  if (enable) apm->noise_suppression()->start_audio_logging(path);
  else apm->noise_suppression()->stop_audio_logging();
  return 0;
}

// The controller is asked to switch its logging whichever canceller is on, and its answer is
// dropped. The result comes from the enabled canceller, so -1 with all three off does not mean
// that nothing was done.
int VoEAudioProcessingImpl::SetEcLogging(bool enable, const char* path) {
  REACH("SetEcLogging");
  apm->kst_dsp_controller()->enable_debug_logging(enable, path);
  if (apm->echo_cancellation()->is_enabled()) return apm->echo_cancellation()->enable_audio_logging(enable, path);
  if (apm->echo_control_mobile()->is_enabled()) return apm->echo_control_mobile()->enable_audio_logging(enable, path);
  if (apm->kst_echo_noise_control()->is_enabled()) {
    return apm->kst_echo_noise_control()->enable_audio_logging(enable, path);
  }
  return -1;
}

// Unlike SetEcLogging, this leaves the controller alone: with no canceller enabled, the call
// changes nothing and answers -1.
int VoEAudioProcessingImpl::SetEcMetricsLogging(bool enable, const char* path) {
  REACH("SetEcMetricsLogging");
  if (apm->echo_cancellation()->is_enabled()) return apm->echo_cancellation()->enable_aecmetrics_logging(enable, path);
  if (apm->echo_control_mobile()->is_enabled()) {
    return apm->echo_control_mobile()->enable_aecmetrics_logging(enable, path);
  }
  if (apm->kst_echo_noise_control()->is_enabled()) {
    return apm->kst_echo_noise_control()->enable_aecmetrics_logging(enable, path);
  }
  return -1;
}

// There is no branch for AECM, so with AECM alone enabled the tail length is refused with -1, just
// as it is with no canceller enabled.
int VoEAudioProcessingImpl::SetEcTailLengthMs(int ms) {
  REACH("SetEcTailLengthMs");
  if (apm->echo_cancellation()->is_enabled()) return apm->echo_cancellation()->set_taillength_ms(ms);
  if (apm->kst_echo_noise_control()->is_enabled()) return apm->kst_echo_noise_control()->set_taillength_ms(ms);
  return -1;
}

// Does not ask whether the AEC is enabled: the setting goes to it in either state, and its own
// answer is returned.
int VoEAudioProcessingImpl::SetEcNlpDelayFiltering(bool enable) {
  REACH("SetEcNlpDelayFiltering");
  return apm->echo_cancellation()->set_aec_nlp_delay_filtering(enable);
}

// Concerns the KST canceller alone and needs it enabled; the -1 for a disabled one sets no last
// error. SetEcDelayMode and SetEcPsychoNlp follow the same rule.
int VoEAudioProcessingImpl::SetEcDelayLogging(bool enable, const char* path) {
  VOE_TRACE(kTraceInfo, "SetEcDelayLogging(%s)", TrueFalse(enable));
  REACH("SetEcDelayLogging");
  if (!apm->kst_echo_noise_control()->is_enabled()) return -1;
  apm->kst_echo_noise_control()->set_aec_delay_logging(enable, path);
  return 0;
}

// Neither value is checked here, so 0 says that they were handed over, not that they were
// accepted.
int VoEAudioProcessingImpl::SetEcDelayMode(int mode, int delayMs) {
  REACH("SetEcDelayMode");
  if (!apm->kst_echo_noise_control()->is_enabled()) return -1;
  apm->kst_echo_noise_control()->set_delay_mode(mode, delayMs);
  return 0;
}

int VoEAudioProcessingImpl::SetEcPsychoNlp(bool enable) {
  REACH("SetEcPsychoNlp");
  if (!apm->kst_echo_noise_control()->is_enabled()) return -1;
  apm->kst_echo_noise_control()->set_psycho_nlp(enable);
  return 0;
}

// The result does not depend on the controller: 0 means that the engine was initialised and the
// state was passed to it.
int VoEAudioProcessingImpl::SetKstMuteStatus(bool muted) {
  VOE_API("SetKstMuteStatus(%s)", TrueFalse(muted));
  REACH("SetKstMuteStatus");
  apm->kst_dsp_controller()->set_mute_status(muted);
  return 0;
}

int VoEAudioProcessingImpl::SetKstRemoteMuteStatus(bool muted) {
  VOE_TRACE(kTraceWarning, "SetKstRemoteMuteStatus(%s)", TrueFalse(muted));
  REACH("SetKstRemoteMuteStatus");
  apm->kst_dsp_controller()->set_remote_mute_status(muted);
  return 0;
}

// The registrations below answer 0 whatever the controller says: a controller that is off
// refuses them (and logs it), and the caller's stream starts all the same.
int VoEAudioProcessingImpl::RegisterAudioDeviceWarningObserver(VoEUnsupportedDeviceCallback& observer) {
  VOE_TRACE(kTraceInfo, "RegisterAudioDeviceWarningObserver()");
  REACH("RegisterAudioDeviceWarningObserver");
  apm->kst_dsp_controller()->register_unsupported_aud_dev_observer(&observer);
  return 0;
}

int VoEAudioProcessingImpl::DeregisterAudioDeviceWarningObserver() {
  VOE_TRACE(kTraceInfo, "DeregisterAudioDeviceWarningObserver()");
  REACH("DeregisterAudioDeviceWarningObserver");
  apm->kst_dsp_controller()->deregister_unsupported_aud_dev_observer();
  return 0;
}

int VoEAudioProcessingImpl::RegisterAudioNotificationObserver(VoEAudioNotificationCallback& observer) {
  VOE_TRACE(kTraceWarning, "RegisterAudioNotificationObserver()");
  REACH("RegisterAudioNotificationObserver");
  apm->kst_dsp_controller()->register_audio_notifications_observer(&observer);
  return 0;
}

int VoEAudioProcessingImpl::DeRegisterAudioNotificationObserver() {
  VOE_TRACE(kTraceWarning, "DeRegisterAudioNotificationObserver()");
  REACH("DeRegisterAudioNotificationObserver");
  apm->kst_dsp_controller()->deregister_audio_notifications_observer();
  return 0;
}

int VoEAudioProcessingImpl::RegisterAudioStatsObserver(VoEAudioStatsCallback& observer) {
  VOE_TRACE(kTraceWarning, "RegisterAudioStatsObserver()");
  REACH("RegisterAudioStatsObserver");
  apm->kst_dsp_controller()->register_audio_stats_observer(&observer);
  return 0;
}

int VoEAudioProcessingImpl::DeRegisterAudioStatsObserver() {
  VOE_TRACE(kTraceWarning, "DeRegisterAudioStatsObserver()");
  REACH("DeRegisterAudioStatsObserver");
  apm->kst_dsp_controller()->deregister_audio_stats_observer();
  return 0;
}

// The controller gets the observer's address, so the object must live until
// DeRegisterMicAnimationObserver has run.
int VoEAudioProcessingImpl::RegisterMicAnimationObserver(VoEAudioMicAnimationCallback& observer) {
  REACH("RegisterMicAnimationObserver");
  apm->kst_dsp_controller()->register_mic_animation_observer(&observer);
  return 0;
}

int VoEAudioProcessingImpl::DeRegisterMicAnimationObserver() {
  REACH("DeRegisterMicAnimationObserver");
  apm->kst_dsp_controller()->deregister_mic_animation_observer();
  return 0;
}

int VoEAudioProcessingImpl::SetMicAnimationState(int state) {
  REACH("SetMicAnimationState");
  apm->kst_dsp_controller()->set_mic_animation_state(state);
  return 0;
}

// Switches two parts together, first the controller and then the nonlinear processor; the value
// returned is the processor's.
int VoEAudioProcessingImpl::SetEsmStatus(bool enable) {
  VOE_API("SetEsmStatus(enable=%s)", TrueFalse(enable));
  REACH("SetEsmStatus");
  apm->kst_dsp_controller()->Enable(enable);
  return apm->kst_nonlinear_processor()->Enable(enable);
}

int VoEAudioProcessingImpl::SetEsDelayStatus(bool enable) {
  VOE_API("SetEsDelayStatus(enable=%d)", enable);
  REACH("SetEsDelayStatus");
  // Stream start calls this before the controller is on; the controller's -12 is not an error.
  apm->kst_dsp_controller()->EnableDelayEstimator(enable);
  return 0;
}

int VoEAudioProcessingImpl::GetEsmStatus(bool& enabled, int& mode) {
  VOE_API("GetEsmStatus(enable=%d, mode=%d)", enabled, mode);
  REACH("GetEsmStatus");
  // Of the two parts that SetEsmStatus switches, the controller is the one asked.
  enabled = apm->kst_dsp_controller()->is_enabled();
  return 0;
}

int VoEAudioProcessingImpl::GetEsmDelayEstimatorStatus(bool& enabled) {
  VOE_API("GetEsmDelayEstimatorStatus(enable=%s)", TrueFalse(enabled));
  REACH("GetEsmDelayEstimatorStatus");
  enabled = apm->kst_dsp_controller()->is_delay_estimator_enabled();
  return 0;
}

// The processor and the controller are given the same switch and the same path; the answer
// returned is the controller's.
int VoEAudioProcessingImpl::SetEsmLogging(bool enable, const char* path) {
  VOE_API("VoeAudioProcessingImpl::SetEsmLogging(enable=%s, path=%s)", TrueFalse(enable), path ? path : "");
  REACH("SetEsmLogging");
  apm->kst_nonlinear_processor()->enable_debug_logging(enable, path);
  return apm->kst_dsp_controller()->enable_debug_logging(enable, path);
}

// Choosing a mode also turns the nonlinear processor on, even after SetEsmStatus(false). A caller
// that wants it off has to say so again afterwards. SetEsmLevel and EnableKeyNoiseSupp have the
// same side effect.
int VoEAudioProcessingImpl::SetEsmMode(int mode) {
  VOE_API("VoeAudioProcessingImpl::SetEsmMode(mode=%d)", mode);
  REACH("SetEsmMode");
  apm->kst_nonlinear_processor()->Enable(true);
  apm->kst_dsp_controller()->set_echo_control_mode(mode);
  return 0;
}

// The mode is itself the return value, so a caller has to look for the -1 of REACH before using
// it; GetEsmLevel works the same way.
int VoEAudioProcessingImpl::GetEsmMode() {
  REACH("GetEsmMode");
  return apm->kst_dsp_controller()->echo_control_mode();
}

// The level belongs to the controller, yet it is the processor that gets enabled here; the
// controller's own switch stays as SetEsmStatus left it.
int VoEAudioProcessingImpl::SetEsmLevel(int level) {
  VOE_API("VoeAudioProcessingImpl::SetEsmLevel(level=%d)", level);
  REACH("SetEsmLevel");
  apm->kst_nonlinear_processor()->Enable(true);
  apm->kst_dsp_controller()->set_echo_suppression_level(level);
  return 0;
}

int VoEAudioProcessingImpl::GetEsmLevel() {
  REACH("GetEsmLevel");
  return apm->kst_dsp_controller()->echo_suppression_level();
}

// The level is set even when enable is false, so a call that turns the suppression off also needs
// a level the controller accepts. When the level is refused, the switch before it has already been
// set and is not turned back.
int VoEAudioProcessingImpl::EnableKeyNoiseSupp(bool enable, int level) {
  VOE_API("EnableKeyNoiseSupp(%s, %d)", TrueFalse(enable), level);
  REACH("EnableKeyNoiseSupp");
  apm->kst_nonlinear_processor()->Enable(true);
  if (apm->kst_dsp_controller()->enable_keynoise_suppression(enable) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError, "EnableKeyNoiseSupp::Enable() failed.");
  }
  if (apm->kst_dsp_controller()->set_keynoise_suppression_level(level) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError, "EnableKeyNoiseSupp() failed to set suppression mode");
  }
  return 0;
}

// Takes the lock by hand because REACH returns -1, which a bool function would turn into true. The
// answer needs a module, key detection enabled in the device and suppression enabled in the
// controller; the && order keeps the later questions from being asked without a module.
bool VoEAudioProcessingImpl::IsKeyNoiseSuppEnabled() {
  VOE_API("IsKeyNoiseSuppEnabled()");
  std::lock_guard api_lock(shared_.api_mutex());
  AudioProcessing* apm = Reach("IsKeyNoiseSuppEnabled");
  return apm && shared_.audio_device()->TypingDetectionEnabled() &&
         apm->kst_dsp_controller()->is_keynoise_suppression_enabled();
}

int VoEAudioProcessingImpl::RegisterEsmStateObserverObserver(VoEEsmStateCallback& observer) {
  VOE_API("RegisterEsmStateObserverObserver()");
  REACH("RegisterEsmStateObserverObserver");
  apm->kst_dsp_controller()->register_esm_observer(&observer);
  return 0;
}

int VoEAudioProcessingImpl::DeRegisterEsmStateObserver() {
  REACH("DeRegisterEsmStateObserver");
  apm->kst_dsp_controller()->deregister_esm_observer();
  return 0;
}

int VoEAudioProcessingImpl::SetCngMode(int mode) {
  VOE_API("SetCngMode(%d)", mode);
  REACH("SetCngMode");
  apm->kst_nonlinear_processor()->set_comfort_noise_mode(mode);
  return 0;
}

int VoEAudioProcessingImpl::GetCngMode(int& mode) {
  VOE_API("GetCngMode()");
  REACH("GetCngMode");
  apm->kst_nonlinear_processor()->comfort_noise_mode(&mode);
  return 0;
}

// Hands back the gain control's own answer and records no last error for a refusal, unlike
// SetAgcConfig, which goes through Fail.
int VoEAudioProcessingImpl::SetAgcDigitalGainDb(std::int32_t gainDb) {
  VOE_API("SetAgcDigitalGainDb(gain=%d)", gainDb);
  REACH("SetAgcDigitalGainDb");
  return apm->gain_control()->set_digital_agc_gain_db(gainDb);
}

// Reports the level in force, not the mode once asked for: kNsConference sets kHigh and comes back
// as kNsHighSuppression, and kNsDefault comes back as kNsModerateSuppression. A level outside the
// four cases leaves mode as the caller passed it.
int VoEAudioProcessingImpl::GetNsStatus(bool& enabled, NsModes& mode) {
  VOE_API("GetNsStatus(enabled=?, mode=?)");
  REACH("GetNsStatus");
  enabled = apm->noise_suppression()->is_enabled();
  switch (apm->noise_suppression()->level()) {
    case NoiseSuppression::kLow: mode = kNsLowSuppression; break;
    case NoiseSuppression::kModerate: mode = kNsModerateSuppression; break;
    case NoiseSuppression::kHigh: mode = kNsHighSuppression; break;
    case NoiseSuppression::kVeryHigh: mode = kNsVeryHighSuppression; break;
  }
  VOE_TRACE(kTraceStateInfo, "GetNsStatus() => enabled=% d, mode=%d", enabled, mode);
  return 0;
}

// Follows the scheme of SetNsStatus: translate, refuse an invalid mode before writing, set the
// mode, then the switch. kAgcDefault means adaptive analog on the capture side, while
// SetRxAgcStatus takes it as adaptive digital.
int VoEAudioProcessingImpl::SetAgcStatus(bool enable, AgcModes mode) {
  VOE_API("SetAgcStatus(enable=%d, mode=%d)", enable, mode);
  REACH("SetAgcStatus");
  GainControl* agc = apm->gain_control();
  int agcMode = agc->mode();
  switch (mode) {
    case kAgcUnchanged: break;
    case kAgcDefault:
    case kAgcAdaptiveAnalog: agcMode = GainControl::kAdaptiveAnalog; break;
    case kAgcAdaptiveDigital: agcMode = GainControl::kAdaptiveDigital; break;
    case kAgcFixedDigital: agcMode = GainControl::kFixedDigital; break;
    default: return Fail(kVoEInvalidArgument, kTraceError, "SetAgcStatus() invalid Agc mode");
  }
  if (agc->set_mode(agcMode) != 0) return Fail(kVoEAudioProcessingError, kTraceError, "SetAgcStatus() failed to set Agc mode");
  if (agc->Enable(enable) != 0) return Fail(kVoEAudioProcessingError, kTraceError, "SetAgcStatus() failed to set Agc state");
  return 0;
}

// kAgcDefault is not kept as such: it was translated on the way in, so it reads back as
// kAgcAdaptiveAnalog. A mode outside the three cases leaves the output untouched.
int VoEAudioProcessingImpl::GetAgcStatus(bool& enabled, AgcModes& mode) {
  VOE_API("GetAgcStatus(enabled=?, mode=?)");
  REACH("GetAgcStatus");
  enabled = apm->gain_control()->is_enabled();
  switch (apm->gain_control()->mode()) {
    case GainControl::kAdaptiveAnalog: mode = kAgcAdaptiveAnalog; break;
    case GainControl::kAdaptiveDigital: mode = kAgcAdaptiveDigital; break;
    case GainControl::kFixedDigital: mode = kAgcFixedDigital; break;
  }
  VOE_TRACE(kTraceStateInfo, "GetAgcStatus() => enabled=%d, mode=%d", enabled, mode);
  return 0;
}

// Ranges are left to the gain control's setters. They run one after another and the first refusal
// ends the call without undoing anything: with a refused compression gain, the new target level is
// already in force and the limiter keeps its old state.
int VoEAudioProcessingImpl::SetAgcConfig(AgcConfig config) {
  VOE_API("SetAgcConfig()");
  REACH("SetAgcConfig");
  GainControl* agc = apm->gain_control();
  if (agc->set_target_level_dbfs(config.targetLeveldBOv) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError,
                "SetAgcConfig() failed to set target peak |level| (or envelope) of the Agc");
  }
  if (agc->set_compression_gain_db(config.digitalCompressionGaindB) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError,
                "SetAgcConfig() failed to set the range in |gain| the digital compression stage may apply");
  }
  if (agc->enable_limiter(config.limiterEnable) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError, "SetAgcConfig() failed to set hard limiter to the signal");
  }
  return 0;
}

int VoEAudioProcessingImpl::GetAgcConfig(AgcConfig& config) {
  VOE_API("GetAgcConfig(config=?)");
  REACH("GetAgcConfig");
  GainControl* agc = apm->gain_control();
  config.targetLeveldBOv = static_cast<unsigned short>(agc->target_level_dbfs());
  config.digitalCompressionGaindB = static_cast<unsigned short>(agc->compression_gain_db());
  config.limiterEnable = agc->is_limiter_enabled();
  VOE_TRACE(kTraceStateInfo, "GetAgcConfig() => targetLeveldBOv=%u, digitalCompressionGaindB=%u, limiterEnable=%d",
            config.targetLeveldBOv, config.digitalCompressionGaindB, config.limiterEnable);
  return 0;
}

// Takes the lock and finds the module, then leaves the switching to SetEcStatusLocked, which runs
// with that lock held.
int VoEAudioProcessingImpl::SetEcStatus(bool enable, EcModes mode) {
  VOE_API("SetEcStatus(enable=%d, mode=%d)", enable, mode);
  REACH("SetEcStatus");
  return SetEcStatusLocked(*apm, enable, mode);
}

// The caller must hold the API lock. Enabling has two stages: the mode selects a path, then that
// path does the disabling and enabling and notes its choice in aecModeFlag_. Disabling ignores the
// mode and leaves the flag alone, so a later kEcUnchanged still has something to go by.
int VoEAudioProcessingImpl::SetEcStatusLocked(AudioProcessing& apm, bool enable, EcModes mode) {
  EchoCancellation* aec = apm.echo_cancellation();
  EchoControlMobile* aecm = apm.echo_control_mobile();
  KstEchoNoiseControl* enc = apm.kst_echo_noise_control();
  if (!enable) {
    // Each is tried; a failing one is reported and the call still succeeds.
    if (aecm->Enable(false) != 0) {
      shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning, "SetEcStatus() could not disable AECM");
    }
    if (aec->Enable(false) != 0) {
      shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning, "SetEcStatus() could not disable AEC");
    }
    if (enc->Enable(false) != 0) {
      shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning, "SetEcStatus() could not disable KST AEC");
    }
    return 0;
  }
  enum class Path { kAec, kAecm, kEnc, kNone } path = Path::kNone;
  // There is no default case: a value outside the enumerators leaves path at kNone and is refused
  // at the end, before a canceller has been touched.
  switch (mode) {
    case kEcDefault:
    case kEcConference:
    case kEcAec: path = Path::kAec; break;
    case kEcAecm: path = Path::kAecm; break;
    case kEcKstEnc: path = Path::kEnc; break;
    case kEcUnchanged:
      // The flag decides for kEcUnchanged: 1 gives the AEC, 0 the AECM, and another value gives
      // kNone, which ends in the invalid-mode error.
      path = aecModeFlag_ == 1 ? Path::kAec : aecModeFlag_ == 0 ? Path::kAecm : Path::kNone;
      break;
  }
  // Serves the steps below that can fail on the way. It ends the call at once, and the steps
  // already done stay done.
  const auto error = [this](const char* text) { return Fail(kVoEAudioProcessingError, kTraceError, text); };
  switch (path) {
    case Path::kAec:
      // A running AECM does not make the call fail: it is turned off and the work goes on. The
      // warning is still stored as the last error, so kVoEAudioProcessingError can be found there
      // after a result of 0.
      if (aecm->is_enabled()) {
        shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning, "SetEcStatus() disable AECM before enabling AEC");
        if (aecm->Enable(false) != 0) return error("SetEcStatus() failed to disable AECM");
      }
      if (aec->Enable(true) != 0) return error("SetEcStatus() failed to set AEC state");
      // The suppression level is written on each pass through this path, so going from
      // kEcConference to kEcAec or kEcDefault brings it from high back to moderate.
      if (mode == kEcConference) {
        if (aec->set_suppression_level(EchoCancellation::kHighSuppression) != 0) {
          return error("SetEcStatus() failed to set aggressiveness to high");
        }
      } else if (aec->set_suppression_level(EchoCancellation::kModerateSuppression) != 0) {
        return error("SetEcStatus() failed to set aggressiveness to moderate");
      }
      // Reached only when the steps above have succeeded; after a failure the flag still holds the
      // earlier choice.
      aecModeFlag_ = 1;
      return 0;
    case Path::kAecm:
      // Mirrors the AEC path with the roles exchanged. The AECM gets no suppression level here;
      // its routing mode and comfort noise are set through SetAECMMode.
      if (aec->is_enabled()) {
        shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning, "SetEcStatus() disable AEC before enabling AECM");
        if (aec->Enable(false) != 0) return error("SetEcStatus() failed to disable AEC");
      }
      if (aecm->Enable(true) != 0) return error("SetEcStatus() failed to set AECM state");
      aecModeFlag_ = 0;
      return 0;
    case Path::kEnc:
      // The AEC and the AECM are tested separately, because either may have been left enabled by
      // an earlier call.
      if (aec->is_enabled()) {
        shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning,
                             "SetEcStatus() disable AEC before enabling KST Echo Noise Control");
        if (aec->Enable(false) != 0) return error("SetEcStatus() failed to disable AEC");
      }
      if (aecm->is_enabled()) {
        shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning,
                             "SetEcStatus() disable AECM before enabling KST Echo Noise Control");
        if (aecm->Enable(false) != 0) return error("SetEcStatus() failed to disable AECM");
      }
      if (enc->Enable(true) != 0) return error("SetEcStatus() failed to set KST  Echo Noise Control state");
      // The flag is 1 here as well, so it separates the AECM from the other two; GetEcStatus tells
      // those two apart by asking which one is enabled.
      aecModeFlag_ = 1;
      return 0;
    case Path::kNone: break;
  }
  return Fail(kVoEInvalidArgument, kTraceError, "SetEcStatus() invalid EC mode");
}

// The flag picks whom to ask. With 1 the AEC comes first and the KST canceller is asked when the
// AEC is off; with another value the AECM's state is the answer.
int VoEAudioProcessingImpl::GetEcStatus(bool& enabled, EcModes& mode) {
  VOE_API("GetEcStatus()");
  REACH("GetEcStatus");
  if (aecModeFlag_ == 1) {
    enabled = apm->echo_cancellation()->is_enabled();
    mode = kEcAec;
    if (!enabled) {
      enabled = apm->kst_echo_noise_control()->is_enabled();
      mode = kEcKstEnc;
    }
  } else {
    enabled = apm->echo_control_mobile()->is_enabled();
    mode = kEcAecm;
  }
  VOE_TRACE(kTraceStateInfo, "GetEcStatus() => enabled=%i, mode=%i", enabled, mode);
  return 0;
}

// The setting goes to the canceller enabled now, so it belongs after SetEcStatus; with neither the
// AEC nor the KST canceller enabled, the call answers 0 and sets nothing. Once compensation is on,
// the canceller needs a drift value with each frame, which TransmitMixer::ProcessAndSend supplies
// from the device's clockDrift.
int VoEAudioProcessingImpl::EnableDriftCompensation(bool enable) {
  VOE_API("EnableDriftCompensation(enable=%d)", enable);
  REACH("EnableDriftCompensation");
  if (apm->echo_cancellation()->is_enabled()) {
    if (apm->echo_cancellation()->enable_drift_compensation(enable) != 0) {
      return Fail(kVoEAudioProcessingError, kTraceError, "aec->enable_drift_compensation() failed");
    }
  } else if (apm->kst_echo_noise_control()->is_enabled()) {
    if (apm->kst_echo_noise_control()->enable_drift_compensation(enable) != 0) {
      return Fail(kVoEAudioProcessingError, kTraceError, "kaenc->enable_drift_compensation() failed");
    }
  }
  return 0;
}

// Avoids REACH for the same reason as IsKeyNoiseSuppEnabled: its -1 would read as true. The AECM
// is not asked, so with that one alone enabled the answer is false.
bool VoEAudioProcessingImpl::DriftCompensationEnabled() {
  VOE_API("DriftCompensationEnabled()");
  std::lock_guard api_lock(shared_.api_mutex());
  AudioProcessing* apm = Reach("DriftCompensationEnabled");
  if (!apm) return false;
  if (apm->echo_cancellation()->is_enabled()) return apm->echo_cancellation()->is_drift_compensation_enabled();
  if (apm->kst_echo_noise_control()->is_enabled()) {
    return apm->kst_echo_noise_control()->is_drift_compensation_enabled();
  }
  return false;
}

// The offset is not checked for sign or range here; the module gets it as given.
int VoEAudioProcessingImpl::SetDelayOffsetMs(int offset) {
  VOE_API("VoeAudioProcessingImpl::SetDelayOffsetMs(offset = %d)", offset);
  REACH("SetDelayOffsetMs");
  apm->set_delay_offset_ms(offset);
  return 0;
}

int VoEAudioProcessingImpl::DelayOffsetMs() {
  VOE_API("DelayOffsetMs()");
  REACH("DelayOffsetMs");
  return apm->delay_offset_ms();
}

// Both settings go to the AECM without asking whether it is enabled. A refused routing mode ends
// the call before the comfort noise is touched.
int VoEAudioProcessingImpl::SetAECMMode(AecmModes mode, bool enableCNG) {
  VOE_API("SetAECMMode(mode = %d)", mode);
  REACH("SetAECMMode");
  if (apm->echo_control_mobile()->set_routing_mode(mode) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError, "SetAECMMode() failed to set AECM routing mode");
  }
  if (apm->echo_control_mobile()->enable_comfort_noise(enableCNG) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError, "SetAECMMode() failed to set comfort noise state for AECM");
  }
  return 0;
}

// The cast back relies on the AECM using the same numbers as AecmModes, just as SetAECMMode does
// when it passes the mode on untranslated.
int VoEAudioProcessingImpl::GetAECMMode(AecmModes& mode, bool& enabledCNG) {
  VOE_API("GetAECMMode(mode=?)");
  REACH("GetAECMMode");
  mode = static_cast<AecmModes>(apm->echo_control_mobile()->routing_mode());
  enabledCNG = apm->echo_control_mobile()->is_comfort_noise_enabled();
  return 0;
}

int VoEAudioProcessingImpl::EnableHighPassFilter(bool enable) {
  VOE_API("EnableHighPassFilter(%d)", enable);
  REACH("EnableHighPassFilter");
  if (apm->high_pass_filter()->Enable(enable) != 0) {
    return Fail(kVoEAudioProcessingError, kTraceError, "HighPassFilter::Enable() failed.");
  }
  return 0;
}

// A bool has no room for an error, so an engine that is not ready reads as a filter that is off.
bool VoEAudioProcessingImpl::IsHighPassFilterEnabled() {
  VOE_API("IsHighPassFilterEnabled()");
  std::lock_guard api_lock(shared_.api_mutex());
  AudioProcessing* apm = Reach("IsHighPassFilterEnabled");
  return apm && apm->high_pass_filter()->is_enabled();
}

// Works on one channel's receive settings, so it goes through FindChannel and not through REACH.
// The range test depends on kNsUnchanged being the lowest and kNsVeryHighSuppression the highest
// value of NsModes; a mode added outside that range would be refused.
int VoEAudioProcessingImpl::SetRxNsStatus(int channel, bool enable, NsModes mode) {
  VOE_API("SetRxNsStatus(channel=%d, enable=%d, mode=%d)", channel, enable, mode);
  if (mode < kNsUnchanged || mode > kNsVeryHighSuppression) {
    return Fail(kVoEInvalidArgument, kTraceError, "SetRxNsStatus() invalid Ns mode");
  }
  auto found = voe::FindChannel(shared_, channel, "SetRxNsStatus");
  if (!found) return -1;
  // This is a copy: it is changed and handed back whole, so the fields not set here, such as those
  // for the gain control, go back with the values they had.
  auto settings = found->rx_processing();
  settings.nsEnabled = enable;
  // The two general modes are stored as concrete ones, so kNsConference reads back through
  // GetRxNsStatus as kNsHighSuppression. kNsUnchanged matches none of the branches and keeps the
  // stored mode.
  if (mode == kNsDefault) settings.nsMode = kNsModerateSuppression;
  else if (mode == kNsConference) settings.nsMode = kNsHighSuppression;
  else if (mode != kNsUnchanged) settings.nsMode = mode;
  found->set_rx_processing(settings);
  return 0;
}

// The outputs are written after the channel has been found, so on -1 the caller's variables keep
// their values.
int VoEAudioProcessingImpl::GetRxNsStatus(int channel, bool& enabled, NsModes& mode) {
  VOE_API("GetRxNsStatus(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "GetRxNsStatus");
  if (!found) return -1;
  const auto settings = found->rx_processing();
  enabled = settings.nsEnabled;
  mode = static_cast<NsModes>(settings.nsMode);
  return 0;
}

// The mode is tested before the channel is looked up, so a bad mode given with an unknown channel
// is reported as the bad mode.
int VoEAudioProcessingImpl::SetRxAgcStatus(int channel, bool enable, AgcModes mode) {
  VOE_API("SetRxAgcStatus(channel=%d, enable=%d, mode=%d)", channel, enable, mode);
  // Received audio has no analog level to steer.
  if (mode == kAgcAdaptiveAnalog || mode < kAgcUnchanged || mode > kAgcFixedDigital) {
    return Fail(kVoEInvalidArgument, kTraceError, "SetRxAgcStatus() invalid Agc mode");
  }
  auto found = voe::FindChannel(shared_, channel, "SetRxAgcStatus");
  if (!found) return -1;
  auto settings = found->rx_processing();
  settings.agcEnabled = enable;
  // With the analog mode ruled out above, the default becomes the adaptive mode that remains, the
  // digital one.
  if (mode == kAgcDefault) settings.agcMode = kAgcAdaptiveDigital;
  else if (mode != kAgcUnchanged) settings.agcMode = mode;
  found->set_rx_processing(settings);
  return 0;
}

int VoEAudioProcessingImpl::GetRxAgcStatus(int channel, bool& enabled, AgcModes& mode) {
  VOE_API("GetRxAgcStatus(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "GetRxAgcStatus");
  if (!found) return -1;
  const auto settings = found->rx_processing();
  enabled = settings.agcEnabled;
  mode = static_cast<AgcModes>(settings.agcMode);
  return 0;
}

// The limits are checked here because the values are merely stored on the channel, with no setter
// to refuse them as in SetAgcConfig: 31 and 90 pass, 32 and 91 do not. Both tests come before the
// settings are written, so a refused configuration changes nothing, not even in part.
int VoEAudioProcessingImpl::SetRxAgcConfig(int channel, AgcConfig config) {
  VOE_API("SetRxAgcConfig(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "SetRxAgcConfig");
  if (!found) return -1;
  if (config.targetLeveldBOv > 31) {
    return Fail(kVoEAudioProcessingError, kTraceError,
                "SetRxAgcConfig() failed to set target peak |level| (or envelope) of the Agc");
  }
  if (config.digitalCompressionGaindB > 90) {
    return Fail(kVoEAudioProcessingError, kTraceError,
                "SetRxAgcConfig() failed to set the range in |gain| the digital compression stage may apply");
  }
  auto settings = found->rx_processing();
  settings.targetLeveldBOv = config.targetLeveldBOv;
  settings.compressionGaindB = config.digitalCompressionGaindB;
  settings.limiter = config.limiterEnable;
  found->set_rx_processing(settings);
  return 0;
}

int VoEAudioProcessingImpl::GetRxAgcConfig(int channel, AgcConfig& config) {
  VOE_API("GetRxAgcConfig(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "GetRxAgcConfig");
  if (!found) return -1;
  const auto settings = found->rx_processing();
  config.targetLeveldBOv = static_cast<unsigned short>(settings.targetLeveldBOv);
  config.digitalCompressionGaindB = static_cast<unsigned short>(settings.compressionGaindB);
  config.limiterEnable = settings.limiter;
  return 0;
}

// If the channel refuses the observer, the call fails and records kVoEInvalidArgument, whereas
// removing one that is not there is let through by DeRegisterRxVadObserver.
int VoEAudioProcessingImpl::RegisterRxVadObserver(int channel, VoERxVadCallback& observer) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "RegisterRxVadObserver(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "RegisterRxVadObserver");
  if (!found) return -1;
  if (!found->RegisterRxVadObserver(observer)) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "RegisterRxVadObserver() observer already enabled");
    return -1;
  }
  return 0;
}

int VoEAudioProcessingImpl::DeRegisterRxVadObserver(int channel) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "DeRegisterRxVadObserver(channel=%d)", channel);
  auto found = voe::FindChannel(shared_, channel, "DeRegisterRxVadObserver");
  if (!found) return -1;
  // A refusal by the channel is traced but does not become the last error, and the result stays 0,
  // so a caller may deregister without knowing whether an observer was set.
  if (!found->DeRegisterRxVadObserver()) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "DeRegisterRxVadObserver() observer already disabled");
  }
  return 0;
}

// Without the channel the answer is -1; otherwise it is the channel's own value, passed on
// unchanged.
int VoEAudioProcessingImpl::VoiceActivityIndicator(int channel) {
  auto found = voe::FindChannel(shared_, channel, "VoiceActivityIndicator");
  return found ? found->VoiceActivity() : -1;
}

// Metrics and delay logging are switched as a pair, because GetEcMetricsStatus treats a difference
// between them as an error. The || stops at the first failure, so refused metrics leave delay
// logging as it was. With neither the AEC nor the KST canceller enabled, nothing is set and the
// answer is 0.
int VoEAudioProcessingImpl::SetEcMetricsStatus(bool enable) {
  VOE_API("SetEcMetricsStatus(enable=%d)", enable);
  REACH("SetEcMetricsStatus");
  if (EchoCancellation* aec = apm->echo_cancellation(); aec->is_enabled()) {
    if (aec->enable_metrics(enable) != 0 || aec->enable_delay_logging(enable) != 0) {
      return Fail(kVoEAudioProcessingError, kTraceError, "SetEcMetricsStatus() unable to set EC metrics mode");
    }
  } else if (KstEchoNoiseControl* enc = apm->kst_echo_noise_control(); enc->is_enabled()) {
    if (enc->enable_metrics(enable) != 0 || enc->enable_delay_logging(enable) != 0) {
      return Fail(kVoEAudioProcessingError, kTraceError, "SetEcMetricsStatus() unable to set KST metrics mode");
    }
  }
  return 0;
}

// One bool stands for two switches, so it can be given only while both agree; otherwise the call
// fails and leaves enabled alone. With neither the AEC nor the KST canceller enabled the call
// succeeds with false, even if the AECM is running.
int VoEAudioProcessingImpl::GetEcMetricsStatus(bool& enabled) {
  VOE_API("GetEcMetricsStatus(enabled=?)");
  REACH("GetEcMetricsStatus");
  if (EchoCancellation* aec = apm->echo_cancellation(); aec->is_enabled()) {
    if (aec->are_metrics_enabled() != aec->is_delay_logging_enabled()) {
      return Fail(kVoEAudioProcessingError, kTraceError,
                  "GetEcMetricsStatus() delay logging and echo mode are not the same");
    }
    enabled = aec->are_metrics_enabled();
  } else if (KstEchoNoiseControl* enc = apm->kst_echo_noise_control(); enc->is_enabled()) {
    if (enc->are_metrics_enabled() != enc->is_delay_logging_enabled()) {
      return Fail(kVoEAudioProcessingError, kTraceError,
                  "KST GetEcMetricsStatus() delay logging and echo mode are not the same");
    }
    enabled = enc->are_metrics_enabled();
  } else {
    enabled = false;
  }
  VOE_TRACE(kTraceStateInfo, "GetEcMetricsStatus() => enabled=%d", enabled);
  return 0;
}

int VoEAudioProcessingImpl::GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) {
  VOE_API("GetEchoMetrics(ERL=?, ERLE=?, RERL=?, A_NLP=?)");
  REACH("GetEchoMetrics");
  EchoCancellation* aec = apm->echo_cancellation();
  // The AECM does not count here: with it alone enabled the call fails, as it does with echo
  // control off.
  if (!aec->is_enabled() && !apm->kst_echo_noise_control()->is_enabled()) {
    return Fail(kVoEAudioProcessingError, kTraceWarning, "GetEchoMetrics() AudioProcessingModule AEC is not enabled");
  }
  EchoCancellation::Metrics metrics;
  if (aec->is_enabled()) {
    if (aec->GetMetrics(&metrics) != 0) {
      VOE_TRACE(kTraceError, "GetEchoMetrics(), AudioProcessingModule metrics error");
      return -1;
    }
  }
  // The outputs are first written here, after the failing exits, so on -1 the caller's variables
  // are unchanged.
  ERL = metrics.echo_return_loss.average;
  ERLE = metrics.echo_return_loss_enhancement.average;
  RERL = metrics.residual_echo_return_loss.average;
  A_NLP = metrics.a_nlp.average;
  VOE_TRACE(kTraceStateInfo, "GetEchoMetrics() => ERL=%d, ERLE=%d, RERL=%d, A_NLP=%d", ERL, ERLE, RERL, A_NLP);
  return 0;
}

int VoEAudioProcessingImpl::GetEcDelayMetrics(int& delay_median, int& delay_std) {
  VOE_API("GetEcDelayMetrics(median=?, std=?)");
  REACH("GetEcDelayMetrics");
  EchoCancellation* aec = apm->echo_cancellation();
  KstEchoNoiseControl* enc = apm->kst_echo_noise_control();
  if (!aec->is_enabled() && !enc->is_enabled()) {
    return Fail(kVoEAudioProcessingError, kTraceWarning, "GetEcDelayMetrics() AudioProcessingModule AEC is not enabled");
  }
  // The query writes to locals, so one that fails halfway cannot leave the caller with a new
  // median beside an old deviation.
  int median = 0;
  int deviation = 0;
  // The test above has made sure that one of the two is enabled, so the else branch may take the
  // KST canceller without asking again.
  if (aec->is_enabled()) {
    if (aec->GetDelayMetrics(&median, &deviation) != 0) {
      VOE_TRACE(kTraceError, "GetEcDelayMetrics(), AudioProcessingModule delay-logging error");
      return -1;
    }
  } else if (enc->GetDelayMetrics(&median, &deviation) != 0) {
    VOE_TRACE(kTraceError, "GetEcDelayMetrics(), AudioProcessingModule KST delay-logging error");
    return -1;
  }
  delay_median = median;
  delay_std = deviation;
  VOE_TRACE(kTraceStateInfo, "GetEcDelayMetrics() => delay_median=%d, delay_std=%d", delay_median, delay_std);
  return 0;
}

int VoEAudioProcessingImpl::StartDebugRecording(const char* prefix) {
  VOE_API("StartDebugRecording()");
  REACH("StartDebugRecording");
  return apm->StartDebugRecording(prefix);
}

int VoEAudioProcessingImpl::StopDebugRecording() {
  VOE_API("StopDebugRecording()");
  REACH("StopDebugRecording");
  return apm->StopDebugRecording();
}

// A typing warning needs two things at once, a key press from the device and voice activity from
// the module, so both detections are switched here. A failure on the way does not undo the earlier
// steps: if the voice detection refuses, the device already has the new state.
int VoEAudioProcessingImpl::SetTypingDetectionStatus(bool enable) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetTypingDetectionStatus(enable=%d)", enable);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetTypingDetectionStatus")) return -1;
  if (shared_.audio_device()->EnableTypingDetection(enable) != 0) {
    shared_.SetLastError(kVoEAudioProcessingError, kTraceError,
                         "SetTypingDetectionStatus() Unable to enable/disable typing detection in audio device.");
    return -1;
  }
  if (shared_.audio_processing()->voice_detection()->Enable(enable) != 0) {
    shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning, "SetTypingDetectionStatus() failed to set VAD state");
    return -1;
  }
  // Typing is told while speaking: only frames surely voice count as speech.
  if (shared_.audio_processing()->voice_detection()->set_likelihood(VoiceDetection::kVeryLowLikelihood) != 0) {
    shared_.SetLastError(kVoEAudioProcessingError, kTraceWarning,
                         "SetTypingDetectionStatus() failed to set VAD likelihood to low");
    return -1;
  }
  return 0;
}

int VoEAudioProcessingImpl::GetTypingDetectionStatus(bool& enabled) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "GetTypingDetectionStatus()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("GetTypingDetectionStatus")) return -1;
  // Both halves have to be on, so a state in which just one of them was switched on reads as
  // disabled.
  enabled = shared_.audio_processing()->voice_detection()->is_enabled() && shared_.audio_device()->TypingDetectionEnabled();
  return 0;
}

int VoEAudioProcessingImpl::TimeSinceLastTyping(int& seconds) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "TimeSinceLastTyping()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("TimeSinceLastTyping")) return -1;
  // With either half off the call is refused and seconds is left unwritten, so the caller has to
  // check the result first.
  if (!shared_.audio_processing()->voice_detection()->is_enabled() || !shared_.audio_device()->TypingDetectionEnabled()) {
    shared_.SetLastError(kVoEFunctionNotSupported, kTraceError, "SetTypingDetectionStatus is not enabled");
    return -1;
  }
  // The mixer counts 10 ms frames and divides by 100, rounding down: 250 frames without a key
  // press give 2 seconds. The count moves only as frames pass through ProcessAndSend, so it stands
  // still while nothing is captured.
  seconds = shared_.transmit_mixer().SecondsSinceLastTyping();
  return 0;
}

// A zero keeps the present value, so (0, 50, 0, 0, 0) changes the cost alone, and no parameter can
// be set to 0 this way. One negative value refuses the whole call.
int VoEAudioProcessingImpl::SetTypingDetectionParameters(int timeWindow, int costPerTyping, int reportingThreshold,
                                                         int penaltyDecay, int typeEventDelay) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "SetTypingDetectionParameters(%d, %d, %d, %d, %d)",
             timeWindow, costPerTyping, reportingThreshold, penaltyDecay, typeEventDelay);
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("SetTypingDetectionParameters")) return -1;
  if (timeWindow < 0 || costPerTyping < 0 || reportingThreshold < 0 || penaltyDecay < 0 || typeEventDelay < 0) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetTypingDetectionParameters() negative parameter");
    return -1;
  }
  // The penalty counts up to 10 costs in an int.
  if (costPerTyping > 100000000) {
    shared_.SetLastError(kVoEInvalidArgument, kTraceError, "SetTypingDetectionParameters() cost too large");
    return -1;
  }
  // Reading and writing back take the mixer's typing mutex separately; the API lock held across
  // both keeps another call of this method from slipping in between and losing its change.
  voe::TypingDetection::Parameters parameters = shared_.transmit_mixer().TypingParameters();
  auto keep = [](int value, int& into) { if (value != 0) into = value; };
  keep(timeWindow, parameters.timeWindow);
  keep(costPerTyping, parameters.costPerTyping);
  keep(reportingThreshold, parameters.reportingThreshold);
  keep(penaltyDecay, parameters.penaltyDecay);
  keep(typeEventDelay, parameters.typeEventDelay);
  // The penalty already built up and the count of frames are not reset; the new values apply from
  // the next frame the detection handles.
  shared_.transmit_mixer().SetTypingParameters(parameters);
  return 0;
}

// Needs neither the API lock nor an initialised engine: the flag is an atomic in the transmit
// mixer, and the processing module is not involved.
void VoEAudioProcessingImpl::EnableStereoChannelSwapping(bool enable) {
  VOE_API("EnableStereoChannelSwapping(enable=%d)", enable);
  shared_.transmit_mixer().EnableStereoChannelSwapping(enable);
}

bool VoEAudioProcessingImpl::IsStereoChannelSwappingEnabled() {
  VOE_API("IsStereoChannelSwappingEnabled()");
  return shared_.transmit_mixer().IsStereoChannelSwappingEnabled();
}

}  // namespace webrtc
