/*
 * Captures the windows of one application out of a picture of the whole screen. For each frame,
 * capture checks under the frame mutex whether a picture may be taken and collects the target
 * windows, topmost first, in targets_. The picture is built from the lowest target up: a window's
 * rectangle is copied from the shared surface to the render surface, then whatever foreign window
 * lies over it is painted out. init has to succeed first, since capture gives up without the
 * duplication and drawing managers. Hooks installed by init are removed by destroy.
 */
#include "kstAppCapture/program/kstDupMagAppCapture.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>

#include "kstAppCapture/program/AccessibleState.h"
#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/MagnifierCapture.h"
#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"

namespace kst::appcapture {
namespace {

namespace pw = platform;

// Upper bound for the walk over the top windows in capture, so a long window list cannot hold up a
// frame.
constexpr int kMaxForegroundWalk = 1000;

// Right and bottom edges lie outside the rectangle, so windows that merely touch do not overlap:
// one ending at x = 100 and one starting at 100 give false.
bool overlap(const pw::RECT& a, const pw::RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The count starts at -1 so that a request that brought no answer is not mistaken for an empty
// shape, which gives 0. The trap catches the X error raised when the window has gone in the
// meantime; the answer is then false.
bool hasEmptyInputShape(pw::HWND window) {
  Display* display = pw::x11::threadDisplay();
  if (!display) return false;
  int count = -1, ordering = 0;
  pw::x11::ErrorTrap trap(display);
  XRectangle* input = XShapeGetRectangles(display, static_cast<Window>(window), ShapeInput, &count, &ordering);
  if (input) XFree(input);
  return trap.ok() && count == 0;
}

// The topmost viewable window at a screen point whose input shape is not empty: the window a
// click there reaches, as ChildWindowFromPointEx with CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT
// finds it.
pw::HWND windowTakingInputAt(int x, int y) {
  pw::HWND found = 0;
  // Windows come from the top down, so the first one that passes both tests is the answer and ends
  // the walk. Returning true moves on to the next window below.
  pw::EnumWindows([&](pw::HWND candidate) {
    pw::RECT r;
    if (!pw::IsWindowVisible(candidate) || !pw::GetWindowRect(candidate, &r) || x < r.left || x >= r.right ||
        y < r.top || y >= r.bottom)
      return true;
    if (hasEmptyInputShape(candidate)) return true;
    found = candidate;
    return false;
  });
  return found;
}

}  // namespace

// A virtual call made later, from a base destructor, would no longer reach this class's destroy,
// so it is called here.
kstDupMagAppCapture::~kstDupMagAppCapture() {
  destroy();
}

// The base set-up comes first because it provides the duplication manager whose render surface the
// drawing factory needs. Its result is passed on unchanged, so a set-up to be tried later is not
// turned into a fatal one.
int kstDupMagAppCapture::init(const CaptureSetUp& setUp) {
  CaptureLog& log = captureLog();
  // There is no minimise and restore animation to switch off here; animationDisabled stays false.
  log.write("kstDupMagAppCapture: init Enter\n");
  if (!isWindows8OrLater()) {
    log.write("kstDupMagAppCapture: desktop duplication capture is only meant for windows 8 and above\n");
    return kCaptureFatal;
  }
  const int base = kstDupMagScreenCapture2::init(setUp);
  if (base != kCaptureDone) {
    log.write("kstDupMagAppCapture: base init failed\n");
    return base;
  }
  d2dManager = std::make_unique<D2DManager>();
  Texture* render = nullptr;
  if (duplicationManager->getRenderSurface(&render) != kDupOk || d2dManager->createD2DFactory(render) != 0) {
    log.write("kstDupMagAppCapture: init Exit failure\n");
    return kCaptureFatal;
  }
  // Hooks go in after the steps that can fail, so a failed init leaves none behind. hooksInstalled
  // records that the installation was attempted, not that it succeeded.
  installTargetHooks();
  enableMultiProcess();
  hooksInstalled = true;
  if (appParams) appParams->setDeliveredFeature(kFeatureDuplicationApp);
  log.write("kstDupMagAppCapture: init Exit success\n");
  return kCaptureDone;
}

// hooksInstalled limits removeHooks to one call per init, however often destroy runs; the
// destructor calls it again after an explicit destroy.
void kstDupMagAppCapture::destroy() {
  CaptureLog& log = captureLog();
  log.write("kstDupMagAppCapture: destroy Enter\n");
  deleteMagnifierCapture();
  kstDupMagScreenCapture2::destroy();
  d2dManager.reset();
  if (hooksInstalled) hookLibrary->removeHooks();
  hooksInstalled = false;
  log.write("kstDupMagAppCapture: destroy Exit\n");
}

int kstDupMagAppCapture::capture() {
  CaptureLog& log = captureLog();
  if (!parentProcess.isAlive()) {
    log.write("Parent process died, so return failure\n");
    return kCaptureFatal;
  }
  if (!frameMutex || !duplicationManager || !d2dManager) return kCaptureFatal;
  bool drawPointer = true;
  // The pointer is drawn when the switch cannot be read.
  if (!appParams || !appParams->getMouseCaptureEnabled(&drawPointer)) drawPointer = true;
  duplicationManager->setDrawPointer(drawPointer);

  // True when there is no plug-in window to deal with in this frame. Without the info bar the
  // widget is looked up again on each frame until one is found.
  bool plain;
  if (infoBarEnabled) {
    plain = updateKstWindowData() == 0;
  } else {
    if (!presenterWidget) {
      presenterWidget = lookUpPresenterWidget();
      log.write("kstDupMagAppCapture: m_presentWidget is NULL. Finding it now\n");
    }
    plain = !presenterWidget;
  }

  // Held from here to the end of the frame. There is no guard object, so each return below
  // releases the mutex itself, and a new one has to do the same or the other side waits forever.
  frameMutex->wait(pw::kWaitInfinite);
  // A missing thumbnail window is taken as an invisible one: its absence cannot mean a preview.
  if (const pw::HWND thumbnail = pw::FindWindow("TaskListThumbnailWnd", nullptr);
      thumbnail && !(getAccessibleState(thumbnail) & STATE_SYSTEM_INVISIBLE)) {
    frameMutex->release();
    log.write("kstDupMagAppCapture: TaskListThumbnailWnd is visible, so skipping capture\n");
    return kCaptureDone;
  }

  const std::vector<WindowEntry> entries = collectVisibleWindows();
  targets_.clear();
  bool parentSeen = false;
  for (const WindowEntry& e : entries) {
    // Noted before the filters, which drop the parent's windows. A parent without a visible window
    // ends the capture below, even when its process still runs.
    if (e.processId == parentPid) parentSeen = true;
    if (e.processId != targetPid && relatedPids.count(e.processId) == 0) continue;
    if (pw::MonitorFromWindow(e.window, pw::MONITOR_DEFAULTTONEAREST) != captureMonitor) continue;
    if (isExcludedWindowClass(e.window)) continue;
    // The filters judge the window itself; after them a core window is replaced by its frame. A
    // result of 0 means that no frame is known, and the window is dropped.
    if (const pw::HWND shown = win10 ? isCoreWindowChild(e.window) : e.window) targets_.push_back(shown);
  }
  if (!parentSeen) {
    frameMutex->release();
    log.write("Parent Proccess Died\n");
    return kCaptureFatal;
  }
  // No picture is taken until the hooks have answered. The ping goes to the foreground window if
  // that is one of the targets, otherwise to the topmost target, and is posted again on each frame
  // until the answer comes.
  if (!hookLibrary->isPingAcknowledged()) {
    if (!targets_.empty()) {
      const pw::HWND foreground = pw::GetForegroundWindow();
      pw::HWND ping = targets_.front();
      for (auto it = targets_.rbegin(); it != targets_.rend(); ++it)
        if (*it == foreground) {
          ping = *it;
          break;
        }
      hookLibrary->postPing(ping);
    }
    if (infoBarEnabled)
      for (TrackedWindow& t : trackedWindows) t.wasMoving = true;
    else
      widgetWasMoving = true;
    frameMutex->release();
    log.write("kstDupMagAppCapture: Not safe to capture, skipping capture\n");
    return kCaptureNothing;
  }
  // Done once, when a border window exists. The flag keeps later frames from pulling the
  // application back in front of a window the user has chosen.
  if (!targetBroughtToFront && pw::FindWindow("KSTBorder", nullptr) && !targets_.empty()) {
    pw::SetForegroundWindow(targets_.front());
    targetBroughtToFront = true;
  }
  // The windows above the first one the enumeration reported.
  const pw::HWND foreground = pw::GetForegroundWindow();
  int walked = 0;
  bool overlapped = false;
  // The walk ends at the first window of the list or at the limit. If it meets the foreground
  // window on the captured monitor before that, the frame is skipped but counts as done, so the
  // capture loop is not ended by it.
  pw::EnumWindows([&](pw::HWND top) {
    if (++walked > kMaxForegroundWalk || (!entries.empty() && top == entries.front().window)) return false;
    if (top == foreground && pw::MonitorFromWindow(top, pw::MONITOR_DEFAULTTONEAREST) == captureMonitor) {
      overlapped = true;
      return false;
    }
    return true;
  });
  if (overlapped) {
    log.write("kstDupMagAppCapture: Some other window is overlapping on top of our capture app, so skip capturing\n");
    frameMutex->release();
    return kCaptureDone;
  }
  if (!UpdateFilterWindowList()) {
    log.write("kstDupMagScreenCapture::UpdateFilterWindowList Failed!\n");
    frameMutex->release();
    return kCaptureFatal;
  }
  const int result = shareNextFrame(plain);
  frameMutex->release();
  return result;
}

// Pending background merges are carried out before the surfaces are fetched, and clearing the flag
// keeps the next frame from repeating them. The shared surface is the source and the render
// surface the destination.
int kstDupMagAppCapture::shareApplicationFrame(const std::vector<pw::HWND>& targets) {
  CaptureLog& log = captureLog();
  if (infoBarEnabled) {
    for (TrackedWindow& t : trackedWindows)
      if (t.needsMerge) {
        mergeWindowBackground(t.window);
        t.needsMerge = false;
      }
  } else if (mergePending) {
    mergePresenterWidgetBackground();
    mergePending = false;
  }
  Texture* shared = nullptr;
  if (const int r = duplicationManager->getSharedSurface(&shared); r != kDupOk) {
    log.write("Unable to get shared surface: %d\n", r);
    return r;
  }
  Texture* render = nullptr;
  if (const int r = duplicationManager->getRenderSurface(&render); r != kDupOk) {
    log.write("Unable to get render surface: %d\n", r);
    return r;
  }
  if (const int r = captureApplication(render, shared, targets); r != 0) {
    log.write("Unable to capture application: %d\n", r);
    return r;
  }
  Texture* readback = nullptr;
  // The readback surface gets the finished picture before the copy to the frame is made. Without a
  // readback surface this step is skipped and the copy still runs.
  if (duplicationManager->getReadbackSurface(&readback) == kDupOk && readback) readback->pixels = render->pixels;
  return copySharedSurfaceToFrame();
}

// Works from the lowest target to the topmost, because masks cover whole windows. With target A
// above a foreign window F above target B, B is copied, F is painted over it, and copying A then
// restores the part of A that F's mask covered. The background is painted first to remove the
// previous picture, and the pointer is drawn last so that nothing covers it. The acknowledgement
// is tested again because it may have changed since capture looked.
int kstDupMagAppCapture::captureApplication(Texture* destination, Texture* source,
                                            const std::vector<pw::HWND>& targets) {
  if (!hookLibrary->isPingAcknowledged()) {
    captureLog().write("kstDupMagAppCapture::captureApplication - Not safe to capture\n");
    return kCaptureNothing;
  }
  if (const int r = d2dManager->paintBackground(); r != 0) return r;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (const int r = copyTargetWindow(destination, source, *it); r != 0) return r;
    if (const int r = maskOverlappingWindows(*it); r != 0) return r;
  }
  return duplicationManager->DrawMouse(false);
}

// A window that closed after the list was made has no rectangle any more; it is passed over and
// the frame goes on. The same rectangle serves source and destination, so a window keeps its place
// on the monitor.
int kstDupMagAppCapture::copyTargetWindow(Texture* destination, Texture* source, pw::HWND window) {
  if (!destination || !source) return kCaptureFatal;
  pw::RECT r;
  if (!pw::GetWindowRect(window, &r)) return kCaptureDone;
  toCaptureCoordinates(&r);
  // Client area and window are one here: no invisible resize border to trim.
  pc::MetaRect rect{r.left, r.top, r.right, r.bottom};
  duplicationManager->copyRegion(destination, *source, &rect);
  return kCaptureDone;
}

// The copied rectangle holds whatever the screen showed there, including windows lying on top, so
// these are painted out afterwards. A target that has gone needs no mask.
int kstDupMagAppCapture::maskOverlappingWindows(pw::HWND window) {
  pw::RECT target;
  if (!pw::GetWindowRect(window, &target)) return kCaptureDone;
  // The top-level windows above this one, from the top down to it.
  std::vector<pw::HWND> above;
  pw::EnumWindows([&](pw::HWND w) {
    if (w == window) return false;
    above.push_back(w);
    return true;
  });
  for (const pw::HWND w : above) {
    // The plug-in's own windows are left unmasked while the magnifier is enabled. With it disabled
    // they go through the same tests as other windows.
    const bool pluginWindow = w == presenterWidget || (infoBarEnabled && (w == trackedWindows[0].window ||
                                                                         w == trackedWindows[1].window));
    if (pluginWindow && !magnifierDisabled) continue;
    pw::DWORD pid = 0;
    pw::GetWindowThreadProcessId(w, &pid);
    // Windows of the target process are not masked. Those of a related process are, but when they
    // are targets themselves they are copied later, over the mask.
    if (pid == targetPid) continue;
    pw::RECT r;
    if (!pw::IsWindowVisible(w) || !pw::GetWindowRect(w, &r) || !overlap(r, target)) continue;
    if (win10 && pw::GetClassName(w) == "Windows.UI.Core.CoreWindow") continue;
    // A layered window that lets the click at its centre through (transparent there) is not in
    // the way. Another program's window shows it by an empty input shape, the form the window
    // layer gives a transparent layered window.
    const bool layered = (pw::GetWindowLongPtr(w, pw::GWL_EXSTYLE) & pw::WS_EX_LAYERED) || hasEmptyInputShape(w);
    // Tests one point, the centre: {100, 100, 300, 200} is asked at (200, 150). This has to come
    // before the conversion below, as windowTakingInputAt compares with screen coordinates.
    if (layered && windowTakingInputAt((r.left + r.right) / 2, (r.top + r.bottom) / 2) != w) continue;
    toCaptureCoordinates(&r);
    // The whole rectangle is passed on, including parts outside the target. A failure ends the
    // frame with its result.
    if (const int result = d2dManager->paintOverlappingRects({r.left, r.top, r.right, r.bottom}); result != 0)
      return result;
  }
  return kCaptureDone;
}

}  // namespace kst::appcapture
