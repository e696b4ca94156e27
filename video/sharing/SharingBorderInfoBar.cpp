/*
 * Shows a draggable bar at the top of a monitor, with one or two buttons, and tells this process's
 * child windows about clicks. procedure() ties the window to its object and onMessage() does the
 * work: content messages store labels and pictures and invalidate the window, and paint() draws
 * them. hitTest() is shared by cursor choice, dragging and clicks, so its button limits have to
 * match the areas that paint() fills. Whatever moves the window, WM_WINDOWPOSCHANGING corrects the
 * position, which is why monitor is set before the window is created.
 */
#include "SharingBorderInfoBar.h"

#include <libyuv/scale_argb.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "talk/base/logging.h"

using namespace kst::platform;

namespace kst::video {

namespace {

constexpr int kStrip = 22;          // white strips at both ends
constexpr int kLeftButtonEnd = 204;  // the left button spans 22..204 in wide mode
constexpr int kRightButton = 150;   // the right button spans R - 150 .. R - 22
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr UINT kSetWideMessage = WM_APP + 51;  // from other threads: wParam the wide mode

// The picture scaled to the width, its height in proportion.
Bitmap32 scaledToWidth(const Bitmap32& image, int width) {
  Bitmap32 out;
  if (image.empty()) return out;
  out.width = width;
  // The division rounds down, so a flat picture needs the floor of 1: 64x2 scaled to width 16
  // gives 2 * 16 / 64 = 0 rows.
  out.height = std::max(1, image.height * width / image.width);
  out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
  libyuv::ARGBScale(reinterpret_cast<const std::uint8_t*>(image.pixels.data()), image.width * 4, image.width,
                    image.height, reinterpret_cast<std::uint8_t*>(out.pixels.data()), out.width * 4, out.width,
                    out.height, libyuv::kFilterBilinear);
  return out;
}

// Screen position of the pointer for the message being handled. The coordinates are signed: a
// monitor left of the primary one gives negative x.
POINT messagePoint() {
  const LPARAM at = static_cast<LPARAM>(GetMessagePos());
  return {GET_X_LPARAM(at), GET_Y_LPARAM(at)};
}

void drawImage(SoftwareDC& dc, const BarImage& image, int x, int width) {
  if (!image || image->empty()) return;
  const Bitmap32 scaled = scaledToWidth(*image, width);
  dc.alphaBlend(x, (SharingBorderInfoBar::kHeight - scaled.height) / 2, scaled);
}

}  // namespace

RECT SharingBorderInfoBar::barRect() const {
  const int w = width();
  const int left = monitor.left + ((monitor.right - monitor.left) - w) / 2;
  return {left, monitor.top, left + w, monitor.top + kHeight};
}

bool SharingBorderInfoBar::create(const RECT& monitorRect, COLORREF barColour, bool win8, bool wideMode) {
  colour = barColour;
  windows8OrLater = win8;
  wide = wideMode;
  sizeAllCursor = LoadCursor(IDC_SIZEALL);
  handCursor = LoadCursor(IDC_HAND);
  processId = static_cast<DWORD>(::getpid());
  widgetMessage = RegisterWindowMessage(kBorderToWidgetMessage);
  WNDCLASS c;
  c.lpfnWndProc = procedure;
  c.lpszClassName = kInfoBarClass;
  RegisterClass(c);  // once per process; later calls find it taken
  monitor = monitorRect;
  const RECT r = barRect();
  window = CreateWindowEx(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOPMOST, kInfoBarClass, std::to_string(processId),
                          WS_POPUP | WS_VISIBLE, r.left, r.top, r.right - r.left, r.bottom - r.top, 0, this);
  if (!window) {
    LOG(LS_ERROR) << "SharingBorderInfoBar::create: CreateWindowExW failed";
    return false;
  }
  // Only the lower corners are rounded: the upper ones lie above the window.
  SetWindowRgn(window, CreateRoundRectRgn(0, -8, r.right - r.left, kHeight, 8, 8), true);
  SetLayeredWindowAttributes(window, 0xFFFFFF, kOpacity, LWA_ALPHA);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  postToWidget(1);
  return true;
}

void SharingBorderInfoBar::destroy() {
  // The window may already be gone by another way, as nothing else resets the handle. It is zeroed
  // only afterwards because messages sent during destruction still use it.
  if (window && IsWindow(window)) DestroyWindow(window);
  window = 0;
  rightImage.reset();
  leftImage.reset();
  endImage.reset();
  rightLabel.clear();
  leftLabel.clear();
  centreText.clear();
}

// SendMessage runs the change on the window's own thread and returns when it is done, so the
// caller must not hold anything that thread waits for.
void SharingBorderInfoBar::setWideMode(bool wideMode) {
  if (window) SendMessage(window, kSetWideMessage, wideMode, 0);
  else wide = wideMode;
}

// Expects wide to hold the new mode already. The left edge is kept unless the new width would pass
// the monitor's right edge, where WM_WINDOWPOSCHANGING pulls the bar back. The region has to be
// rebuilt, since the old one would clip a bar that became wider.
void SharingBorderInfoBar::applyWidth() {
  RECT now{};
  GetWindowRect(window, &now);
  ShowWindow(window, SW_HIDE);
  SetWindowPos(window, 0, now.left, now.top, width(), kHeight, SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowRgn(window, nullptr, false);
  SetWindowRgn(window, CreateRoundRectRgn(0, -8, width(), kHeight, 8, 8), true);
  RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
  ShowWindow(window, SW_SHOWNOACTIVATE);
}

// Answers 1 for the right button, 2 for the left one, which exists in wide mode only, and 0
// elsewhere. In a client area 600 wide the right button covers x 450 to 577 and the left one 22 to
// 203.
int SharingBorderInfoBar::hitTest(POINT p) const {
  RECT client{};
  GetClientRect(window, &client);
  if (p.y < client.top || p.y >= client.bottom) return 0;
  if (p.x >= client.right - kRightButton && p.x < client.right - kStrip) return 1;
  if (wide && p.x >= client.left + kStrip && p.x < client.left + kLeftButtonEnd) return 2;
  return 0;
}

// Subtracting the window's corner is enough because the popup has no frame, so client and window
// origin coincide.
POINT SharingBorderInfoBar::toClient(LPARAM screenPoint) const {
  RECT r{};
  GetWindowRect(window, &r);
  return {GET_X_LPARAM(screenPoint) - r.left, GET_Y_LPARAM(screenPoint) - r.top};
}

// The values sent are 1 when the bar has been created, 2 for a click on the right button and 3 for
// the left. They are posted, so the bar does not wait for the receivers.
void SharingBorderInfoBar::postToWidget(WPARAM what) const {
  if (!widgetMessage) return;
  // Every child window of this process under any top-level window: the tiles' windows.
  EnumWindows([&](HWND top) {
    EnumChildWindows(top, [&](HWND child) {
      DWORD owner = 0;
      GetWindowThreadProcessId(child, &owner);
      if (owner == processId) PostMessage(child, widgetMessage, what, 0);
      return true;
    });
    return true;
  });
}

// Draws into a memory picture and presents it in one go. At width 600 in wide mode the fills are
// white 0..22, red 22..204, the bar colour 204..450, red 450..578 and white 578..600. The right
// button's picture then starts at 462 and its label at 482, leaving 4 pixels between them.
void SharingBorderInfoBar::paint() {
  PAINTSTRUCT ps{};
  BeginPaint(window, &ps);
  RECT client{};
  GetClientRect(window, &client);
  const int w = client.right;
  if (w > 0) {
    SoftwareDC dc(w, kHeight);
    const int centreLeft = wide ? kLeftButtonEnd : kStrip;
    dc.fillRect({0, 0, kStrip, kHeight}, kWhite);
    if (wide) dc.fillRect({kStrip, 0, kLeftButtonEnd, kHeight}, kRed);
    dc.fillRect({centreLeft, 0, w - kRightButton, kHeight}, colour);
    dc.fillRect({w - kRightButton, 0, w - kStrip, kHeight}, kRed);
    dc.fillRect({w - kStrip, 0, w, kHeight}, kWhite);
    dc.setFont("Sans-9");
    dc.setTextColor(RGB(0, 0, 0));
    RECT centre{centreLeft + 14, 0, w - kRightButton - 14, kHeight};
    dc.drawText(centreText, &centre, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    dc.setTextColor(kWhite);
    RECT right{w - kRightButton + 32, 0, w - kStrip - 12, kHeight};
    dc.drawText(rightLabel, &right, DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    if (wide) {
      RECT left{kStrip + 32, 0, kLeftButtonEnd - 12, kHeight};
      dc.drawText(leftLabel, &left, DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
      drawImage(dc, leftImage, kStrip + 12, 16);
    }
    drawImage(dc, rightImage, w - kRightButton + 12, 16);
    drawImage(dc, endImage, 4, 14);
    drawImage(dc, endImage, w - kStrip + 4, 14);
    dc.present(window, 0, 0);
  }
  EndPaint(window, &ps);
}

LRESULT SharingBorderInfoBar::procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE)
    SetWindowLongPtr(hwnd, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCT*>(lParam)->lpCreateParams));
  auto* self = reinterpret_cast<SharingBorderInfoBar*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (message == WM_NCDESTROY) SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
  if (!self || message == WM_NCCREATE || message == WM_NCDESTROY) return DefWindowProc(hwnd, message, wParam, lParam);
  // Messages arrive while CreateWindowEx is still running and has not returned the handle, yet
  // onMessage() needs it.
  if (!self->window) self->window = hwnd;
  return self->onMessage(message, wParam, lParam);
}

LRESULT SharingBorderInfoBar::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      paint();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_SETCURSOR:
      if (static_cast<HWND>(wParam) == window) {
        SetCursor(hitTest(toClient(lastHitPoint)) ? handCursor : sizeAllCursor);
        return 1;
      }
      break;
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      // With a monitor spanning 0..1920 and a bar 600 wide, x stays within 0..1320. The outer max
      // wins if the bar is wider than the monitor, so its left edge stays visible.
      pos->x = std::max(monitor.left, std::min(pos->x, monitor.right - width()));
      pos->y = monitor.top;
      return 0;
    }
    case WM_NCHITTEST: {
      // WM_SETCURSOR carries no position, so the point is kept here for it.
      lastHitPoint = lParam;
      const LRESULT hit = DefWindowProc(window, message, wParam, lParam);
      // Posing as a caption lets the system drag the bar. Buttons stay client area, or their
      // presses would not arrive as WM_LBUTTONDOWN.
      if (windows8OrLater && hit == HTCLIENT && !hitTest(toClient(lParam))) return HTCAPTION;
      return hit;
    }
    case WM_LBUTTONDOWN: {
      pressPoint = messagePoint();
      if (!windows8OrLater) {
        dragPoint = pressPoint;
        dragging = true;
        SetCapture(window);
      }
      return 0;
    }
    case WM_MOUSEMOVE:
      if (!windows8OrLater && dragging) {
        // In screen coordinates: the client point of a motion made before our last move is stale.
        RECT r{};
        GetWindowRect(window, &r);
        const POINT now = messagePoint();
        // The vertical part has no effect: WM_WINDOWPOSCHANGING puts y back to the monitor's top.
        MoveWindow(window, r.left + now.x - dragPoint.x, r.top + now.y - dragPoint.y, r.right - r.left,
                   r.bottom - r.top, true);
        dragPoint = now;
      }
      return 0;
    case WM_LBUTTONUP: {
      const POINT screen = messagePoint();
      const int button = hitTest({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      // Only a release on the very pixel of the press is a click, so a drag that began on a button
      // does not trigger it.
      if (button && screen.x == pressPoint.x && screen.y == pressPoint.y) postToWidget(button == 1 ? 2 : 3);
      if (!windows8OrLater && dragging) {
        dragging = false;
        ReleaseCapture();
      }
      return 0;
    }
    case kSetWideMessage:
      if (wide != (wParam != 0)) {
        wide = wParam != 0;
        applyWidth();
      }
      return 0;
    // wParam picks the field and lParam points to a C string (1 to 3) or a BarImage (4 to 6). The
    // pointer is read here, so the sender must keep it valid until the message has been handled.
    // An unknown wParam returns without a repaint.
    case kInfoBarContentMessage:
      if (!lParam) return 0;
      switch (wParam) {
        case 1: rightLabel = reinterpret_cast<const char*>(lParam); break;
        case 2: centreText = reinterpret_cast<const char*>(lParam); break;
        case 3: leftLabel = reinterpret_cast<const char*>(lParam); break;
        case 4: rightImage = *reinterpret_cast<const BarImage*>(lParam); break;
        case 5: leftImage = *reinterpret_cast<const BarImage*>(lParam); break;
        case 6: endImage = *reinterpret_cast<const BarImage*>(lParam); break;
        default: return 0;
      }
      InvalidateRect(window, nullptr, true);
      return 0;
    default:
      break;
  }
  return DefWindowProc(window, message, wParam, lParam);
}

}  // namespace kst::video
