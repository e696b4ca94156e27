// The camera capture module and its device information, as the media stack's camera device
// uses them. The devices are the cameras of the platform camera list (video/capture/camera_list.h;
// tests and the demo add the pattern camera there), then the screens (when a screen capturer is
// registered) and the system's V4L2 capture nodes.
#pragma once
#include <cstdint>
#include <string>

#include "video/video_frame.h"

namespace webrtc {

// Codec type of an uncompressed capture.
constexpr int kCaptureCodecUncompressed = 5;

struct VideoCaptureCapability {
  int32_t width = 0;
  int32_t height = 0;
  int32_t maxFPS = 0;
  int32_t expectedCaptureDelay = 0;
  RawVideoType rawType = kVideoUnknown;
  int32_t codecType = kCaptureCodecUncompressed;
  bool interlaced = false;
};

// Options of the screen capturer behind the screen-share device; the stack copies them.
struct CaptureFeatureSettings {
  int32_t first = 0;
  int32_t second = 0;
  int32_t third = 0;
  bool flags[6] = {};
};

// Called on the module's capture thread; the frame (I420VideoFrame or RGBVideoFrame, a
// reference-counted object) is released by the module after the call, so a receiver that
// keeps it takes a reference.
class VideoCaptureDataCallback {
 public:
  virtual void OnIncomingCapturedFrame(int32_t id, BASEVideoFrame& frame) = 0;
  virtual void OnCaptureDelayChanged(int32_t id, int32_t delay) = 0;

 protected:
  virtual ~VideoCaptureDataCallback() = default;
};

class MouseCursorChangeCallback {
 public:
  virtual void OnMouseCursorChange(int32_t cursorType) = 0;

 protected:
  virtual ~MouseCursorChangeCallback() = default;
};

class VideoCaptureModule {
 public:
  class DeviceInfo {
   public:
    virtual ~DeviceInfo() = default;
    virtual uint32_t NumberOfDevices() = 0;
    // Name, unique identifier and product identifier, each written into a buffer of
    // `length` bytes and cut with a terminating zero; -1 for an index beyond the count.
    virtual int32_t GetDeviceName(uint32_t index, char* name, uint32_t nameLength, char* uniqueId,
                                  uint32_t uniqueIdLength, char* productId, uint32_t productIdLength) = 0;
    virtual int32_t NumberOfCapabilities(const char* uniqueId) = 0;
    virtual int32_t GetCapability(const char* uniqueId, uint32_t index, VideoCaptureCapability& capability) = 0;
    // The index of the capability closest to `requested` (size first, then rate, raw type
    // matching where asked), written into `resulting`; -1 when the device has none.
    virtual int32_t GetBestMatchedCapability(const char* uniqueId, const VideoCaptureCapability& requested,
                                             VideoCaptureCapability& resulting) = 0;
    // Camera handling of another platform; nothing here.
    virtual void EnableMacCamera(bool /*on*/) {}
  };

  virtual int32_t AddRef() = 0;
  // The references left; the module is gone at 0.
  virtual int32_t Release() = 0;

  virtual void RegisterCaptureDataCallback(VideoCaptureDataCallback& callback) = 0;
  virtual void DeRegisterCaptureDataCallback() = 0;
  // None removes the callback; the module never calls it after this returns.
  virtual void RegisterMouseCursorChangeCallback(MouseCursorChangeCallback* callback) = 0;
  virtual int32_t StartCapture(const VideoCaptureCapability& capability) = 0;
  virtual int32_t StopCapture() = 0;
  virtual bool CaptureStarted() = 0;

  // With cropping on, the module delivers frames of the desired size itself.
  virtual void EnableFrameCropping(bool on) = 0;
  virtual bool FrameCroppingEnabled() = 0;
  virtual void SetDesiredSize(int32_t width, int32_t height) = 0;
  virtual void EnableRGBDelivery(bool on) = 0;
  virtual void SetChromaScaleFactor(int32_t factor) = 0;
  virtual void EnableVideoVividness(bool on) = 0;
  virtual void EnableCameraResolutionAdjustment(bool on) = 0;
  virtual void setMouseCapture(bool on) = 0;
  virtual int32_t SetCaptureFeatureSettings(const CaptureFeatureSettings& settings) = 0;

 protected:
  virtual ~VideoCaptureModule() = default;
};

// A module with one reference for the device of that unique identifier; none when no device
// has it or it cannot be opened.
VideoCaptureModule* createVideoCaptureDS(int32_t id, const char* uniqueId);
// The device information over the devices present now; never none.
VideoCaptureModule::DeviceInfo* createDeviceInfoDS(int32_t id);

}  // namespace webrtc
