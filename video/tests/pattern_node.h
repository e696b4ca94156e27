// The pattern camera as a node of the scripted V4L2 layer, so its pictures take a real
// camera's path (the node's format and buffers, the capture module's conversion and
// cropping): YUYV at 1280x720, 640x480, 640x360 and 320x180, and while the node streams a
// picture of the size it was set to every 33 ms. It is the process's V4L2 layer while it lives.
#pragma once
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/fake/FakeV4l2Devices.h"
#include "video/capture/pattern_camera.h"

namespace webrtc {

class PatternNode {
 public:
  static constexpr const char* kPath = "/dev/video0";
  PatternNode() {
    kst::platform::FakeV4l2Devices::Device camera;
    camera.path = kPath;
    camera.card = kPatternCameraName;
    camera.busInfo = "platform:pattern-camera";
    kst::platform::FakeV4l2Devices::Format yuyv{V4L2_PIX_FMT_YUYV, {}};
    for (auto [w, h] : {std::pair{1280u, 720u}, std::pair{640u, 480u}, std::pair{640u, 360u}, std::pair{320u, 180u}})
      yuyv.sizes.push_back({w, h, {{1, 30}}});
    camera.formats = {yuyv};
    nodes_.add(camera);
    feeder_ = std::thread([this] { feed(); });
  }
  ~PatternNode() {
    stop_ = true;
    feeder_.join();
  }

 private:
  void feed() {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> picture;
    while (!stop_) {
      if (nodes_.streaming(kPath)) {
        const v4l2_pix_format f = nodes_.counts(kPath).format;
        if (f.width != w || f.height != h) {
          w = f.width;
          h = f.height;
          picture = patternYuyv(int(w), int(h));
        }
        if (!picture.empty()) nodes_.push(kPath, picture);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }

  kst::platform::FakeV4l2Devices nodes_;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

}  // namespace webrtc
