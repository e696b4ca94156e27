// The engine's interface for the capture and far-end processing settings.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoEAudioProcessing {
 public:
  static VoEAudioProcessing* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoEAudioProcessing() = default;
};

}  // namespace webrtc
