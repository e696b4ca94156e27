// The engine's interface for speaker and microphone volumes and mutes.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoEVolumeControl {
 public:
  static VoEVolumeControl* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoEVolumeControl() = default;
};

}  // namespace webrtc
