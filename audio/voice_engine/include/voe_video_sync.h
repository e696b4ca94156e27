// The engine's interface for playout delays for lip sync.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoEVideoSync {
 public:
  static VoEVideoSync* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoEVideoSync() = default;
};

}  // namespace webrtc
