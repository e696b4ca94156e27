#include "audio/voice_engine/channel_rtcp_timer.h"

#include <chrono>

namespace webrtc::voe {

void ChannelRtcpTimer::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void ChannelRtcpTimer::Stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    wake_.notify_all();
  }
}

void ChannelRtcpTimer::Run(std::stop_token stop) {
  // Reports are due on whole 10 ms steps at best; a 20 ms tick keeps them within 1 % of 5 s.
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    lock.unlock();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    rtp_.ProcessRtcp(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    lock.lock();
    wake_.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
  }
}

}  // namespace webrtc::voe
