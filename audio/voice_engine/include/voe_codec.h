// The engine's interface for the send and receive codecs.
#pragma once

#include "audio/audio_coding/include/audio_coding.h"

namespace webrtc {

class VoiceEngine;

class VoECodec {
 public:
  static VoECodec* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;

  // Payload types 0 (PCMU), 8 (PCMA), 9 (G722) and 120 (OPUS); 8005 for any other.
  virtual int SetSendCodec(int channel, const CodecInst& codec) = 0;
  // The codec of the last decoded packet; plfreq is its RTP clock.
  virtual int GetRecCodec(int channel, CodecInst& codec) = 0;
  // With voice activity detection on, silent frames are not sent.
  virtual int SetVADStatus(int channel, bool enable) = 0;

 protected:
  virtual ~VoECodec() = default;
};

}  // namespace webrtc
