// Device lists a test fills in.
#pragma once

#include <mutex>

#include "platform/MediaDevices.h"

namespace kst::platform {

// Hands out copies of three device lists that stay empty until the test calls set, which replaces
// them together under the mutex.
class FakeMediaDevices final : public MediaDevices {
 public:
  FakeMediaDevices() { setMediaDevices(this); }
  ~FakeMediaDevices() override { setMediaDevices(nullptr); }

  void set(std::vector<MediaDevice> capture, std::vector<MediaDevice> playout, std::vector<MediaDevice> cameras) {
    std::lock_guard lock(mutex_);
    capture_ = std::move(capture);
    playout_ = std::move(playout);
    cameras_ = std::move(cameras);
  }
  // Each query locks on its own, so a caller asking for capture and then playout devices can see
  // lists from two different set calls.
  std::vector<MediaDevice> audioCaptureDevices() override {
    std::lock_guard lock(mutex_);
    return capture_;
  }
  std::vector<MediaDevice> audioPlayoutDevices() override {
    std::lock_guard lock(mutex_);
    return playout_;
  }
  std::vector<MediaDevice> videoCaptureDevices() override {
    std::lock_guard lock(mutex_);
    return cameras_;
  }

 private:
  std::mutex mutex_;  // the SIP thread lists while the test changes the lists
  std::vector<MediaDevice> capture_, playout_, cameras_;
};

}  // namespace kst::platform
