// The engine's interface for the capture and far-end processing settings.
#pragma once

#include <cstdint>

#include "audio/audio_processing/include/processing_observers.h"

namespace webrtc {

class VoiceEngine;

// Told, on the render thread, when a channel's received audio starts (1) or stops (0)
// carrying voice.
class VoERxVadCallback {
 public:
  virtual void OnRxVad(int channel, int vadDecision) = 0;

 protected:
  virtual ~VoERxVadCallback() = default;
};

enum NsModes {
  kNsUnchanged = 0,
  kNsDefault,
  kNsConference,
  kNsLowSuppression,
  kNsModerateSuppression,
  kNsHighSuppression,
  kNsVeryHighSuppression,
};

enum AgcModes { kAgcUnchanged = 0, kAgcDefault, kAgcAdaptiveAnalog, kAgcAdaptiveDigital, kAgcFixedDigital };

// 5 is the echo/noise control.
enum EcModes { kEcUnchanged = 0, kEcDefault, kEcConference, kEcAec, kEcAecm, kEcKstEnc };

enum AecmModes {
  kAecmQuietEarpieceOrHeadset = 0,
  kAecmEarpiece,
  kAecmLoudEarpiece,
  kAecmSpeakerphone,
  kAecmLoudSpeakerphone,
};

struct AgcConfig {
  unsigned short targetLeveldBOv = 0;
  unsigned short digitalCompressionGaindB = 0;
  bool limiterEnable = false;
};

// Every audio-processing setting of the engine reaches the module's components through here.
class VoEAudioProcessing {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  virtual int SetNsStatus(bool enable, NsModes mode = kNsUnchanged) = 0;
  virtual int RegisterEcBufferStarvationObserver(VoeEcStarvationCallback& observer) = 0;
  virtual int DeRegisterEcBufferStarvationObserver() = 0;
  virtual int SetNsLogging(bool enable, const char* path) = 0;
  virtual int SetEcLogging(bool enable, const char* path) = 0;
  virtual int SetEcMetricsLogging(bool enable, const char* path) = 0;
  virtual int SetEcTailLengthMs(int ms) = 0;
  virtual int SetEcNlpDelayFiltering(bool enable) = 0;
  virtual int SetEcDelayLogging(bool enable, const char* path) = 0;
  virtual int SetEcDelayMode(int mode, int delayMs) = 0;
  virtual int SetEcPsychoNlp(bool enable) = 0;
  virtual int SetKstMuteStatus(bool muted) = 0;
  virtual int SetKstRemoteMuteStatus(bool muted) = 0;
  virtual int RegisterAudioDeviceWarningObserver(VoEUnsupportedDeviceCallback& observer) = 0;
  virtual int DeregisterAudioDeviceWarningObserver() = 0;
  virtual int RegisterAudioNotificationObserver(VoEAudioNotificationCallback& observer) = 0;
  virtual int DeRegisterAudioNotificationObserver() = 0;
  virtual int RegisterAudioStatsObserver(VoEAudioStatsCallback& observer) = 0;
  virtual int DeRegisterAudioStatsObserver() = 0;
  virtual int RegisterMicAnimationObserver(VoEAudioMicAnimationCallback& observer) = 0;
  virtual int DeRegisterMicAnimationObserver() = 0;
  virtual int SetMicAnimationState(int state) = 0;
  virtual int SetEsmStatus(bool enable) = 0;
  virtual int SetEsDelayStatus(bool enable) = 0;
  virtual int GetEsmStatus(bool& enabled, int& mode) = 0;
  virtual int GetEsmDelayEstimatorStatus(bool& enabled) = 0;
  virtual int SetEsmLogging(bool enable, const char* path) = 0;
  virtual int SetEsmMode(int mode) = 0;
  virtual int GetEsmMode() = 0;
  virtual int SetEsmLevel(int level) = 0;
  virtual int GetEsmLevel() = 0;
  virtual int EnableKeyNoiseSupp(bool enable, int level) = 0;
  virtual bool IsKeyNoiseSuppEnabled() = 0;
  virtual int RegisterEsmStateObserverObserver(VoEEsmStateCallback& observer) = 0;
  virtual int DeRegisterEsmStateObserver() = 0;
  virtual int SetCngMode(int mode) = 0;
  virtual int GetCngMode(int& mode) = 0;
  virtual int SetAgcDigitalGainDb(std::int32_t gainDb) = 0;
  virtual int GetNsStatus(bool& enabled, NsModes& mode) = 0;
  virtual int SetAgcStatus(bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetAgcStatus(bool& enabled, AgcModes& mode) = 0;
  virtual int SetAgcConfig(AgcConfig config) = 0;
  virtual int GetAgcConfig(AgcConfig& config) = 0;
  virtual int SetEcStatus(bool enable, EcModes mode = kEcUnchanged) = 0;
  virtual int GetEcStatus(bool& enabled, EcModes& mode) = 0;
  virtual int EnableDriftCompensation(bool enable) = 0;
  virtual bool DriftCompensationEnabled() = 0;
  virtual int SetDelayOffsetMs(int offset) = 0;
  virtual int DelayOffsetMs() = 0;
  virtual int SetAECMMode(AecmModes mode = kAecmSpeakerphone, bool enableCNG = true) = 0;
  virtual int GetAECMMode(AecmModes& mode, bool& enabledCNG) = 0;
  virtual int EnableHighPassFilter(bool enable) = 0;
  virtual bool IsHighPassFilterEnabled() = 0;
  // Processing of a channel's received audio.
  virtual int SetRxNsStatus(int channel, bool enable, NsModes mode = kNsUnchanged) = 0;
  virtual int GetRxNsStatus(int channel, bool& enabled, NsModes& mode) = 0;
  virtual int SetRxAgcStatus(int channel, bool enable, AgcModes mode = kAgcUnchanged) = 0;
  virtual int GetRxAgcStatus(int channel, bool& enabled, AgcModes& mode) = 0;
  virtual int SetRxAgcConfig(int channel, AgcConfig config) = 0;
  virtual int GetRxAgcConfig(int channel, AgcConfig& config) = 0;
  virtual int RegisterRxVadObserver(int channel, VoERxVadCallback& observer) = 0;
  virtual int DeRegisterRxVadObserver(int channel) = 0;
  // 1 while the channel's received audio carries voice, 0 when not, -1 for no such channel.
  virtual int VoiceActivityIndicator(int channel) = 0;
  virtual int SetEcMetricsStatus(bool enable) = 0;
  virtual int GetEcMetricsStatus(bool& enabled) = 0;
  virtual int GetEchoMetrics(int& ERL, int& ERLE, int& RERL, int& A_NLP) = 0;
  virtual int GetEcDelayMetrics(int& delay_median, int& delay_std) = 0;
  // prefix ends with a path separator; the module writes prefix + "audioproc.dat".
  virtual int StartDebugRecording(const char* prefix) = 0;
  virtual int StopDebugRecording() = 0;
  // Keyboard typing detection on the capture path (the device reports key presses).
  virtual int SetTypingDetectionStatus(bool enable) = 0;
  virtual int GetTypingDetectionStatus(bool& enabled) = 0;
  // Seconds since a key was last pressed.
  virtual int TimeSinceLastTyping(int& seconds) = 0;
  // A 0 keeps the parameter's current value; negative values are refused.
  virtual int SetTypingDetectionParameters(int timeWindow, int costPerTyping, int reportingThreshold, int penaltyDecay,
                                           int typeEventDelay) = 0;
  // Swaps left and right of stereo capture before processing.
  virtual void EnableStereoChannelSwapping(bool enable) = 0;
  virtual bool IsStereoChannelSwappingEnabled() = 0;

 protected:
  virtual ~VoEAudioProcessing() = default;
};

}  // namespace webrtc
