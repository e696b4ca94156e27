// One voice channel: a send and receive path of the engine, numbered within its engine.
#pragma once

#include "audio/voice_engine/channel_rtp.h"

namespace webrtc::voe {

class Channel {
 public:
  Channel(int channelId, int instanceId) : channelId_(channelId), instanceId_(instanceId), rtp_(channelId) {}
  int ChannelId() const { return channelId_; }
  int InstanceId() const { return instanceId_; }
  ChannelRtp& rtp() { return rtp_; }

 private:
  const int channelId_;
  const int instanceId_;
  ChannelRtp rtp_;
};

}  // namespace webrtc::voe
