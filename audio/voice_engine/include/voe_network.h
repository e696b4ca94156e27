// The engine's interface for a channel's transport and received packets.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoENetwork {
 public:
  static VoENetwork* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoENetwork() = default;
};

}  // namespace webrtc
