/*
 * Lines the inner edges of one monitor with four layered popups and drives them from timers.
 * create() gives each window a pointer to this object; procedure() finds it again in the window's
 * user data and passes paints to paint() and ticks to onTimer(). The timers hang on windows[0],
 * the left edge, so one tick serves all four windows. Because the windows keep a raw pointer,
 * destroy() has to run before the object goes, on the thread that created them.
 */
#include "SharingBorder.h"

#include <string>

#include "talk/base/logging.h"

using namespace kst::platform;

namespace kst::video {

namespace {

// From 255, eight steps of 16 land exactly on 127, so the fade takes eight ticks of 200 ms. A step
// that missed 127 would end the fade without showing its last value, as onTimer() applies no alpha
// below kFadedAlpha.
constexpr std::uint8_t kFadeStep = 16;
constexpr std::uint8_t kFadedAlpha = 127;

RECT monitorRect(HMONITOR monitor) {
  MONITORINFO info;
  if (!GetMonitorInfo(monitor, &info)) return {};
  return info.rcMonitor;
}

}  // namespace

// Top and bottom take the full width and the sides stop short of them, so no corner is covered
// twice, which would show once the windows are translucent. For a monitor 0,0..1920,1080 the left
// edge is 0,5..5,1075.
std::array<RECT, 4> SharingBorder::edges(const RECT& m) {
  return {{{m.left, m.top + kThickness, m.left + kThickness, m.bottom - kThickness},
           {m.right - kThickness, m.top + kThickness, m.right, m.bottom - kThickness},
           {m.left, m.top, m.right, m.top + kThickness},
           {m.left, m.bottom - kThickness, m.right, m.bottom}}};
}

bool SharingBorder::create(HMONITOR shared, COLORREF borderColour, bool infoBar, bool windows8OrLater) {
  monitor = shared;
  colour = borderColour;
  infoBarEnabled = infoBar;
  WNDCLASS c;
  c.lpfnWndProc = procedure;
  c.lpszClassName = kBorderClass;
  RegisterClass(c);  // once per process; later calls find it taken
  const RECT m = monitorRect(monitor);
  rects = edges(m);
  alpha = 255;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const RECT& r = rects[i];
    windows[i] = CreateWindowEx(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST, kBorderClass,
                                std::string(kBorderClass) + "_" + std::to_string(i), WS_POPUP | WS_VISIBLE, r.left,
                                r.top, r.right - r.left, r.bottom - r.top, 0, this);
    if (!windows[i]) {
      LOG(LS_ERROR) << "SharingBorder::createSharingBorder: CreateWindowExW failed for border " << i;
      continue;
    }
    SetLayeredWindowAttributes(windows[i], 0xFFFFFF, alpha, LWA_ALPHA);
    SetWindowPos(windows[i], HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  }
  if (infoBarEnabled) bar.create(m, colour, windows8OrLater, false);
  // The left edge carries the timers, so it alone decides success. Another edge that failed stays
  // 0 and is skipped later.
  if (!windows[0]) return false;
  SetTimer(windows[0], kFollowTimer, kFollowMs, nullptr);
  SetTimer(windows[0], kFadeDelayTimer, kFadeDelayMs, nullptr);
  return true;
}

void SharingBorder::destroy() {
  if (windows[0]) {
    KillTimer(windows[0], kFollowTimer);
    KillTimer(windows[0], kFadeDelayTimer);
    KillTimer(windows[0], kFadeTimer);
  }
  if (infoBarEnabled) bar.destroy();
  for (auto& w : windows) {
    if (w) DestroyWindow(w);
    w = 0;
  }
}

void SharingBorder::onTimer(UINT_PTR id) {
  switch (id) {
    case kFollowTimer: {
      const auto now = edges(monitorRect(monitor));
      for (std::size_t i = 0; i < windows.size(); ++i) {
        // rects holds the last placement, so a window moves only when its own edge changed.
        if (now[i] == rects[i] || !windows[i]) continue;
        rects[i] = now[i];
        SetWindowPos(windows[i], 0, now[i].left, now[i].top, now[i].right - now[i].left, now[i].bottom - now[i].top,
                     SWP_NOACTIVATE | SWP_NOZORDER);
      }
      break;
    }
    case kFadeDelayTimer:
      // Timers repeat; killing this one on its first tick makes the delay run once.
      KillTimer(windows[0], kFadeDelayTimer);
      SetTimer(windows[0], kFadeTimer, kFadeStepMs, nullptr);
      fading = true;
      break;
    case kFadeTimer:
      alpha = static_cast<std::uint8_t>(alpha - kFadeStep);
      if (alpha >= kFadedAlpha)
        for (HWND w : windows)
          if (w) SetLayeredWindowAttributes(w, 0xFFFFFF, alpha, LWA_ALPHA);
      if (alpha <= kFadedAlpha) {
        KillTimer(windows[0], kFadeTimer);
        fading = false;
      }
      break;
    default:
      break;
  }
}

void SharingBorder::paint(HWND window) {
  PAINTSTRUCT ps{};
  BeginPaint(window, &ps);
  RECT client{};
  GetClientRect(window, &client);
  if (client.right > 0 && client.bottom > 0) {
    SoftwareDC dc(client.right, client.bottom);
    dc.fillRect(client, colour);
    dc.present(window, 0, 0);
  }
  EndPaint(window, &ps);
}

LRESULT SharingBorder::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE)
    SetWindowLongPtr(hwnd, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams));
  auto* self = reinterpret_cast<SharingBorder*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (message == WM_NCDESTROY) SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
  if (self) {
    switch (message) {
      case WM_PAINT:
        self->paint(hwnd);
        return 0;
      case WM_ERASEBKGND:
        // Claims the erase as done, since paint() fills the whole client area itself.
        return 1;
      case WM_NCHITTEST:
        return HTTRANSPARENT;
      case WM_TIMER:
        self->onTimer(wParam);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

}  // namespace kst::video
