// The engine's interface for playing and recording files and streams.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoEFile {
 public:
  static VoEFile* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoEFile() = default;
};

}  // namespace webrtc
