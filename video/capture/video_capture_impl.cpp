/*
 * Turns captured pictures into frames and hands them to the registered callback. IncomingFrame
 * checks the length, works out rotation and crop, and passes the picture to deliverRgb or
 * deliverConverted; deliverI420 takes pictures that are I420 already. These paths meet in
 * DeliverCapturedFrame, which stamps the render time and makes the call. callbackLock_ is held
 * from entry to the end of the callback, and methods that need both locks take apiLock_ first.
 */
#include "video/capture/video_capture_impl.h"

#include <libyuv.h>

#include <cstdlib>
#include <vector>

#include "audio/system_wrappers/trace.h"
#include "audio/system_wrappers/trace_event.h"
#include "platform/Clock.h"
#include "video/capture/vividness.h"

namespace webrtc::videocapturemodule {
namespace {

constexpr int64_t kProcessIntervalMs = 300;
constexpr uint32_t kMaxProcessingMs = 35;
// Seconds from 1900 (NTP) to 1970.
constexpr int64_t kNtpUnixOffsetSeconds = 2208988800;

int64_t tickMs() {
  return kst::platform::clock().monotonicMs();
}
int64_t ntpMs() {
  auto& c = kst::platform::clock();
  // Milliseconds since 1900: Unix second 1 with 500 ms gives 2208988801500.
  return (c.unixSeconds() + kNtpUnixOffsetSeconds) * 1000 + c.millisecond();
}

const char* onOff(bool on) {
  return on ? "Enabled" : "Disabled";
}

// An MJPEG picture decoded whole into a packed I420 picture of its own size, so cropping and
// rotation can run on it as on any raw picture. False for a picture that is not a complete
// JPEG of the announced size.
bool decodeMjpeg(const uint8_t* jpeg, size_t length, int width, int height, std::vector<uint8_t>& out) {
  int jpegWidth = 0, jpegHeight = 0;
  if (libyuv::MJPGSize(jpeg, length, &jpegWidth, &jpegHeight) != 0) return false;
  if (jpegWidth != width || jpegHeight != height) return false;
  const int size = CalcBufferSize(kI420, width, height);
  if (size <= 0) return false;
  out.resize(size_t(size));
  // Chroma sizes round up so that odd pictures keep their last column and row. For 640x480 the U
  // plane starts at byte 307200 and the V plane at 384000, of 460800 in all.
  const int half = (width + 1) / 2;
  uint8_t* y = out.data();
  uint8_t* u = y + size_t(width) * size_t(height);
  uint8_t* v = u + size_t(half) * size_t((height + 1) / 2);
  return libyuv::MJPGToI420(jpeg, length, y, width, u, half, v, half, width, height, width, height) == 0;
}

}  // namespace

// Both times start at the present, so the first process interval counts from construction. The
// default request is what a derived class works with until StartCapture brings another.
VideoCaptureImpl::VideoCaptureImpl(int32_t id)
    : id_(id), lastProcessTimeMs_(tickMs()), lastRenderTimeMs_(tickMs()) {
  requestedCapability_.width = 640;
  requestedCapability_.height = 480;
  requestedCapability_.maxFPS = 30;
  requestedCapability_.rawType = kVideoI420;
}

int32_t VideoCaptureImpl::AddRef() {
  return ++refs_;
}

int32_t VideoCaptureImpl::Release() {
  // Held in a local, since no member may be read after the delete.
  const int32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

int32_t VideoCaptureImpl::ChangeUniqueId(int32_t id) {
  id_ = id;
  return 0;
}

int64_t VideoCaptureImpl::TimeUntilNextProcess() {
  std::lock_guard l(callbackLock_);
  // Goes negative when overdue: 100 ms after the last process time it gives 200, after 350 ms it
  // gives -50.
  return kProcessIntervalMs - (tickMs() - lastProcessTimeMs_);
}

void VideoCaptureImpl::RegisterCaptureDataCallback(VideoCaptureDataCallback& callback) {
  std::lock_guard api(apiLock_);
  std::lock_guard cb(callbackLock_);
  dataCallback_ = &callback;
}

// Waits for a frame that is being delivered, because that path holds callbackLock_. Once this
// returns, the old callback is not called again and may be destroyed.
void VideoCaptureImpl::DeRegisterCaptureDataCallback() {
  std::lock_guard api(apiLock_);
  std::lock_guard cb(callbackLock_);
  dataCallback_ = nullptr;
}

void VideoCaptureImpl::RegisterMouseCursorChangeCallback(MouseCursorChangeCallback*) {}

// The base has no device to start, so it stores the request and refuses; a class with a source
// overrides this and the next three methods.
int32_t VideoCaptureImpl::StartCapture(const VideoCaptureCapability& capability) {
  requestedCapability_ = capability;
  return -1;
}

int32_t VideoCaptureImpl::StopCapture() {
  return -1;
}
bool VideoCaptureImpl::CaptureStarted() {
  return false;
}
int32_t VideoCaptureImpl::CaptureSettings(VideoCaptureCapability&) {
  return -1;
}

int32_t VideoCaptureImpl::SetCaptureDelay(int32_t delayMs) {
  std::lock_guard api(apiLock_);
  std::lock_guard cb(callbackLock_);
  // Only stored here. DeliverCapturedFrame compares it with the last delivered value and tells the
  // callback along with a frame.
  captureDelay_ = delayMs;
  return 0;
}

int32_t VideoCaptureImpl::CaptureDelay() {
  std::lock_guard cb(callbackLock_);
  return captureDelay_;
}

int32_t VideoCaptureImpl::SetCaptureRotation(VideoCaptureRotation rotation) {
  std::lock_guard api(apiLock_);
  std::lock_guard cb(callbackLock_);
  // Kept as plain degrees for the conversion calls. A value outside the four cases leaves the
  // rotation as it was and still returns 0.
  switch (rotation) {
    case kCameraRotate0:
      rotationDegrees_ = 0;
      break;
    case kCameraRotate90:
      rotationDegrees_ = 90;
      break;
    case kCameraRotate180:
      rotationDegrees_ = 180;
      break;
    case kCameraRotate270:
      rotationDegrees_ = 270;
      break;
  }
  return 0;
}

void VideoCaptureImpl::EnableFrameCropping(bool on) {
  cropping_ = on;
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "EnableFrameCropping: %s", onOff(on));
}

// Takes effect only while cropping is on, and IncomingFrame overwrites it when the incoming size
// changes or the crop does not fit.
void VideoCaptureImpl::SetDesiredSize(int32_t width, int32_t height) {
  desiredWidth_ = width;
  desiredHeight_ = height;
}

void VideoCaptureImpl::EnableVideoVividness(bool on) {
  vividness_ = on;
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "EnableVideoVividness: %s", onOff(on));
}

void VideoCaptureImpl::SetChromaScaleFactor(int32_t factor) {
  chromaScaleFactor_ = factor;
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "SetChromaScaleFactor: %d", factor);
}

void VideoCaptureImpl::EnableWaylandScreenShare(bool on) {
  waylandScreenShare_ = on;
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "EnableWaylandScreenShare: %s", onOff(on));
}

void VideoCaptureImpl::EnableCameraResolutionAdjustment(bool on) {
  cameraResolutionAdjustment_ = on;
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "EnableCameraResolutionAdjustment: %s", onOff(on));
}

// Returns -1 for a picture it cannot use and 0 otherwise. A negative height is accepted: sizes are
// computed from its magnitude, while the conversion gets the signed value.
int32_t VideoCaptureImpl::IncomingFrame(const uint8_t* videoFrame, size_t videoFrameLength,
                                        const VideoCaptureCapability& frameInfo, int64_t captureTime) {
  const int64_t startMs = tickMs();
  TraceEvent1("webrtc", "VC::IncomingFrame", "capture_time", captureTime);
  std::lock_guard cb(callbackLock_);

  if (frameInfo.codecType != kCaptureCodecUncompressed) return -1;
  const int width = frameInfo.width, height = frameInfo.height;
  const VideoType type = rawVideoTypeToVideoType(frameInfo.rawType);
  // INT32_MIN is refused because its magnitude does not fit in an int, which would break each
  // std::abs below.
  if (!videoFrame || width <= 0 || height == 0 || height == INT32_MIN) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Wrong incoming frame length.");
    return -1;
  }
  if (frameInfo.rawType != kVideoMJPEG) {
    // A raw picture must have exactly the computed length, for example 460800 bytes for I420 at
    // 640x480. The length of a JPEG varies, so decodeMjpeg checks its header against the announced
    // size instead.
    const int expected = CalcBufferSize(type, width, std::abs(height));
    if (expected < 0 || size_t(expected) != videoFrameLength) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_, "Wrong incoming frame length.");
      return -1;
    }
  }
  // RGB delivery copies 4 bytes a pixel; a picture of any other size would be read past its end.
  const bool rgb = rgbDelivery_;
  if (rgb && int64_t(videoFrameLength) != int64_t(width) * std::abs(int64_t(height)) * 4) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Wrong incoming frame length.");
    return -1;
  }

  const int rotation = rotationDegrees_;
  int targetWidth = width, targetHeight = height;
  // A quarter turn swaps the sides: 640x480 turned by 90 degrees gives a 480x640 target, and the
  // crop below is worked out in that turned picture.
  if (rotation == 90 || rotation == 270) {
    targetWidth = std::abs(height);
    targetHeight = width;
  }
  int strideY = targetWidth, strideC = (targetWidth + 1) / 2;
  uint32_t cropX = 0, cropY = 0;
  const bool cropping = cropping_;

  if (cropping) {
    // The first cropped frame only records its size, so it does not count as a change and a
    // desired size set beforehand survives.
    if (lastIncomingWidth_ == 0 || lastIncomingHeight_ == 0) {
      lastIncomingWidth_ = targetWidth;
      lastIncomingHeight_ = targetHeight;
    }
    if (targetWidth != lastIncomingWidth_ || targetHeight != lastIncomingHeight_) {
      Trace::Add(kTraceWarning, kTraceVideoCapture, id_,
                 "IncomingFrame: Frame size change detected. Old size %dx%d new size %dx%d",
                 lastIncomingWidth_, lastIncomingHeight_, targetWidth, targetHeight);
      lastIncomingWidth_ = targetWidth;
      lastIncomingHeight_ = targetHeight;
      // After a change the desired size becomes the whole new picture, so a crop meant for the old
      // size is dropped until SetDesiredSize is called again.
      desiredWidth_ = targetWidth;
      desiredHeight_ = std::abs(targetHeight);
    }
    const int32_t desiredW = desiredWidth_, desiredH = desiredHeight_;
    // Halved as unsigned: a desired size above the target gives a huge offset, caught below.
    cropX = (uint32_t(targetWidth) - uint32_t(desiredW)) >> 1;
    // A target of 1280 with 640 desired gives an offset of 320. With 1920 desired the difference
    // wraps to 4294966656, whose half, 2147483328, lies beyond the target and triggers the reset.
    cropY = (uint32_t(std::abs(targetHeight)) - uint32_t(desiredH)) >> 1;
    if (cropX >= uint32_t(targetWidth) || cropY >= uint32_t(std::abs(targetHeight)) || desiredW <= 0 ||
        desiredH <= 0) {
      Trace::Add(kTraceWarning, kTraceVideoCapture, id_,
                 "IncomingFrame: Cropping values are invalid. Resetting desired size to match target size. "
                 "crop_x=%d crop_y=%d old desired size=%ux%u target size=%dx%d",
                 int(cropX), int(cropY), uint32_t(desiredW), uint32_t(desiredH), targetWidth, targetHeight);
      cropX = cropY = 0;
      desiredWidth_ = targetWidth;
      desiredHeight_ = std::abs(targetHeight);
    }
    // Read again from the member, because the reset above may have replaced the value that
    // desiredW still holds.
    strideY = desiredWidth_;
    strideC = (strideY + 1) / 2;
  }

  Trace::Add(kTraceStateInfo, kTraceVideoCapture, id_, "IncomingFrame: _isVideoVividnessEnabled = %d.",
             int(vividness_.load()));

  const int32_t result =
      rgb ? deliverRgb(videoFrame, frameInfo, targetWidth, targetHeight, rotation, captureTime)
          : deliverConverted(videoFrame, videoFrameLength, frameInfo, targetWidth, targetHeight, strideY,
                             strideC, cropping ? cropX : 0, cropping ? cropY : 0, rotation, captureTime);
  if (result < 0) return -1;

  const uint32_t elapsed = uint32_t(tickMs() - startMs);
  // Only traced; a slow frame has been delivered by now and still counts as a success.
  if (elapsed > kMaxProcessingMs)
    Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "Too long processing time of Incoming frame: %ums",
               elapsed);
  return 0;
}

// Copies and rotates the whole picture; the crop offsets are not passed here and do not apply. Its
// failures are traced but return 0, so IncomingFrame reports success for them.
int32_t VideoCaptureImpl::deliverRgb(const uint8_t* picture, const VideoCaptureCapability& info,
                                     int targetWidth, int targetHeight, int rotation, int64_t captureTime) {
  auto* frame = new RefCountImpl<RGBVideoFrame>();
  frame->AddRef();
  if (frame->CreateEmptyFrame(targetWidth, std::abs(targetHeight), kVideoARGB) != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to CreateEmptyFrame for RGB.");
  } else if (RotateRGBFrameIfNeeded(picture, frame, info.width, info.height, rotation) != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to RotateRGBFrameIfNeeded");
  } else {
    frame->set_video_type(kVideoARGB);
    DeliverCapturedFrame(*frame, captureTime);
    Trace::Add(kTraceStateInfo, kTraceVideoCapture, id_,
               "REFCOUNT: Capture thread: RGB Frame about to be released as it falls out of scope: 0x%X. "
               "rendertime=%llu",
               unsigned(reinterpret_cast<uintptr_t>(frame)), (unsigned long long)frame->render_time_ms());
  }
  // Every branch above ends here, which drops the reference taken at creation; the frame lives on
  // only if the callback took one.
  frame->Release();
  return 0;
}

// Allocates a frame of the cropped or turned size, converts the picture into it and delivers it.
// Each early return releases the frame first.
int32_t VideoCaptureImpl::deliverConverted(const uint8_t* picture, size_t length,
                                           const VideoCaptureCapability& info, int targetWidth,
                                           int targetHeight, int strideY, int strideC, uint32_t cropX,
                                           uint32_t cropY, int rotation, int64_t captureTime) {
  auto* frame = new RefCountImpl<I420VideoFrame>();
  frame->AddRef();
  const bool cropping = cropping_;
  const int frameWidth = cropping ? desiredWidth_.load() : targetWidth;
  const int frameHeight = cropping ? desiredHeight_.load() : std::abs(targetHeight);
  if (frame->CreateEmptyFrame(frameWidth, frameHeight, strideY, strideC, strideC) != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to allocate I420 frame.");
    frame->Release();
    return -1;
  }
  // The offsets are found in the rotated picture; the conversion takes them in the source, where
  // a quarter turn swaps the axes.
  if (rotation == 90 || rotation == 270) std::swap(cropX, cropY);

  VideoType type = rawVideoTypeToVideoType(info.rawType);
  const uint8_t* source = picture;
  size_t sourceLength = length;
  // Declared out here because source points into it after a JPEG is decoded, and it has to live
  // until the conversion is done.
  std::vector<uint8_t> decoded;
  bool ok = true;
  if (info.rawType == kVideoMJPEG) {
    ok = decodeMjpeg(picture, length, info.width, std::abs(info.height), decoded);
    // What comes out of the decoder is packed I420, so the conversion below only crops and
    // rotates. If decoding fails, the check on ok skips the conversion altogether.
    type = kI420;
    source = decoded.data();
    sourceLength = decoded.size();
  }
  if (!ok || ConvertToI420(type, source, int(cropX), int(cropY), info.width, info.height, sourceLength,
                           rotation, frame) != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to convert capture frame from type %d to I420",
               int(info.rawType));
    frame->Release();
    return -1;
  }
  // Works on the converted frame, which is a copy, so the source buffer is left untouched.
  if (vividness_) {
    enhanceLumaPlane(*frame);
    scaleChromaPlane(*frame, chromaScaleFactor_);
  }
  DeliverCapturedFrame(*frame, captureTime);
  Trace::Add(kTraceStateInfo, kTraceVideoCapture, id_,
             "REFCOUNT: Capture thread: I420 Frame about to be released as it falls out of scope: 0x%X. "
             "rendertime=%llu",
             unsigned(reinterpret_cast<uintptr_t>(frame)), (unsigned long long)frame->render_time_ms());
  frame->Release();
  return 0;
}

// Copies a finished I420 picture into a frame without cropping or rotating it. It takes
// callbackLock_ itself, as IncomingFrame does, because DeliverCapturedFrame expects it to be held.
int32_t VideoCaptureImpl::deliverI420(const VideoFrameI420& picture, int64_t captureTime) {
  std::lock_guard cb(callbackLock_);
  // Computed in 64 bits because height times pitch can exceed an int, while CreateFrame takes int
  // sizes; larger ones are refused. Chroma rows round up, so a height of 5 has 3 of them.
  const int64_t sizeY = int64_t(picture.height) * picture.y_pitch;
  const int64_t sizeU = int64_t(picture.u_pitch) * ((picture.height + 1) / 2);
  const int64_t sizeV = int64_t(picture.v_pitch) * ((picture.height + 1) / 2);
  const bool sizesFit = sizeY <= INT32_MAX && sizeU <= INT32_MAX && sizeV <= INT32_MAX;
  auto* frame = new RefCountImpl<I420VideoFrame>();
  frame->AddRef();
  if (!sizesFit || !picture.y_plane || !picture.u_plane || !picture.v_plane ||
      frame->CreateFrame(int(sizeY), picture.y_plane, int(sizeU), picture.u_plane, int(sizeV),
                         picture.v_plane, picture.width, picture.height, picture.y_pitch, picture.u_pitch,
                         picture.v_pitch) != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to create I420VideoFrame");
    frame->Release();
    return -1;
  }
  if (vividness_) {
    enhanceLumaPlane(*frame);
    scaleChromaPlane(*frame, chromaScaleFactor_);
  }
  DeliverCapturedFrame(*frame, captureTime);
  frame->Release();
  return 0;
}

void VideoCaptureImpl::updateFrameCount() {
  // Moves from the oldest slot down, so each time is copied before it is overwritten. The newest
  // stands at index 0 and the oldest falls off at 89.
  for (int i = 89; i > 0; --i) incomingFrameTimes_[i] = incomingFrameTimes_[i - 1];
  incomingFrameTimes_[0] = tickMs();
}

int32_t VideoCaptureImpl::DeliverCapturedFrame(BASEVideoFrame& frame, int64_t captureTime) {
  updateFrameCount();
  const bool delayChanged = deliveredDelay_ != captureDelay_;
  deliveredDelay_ = captureDelay_;
  // A capture time is on the NTP clock and is moved to the monotonic one by their present
  // difference. With NTP at 10000 and the tick at 4000, a capture time of 9950 becomes 3950, still
  // 50 ms ago. A time of 0 means none was given and uses the current tick.
  const int64_t renderTime = captureTime == 0 ? tickMs() : captureTime - (ntpMs() - tickMs());
  TraceEvent1("webrtc", "VC::DeliverCapturedFrame", "capture_time", renderTime);
  frame.set_render_time_ms(renderTime);
  // Two frames never go out in a row with the same render time: the second one within a
  // millisecond is dropped. The callers above ignore this result, so they still return 0.
  if (renderTime == lastRenderTimeMs_) return -1;
  lastRenderTimeMs_ = renderTime;
  if (dataCallback_) {
    // Sent before the frame, so the callback knows the new delay when the picture arrives.
    if (delayChanged) dataCallback_->OnCaptureDelayChanged(id_, captureDelay_);
    dataCallback_->OnIncomingCapturedFrame(id_, frame);
  }
  return 0;
}

}  // namespace webrtc::videocapturemodule
