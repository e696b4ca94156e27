// Doubles of what a tile's renderer calls around it: the script object's hooks and the
// presenter widget, recording the calls.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "FB/PluginWindow.h"
#include "RendererHooks.h"
#include "video/video_frame.h"

namespace kst::testing {

class RecordingOwner final : public RendererOwner {
 public:
  void UpdatedWidthHeight(int width, int height) override {
    std::lock_guard guard(lock);
    sizes.emplace_back(width, height);
  }
  void invalidateWindow() override { ++invalidations; }
  bool multiViewFeature() const override { return multiView; }

  std::mutex lock;
  std::vector<std::pair<int, int>> sizes;
  std::atomic<int> invalidations{0};
  bool multiView = false;
};

class RecordingWidget final : public UIWidget {
 public:
  void deliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex) override {
    std::lock_guard guard(lock);
    frames.emplace_back(frame.width(), bufferIndex);
  }
  void AddStreamInfoInRenderer(const std::string& label, int index) override {
    std::lock_guard guard(lock);
    streams.push_back("add " + label + " " + std::to_string(index));
  }
  void RemoveStreamInfoInRenderer(const std::string& label, int index) override {
    std::lock_guard guard(lock);
    streams.push_back("remove " + label + " " + std::to_string(index));
  }

  std::mutex lock;
  std::vector<std::pair<int, int>> frames;  // width, buffer index
  std::vector<std::string> streams;
};

// A plug-in window over a window of our own (or none, windowless).
class TestPluginWindow final : public FB::PluginWindow {
 public:
  explicit TestPluginWindow(unsigned long id) : id_(id) {}
  bool isWindowless() const override { return id_ == 0; }
  unsigned long getWindowId() const override { return id_; }

 private:
  unsigned long id_;
};

}  // namespace kst::testing
