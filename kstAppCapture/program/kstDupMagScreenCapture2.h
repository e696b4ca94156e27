// Capture mechanism 3: screen capture by duplication that draws the pointer, learns from the hook
// library when the presenter widget (or, with the sharing info bar, the two tracked plug-in
// windows) is dragged, skips frames meanwhile, and puts the picture of what lies beneath those
// windows in their place (grey rectangles when that picture cannot be had).
#pragma once

#include <cstdint>
#include <vector>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/program/kstDupMagScreenCapture.h"

namespace kst::appcapture {

// The margin merged around a tracked window, in pixels.
constexpr int kMergeMargin = 20;

struct TrackedWindow {
  bool wasMoving = false;
  bool needsMerge = false;
  platform::HWND window = 0;
};

class kstDupMagScreenCapture2 : public kstDupMagScreenCapture {
 public:
  kstDupMagScreenCapture2();
  ~kstDupMagScreenCapture2() override { destroy(); }
  int init(const CaptureSetUp& setUp) override;
  void destroy() override;
  int capture() override;
  virtual bool processKstWindows(const pc::MetaRect* rects, std::uint32_t count, std::int64_t presentTime);

  bool mergePresenterWidgetBackground();
  bool mergeWindowBackground(platform::HWND window);
  int updateKstWindowData();
  int composeAndShare();
  // The next duplicated frame, processed as this mechanism does (tracking, skipping, merging),
  // shared through shareFrame; the caller holds the frame mutex.
  int shareNextFrame(bool plain);
  // Composes the current desktop copy into the frame.
  virtual int shareFrame() { return composeAndShare(); }
  int copySharedSurfaceToFrame();
  // Moves each edge out by margin, no further than the capture rectangle.
  void inflateWithinCapture(platform::RECT* rect, int margin) const;
  // A screen rectangle of the given picture size to the capture rectangle's coordinates.
  void toCaptureRect(platform::RECT* rect, int width, int height) const;

  bool mergePendingForTest() const { return mergePending; }

 protected:
  // The hook library's objects; tests give their own.
  virtual IKstCapturePresenterWidget* obtainWidgetHook() { return getKstCapturePresenterWidgetHandle(); }
  virtual IKstCaptureKstWindow* obtainWindowHook() { return getKstWindowCaptureHookInstance(); }
  virtual bool windowRect(platform::HWND window, platform::RECT* rect) {
    return window == presenterWidget ? presenterWidgetRect(rect) : platform::GetWindowRect(window, rect);
  }
  virtual platform::HWND lookUpKstWindow(int index) { return GetKstWindowHandle(index); }

  bool firstFrame = true;
  bool previousSkip = false;
  bool widgetWasMoving = false;
  bool mergePending = false;
  IKstCapturePresenterWidget* widgetHook = nullptr;
  IKstCaptureKstWindow* windowHook = nullptr;
  TrackedWindow trackedWindows[2];

 private:
  bool mergeBackground(platform::HWND window, bool widget);
  // A tracked window moves, or stopped since the last processed frame.
  bool trackingInProgress(std::int64_t now);
  bool overlapsCapture(const platform::RECT& rect) const;
  // The grey patch of a window in capture coordinates; false when it is off the capture.
  bool greyRectOf(platform::HWND window, pc::MetaRect* patch);

 protected:
  void setEvent();
};

}  // namespace kst::appcapture
