// The engine's interface for the receive buffer's statistics.
#pragma once

#include "audio/audio_coding/include/neteq.h"

namespace webrtc {

class VoiceEngine;

class VoENetEqStats {
 public:
  static VoENetEqStats* GetInterface(VoiceEngine* voiceEngine);
  // The references this interface still holds, or -1 when none was taken.
  virtual int Release() = 0;
  // The channel's jitter-buffer statistics since the previous call.
  virtual int GetNetworkStatistics(int channel, NetworkStatistics& stats) = 0;

 protected:
  virtual ~VoENetEqStats() = default;
};

}  // namespace webrtc
