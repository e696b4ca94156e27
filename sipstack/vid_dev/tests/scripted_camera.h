// A camera of the platform list whose capabilities a test writes and whose module delivers
// the frames the test hands it, on the test's thread.
#pragma once
#include <atomic>
#include <mutex>

#include "video/capture/camera_list.h"

namespace vid_dev_test {

// Keeps what the stream set or registered so tests can read it back, and captures nothing by
// itself. It lives by its reference count and must be created with new, since the last Release
// deletes it.
struct ScriptedModule final : webrtc::VideoCaptureModule {
  std::atomic<int> refs{0};
  std::mutex lock;
  webrtc::VideoCaptureDataCallback* data = nullptr;
  webrtc::MouseCursorChangeCallback* cursor = nullptr;
  bool started = false, cropping = false;
  int desiredW = 0, desiredH = 0, starts = 0;
  webrtc::VideoCaptureCapability startedWith;
  // Optional flag owned by the test; it has to outlive the module, whose destructor writes to it.
  bool* destroyed = nullptr;

  ~ScriptedModule() override {
    if (destroyed) *destroyed = true;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override {
    // The new count is held in a local because the members are gone after the delete, yet the
    // value must still be returned.
    const int left = --refs;
    if (left == 0) delete this;
    return left;
  }
  void RegisterCaptureDataCallback(webrtc::VideoCaptureDataCallback& cb) override { data = &cb; }
  void DeRegisterCaptureDataCallback() override { data = nullptr; }
  void RegisterMouseCursorChangeCallback(webrtc::MouseCursorChangeCallback* cb) override { cursor = cb; }
  int32_t StartCapture(const webrtc::VideoCaptureCapability& c) override {
    started = true;
    startedWith = c;
    // Counts every call, even when already started, so a needless second start shows up.
    ++starts;
    return 0;
  }
  int32_t StopCapture() override {
    started = false;
    return 0;
  }
  bool CaptureStarted() override { return started; }
  void EnableFrameCropping(bool on) override { cropping = on; }
  bool FrameCroppingEnabled() override { return cropping; }
  void SetDesiredSize(int32_t w, int32_t h) override {
    desiredW = w;
    desiredH = h;
  }
  void EnableRGBDelivery(bool) override {}
  void SetChromaScaleFactor(int32_t) override {}
  void EnableVideoVividness(bool) override {}
  void EnableCameraResolutionAdjustment(bool) override {}
  void setMouseCapture(bool) override {}
  int32_t SetCaptureFeatureSettings(const webrtc::CaptureFeatureSettings&) override { return 0; }

  // Hands one frame to the registered callback, as the capture thread would.
  void emit(webrtc::BASEVideoFrame& frame) {
    // With no callback registered the frame is dropped. The call is direct, so the callback has
    // finished when emit returns.
    if (data) data->OnIncomingCapturedFrame(0, frame);
  }
};

struct ScriptedCamera final : webrtc::CameraSource {
  std::string cameraName = "Scripted camera", id = "scripted-0", product;
  std::vector<webrtc::VideoCaptureCapability> caps;
  // The newest module, not owned. It dangles once the module's last reference is released.
  ScriptedModule* last = nullptr;

  std::string name() const override { return cameraName; }
  std::string uniqueId() const override { return id; }
  std::string productId() const override { return product; }
  std::vector<webrtc::VideoCaptureCapability> capabilities() const override { return caps; }
  webrtc::VideoCaptureModule* createModule(int32_t) override {
    last = new ScriptedModule();
    // The caller receives the module with this reference already counted and has to release it.
    last->AddRef();
    return last;
  }
};

inline webrtc::VideoCaptureCapability cap(int w, int h, int fps, webrtc::RawVideoType type = webrtc::kVideoI420) {
  webrtc::VideoCaptureCapability c;
  c.width = w;
  c.height = h;
  c.maxFPS = fps;
  c.rawType = type;
  return c;
}

// Puts the cameras in the platform list for the fixture's life, and nothing else.
struct CameraList {
  explicit CameraList(std::vector<std::shared_ptr<webrtc::CameraSource>> cameras) {
    // Empties the list first, so the given cameras are the only ones and take the device indexes
    // from 0. The removed ones are not put back later.
    for (const auto& c : webrtc::platformCameras()) webrtc::removePlatformCamera(c->uniqueId());
    for (auto& c : cameras) {
      // The id is read before the move, which leaves the pointer empty.
      ids.push_back(c->uniqueId());
      webrtc::addPlatformCamera(std::move(c));
    }
  }
  ~CameraList() {
    for (const auto& id : ids) webrtc::removePlatformCamera(id);
  }
  std::vector<std::string> ids;
};

}  // namespace vid_dev_test
