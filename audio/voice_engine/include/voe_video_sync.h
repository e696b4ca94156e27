// The engine's interface for playout delays for lip sync.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoEVideoSync {
 public:
  static VoEVideoSync* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;
  // The least delay, 0..1000 ms, the channel's jitter buffer keeps.
  virtual int SetExtraPlayoutDelay(int channel, int delayMs) = 0;

 protected:
  virtual ~VoEVideoSync() = default;
};

}  // namespace webrtc
