// What the screen capturer's tests share: a frame sink that keeps every delivered picture.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "video/capture/video_capture_impl.h"

namespace KST {

struct DeliveredFrame {
  std::vector<std::uint8_t> bytes;
  webrtc::VideoCaptureCapability capability;
  std::int64_t captureTime = -1;
  // The pixel (x, y) of the picture as 0x00RRGGBB, whichever way its rows run.
  std::uint32_t pixel(int x, int y) const {
    const int h = capability.height < 0 ? -capability.height : capability.height;
    const int row = capability.height < 0 ? h - 1 - y : y;
    const std::uint8_t* p = bytes.data() + (std::size_t(row) * std::size_t(capability.width) + std::size_t(x)) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  }
};

class FrameSink : public webrtc::VideoCaptureExternal {
 public:
  int32_t IncomingFrame(const uint8_t* frame, size_t length, const webrtc::VideoCaptureCapability& info,
                        int64_t captureTime) override {
    std::lock_guard l(lock_);
    frames_.push_back({std::vector<std::uint8_t>(frame, frame + length), info, captureTime});
    changed_.notify_all();
    return 0;
  }
  int32_t deliverI420(const webrtc::VideoFrameI420&, int64_t) override { return -1; }

  std::size_t count() {
    std::lock_guard l(lock_);
    return frames_.size();
  }
  DeliveredFrame frame(std::size_t i) {
    std::lock_guard l(lock_);
    return frames_.at(i);
  }
  // Waits for the frame of that index (counted from 0) and answers it.
  DeliveredFrame waitFor(std::size_t i) {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return frames_.size() > i; });
    return frames_[i];
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<DeliveredFrame> frames_;
};

}  // namespace KST
