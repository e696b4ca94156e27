// The engine's interface for a channel's RTP and RTCP.
#pragma once

namespace webrtc {

class VoiceEngine;

class VoERTP_RTCP {
 public:
  static VoERTP_RTCP* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

 protected:
  virtual ~VoERTP_RTCP() = default;
};

}  // namespace webrtc
