#include "audio/audio_processing/include/processing_component.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/voice_engine_impl.h"

namespace webrtc {

VoEAudioProcessingImpl::VoEAudioProcessingImpl(VoiceEngineImpl& engine)
    : shared_(engine.shared()), refs_(engine, "VoEAudioProcessing") {}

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
  if (!found->DeRegisterRxVadObserver()) {
    Trace::Add(kTraceWarning, kTraceVoice, shared_.instance_id(), "DeRegisterRxVadObserver() observer already disabled");
  }
  return 0;
}

int VoEAudioProcessingImpl::VoiceActivityIndicator(int channel) {
  auto found = voe::FindChannel(shared_, channel, "VoiceActivityIndicator");
  return found ? found->VoiceActivity() : -1;
}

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
  enabled = shared_.audio_processing()->voice_detection()->is_enabled() && shared_.audio_device()->TypingDetectionEnabled();
  return 0;
}

int VoEAudioProcessingImpl::TimeSinceLastTyping(int& seconds) {
  Trace::Add(kTraceApiCall, kTraceVoice, shared_.instance_id(), "TimeSinceLastTyping()");
  std::lock_guard lock(shared_.api_mutex());
  if (!shared_.CheckInitialized("TimeSinceLastTyping")) return -1;
  if (!shared_.audio_processing()->voice_detection()->is_enabled() || !shared_.audio_device()->TypingDetectionEnabled()) {
    shared_.SetLastError(kVoEFunctionNotSupported, kTraceError, "SetTypingDetectionStatus is not enabled");
    return -1;
  }
  seconds = shared_.transmit_mixer().SecondsSinceLastTyping();
  return 0;
}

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
  voe::TypingDetection::Parameters parameters = shared_.transmit_mixer().TypingParameters();
  auto keep = [](int value, int& into) { if (value != 0) into = value; };
  keep(timeWindow, parameters.timeWindow);
  keep(costPerTyping, parameters.costPerTyping);
  keep(reportingThreshold, parameters.reportingThreshold);
  keep(penaltyDecay, parameters.penaltyDecay);
  keep(typeEventDelay, parameters.typeEventDelay);
  shared_.transmit_mixer().SetTypingParameters(parameters);
  return 0;
}

}  // namespace webrtc
