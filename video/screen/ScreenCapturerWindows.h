// The capturer behind the screen-share pseudo camera: a thread that, once per tick, takes one
// picture of the shared monitor or application and hands it to the capture module as ARGB
// (capture time 0). A picture comes from the capture program through the frame mapping, or,
// where the program cannot serve a screen, from a copy of the screen taken in process with the
// plug-in's own windows painted grey. It also starts the sharing border, reports cursor shapes
// while the cursor is not drawn, and tells the window picker when an application share ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScreenCaptureRules.h"
#include "ScreenDesktop.h"
#include "platform/capture/ComposeService.h"
#include "video/capture/screen_capturer.h"
#include "video/capture/video_capture.h"

namespace kst::video {
class AppCaptureLauncher;
class SharingBorderThread;
}  // namespace kst::video

namespace webrtc {
class VideoCaptureExternal;
}

namespace KST {

class MagnifierScreenCapture;

struct ScreenCapturerOptions {
  std::string programFolder;  // where the capture program lies
  std::string programFile;    // empty: the launcher's default
  std::string logsFolder;
  bool border = true;  // tests of the capture alone go without the border windows
  using ComposeFactory = std::function<std::unique_ptr<kst::platform::capture::ComposeService>()>;
  // The magnifier's renderer; empty: the display's compose service.
  ComposeFactory compose;
};

class ScreenCapturerWindows : public ScreenCapturer {
 public:
  ScreenCapturerWindows(int captureId, webrtc::VideoCaptureExternal& sink, ScreenCapturerOptions options,
                        std::unique_ptr<ScreenDesktop> desktop);
  ~ScreenCapturerWindows() override;

  int init() override { return 0; }
  int startCaptureThread() override;
  int stopCapture() override;
  int isCaptureStarted() override { return captureStarted_; }
  void setCursorCallback(webrtc::MouseCursorChangeCallback* callback) override { cursorCallback_ = callback; }
  void clearCursorCallback() override { cursorCallback_ = nullptr; }
  int setScreenShareParams(const webrtc::CaptureFeatureSettings& settings) override;
  void setMouseCapture(bool on) override;
  void stopSharing() override;

  // One capture, as a tick of the thread does it.
  void captureFrame();
  void onCursorChanged();
  int getCursorInfo();

  // In-process captures; true when the frame buffer holds a frame to deliver.
  bool captureScreenGdi32(webrtc::VideoCaptureCapability& capability);
  bool captureScreenGdiDib(webrtc::VideoCaptureCapability& capability);
  bool captureScreenMagnifier(webrtc::VideoCaptureCapability& capability);

  // What the construction and the first parameters record decided.
  bool safeToCapture() const { return safe_; }
  int requestedFeature() const { return requestedFeature_; }
  int globalHook() const { return globalHook_; }
  bool programEligible() const { return programEligible_; }
  bool forcedGdi() const { return forcedGdi_; }
  bool programRunning() const { return programRunning_; }
  bool magnifierUsable() const { return magnifierUsable_; }
  MagnifierScreenCapture* magnifier() { return magnifier_; }
  kst::platform::HMONITOR capturedMonitor() const { return monitor_; }
  kst::video::AppCaptureLauncher* launcher() { return launcher_.get(); }

  static int getCaptureFps();
  // The capability of a monitor's screen entry: its size, the capture rate, ARGB.
  static webrtc::VideoCaptureCapability getScreenCaptureCapability(int monitor);

 private:
  void startCapture();
  void captureLoopTick();
  bool monitorGeometry(kst::platform::RECT* rect);
  bool launchAppCapture(int width, int height);
  int copyDesktopDuplicationToBitmap(webrtc::VideoCaptureCapability& capability);
  int copyAppCaptureFrame(webrtc::VideoCaptureCapability& capability);
  int readProgramFrame(bool duplication);
  bool allowRelaunch();
  void notifyCaptureFailed();
  // Grey over the plug-in's windows; true when one of them moved since the last frame.
  bool maskPluginWindows(ScreenImage& image, const kst::platform::RECT& monitor);
  void drawCursorIntoFrame(ScreenImage& image, const kst::platform::RECT& monitor);
  bool fillFrameBuffer(const ScreenImage& image);
  void deliver(const webrtc::VideoCaptureCapability& capability);

  const int captureId_;
  webrtc::VideoCaptureExternal& sink_;
  const ScreenCapturerOptions options_;
  std::unique_ptr<ScreenDesktop> desktop_;

  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::mutex waitLock_;
  std::condition_variable wake_;
  std::atomic<int> captureStarted_{0};

  std::atomic<int> targetPid_{-1};
  bool paramsReceived_ = false;
  webrtc::CaptureFeatureSettings params_;
  std::atomic<bool> mouseCapture_{true};
  int lastCursorType_ = 0;
  std::atomic<webrtc::MouseCursorChangeCallback*> cursorCallback_{nullptr};

  std::unique_ptr<kst::video::SharingBorderThread> border_;
  // Owned by the border thread object, which renders into it on its own thread.
  MagnifierScreenCapture* magnifier_ = nullptr;
  bool magnifierUsable_ = false;
  bool forcedGdi_ = false;
  std::vector<std::uint8_t> frame_;
  int frameWidth_ = 0, frameHeight_ = 0;
  kst::platform::HMONITOR monitor_ = 0;
  int monitorIndex_ = 0;
  std::atomic<bool> started_{false};
  bool safe_ = false;
  bool programEligible_ = false;
  int requestedFeature_ = kFeatureApplicationGdi;
  int globalHook_ = 0;
  bool infoBar_ = false;
  kst::platform::RECT lastWidgetRect_, lastInfoBarRect_;
  bool haveWidgetRect_ = false, haveInfoBarRect_ = false;
  int relaunchCounter_ = 0;
  // The window picker was told that the application share has to end.
  bool gaveUp_ = false;
  std::atomic<bool> programRunning_{false};
  std::unique_ptr<kst::video::AppCaptureLauncher> launcher_;
  // The launcher's objects are remade by a launch on the capture thread while the module's
  // thread may write the mouse capture into them.
  std::mutex launchLock_;
};

// Installs the capturer above as the screen-share device's, with the capture program from
// that folder.
void installScreenCapturer(const std::string& programFolder, const std::string& logsFolder);

}  // namespace KST
