// The engine's interface for the receive buffer's statistics.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoENetEqStats {
 public:
  static VoENetEqStats* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoENetEqStats() = default;
};

}  // namespace webrtc
