// The screen capturer behind a screen-share pseudo camera, as the capture module drives it:
// it feeds the module's IncomingFrame from a thread of its own. The product's capturer
// registers its factory; without one, screens cannot be opened as cameras.
#pragma once
#include <functional>
#include <memory>

#include "video/capture/video_capture.h"

namespace webrtc {
class VideoCaptureExternal;
}

namespace KST {

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  virtual int init() = 0;
  virtual int startCaptureThread() = 0;
  virtual int stopCapture() = 0;
  // 1 while capturing.
  virtual int isCaptureStarted() = 0;
  virtual void setCursorCallback(webrtc::MouseCursorChangeCallback* callback) = 0;
  virtual void clearCursorCallback() = 0;
  virtual int setScreenShareParams(const webrtc::CaptureFeatureSettings& settings) = 0;
  virtual void setMouseCapture(bool on) = 0;
  virtual void stopSharing() = 0;
};

// A capturer of that monitor feeding `sink`; none when it cannot be made.
using ScreenCapturerFactory =
    std::function<std::unique_ptr<ScreenCapturer>(int monitor, webrtc::VideoCaptureExternal& sink)>;
// What a monitor's screen entry offers (its size, rate and format).
using ScreenCapability = std::function<webrtc::VideoCaptureCapability(int monitor)>;
// Replaces the factory; an empty one means no screen capture. Without a capability the
// entries keep the display list's default one.
void setScreenCapturerFactory(ScreenCapturerFactory factory, ScreenCapability capability = {});
bool hasScreenCapturer();
// The installed capturer's capability of that monitor; none without one.
ScreenCapability screenCapability();
std::unique_ptr<ScreenCapturer> createScreenCapturer(int monitor, webrtc::VideoCaptureExternal& sink);

}  // namespace KST
