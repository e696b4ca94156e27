// One voice channel: a send and receive path of the engine, numbered within its engine.
#pragma once

#include <atomic>

#include "audio/voice_engine/channel_rtcp_timer.h"
#include "audio/voice_engine/channel_rtp.h"

namespace webrtc::voe {

class Channel {
 public:
  Channel(int channelId, int instanceId) : channelId_(channelId), instanceId_(instanceId), rtp_(channelId) {}
  ~Channel() { rtcpTimer_.Stop(); }
  int ChannelId() const { return channelId_; }
  int InstanceId() const { return instanceId_; }
  ChannelRtp& rtp() { return rtp_; }
  ChannelRtcpTimer& rtcp_timer() { return rtcpTimer_; }
  // Whether the device's playout mixes this channel in.
  bool Playing() const { return playing_; }
  void SetPlaying(bool playing) { playing_ = playing; }

 private:
  const int channelId_;
  const int instanceId_;
  ChannelRtp rtp_;
  ChannelRtcpTimer rtcpTimer_{rtp_};
  std::atomic<bool> playing_{false};
};

}  // namespace webrtc::voe
