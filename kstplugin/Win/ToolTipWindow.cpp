/*
 * Shows a one-line tip after the pointer has rested over a rectangle of the host window. Relayed
 * mouse messages start the hover period, and a repeating timer then decides when to show the tip,
 * when it expires and when the pointer has left. The flag hoverPending means the pointer is
 * inside, and hoverShown that this visit has already had its tip. The text may be set before or
 * after creation, but is measured only once the window has been created.
 */
#include "ToolTipWindow.h"

#include "platform/Clock.h"
#include "platform/monitors/Monitors.h"

using namespace kst::platform;

namespace {

std::uint32_t tickNow() { return static_cast<std::uint32_t>(kst::platform::clock().monotonicMs()); }

}  // namespace

ToolTipWindow::~ToolTipWindow() { destroyWindows(); }

bool ToolTipWindow::create(HWND hostWindow, int x, int y, int width, int height) {
  toolRect = {x, y, x + width, y + height};
  host = hostWindow;
  WNDCLASS c;
  c.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  c.lpszClassName = "KSTToolTipWindow";
  registerWindowClass(c);
  // Not shown until the pointer rests: the pop-up starts hidden at its smallest size.
  createWindow(WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, "", WS_POPUP, 0, 0, 1, 1, 0);
  if (hwnd) SetTimer(hwnd, kHoverTimer, kHoverTimerMs, nullptr);
  created = true;
  // Text set before creation was only stored, so it is measured now.
  if (!text.empty()) createTooltip(text);
  return hwnd != 0;
}

void ToolTipWindow::createTooltip(const std::string& newText) {
  text = newText;
  if (!created) return;
  if (text.empty()) {
    textRect = {};
    return;
  }
  // A one-pixel surface is enough, since DT_CALCRECT only measures.
  SoftwareDC measure(1, 1);
  measure.setFont(font);
  RECT r{0, 0, 0, 0};
  measure.drawText(text, &r, DT_SINGLELINE | DT_CALCRECT);
  textRect = r;
}

void ToolTipWindow::setToolRect(const RECT& rect) {
  // A tip already on screen belongs to the old position.
  if (visible) hide();
  toolRect = rect;
}

bool ToolTipWindow::cursorInTool(POINT* cursor) const {
  if (!GetCursorPos(cursor) || !host) return false;
  RECT hostRect{};
  if (!GetWindowRect(host, &hostRect)) return false;
  // Positions count from the host's outer window corner, not its client area, so toolRect must use
  // the same origin.
  const int x = cursor->x - hostRect.left, y = cursor->y - hostRect.top;
  return x >= toolRect.left && x < toolRect.right && y >= toolRect.top && y < toolRect.bottom;
}

void ToolTipWindow::relayMouseMessage(const MSG& message) {
  if (text.empty()) return;
  switch (message.message) {
    case WM_MOUSEMOVE: {
      POINT cursor{};
      if (cursorInTool(&cursor)) {
        if (!hoverPending) {
          // The first move inside starts the wait; later moves leave hoverStart alone, so small
          // movements do not restart it.
          hoverStart = tickNow();
          hoverPending = true;
          hoverShown = false;
        } else {
          hoverCheck();
        }
      } else {
        hoverPending = hoverShown = false;
        hide();
      }
      break;
    }
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
      // Double clicks leave the tip as it is, whereas other messages, such as a button press, hide
      // it.
      break;
    default:
      hide();
  }
}

void ToolTipWindow::hoverCheck() {
  POINT cursor{};
  if (!cursorInTool(&cursor)) {
    hoverPending = hoverShown = false;
    hide();
    return;
  }
  if (!hoverPending) return;
  const std::uint32_t now = tickNow();
  // After the tip expires hoverShown stays true, so it returns only once the pointer has left and
  // come back.
  if (visible && now - shownTick > autoPopMs) {
    hide();
  } else if (!hoverShown && now - hoverStart > initialMs) {
    hoverShown = true;
    show(cursor);
  }
}

void ToolTipWindow::show(POINT cursor) {
  if (text.empty() || !hwnd) return;
  const int w = textRect.right - textRect.left + marginLeft + marginRight;
  const int h = textRect.bottom - textRect.top + marginTop + marginBottom;
  RECT r{cursor.x, cursor.y + 16, cursor.x + w, cursor.y + 16 + h};
  MONITORINFO info;
  if (GetMonitorInfo(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &info)) {
    if (r.right > info.rcMonitor.right) {
      // The left edge must move first because it needs the old right edge: a tip ending at 1950 on
      // a monitor ending at 1920 shifts left by 30.
      r.left -= r.right - info.rcMonitor.right;
      r.right = info.rcMonitor.right;
    }
    if (r.bottom > info.rcMonitor.bottom) {
      // Too low to fit, the tip flips above the pointer: with the pointer at 1070 and height 20 it
      // spans 1048 to 1068.
      r.bottom = cursor.y - 2;
      r.top = r.bottom - h;
    }
  }
  // Both fields are set before the window changes, because a message handled meanwhile can run
  // hoverCheck, which would compare against a stale tick.
  shownTick = tickNow();
  visible = true;
  SetWindowPos(hwnd, HWND_TOPMOST, r.left, r.top, w, h, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  InvalidateRect(hwnd, nullptr, true);
}

void ToolTipWindow::hide() {
  if (!visible) return;
  // Cleared first so that messages arriving while the window hides skip the hover check.
  visible = false;
  if (hwnd) ShowWindow(hwnd, SW_HIDE);
}

void ToolTipWindow::destroyWindows() {
  if (hwnd) KillTimer(hwnd, kHoverTimer);
  destroyWindow();
  host = 0;
  visible = created = false;
}

void ToolTipWindow::paint() {
  PAINTSTRUCT ps{};
  BeginPaint(hwnd, &ps);
  RECT client{};
  GetClientRect(hwnd, &client);
  if (client.right > 0 && client.bottom > 0) {
    // The tip is composed off screen and presented in one step, which avoids flicker.
    SoftwareDC dc(client.right, client.bottom);
    dc.fillRoundRect(client, 5, 5, textColour);
    // Insetting the second fill by one pixel leaves the first one visible as a border.
    dc.fillRoundRect({1, 1, client.right - 1, client.bottom - 1}, 5, 5, backgroundColour);
    dc.setFont(font);
    dc.setTextColor(textColour);
    RECT inner{marginLeft, marginTop, client.right - marginRight, client.bottom - marginBottom};
    dc.drawText(text, &inner, DT_SINGLELINE);
    dc.present(hwnd, 0, 0);
  }
  EndPaint(hwnd, &ps);
}

bool ToolTipWindow::onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  bool handled = false;
  switch (message) {
    case WM_SIZE: {
      RECT client{};
      GetClientRect(hwnd, &client);
      // The region excludes its right and bottom edges, hence the extra pixel. Once SetWindowRgn
      // accepts it, the system owns it.
      HRGN region = CreateRoundRectRgn(0, 0, client.right + 1, client.bottom + 1, 4, 4);
      if (!SetWindowRgn(hwnd, region, true)) DeleteObject(region);  // refused: still ours
      break;
    }
    case WM_PAINT:
      paint();
      *result = 0;
      handled = true;
      break;
    case WM_ERASEBKGND:
      *result = 1;
      handled = true;
      break;
    case WM_TIMER:
      if (wParam == kHoverTimer) hoverCheck();
      *result = 0;
      return true;
    default:
      break;
  }
  // While the tip is visible, other messages also recheck the pointer, so it can vanish before the
  // next timer tick.
  if (visible && message != WM_TIMER) hoverCheck();
  (void)lParam;
  return handled;
}
