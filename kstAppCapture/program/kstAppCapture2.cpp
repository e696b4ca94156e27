#include "kstAppCapture/program/kstAppCapture2.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>

#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/DisplayCursor.h"
#include "kstAppCapture/program/MagnifierCapture.h"
#include "platform/LastError.h"
#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"

namespace kst::appcapture {
namespace {

namespace pw = platform;

// Set at program start; the first capture of any object of this mechanism clears it.
bool gFirstCapture = true;

constexpr int kMaxForegroundWalk = 1000;

bool intersects(const pw::RECT& a, const pw::RECT& b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

pw::RECT offset(pw::RECT r, int dx, int dy) {
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// The region less one rectangle: each piece keeps what lies above, below, left and right of it.
void subtract(WindowRegion& region, const pw::RECT& cut) {
  WindowRegion kept;
  for (const pw::RECT& r : region) {
    if (!intersects(r, cut)) {
      kept.push_back(r);
      continue;
    }
    const int top = std::max(r.top, cut.top), bottom = std::min(r.bottom, cut.bottom);
    if (r.top < cut.top) kept.push_back({r.left, r.top, r.right, cut.top});
    if (cut.bottom < r.bottom) kept.push_back({r.left, cut.bottom, r.right, r.bottom});
    if (r.left < cut.left) kept.push_back({r.left, top, cut.left, bottom});
    if (cut.right < r.right) kept.push_back({cut.right, top, r.right, bottom});
  }
  region.swap(kept);
}

// The foreground window among the targets, searched from the bottom; else the topmost target;
// else the first target on any monitor.
pw::HWND pingWindow(const std::vector<pw::HWND>& targets, pw::HWND firstAnywhere) {
  const pw::HWND foreground = pw::GetForegroundWindow();
  for (auto it = targets.rbegin(); it != targets.rend(); ++it)
    if (*it == foreground) return *it;
  if (!targets.empty()) return targets.front();
  return firstAnywhere;
}

// Every window of the target, its descendants included, repaints what it shows.
void redrawTarget(pw::HWND window) {
  pw::InvalidateRect(window, nullptr, true);
  pw::EnumChildWindows(window, [](pw::HWND child) {
    pw::InvalidateRect(child, nullptr, true);
    return true;
  });
}

// The screen under the monitor rectangle as image words; false when it cannot be read.
bool copyScreen(const pw::RECT& monitor, GdiImage& screen) {
  Display* display = pw::x11::threadDisplay();
  if (!display) return false;
  const int w = monitor.right - monitor.left, h = monitor.bottom - monitor.top;
  XImage* image = nullptr;
  {
    pw::x11::ErrorTrap trap(display);
    image = XGetImage(display, DefaultRootWindow(display), monitor.left, monitor.top, static_cast<unsigned>(w),
                      static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!trap.ok() && image) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  if (!image) return false;
  screen.width = w;
  screen.height = h;
  screen.pixels.resize(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      screen.pixels[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF;
  XDestroyImage(image);
  return true;
}

}  // namespace

void GdiImage::fill(const pw::RECT& rect, std::uint32_t colour) {
  const int left = std::max(rect.left, 0), right = std::min(rect.right, width);
  const int top = std::max(rect.top, 0), bottom = std::min(rect.bottom, height);
  for (int y = top; y < bottom; ++y)
    std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width + left, std::max(right - left, 0), colour);
}

kstAppCapture2::~kstAppCapture2() {
  captureLog().write("~kstAppCapture2\n");
  destroy();
}

int kstAppCapture2::init(const CaptureSetUp& setUp) {
  CaptureLog& log = captureLog();
  log.write("kstAppCapture2: init Enter\n");
  const int base = kstCapture::init(setUp);
  if (base != kCaptureDone) {
    log.write("kstAppCapture2: init failed\n");
    return base;
  }
  // This mechanism never copies through the magnifier; the object is set up for the mechanism
  // that does.
  magnifierDisabled = true;
  if (MagnifierCapture* magnifier = getMagnifierCapture()) magnifier->init(setUp.window);
  // Monitors report their own pixels and there is no minimise animation to switch off.
  dpiAwareForSecondary = 0;
  installTargetHooks();
  enableMultiProcess();
  if (appParams) appParams->setDeliveredFeature(kFeatureGdiApp);
  initialised = true;
  log.write("kstAppCapture2: init Exit success\n");
  return kCaptureDone;
}

void kstAppCapture2::destroy() {
  CaptureLog& log = captureLog();
  log.write("kstAppCapture2: destroy Enter\n");
  kstCapture::destroy();
  if (initialised) hookLibrary->removeHooks();
  if (isWindows8OrLater()) deleteMagnifierCapture();
  initialised = false;
  log.write("kstAppCapture2: destroy Exit\n");
}

bool kstAppCapture2::getMonitorRectAndScale(pw::HMONITOR monitor, pw::RECT* rect, int* bitsPerPixel) {
  *rect = {0, 0, pw::GetSystemMetrics(pw::SM_CXSCREEN), pw::GetSystemMetrics(pw::SM_CYSCREEN)};
  *bitsPerPixel = 32;
  pw::MONITORINFO info;
  if (!pw::GetMonitorInfo(monitor, &info)) return false;
  *rect = info.rcMonitor;
  return true;
}

void kstAppCapture2::scaleRect(pw::RECT* rect, float factorX, float factorY) {
  rect->left = static_cast<int>(static_cast<float>(rect->left) * factorX);
  rect->right = static_cast<int>(static_cast<float>(rect->right) * factorX);
  rect->top = static_cast<int>(static_cast<float>(rect->top) * factorY);
  rect->bottom = static_cast<int>(static_cast<float>(rect->bottom) * factorY);
}

WindowRegion kstAppCapture2::buildTargetRegion(pw::HWND window, GdiImage& image, const pw::RECT& monitor,
                                               const std::vector<pw::HWND>& topLevels) {
  pw::RECT r;
  if (!pw::GetWindowRect(window, &r)) return {};
  const bool large = monitor.right - monitor.left >= 3840 && monitor.bottom - monitor.top >= 2160;
  if (large && dpiAwareForSecondary != 0) scaleRect(&r, scaleX, scaleY);
  r = offset(r, -monitor.left, -monitor.top);
  // Client area and window are one here: no invisible resize border to trim.
  WindowRegion region{r};
  // The windows above it, from the top of the stacking order down to it.
  for (const pw::HWND sibling : topLevels) {
    if (sibling == window) break;
    pw::RECT s;
    // A minimised window is unmapped here, so not visible.
    if (!pw::IsWindowVisible(sibling) || !pw::GetWindowRect(sibling, &s))
      continue;
    const bool presenter = pw::GetClassName(sibling) == "KSTPresenterWidget";
    if ((presenter && (dpiAwareForSecondary == 1 || (large && dpiAwareForSecondary != 0))) ||
        (!presenter && large && dpiAwareForSecondary != 0))
      scaleRect(&s, scaleX, scaleY);
    s = offset(s, -monitor.left, -monitor.top);
    if (!intersects(s, r)) continue;
    image.fill(s, kMaskPixel);
    subtract(region, s);
  }
  // The shell's transient windows, wherever they stand in the stacking order.
  if (win8) {
    pw::HWND shell[2] = {0, 0};
    collectShellWindowsToExclude(&shell[0], &shell[1]);
    for (const pw::HWND w : shell) {
      pw::RECT s;
      if (!w || !pw::IsWindowVisible(w) || !pw::GetWindowRect(w, &s)) continue;
      s = offset(s, -monitor.left, -monitor.top);
      if (!intersects(s, r)) continue;
      image.fill(s, kMaskPixel);
      subtract(region, s);
    }
  }
  return region;
}

void kstAppCapture2::drawCursor(GdiImage& image, const pw::RECT& monitor) {
  drawDisplayCursor(reinterpret_cast<std::uint8_t*>(image.pixels.data()), image.width, image.height,
                    static_cast<std::size_t>(image.width) * 4, monitor);
}

int kstAppCapture2::capture() {
  CaptureLog& log = captureLog();
  if (!frameMutex || !frameMapping) return kCaptureFatal;
  frameMutex->wait(pw::kWaitInfinite);

  std::vector<pw::HWND> topLevels, targets;
  pw::HWND firstAnywhere = 0;
  bool parentAlive = false;
  pw::EnumWindows([&](pw::HWND w) {
    topLevels.push_back(w);
    return true;
  });
  for (const pw::HWND w : topLevels) {
    pw::DWORD pid = 0;
    pw::GetWindowThreadProcessId(w, &pid);
    if (pid == parentPid) parentAlive = true;
  }
  for (const WindowEntry& e : collectVisibleWindows()) {
    if (e.processId != targetPid && relatedPids.count(e.processId) == 0) continue;
    if (!firstAnywhere) firstAnywhere = e.window;
    if (pw::MonitorFromWindow(e.window, pw::MONITOR_DEFAULTTONEAREST) != captureMonitor ||
        isExcludedWindowClass(e.window))
      continue;
    if (const pw::HWND shown = win10 ? isCoreWindowChild(e.window) : e.window) targets.push_back(shown);
  }
  if (!parentAlive) {
    frameMutex->release();
    log.write("Parent Proccess Died\n");
    return kCaptureFatal;
  }
  if (!hookLibrary->isPingAcknowledged() && !gFirstCapture) {
    if (const pw::HWND ping = pingWindow(targets, firstAnywhere)) hookLibrary->postPing(ping);
    frameMutex->release();
    lastFrameCaptured = false;
    return kCaptureNothing;
  }
  gFirstCapture = false;
  if (!targetBroughtToFront && pw::FindWindow("KSTBorder", nullptr) && !targets.empty()) {
    pw::SetForegroundWindow(targets.front());
    targetBroughtToFront = true;
  }
  pw::MONITORINFO info;
  if (!captureMonitor || !pw::GetMonitorInfo(captureMonitor, &info)) {
    frameMutex->release();
    return kCaptureDone;
  }
  pw::RECT monitor;
  int bitsPerPixel = 32;
  getMonitorRectAndScale(captureMonitor, &monitor, &bitsPerPixel);
  const int w = monitor.right - monitor.left, h = monitor.bottom - monitor.top;

  if (win8) {
    // A window in front that the enumeration did not report pauses the capture.
    const pw::HWND foreground = pw::GetForegroundWindow();
    int walked = 0;
    for (const pw::HWND top : topLevels) {
      if (++walked > kMaxForegroundWalk || pw::IsWindowVisible(top)) break;
      if (top == foreground && pw::MonitorFromWindow(top, pw::MONITOR_DEFAULTTONEAREST) == captureMonitor) {
        frameMutex->release();
        return kCaptureDone;
      }
    }
  }
  const std::span<std::byte> view = frameMapping->bytes();
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * h * 4 > view.size()) {
    frameMutex->release();
    log.write("Shared Memory Allocated memory missmatched\n");
    return kCaptureFatal;
  }

  GdiImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(static_cast<std::size_t>(w) * h, kBackgroundPixel);
  WindowRegion clip;
  const bool covered = isForegroundOverlapping(info);
  bool frameToCapture = true;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (hookLibrary->isPingAcknowledged()) {
      if (!lastFrameCaptured) redrawTarget(*it);
      if (!covered) {
        const WindowRegion region = buildTargetRegion(*it, image, monitor, topLevels);
        clip.insert(clip.end(), region.begin(), region.end());
      }
    } else {
      lastFrameCaptured = false;
      frameToCapture = false;
    }
  }
  if (compositionHook) compositionHook();
  // The screen is read before the last question to the hook library, so that a change of the
  // target made up to the read keeps the frame back instead of mixing its old region with its
  // new picture.
  bool written = false;
  GdiImage screen;
  if (frameToCapture && !clip.empty() && !copyScreen(monitor, screen)) {
    // A screen that cannot be read is a drawing failure like any other: no frame, and the
    // acknowledgement state stays as it is.
    frameMutex->release();
    return kCaptureDone;
  }
  if (frameToCapture && hookLibrary->isPingAcknowledged()) {
    for (const pw::RECT& part : clip) {
      const int left = std::max(part.left, 0), right = std::min(part.right, w);
      for (int y = std::max(part.top, 0); y < std::min(part.bottom, h); ++y)
        if (left < right)
          std::copy_n(screen.pixels.begin() + static_cast<std::ptrdiff_t>(y) * w + left, right - left,
                      image.pixels.begin() + static_cast<std::ptrdiff_t>(y) * w + left);
    }
    drawCursor(image, monitor);
    if (firstWriteEvent && !firstWriteEvent->set())
      log.write("Failed to signal the event object: %d\n", static_cast<int>(pw::lastError()));
    lastFrameCaptured = true;
    // The frame is the bitmap's memory as it is: rows bottom-up.
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    for (int y = 0; y < h; ++y)
      std::memcpy(view.data() + static_cast<std::size_t>(h - 1 - y) * rowBytes,
                  image.pixels.data() + static_cast<std::size_t>(y) * w, rowBytes);
    written = true;
  } else {
    lastFrameCaptured = false;
  }
  frameMutex->release();
  return written ? kCaptureDone : kCaptureNothing;
}

}  // namespace kst::appcapture
