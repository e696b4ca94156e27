// One voice channel: a send and receive path of the engine, numbered within its engine.
#pragma once

namespace webrtc::voe {

class Channel {
 public:
  Channel(int channelId, int instanceId) : channelId_(channelId), instanceId_(instanceId) {}
  int ChannelId() const { return channelId_; }
  int InstanceId() const { return instanceId_; }

 private:
  const int channelId_;
  const int instanceId_;
};

}  // namespace webrtc::voe
