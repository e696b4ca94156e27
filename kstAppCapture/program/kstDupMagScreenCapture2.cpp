/*
 * Shares a monitor while keeping the presenter widget, or with infoBarEnabled up to two tracked
 * windows, out of the picture. Changes from duplication are gathered in the desktop copy, and the
 * area beneath those windows is overwritten with the magnifier's picture, or covered by grey where
 * the magnifier is disabled. While a window moves, frames are taken in but not shared; the merge
 * flags and the was-moving flags carry that state from one capture() to the next.
 * composeAndShare() settles pending merges, composes the frame and copies it to the mapping.
 */
#include "kstAppCapture/program/kstDupMagScreenCapture2.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "kstAppCapture/program/CaptureLog.h"
#include "platform/LastError.h"

namespace kst::appcapture {
namespace {

// Edges are exclusive: a rectangle ending at 100 does not overlap one starting at 100.
bool overlaps(const pc::MetaRect& a, const platform::RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Overlapping and their union is the window: the rectangle lies within it.
bool inside(const pc::MetaRect& a, const platform::RECT& b) {
  return overlaps(a, b) && std::min(a.left, b.left) == b.left && std::min(a.top, b.top) == b.top &&
         std::max(a.right, b.right) == b.right && std::max(a.bottom, b.bottom) == b.bottom;
}

// The clock of the duplication's present times and of the hook library's move ends.
std::int64_t performanceCounterNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Also true on the first check after a move has ended, since the was-moving flag is still set
// then. Without that, a stop followed by a still screen would never reach the code that merges the
// background and clears the flag.
bool kstDupMagScreenCapture2::trackingInProgress(std::int64_t now) {
  if (infoBarEnabled) {
    for (int i = 0; i < 2; ++i) {
      if (!trackedWindows[i].window) continue;
      if (trackedWindows[i].wasMoving || (windowHook && windowHook->shouldSkipFrame(&now, i))) return true;
    }
    return false;
  }
  return widgetWasMoving || (widgetHook && widgetHook->shouldSkipFrame(&now));
}

kstDupMagScreenCapture2::kstDupMagScreenCapture2() {
  // The base init() hands this flag to the magnifier, so it has to be set before then. Backgrounds
  // merged into the desktop copy thus carry no pointer; drawing it is left to the duplication
  // manager, as set in capture().
  magnifierShowsCursor = false;
}

int kstDupMagScreenCapture2::init(const CaptureSetUp& setUp) {
  CaptureLog& log = captureLog();
  log.write("kstDupMagScreenCapture2: init Enter\n");
  const int result = kstDupMagScreenCapture::init(setUp);
  if (infoBarEnabled) {
    // The hook has to be there before the windows are looked up: updateKstWindowData() installs it
    // at the moment a window is found and passes over windows it already knows.
    windowHook = obtainWindowHook();
    updateKstWindowData();
  } else {
    widgetHook = obtainWidgetHook();
    if (widgetHook && presenterWidget) widgetHook->installHook(presenterWidget);
  }
  if (magnifierDisabled) {
    log.write("Disabling presenter widget capture as magnifier is forcefully disabled in Duplication capture\n");
  } else {
    for (const MonitorRecord& m : monitors.records) {
      // Both sides must reach the limit, and one such monitor in the list is enough, even if it is
      // not the captured one. 3840 x 2160 switches to grey; 3440 x 1440 does not, nor does an
      // upright 2160 x 3840.
      if (m.largestWidth >= 3840 && m.largestHeight >= 2160) {
        log.write("Disabling presenter widget capture, grey rect will be seen in place of presenter widget content\n");
        magnifierDisabled = true;
        break;
      }
    }
  }
  // Replaces the feature that the base init() has reported.
  if (appParams) appParams->setDeliveredFeature(kFeatureDuplicationScreenWidget);
  log.write("kstDupMagScreenCapture2: init Exit, status: %d\n", result);
  return result;
}

void kstDupMagScreenCapture2::destroy() {
  captureLog().write("kstDupMagScreenCapture2: destroy Enter\n");
  // The next session then begins with a merge, as its desktop copy will start out with the windows
  // in it.
  firstFrame = true;
  if (infoBarEnabled) {
    for (TrackedWindow& t : trackedWindows) t.wasMoving = false;
    if (windowHook) windowHook->removeHook();
  } else {
    widgetWasMoving = false;
    if (widgetHook) widgetHook->removeHook();
  }
  kstDupMagScreenCapture::destroy();
  captureLog().write("kstDupMagScreenCapture2: destroy Exit\n");
}

// Returns how many of the two windows are known; zero makes capture() treat the frame as plain. It
// runs again on every capture in this mode, so a window that appears later is still picked up.
int kstDupMagScreenCapture2::updateKstWindowData() {
  int known = 0;
  for (int i = 0; i < 2; ++i) {
    TrackedWindow& t = trackedWindows[i];
    if (t.window) {
      ++known;
      continue;
    }
    const platform::HWND window = lookUpKstWindow(i);
    if (!window) continue;
    t.window = window;
    ++known;
    if (windowHook) windowHook->installHook(window, i);
    captureLog().write("updateKstWindowData: Added Hwnd %p for kstWindow %d", reinterpret_cast<void*>(window), i);
    // Pixels of the newly found window may already be in the desktop copy, so the next frame has
    // to merge as a first one does.
    firstFrame = true;
  }
  return known;
}

void kstDupMagScreenCapture2::setEvent() {
  if (firstWriteEvent && !firstWriteEvent->set())
    captureLog().write("Failed to signal the event object: %d\n", static_cast<int>(platform::lastError()));
}

int kstDupMagScreenCapture2::capture() {
  CaptureLog& log = captureLog();
  if (!parentProcess.isAlive()) {
    log.write("Parent process died, so return failure\n");
    return kCaptureFatal;
  }
  if (!frameMutex || !duplicationManager) return kCaptureFatal;
  bool drawPointer = true;
  // The pointer is drawn unless the setting can be read and says otherwise; the reset covers a
  // failed read that changed the variable.
  if (!appParams || !appParams->getMouseCaptureEnabled(&drawPointer)) drawPointer = true;
  duplicationManager->setDrawPointer(drawPointer);

  // Plain means there is no window to keep out, so changes can be copied without comparing them
  // with window areas.
  bool plain;
  if (infoBarEnabled) {
    plain = updateKstWindowData() == 0;
  } else {
    if (!presenterWidget) {
      presenterWidget = lookUpPresenterWidget();
      if (presenterWidget && widgetHook) {
        log.write("Widget window is found, installing hooks\n");
        widgetHook->installHook(presenterWidget);
        firstFrame = true;
      } else if (presenterWidget) {
        log.write("Widget window is found but hooks is not installed as m_kstCapturePresenterWidget is NULL\n");
      } else {
        log.write("kstDupMagAppCapture: m_presentWidget is NULL. Finding it now\n");
      }
    }
    plain = !presenterWidget;
  }

  frameMutex->wait(platform::kWaitInfinite);
  if (!UpdateFilterWindowList()) {
    log.write("kstDupMagScreenCapture::UpdateFilterWindowList Failed!\n");
    frameMutex->release();
    return kCaptureFatal;
  }
  const int result = shareNextFrame(plain);
  frameMutex->release();
  return result;
}

// Runs with the frame mutex held. Changes go into the desktop copy first; whether a frame is then
// shared depends on what the tracked windows are doing. Frames that were processed end with
// releaseFrame(), also when they are skipped.
int kstDupMagScreenCapture2::shareNextFrame(bool plain) {
  CaptureLog& log = captureLog();
  const pc::MetaRect* rects = nullptr;
  std::uint32_t count = 0;
  std::int64_t presentTime = 0;
  int result = duplicationManager->getNextFrame(0, &rects, &count, &presentTime);
  if (result == kDupFatal) {
    log.write("Duplication Manager geting Frame Error: %d\n", result);
    setEvent();
    return kCaptureFatal;
  }
  // Nothing drawn (or only the pointer moved) while a tracked window moves or has just stopped:
  // such a frame goes through the tracking as a frame with nothing dirty, so that it is held back
  // and merged like any other instead of sharing the desktop copy with the window half-moved.
  if ((result == kDupNoUpdates || result == kDupTimeout) && !plain) {
    const std::int64_t now = performanceCounterNow();
    if (trackingInProgress(now)) {
      result = kDupOk;
      count = 0;
      // The hook judges movement at a frame's present time, and here no frame came to supply one.
      presentTime = now;
    }
  }
  // The desktop copy of this system starts as the screen read at set-up, with the tracked windows
  // in it, and its first frame need not report anything dirty: a frame shared before any
  // processed one merges what lies beneath them as the first processed frame would.
  if ((result == kDupNoUpdates || result == kDupTimeout) && firstFrame && !plain) {
    // Cleared here so that the first processed frame does not merge once more on its account. The
    // merge flags set below take over, and they also make the timeout branch share a frame instead
    // of just signalling.
    firstFrame = false;
    if (infoBarEnabled) {
      for (TrackedWindow& t : trackedWindows) t.needsMerge = t.needsMerge || t.window;
    } else {
      mergePending = true;
    }
  }
  if (result == kDupNoUpdates) return shareFrame();
  if (result == kDupTimeout) {
    // After a timeout the picture is unchanged, so composing is worthwhile just when a merge is
    // outstanding. This is how the final picture after a move gets out even if nothing on the
    // screen changes again.
    bool pending = false;
    if (infoBarEnabled) {
      for (const TrackedWindow& t : trackedWindows) pending = pending || t.needsMerge;
    } else {
      pending = presenterWidget && mergePending;
    }
    if (pending)
      result = shareFrame();
    else
      setEvent();
    return result;
  }
  if (result != kDupOk) {
    log.write("Duplication GetNextFrame didn't return success: %d\n", result);
    return result;
  }
  if (plain) {
    duplicationManager->copyDirtyRects(rects, count);
    result = shareFrame();
    duplicationManager->releaseFrame();
    return result;
  }

  bool skip = false;
  if (infoBarEnabled) {
    skip = processKstWindows(rects, count, presentTime);
  } else {
    const bool moving = widgetHook && widgetHook->shouldSkipFrame(&presentTime);
    platform::RECT widget;
    windowRect(presenterWidget, &widget);
    toCaptureCoordinates(&widget);
    bool partial = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const bool within = inside(rects[i], widget);
      if (overlaps(rects[i], widget) && !within) partial = true;
      // With the widget at rest, changes inside it are left out so that they do not overwrite the
      // merged background. While it moves its area is about to be uncovered, so everything is
      // copied to keep the desktop copy current. A change crossing the edge is copied whole and
      // brings widget pixels with it, which is what partial records.
      if (!within || moving) duplicationManager->copyDirtyRect(rects[i]);
    }
    // Three cases leave widget pixels in the desktop copy: the first frame, the frame on which a
    // move ends, and a change crossing the edge of a resting widget.
    if (firstFrame || (widgetWasMoving && !moving) || (!moving && partial)) {
      mergePending = true;
      if (firstFrame) {
        firstFrame = false;
        // Merged at once because this frame may be skipped below; mergePending stays set, so
        // composing merges again.
        mergePresenterWidgetBackground();
      }
    }
    // The frame on which the move ends is held back as well. For frames seen as still, moving,
    // moving, stopped, still, the outcome is shared, skipped, skipped, skipped with a merge,
    // shared. mergePending survives the skip, so the last one merges afresh before it is composed.
    if (moving || widgetWasMoving) {
      log.write("Skipping frame because presenter widget is moving or resizing\n");
      skip = true;
      if (widgetWasMoving && !moving) mergePresenterWidgetBackground();
    }
    widgetWasMoving = moving;
  }
  if (skip) {
    log.write("Skipped frame, skip: %d prev skip: %d\n", skip ? 1 : 0, previousSkip ? 1 : 0);
    result = kCaptureNothing;
  } else {
    result = shareFrame();
  }
  previousSkip = skip;
  duplicationManager->releaseFrame();
  return result;
}

// Does for two windows what the widget branch does for one, and returns true if the frame must be
// held back. All areas and movements are gathered before any change is copied, because movement of
// either window decides how changes in both are treated.
bool kstDupMagScreenCapture2::processKstWindows(const pc::MetaRect* rects, std::uint32_t count,
                                                std::int64_t presentTime) {
  CaptureLog& log = captureLog();
  bool moving[2] = {false, false};
  bool anyMoving = false;
  platform::RECT area[2];
  for (int i = 0; i < 2; ++i) {
    if (!trackedWindows[i].window) continue;
    if (windowHook)
      moving[i] = windowHook->shouldSkipFrame(&presentTime, i);
    else
      log.write("Warning! m_kstCaptureKstWindow is NULL. This should not happen!");
    anyMoving = anyMoving || moving[i];
    windowRect(trackedWindows[i].window, &area[i]);
    toCaptureCoordinates(&area[i]);
  }
  bool overlap[2] = {false, false};
  for (std::uint32_t r = 0; r < count; ++r) {
    bool insideAny = false;
    bool partial[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      if (!trackedWindows[i].window || !overlaps(rects[r], area[i])) continue;
      const bool within = inside(rects[r], area[i]);
      if (!within) partial[i] = true;
      insideAny = insideAny || within;
    }
    // A change inside one window is dropped even if it crosses the other. With windows spanning 0
    // to 200 and 150 to 400 at the same height, a change from 100 to 180 lies in the first and
    // crosses the second; at rest it is not copied, so it spoils nothing and the second window
    // needs no merge.
    if (!insideAny || anyMoving) duplicationManager->copyDirtyRect(rects[r]);
    if (!insideAny)
      for (int i = 0; i < 2; ++i) overlap[i] = overlap[i] || partial[i];
  }
  bool skip = false;
  for (int i = 0; i < 2; ++i) {
    TrackedWindow& t = trackedWindows[i];
    if (!t.window) continue;
    if (firstFrame || (t.wasMoving && !moving[i]) || (!moving[i] && overlap[i])) {
      t.needsMerge = true;
      if (firstFrame) mergeWindowBackground(t.window);
    }
    // One window moving or just stopped holds back the whole frame, while merging is still decided
    // for each window by itself.
    if (moving[i] || t.wasMoving) {
      log.write("Skipping frame because kstWindow %d is moving or resizing\n", i);
      skip = true;
      if (t.wasMoving && !moving[i]) mergeWindowBackground(t.window);
    }
    t.wasMoving = moving[i];
  }
  // Cleared after the loop, so that both windows get their first merge and not just the first of
  // them.
  firstFrame = false;
  return skip;
}

bool kstDupMagScreenCapture2::overlapsCapture(const platform::RECT& r) const {
  const platform::RECT& c = captureMonitorRect;
  return r.left < c.right && c.left < r.right && r.top < c.bottom && c.top < r.bottom;
}

// Expects a rectangle that overlaps the capture area, which both callers check. With a margin of
// 10 and a monitor from 0 to 1920, 5 to 1915 becomes 0 to 1920. A rectangle wholly to the right,
// 2000 to 2100, would come out reversed as 1990 to 1920.
void kstDupMagScreenCapture2::inflateWithinCapture(platform::RECT* rect, int margin) const {
  const platform::RECT& c = captureMonitorRect;
  rect->left = std::max(rect->left - margin, c.left);
  rect->top = std::max(rect->top - margin, c.top);
  rect->right = std::min(rect->right + margin, c.right);
  rect->bottom = std::min(rect->bottom + margin, c.bottom);
}

// Takes the size from the caller because the magnifier's picture sets it when merging. The
// rectangle has been clipped to the monitor, so the differences are not negative: on a monitor
// starting at -1920, a left of -1900 becomes 20.
void kstDupMagScreenCapture2::toCaptureRect(platform::RECT* rect, int width, int height) const {
  rect->left = std::abs(rect->left - captureMonitorRect.left);
  rect->top = std::abs(rect->top - captureMonitorRect.top);
  rect->right = rect->left + width;
  rect->bottom = rect->top + height;
}

bool kstDupMagScreenCapture2::mergePresenterWidgetBackground() {
  return mergeBackground(presenterWidget, true);
}

bool kstDupMagScreenCapture2::mergeWindowBackground(platform::HWND window) {
  return mergeBackground(window, false);
}

// Overwrites the window's area in the desktop copy, plus a margin, with what the magnifier
// composes there. It relies on capture() having refreshed the filter list, or the window itself
// could be in that picture. True also covers having nothing to merge: the magnifier is disabled
// and grey is used instead, or the window is off this monitor.
bool kstDupMagScreenCapture2::mergeBackground(platform::HWND window, bool widget) {
  CaptureLog& log = captureLog();
  if (magnifierDisabled) return true;
  if (!window || !magnifier) {
    log.write(widget ? "Presenter widget not found! Should not reach here!!\n"
                     : "Given hwnd is NULL! Should not reach here!!\n");
    return false;
  }
  platform::RECT area;
  if (!windowRect(window, &area) || !overlapsCapture(area)) {
    if (widget)
      log.write("Presenter widget is not intersecting so no need to merge!!\n");
    else
      log.write("Hwnd[%p] is not intersecting so no need to merge!!\n", reinterpret_cast<void*>(window));
    return true;
  }
  inflateWithinCapture(&area, kMergeMargin);
  const std::uint8_t* picture = nullptr;
  int width = 0, height = 0;
  // The magnifier is asked in screen coordinates, so the area is converted to surface coordinates
  // after this call.
  if (magnifier->getCapturedRGBAFrame(area, &picture, &width, &height) != 0 || !picture) {
    if (widget)
      log.write("Presenter widget background copy failed, need to investigate!!\n");
    else
      log.write("Hwnd[%p] background copy failed, need to investigate!!\n", reinterpret_cast<void*>(window));
    return false;
  }
  toCaptureRect(&area, width, height);
  Texture* shared = nullptr;
  if (duplicationManager->getSharedSurface(&shared) != kDupOk) {
    log.write("kstDupMagScreenCapture::CopyDataFromMagnifier: Failed to Get surface object");
    return true;
  }
  // The picture lies within the capture rectangle; the copy still never leaves the surface.
  const int rows = std::min(height, shared->height - area.top);
  const int columns = std::min(width, shared->width - area.left);
  // Negative rows end the loop by themselves; negative columns need the test, since the cast to
  // size_t would make them an enormous length.
  for (int y = 0; y < rows && columns > 0; ++y)
    std::memcpy(shared->pixels.data() + static_cast<std::size_t>(area.top + y) * shared->width + area.left,
                picture + static_cast<std::size_t>(y) * width * 4, static_cast<std::size_t>(columns) * 4);
  return true;
}

// Uses the same margin and clipping as mergeBackground(), so grey covers exactly the area a merge
// would have replaced. With the monitor's left at 1920 and a margin of 10, a window from 2000 to
// 2300 gives 70 to 390. On false the patch is left untouched.
bool kstDupMagScreenCapture2::greyRectOf(platform::HWND window, pc::MetaRect* patch) {
  platform::RECT area;
  if (!window || !windowRect(window, &area) || !overlapsCapture(area)) return false;
  inflateWithinCapture(&area, kMergeMargin);
  toCaptureRect(&area, area.right - area.left, area.bottom - area.top);
  *patch = {area.left, area.top, area.right, area.bottom};
  return true;
}

// Merges come before composeFrame(), which would otherwise build the picture from a desktop copy
// still showing the windows.
int kstDupMagScreenCapture2::composeAndShare() {
  if (infoBarEnabled) {
    std::vector<pc::MetaRect> patches;
    for (TrackedWindow& t : trackedWindows) {
      if (t.needsMerge) {
        mergeWindowBackground(t.window);
        t.needsMerge = false;
      }
      pc::MetaRect patch;
      if (magnifierDisabled && greyRectOf(t.window, &patch)) patches.push_back(patch);
    }
    previousSkip = false;
    duplicationManager->composeFrame(patches);
  } else {
    if (mergePending) {
      mergePresenterWidgetBackground();
      mergePending = false;
      previousSkip = false;
    }
    pc::MetaRect patch{0, 0, 0, 0};
    const bool grey = magnifierDisabled && greyRectOf(presenterWidget, &patch);
    duplicationManager->composeFrame(grey, patch);
  }
  return copySharedSurfaceToFrame();
}

int kstDupMagScreenCapture2::copySharedSurfaceToFrame() {
  Texture* readback = nullptr;
  if (duplicationManager->getReadbackSurface(&readback) != kDupOk || !readback) {
    captureLog().write("Shared surface is NULL!\n");
    return kCaptureFatal;
  }
  copyToFrame(reinterpret_cast<const std::uint8_t*>(readback->pixels.data()), readback->width * 4);
  // Signalled after the pixels are in the mapping, while capture() still holds the mutex.
  setEvent();
  return kCaptureDone;
}

}  // namespace kst::appcapture
