// The engine's interface for the capture and far-end processing settings.
#pragma once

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

class VoEAudioProcessing {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  virtual int RegisterRxVadObserver(int channel, VoERxVadCallback& observer) = 0;
  virtual int DeRegisterRxVadObserver(int channel) = 0;
  // 1 while the channel's received audio carries voice, 0 when not, -1 for no such channel.
  virtual int VoiceActivityIndicator(int channel) = 0;

  // Keyboard typing detection on the capture path (the device reports key presses).
  virtual int SetTypingDetectionStatus(bool enable) = 0;
  virtual int GetTypingDetectionStatus(bool& enabled) = 0;
  // Seconds since a key was last pressed.
  virtual int TimeSinceLastTyping(int& seconds) = 0;
  // A 0 keeps the parameter's current value; negative values are refused.
  virtual int SetTypingDetectionParameters(int timeWindow, int costPerTyping, int reportingThreshold, int penaltyDecay,
                                           int typeEventDelay) = 0;

 protected:
  virtual ~VoEAudioProcessing() = default;
};

}  // namespace webrtc
