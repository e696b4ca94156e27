// The engine's interface for the send and receive codecs.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoECodec {
 public:
  static VoECodec* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoECodec() = default;
};

}  // namespace webrtc
