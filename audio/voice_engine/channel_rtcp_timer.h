// Drives a channel's RTCP reports from a thread of its own while a transport is registered.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/voice_engine/channel_rtp.h"

namespace webrtc::voe {

class ChannelRtcpTimer {
 public:
  explicit ChannelRtcpTimer(ChannelRtp& rtp) : rtp_(rtp) {}
  ~ChannelRtcpTimer() { Stop(); }
  void Start();
  void Stop();

 private:
  void Run(std::stop_token stop);
  ChannelRtp& rtp_;
  std::mutex mutex_;  // guards thread_ and the wake-up
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace webrtc::voe
