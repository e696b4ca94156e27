// The capture module of one device. A camera is a V4L2 capture node: the best-matching format
// set with S_FMT and S_PARM, memory-mapped buffers, and a thread named "capture_thread" that
// hands each filled buffer (its bytes-used only) to IncomingFrame. Stopping turns streaming off
// and keeps the format and buffers, so the next start only turns it on again; the format is
// set again only when the asked capability differs in size, rate, raw type, codec type or
// interlacing. A screen-share pseudo device drives a screen capturer instead.
#pragma once
#include <linux/videodev2.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "video/capture/device_info_ds.h"
#include "video/capture/screen_capturer.h"
#include "video/capture/video_capture_impl.h"

namespace webrtc::videocapturemodule {

class VideoCaptureDS : public VideoCaptureImpl {
 public:
  VideoCaptureDS(int32_t id, kst::platform::V4l2Devices& devices, ScreenSource screens);

  int32_t Init(int32_t id, const char* deviceUniqueIdUTF8);

  void RegisterMouseCursorChangeCallback(MouseCursorChangeCallback* callback) override;
  int32_t StartCapture(const VideoCaptureCapability& capability) override;
  int32_t StopCapture() override;
  bool CaptureStarted() override;
  int32_t CaptureSettings(VideoCaptureCapability& settings) override;
  int32_t SetCaptureFeatureSettings(const CaptureFeatureSettings& settings) override;
  void setMouseCapture(bool on) override;

 protected:
  ~VideoCaptureDS() override;

 private:
  struct Buffer {
    void* start = nullptr;
    size_t length = 0;
  };

  int32_t SetCameraOutput(const VideoCaptureCapability& requested);
  // Streaming off, buffers unmapped and freed; the sum of the failures' codes.
  int stopForReconfiguration();
  int connectBuffers();
  void releaseBuffers();
  int32_t runGraph();
  void stopThread();
  void captureLoop();
  // Opens the node again after an unplug; false while it is gone.
  bool reopen();
  void logFilterGraph();

  kst::platform::V4l2Devices& devices_;
  DeviceInfoDS deviceInfo_;
  std::unique_ptr<KST::ScreenCapturer> screenCapturer_;
  CameraNode node_;
  int fd_ = -1;
  bool configured_ = false;
  VideoCaptureCapability resultingCapability_;
  uint32_t fourcc_ = 0;
  v4l2_fract interval_{};
  std::vector<Buffer> buffers_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> lost_{false};
};

}  // namespace webrtc::videocapturemodule
