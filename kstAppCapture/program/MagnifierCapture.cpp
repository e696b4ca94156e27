/*
 * Captures chosen target windows of one monitor into a caller's frame, without the windows that
 * lie over them. captureMonitor turns the targets into a region relative to the monitor, has
 * buildFilterList gather the windows to leave out, renders the monitor through the compose service
 * and copies only the region over a plain background. The finished picture is written to the frame
 * with its rows bottom-up. init must come first, and the hook library's ping is asked again
 * between the stages, so a capture can end early with the frame untouched.
 */
#include "kstAppCapture/program/MagnifierCapture.h"

#include <algorithm>
#include <cstring>

#include "kstAppCapture/program/AccessibleState.h"
#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/DisplayCursor.h"
#include "kstAppCapture/program/kstAppCapture2.h"
#include "kstAppCapture/program/kstCapture.h"

namespace kst::appcapture {
namespace {

namespace pw = platform;

MagnifierCapture* gMagnifierCapture = nullptr;

// captureMonitor gives a window of these classes the whole monitor as its rectangle instead of
// asking for its own.
bool isDesktopWindow(pw::HWND window) {
  const std::string name = pw::GetClassName(window);
  return name == "Progman" || name == "WorkerW";
}

}  // namespace

// The cases exclude one another: a foreground charm window wins over a foreground start menu, and
// the charm bar with its clock counts only when neither is in front. Either result may stay 0,
// which buildFilterList skips.
void collectShellWindowsToExclude(pw::HWND* first, pw::HWND* second) {
  *first = 0;
  *second = 0;
  const pw::HWND charmWindow = pw::FindWindow("Shell_CharmWindow", nullptr);
  const pw::HWND charmBar = pw::FindWindow("NativeHWNDHost", "Charm Bar");
  const pw::HWND startMenu = pw::FindWindow("ImmerSiveLauncher", "Start menu");
  const std::uint32_t charmBarState = getAccessibleState(charmBar);
  const pw::HWND foreground = pw::GetForegroundWindow();
  if (charmWindow && charmWindow == foreground) {
    *first = charmWindow;
  } else if (startMenu && startMenu == foreground) {
    *first = startMenu;
  } else if (!(charmBarState & STATE_SYSTEM_UNAVAILABLE)) {
    *first = charmBar;
    *second = pw::FindWindow("NativeHWNDHost", "Clock and Date");
  }
}

MagnifierCapture* getMagnifierCapture(std::unique_ptr<pc::ComposeService> service) {
  if (!gMagnifierCapture) {
    if (!service) service = pc::openX11Compose();
    if (!service) return nullptr;
    gMagnifierCapture = new MagnifierCapture(std::move(service));
  }
  return gMagnifierCapture;
}

void deleteMagnifierCapture() {
  if (!gMagnifierCapture) return;
  gMagnifierCapture->close();
  delete gMagnifierCapture;
  gMagnifierCapture = nullptr;
}

// Without hooks the program's own handle is used. That may still leave hookLibrary null, which
// captureMonitor checks before its first ping.
int MagnifierCapture::init(pw::HWND host, IKstAppCaptureDll* hooks) {
  // The compose service needs no control or transform: its picture is the screen at scale 1.
  hostWindow = host;
  hookLibrary = hooks ? hooks : getKStAppCaptureHandle();
  win10 = kstCapture::isWindows10OrLater();
  controlCreated = true;
  return 0;
}

void MagnifierCapture::close() {
  controlCreated = false;
  image = MagnifierImage{};
  filter.clear();
}

// Both lists must follow the same stacking order, topmost first, because targets are matched one
// after another. With targets B, D and collected A, B, C, D, E, the filter gains A and C, and the
// walk stops before E. A target that is missing from collected is never passed, so the windows
// after it are all treated as lying above it.
bool MagnifierCapture::buildFilterList(const std::vector<pw::HWND>& targets,
                                       const std::vector<pw::HWND>& collected) {
  filter.clear();
  // Answers false as soon as the list reaches kMaxFilterWindows, even though the window that
  // filled it was added. Null handles are dropped without using a slot.
  const auto add = [&](pw::HWND window) {
    if (window) filter.push_back(window);
    return filter.size() < kMaxFilterWindows;
  };
  pw::HWND first = 0, second = 0;
  collectShellWindowsToExclude(&first, &second);
  const pw::HWND taskSwitcher = pw::FindWindow("TaskSwitcherWnd", nullptr);
  add(first);
  add(second);
  add(taskSwitcher);
  add(pw::FindWindow("DV2ControlHost", "Jump List"));
  // The size test covers the whole list, so checking this last result also accounts for the four
  // calls before it.
  if (!add(pw::FindWindow("ImmersiveSwitchList", nullptr))) return false;
  // The windows above each target, down to the last target.
  std::size_t next = 0;
  for (const pw::HWND window : collected) {
    if (next >= targets.size()) break;
    if (window == targets[next]) {
      ++next;
      continue;
    }
    // Already added above; a second entry would use up another slot.
    if (window == taskSwitcher) continue;
    pw::RECT r;
    // A window with no area hides nothing, so it is not worth a slot.
    if (!pw::GetWindowRect(window, &r) || r.right == r.left || r.bottom == r.top) continue;
    if (!add(window)) return false;
  }
  return true;
}

bool MagnifierCapture::captureMonitor(std::span<std::byte> frame, const std::vector<pw::HWND>& targets,
                                      const std::vector<pw::HWND>& collected, pw::HMONITOR monitorHandle) {
  CaptureLog& log = captureLog();
  if (magnifierUnusable || !controlCreated || !hookLibrary) return false;
  // True here means there was nothing to deliver, not that pixels were written: the frame keeps
  // its former contents. False is kept for captures that could not be made.
  if (!hookLibrary->isPingAcknowledged()) return true;
  pw::RECT monitor;
  int bitsPerPixel = 32;
  kstAppCapture2::getMonitorRectAndScale(monitorHandle, &monitor, &bitsPerPixel);
  const int width = monitor.right - monitor.left, height = monitor.bottom - monitor.top;
  if (width <= 0 || height <= 0) return false;

  // The target region relative to the monitor; a minimised window is unmapped here. Window and
  // client area are one, so there is no invisible resize border to take off.
  WindowRegion region;
  for (const pw::HWND target : targets) {
    if (!pw::IsWindowVisible(target)) continue;
    pw::RECT r;
    if (isDesktopWindow(target)) {
      r = monitor;
    } else if (!pw::GetWindowRect(target, &r)) {
      continue;
    }
    // On a monitor whose left edge is 1920, a window starting at 2000 gets left 80. A window
    // reaching past the left or top edge gets negative values, which are clamped later.
    region.push_back(
        {r.left - monitor.left, r.top - monitor.top, r.right - monitor.left, r.bottom - monitor.top});
  }
  if (region.empty()) return false;
  pw::RECT box = region.front();
  for (const pw::RECT& r : region) {
    box.left = std::min(box.left, r.left);
    box.top = std::min(box.top, r.top);
    box.right = std::max(box.right, r.right);
    box.bottom = std::max(box.bottom, r.bottom);
  }
  // Clipped at the monitor's top-left corner: the box keeps its far edges, so the rows and
  // columns of a window reaching past that corner are not lost.
  box.left = std::max(box.left, 0);
  box.top = std::max(box.top, 0);

  if (!buildFilterList(targets, collected)) return false;

  image.valid = false;
  if (!hookLibrary->isPingAcknowledged()) return true;
  try {
    pc::ComposedImage render;
    // The copy runs only after a successful render, and only an unknown format gets its own
    // message. Other refusals end in the general failure below.
    if (service_->render(monitor, filter, &render) && !copyRenderedImage(&image, render) &&
        render.format == pc::ComposedFormat::kOther)
      log.write("Magnifier capture format not supported");
  } catch (const pc::ComposeError&) {
    log.write("MagSetWindowSource Exception falling back to window 7 approach\n");
    // Neither init nor close resets this, so every later capture with this object returns false at
    // once.
    magnifierUnusable = true;
  }
  if (!image.valid) {
    log.write("Magnifier capture failed!\n");
    return false;
  }

  // The background, the box from the picture at its place, the background again outside the
  // target region within the box: the picture, with the pointer it shows, only inside the region.
  drawDisplayCursor(image.buffer.data(), image.width, image.height, static_cast<std::size_t>(image.width) * 4,
                    monitor);
  GdiImage result;
  result.width = width;
  result.height = height;
  // Starting from background everywhere means only the target parts need copying, and the gaps
  // between them need no separate pass.
  result.pixels.assign(static_cast<std::size_t>(width) * height, kstAppCapture2::kBackgroundPixel);
  bool composed = false;
  if (hookLibrary->isPingAcknowledged() && hookLibrary->isPingAcknowledged()) {
    const std::size_t pictureRow = static_cast<std::size_t>(image.width) * 4;
    auto* out = reinterpret_cast<std::uint8_t*>(result.pixels.data());
    for (const pw::RECT& part : region) {
      // The limits take in the rendered picture's size as well as the monitor's, since the two may
      // differ and both buffers are indexed below. A part from -50 to 300 on a 1920 wide monitor
      // copies columns 0 to 299. Parts that overlap simply write the same pixels twice.
      const int left = std::max({part.left, box.left, 0});
      const int right = std::min({part.right, box.right, width, image.width});
      const int top = std::max({part.top, box.top, 0});
      const int bottom = std::min({part.bottom, box.bottom, height, image.height});
      for (int y = top; y < bottom && left < right; ++y)
        std::memcpy(out + (static_cast<std::size_t>(y) * width + left) * 4,
                    image.buffer.data() + static_cast<std::size_t>(y) * pictureRow +
                        static_cast<std::size_t>(left) * 4,
                    static_cast<std::size_t>(right - left) * 4);
    }
    composed = true;
  }
  if (composed && hookLibrary->isPingAcknowledged()) {
    // The result's memory as it is: rows bottom-up. Never past the frame's end.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
      const std::size_t at = static_cast<std::size_t>(height - 1 - y) * rowBytes;
      // Skipping instead of stopping matters because the offsets fall as y grows. With 3 rows of 8
      // bytes and a 16 byte frame, y 0 would start at 16 and is dropped, while y 1 at 8 and y 2 at
      // 0 still fit.
      if (at + rowBytes > frame.size()) continue;
      std::memcpy(frame.data() + at, result.pixels.data() + static_cast<std::size_t>(y) * width, rowBytes);
    }
  }
  return true;
}

}  // namespace kst::appcapture
