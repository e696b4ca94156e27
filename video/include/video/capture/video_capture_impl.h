// The capture module: raw pictures from a platform capturer (a camera node's capture thread or
// the screen capturer) enter through IncomingFrame or deliverI420 and leave as one fresh
// reference-counted frame each, cropped to the desired size, rotated, converted to I420 (or
// kept as 32-bit RGB for screens) and optionally enhanced, to the registered data callback.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "video/capture/video_capture.h"

namespace webrtc {

// A picture already in I420 planes.
struct VideoFrameI420 {
  uint8_t* y_plane = nullptr;
  uint8_t* u_plane = nullptr;
  uint8_t* v_plane = nullptr;
  int32_t y_pitch = 0;
  int32_t u_pitch = 0;
  int32_t v_pitch = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// The side a capturer feeds.
class VideoCaptureExternal {
 public:
  // 0 when the picture was taken, -1 when it was rejected. A capture time of 0 means "now".
  virtual int32_t IncomingFrame(const uint8_t* videoFrame, size_t videoFrameLength,
                                const VideoCaptureCapability& frameInfo, int64_t captureTime = 0) = 0;
  virtual int32_t deliverI420(const VideoFrameI420& frame, int64_t captureTime = 0) = 0;

 protected:
  virtual ~VideoCaptureExternal() = default;
};

namespace videocapturemodule {

// Rotation of incoming pictures, as the stack's rotation codes.
enum VideoCaptureRotation {
  kCameraRotate0 = 0,
  kCameraRotate90 = 5,
  kCameraRotate180 = 10,
  kCameraRotate270 = 15
};

class VideoCaptureImpl : public VideoCaptureModule, public VideoCaptureExternal {
 public:
  explicit VideoCaptureImpl(int32_t id);

  int32_t AddRef() override;
  int32_t Release() override;

  int32_t ChangeUniqueId(int32_t id);
  int64_t TimeUntilNextProcess();

  void RegisterCaptureDataCallback(VideoCaptureDataCallback& callback) override;
  void DeRegisterCaptureDataCallback() override;
  void RegisterMouseCursorChangeCallback(MouseCursorChangeCallback* callback) override;

  int32_t StartCapture(const VideoCaptureCapability& capability) override;
  int32_t StopCapture() override;
  bool CaptureStarted() override;
  virtual int32_t CaptureSettings(VideoCaptureCapability& settings);
  const char* CurrentDeviceName() const { return deviceUniqueId_.c_str(); }

  int32_t SetCaptureDelay(int32_t delayMs);
  int32_t CaptureDelay();
  // 0, 90, 180 or 270 as the rotation codes; other codes change nothing. 0.
  int32_t SetCaptureRotation(VideoCaptureRotation rotation);

  void EnableFrameCropping(bool on) override;
  bool FrameCroppingEnabled() override { return cropping_; }
  void SetDesiredSize(int32_t width, int32_t height) override;
  void EnableRGBDelivery(bool on) override { rgbDelivery_ = on; }
  void SetChromaScaleFactor(int32_t factor) override;
  void EnableVideoVividness(bool on) override;
  void EnableCameraResolutionAdjustment(bool on) override;
  void EnableWaylandScreenShare(bool on);
  void setMouseCapture(bool) override {}
  int32_t SetCaptureFeatureSettings(const CaptureFeatureSettings&) override { return 0; }

  int32_t IncomingFrame(const uint8_t* videoFrame, size_t videoFrameLength,
                        const VideoCaptureCapability& frameInfo, int64_t captureTime = 0) override;
  int32_t deliverI420(const VideoFrameI420& frame, int64_t captureTime = 0) override;

 protected:
  ~VideoCaptureImpl() override = default;

  int32_t id_;
  std::string deviceUniqueId_;
  std::recursive_mutex apiLock_;
  VideoCaptureCapability requestedCapability_;

 private:
  // Called with the callback lock held; -1 when the frame's render time repeats the last one.
  int32_t DeliverCapturedFrame(BASEVideoFrame& frame, int64_t captureTime);
  void updateFrameCount();
  int32_t deliverRgb(const uint8_t* picture, const VideoCaptureCapability& info, int targetWidth,
                     int targetHeight, int rotation, int64_t captureTime);
  int32_t deliverConverted(const uint8_t* picture, size_t length, const VideoCaptureCapability& info,
                           int targetWidth, int targetHeight, int strideY, int strideC, uint32_t cropX,
                           uint32_t cropY, int rotation, int64_t captureTime);

  std::atomic<int32_t> refs_{0};
  std::mutex callbackLock_;
  VideoCaptureDataCallback* dataCallback_ = nullptr;

  int32_t captureDelay_ = 0;
  int32_t deliveredDelay_ = 0;
  int rotationDegrees_ = 0;
  int64_t lastProcessTimeMs_;
  int64_t incomingFrameTimes_[90] = {};

  std::atomic<bool> cropping_{false};
  std::atomic<bool> rgbDelivery_{false};
  std::atomic<int32_t> desiredWidth_{640};
  std::atomic<int32_t> desiredHeight_{480};
  int32_t lastIncomingWidth_ = 0;
  int32_t lastIncomingHeight_ = 0;
  std::atomic<bool> vividness_{false};
  std::atomic<int32_t> chromaScaleFactor_{23};
  std::atomic<bool> waylandScreenShare_{false};
  std::atomic<bool> cameraResolutionAdjustment_{false};
  int64_t lastRenderTimeMs_;
};

}  // namespace videocapturemodule
}  // namespace webrtc
