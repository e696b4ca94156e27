// What the capture tests share: a recorder of the video-capture trace lines.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "audio/system_wrappers/trace.h"
#include "video/capture/device_info_ds.h"
#include "video/capture/video_capture.h"

namespace webrtc::videocapturemodule {

// Keeps every delivered frame (with a reference of its own).
class FrameRecorder : public VideoCaptureDataCallback {
 public:
  ~FrameRecorder() override {
    for (auto* f : frames_) f->Release();
  }
  void OnIncomingCapturedFrame(int32_t, BASEVideoFrame& frame) override {
    std::lock_guard l(lock_);
    frame.AddRef();
    frames_.push_back(&frame);
    changed_.notify_all();
  }
  // Waits until `n` frames came in all.
  void waitFor(size_t n) {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return frames_.size() >= n; });
  }
  void OnCaptureDelayChanged(int32_t, int32_t delay) override {
    std::lock_guard l(lock_);
    delays_.push_back(delay);
  }
  size_t count() {
    std::lock_guard l(lock_);
    return frames_.size();
  }
  BASEVideoFrame* last() {
    std::lock_guard l(lock_);
    return frames_.empty() ? nullptr : frames_.back();
  }
  I420VideoFrame* lastI420() { return dynamic_cast<I420VideoFrame*>(last()); }
  std::vector<int32_t> delays() {
    std::lock_guard l(lock_);
    return delays_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<BASEVideoFrame*> frames_;
  std::vector<int32_t> delays_;
};

// A JPEG (4:2:0, quality 95) of a packed I420 picture whose width is a multiple of 16.
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& i420, int width, int height);

class TraceLines : public TraceCallback {
 public:
  TraceLines() {
    Trace::CreateTrace();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetTraceCallback(this);
  }
  ~TraceLines() override {
    Trace::RemoveTraceCallback(this);
    Trace::ReturnTrace();
  }
  void Print(TraceLevel, const char* message, int length) override {
    std::lock_guard l(lock_);
    lines_.emplace_back(message, size_t(length));
    changed_.notify_all();
  }
  int count(const std::string& text) {
    std::lock_guard l(lock_);
    return countLocked(text);
  }
  // Waits until `n` lines hold the text.
  void waitFor(const std::string& text, int n = 1) {
    std::unique_lock l(lock_);
    changed_.wait(l, [&] { return countLocked(text) >= n; });
  }

 private:
  int countLocked(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  std::condition_variable changed_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// `count` screens, each offering one 640x480 I420 capability at 30 fps.
inline ScreenSource screens(int count) {
  return {[count] { return count; },
          [](int) {
            VideoCaptureCapability c;
            c.width = 640;
            c.height = 480;
            c.maxFPS = 30;
            c.rawType = kVideoI420;
            return c;
          }};
}

}  // namespace webrtc::videocapturemodule
