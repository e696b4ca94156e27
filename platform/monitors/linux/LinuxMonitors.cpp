/*
 * Lists the display's monitors through RandR and finds the one that holds a point or most of a
 * window. EnumDisplayMonitors asks the server afresh at each call, and the lookups by handle,
 * point and window search the list it returns. A point or window that meets no monitor goes to
 * byFlags, which turns the caller's flags into a handle. GetLargestDisplayMode queries RandR
 * itself, because it needs the outputs, which MONITORINFO does not carry.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <climits>

#include "platform/LastError.h"
#include "platform/monitors/Monitors.h"
#include "platform/window/linux/X11Display.h"

namespace kst::platform {
namespace {

// Handle of the fallback monitor. It must not be 0, which the lookups return for no monitor.
constexpr HMONITOR kWholeScreen = 1;

// Both extents are tested before they are multiplied: rectangles apart on both axes have two
// negative extents, whose product would be positive.
std::int64_t overlap(const RECT& a, const RECT& b) {
  const std::int64_t w = std::min(a.right, b.right) - std::max(a.left, b.left);
  const std::int64_t h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance to the rectangle's nearest pixel, 0 inside it. Right and bottom are exclusive,
// hence the + 1: x = 5000 against right = 1280 gives 3721.
std::int64_t distance(const RECT& r, POINT p) {
  const std::int64_t dx = p.x < r.left ? r.left - p.x : p.x >= r.right ? p.x - r.right + 1 : 0;
  const std::int64_t dy = p.y < r.top ? r.top - p.y : p.y >= r.bottom ? p.y - r.bottom + 1 : 0;
  return dx * dx + dy * dy;
}

// A flags value other than the two tested here counts as nearest.
HMONITOR byFlags(const std::vector<MONITORINFO>& monitors, DWORD flags, const RECT& area) {
  if (monitors.empty() || flags == MONITOR_DEFAULTTONULL) return 0;
  if (flags == MONITOR_DEFAULTTOPRIMARY) {
    for (const auto& m : monitors)
      if (m.dwFlags & MONITORINFOF_PRIMARY) return m.handle;
    return monitors.front().handle;
  }
  // MonitorFromPoint passes an area without extent, so its centre is the point itself.
  const POINT centre{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
  const MONITORINFO* best = &monitors.front();
  // The strict comparison leaves a tie with the monitor listed first.
  for (const auto& m : monitors)
    if (distance(m.rcMonitor, centre) < distance(best->rcMonitor, centre)) best = &m;
  return best->handle;
}

}  // namespace

std::vector<MONITORINFO> EnumDisplayMonitors() {
  std::vector<MONITORINFO> result;
  Display* display = x11::threadDisplay();
  if (!display) return setLastError(kErrorInvalidWindowHandle), result;
  int major = 0, minor = 0;
  // RandR has monitor objects since 1.5; an older server gets the whole-screen entry below.
  if (x11::hasRandr(display) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      MONITORINFO info;
      info.handle = static_cast<HMONITOR>(m.name);
      info.rcMonitor = {m.x, m.y, m.x + m.width, m.y + m.height};
      info.rcWork = info.rcMonitor;
      info.dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
      if (char* name = XGetAtomName(display, m.name)) {
        info.szDevice = name;
        XFree(name);
      }
      result.push_back(std::move(info));
    }
    if (monitors) XRRFreeMonitors(monitors);
    // An empty RandR list falls through too, so an open display yields at least one monitor.
    if (!result.empty()) return result;
  }
  MONITORINFO whole;
  whole.handle = kWholeScreen;
  whole.rcMonitor = {0, 0, DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};
  whole.rcWork = whole.rcMonitor;
  whole.dwFlags = MONITORINFOF_PRIMARY;
  whole.szDevice = "default";
  result.push_back(std::move(whole));
  return result;
}

bool GetLargestDisplayMode(HMONITOR monitor, int* width, int* height) {
  Display* display = x11::threadDisplay();
  if (!display || !x11::hasRandr(display)) return setLastError(kErrorInvalidParameter), false;
  int major = 0, minor = 0;
  if (!XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 5)) return false;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
  // The Current call returns the configuration the server already holds, without probing the
  // hardware again.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  int w = 0, h = 0;
  bool found = false;
  for (int i = 0; resources && i < count; ++i) {
    if (static_cast<HMONITOR>(monitors[i].name) != monitor) continue;
    for (int o = 0; o < monitors[i].noutput; ++o) {
      XRROutputInfo* output = XRRGetOutputInfo(display, resources, monitors[i].outputs[o]);
      if (!output) continue;
      for (int m = 0; m < output->nmode; ++m) {
        // An output names its modes by id only; their sizes stand in the screen's resources.
        for (int r = 0; r < resources->nmode; ++r) {
          if (resources->modes[r].id != output->modes[m]) continue;
          // Width and height are maximised apart and may come from different modes: 1920x1080 and
          // 1600x1200 give 1920x1200.
          w = std::max(w, static_cast<int>(resources->modes[r].width));
          h = std::max(h, static_cast<int>(resources->modes[r].height));
          found = true;
        }
      }
      XRRFreeOutputInfo(output);
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  if (monitors) XRRFreeMonitors(monitors);
  // An unknown handle and a monitor without modes both end here, with the caller's width and
  // height untouched.
  if (!found) return setLastError(kErrorInvalidParameter), false;
  if (width) *width = w;
  if (height) *height = h;
  return true;
}

bool GetMonitorInfo(HMONITOR monitor, MONITORINFO* info) {
  for (auto& m : EnumDisplayMonitors()) {
    if (m.handle != monitor) continue;
    if (info) *info = m;
    return true;
  }
  setLastError(kErrorInvalidParameter);
  return false;
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
  const auto monitors = EnumDisplayMonitors();
  for (const auto& m : monitors)
    if (point.x >= m.rcMonitor.left && point.x < m.rcMonitor.right && point.y >= m.rcMonitor.top &&
        point.y < m.rcMonitor.bottom)
      return m.handle;
  return byFlags(monitors, flags, {point.x, point.y, point.x, point.y});
}

HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
  RECT r;
  // Without a window rectangle the answer is 0, whatever the flags.
  if (!GetWindowRect(window, &r)) return 0;
  const auto monitors = EnumDisplayMonitors();
  HMONITOR best = 0;
  std::int64_t most = 0;
  for (const auto& m : monitors) {
    const std::int64_t shared = overlap(m.rcMonitor, r);
    // Starting from 0, the strict comparison passes over monitors that share nothing, and equal
    // shares stay with the earlier one.
    if (shared > most) most = shared, best = m.handle;
  }
  return best ? best : byFlags(monitors, flags, r);
}

}  // namespace kst::platform
