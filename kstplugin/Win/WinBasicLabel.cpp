/*
 * Shows a centred text on black, with an optional indicator image in the top left corner that has
 * its own tooltip. create makes the window, the image and the tooltip; the setters change state
 * and request a repaint. showIndicator governs drawing and hit testing alike, so a hidden
 * indicator takes no mouse input.
 */
#include "WinBasicLabel.h"

#include <cstring>

#include "PngResources.h"

using namespace kst::platform;

WinBasicLabel::~WinBasicLabel() { destroyWindows(); }

bool WinBasicLabel::create(HWND parentWindow, int y) {
  WNDCLASS c;
  c.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  c.lpszClassName = "KSTBasicLabel";
  registerWindowClass(c);
  if (!createWindow(WS_EX_NOACTIVATE, "", WS_CHILD, 0, y, 240, 135, parentWindow)) return false;
  if (text.empty()) text = "No Video";
  std::vector<std::uint8_t> cell(kPngCellBytes);
  spriteBitmap = {};
  // When the cell cannot be loaded the bitmap stays empty and paint leaves the indicator out.
  if (loadPngCell(kRecordingIndicatorCell, cell)) {
    spriteBitmap.width = kIndicatorWidth;
    spriteBitmap.height = kIndicatorHeight;
    spriteBitmap.pixels.resize(kIndicatorWidth * kIndicatorHeight);
    // kPngCellBytes has to fit the 25 x 23 = 575 pixels allocated above.
    std::memcpy(spriteBitmap.pixels.data(), cell.data(), kPngCellBytes);
  }
  indicatorTooltip.create(hwnd, 0, 0, kIndicatorWidth, kIndicatorHeight);
  showIndicator = false;
  return true;
}

void WinBasicLabel::setText(const std::string& newText) {
  text = newText;
  // A hidden label needs no invalidation; it paints the new text when shown.
  if (hwnd && IsWindowVisible(hwnd)) InvalidateRect(hwnd, nullptr, false);
}

void WinBasicLabel::setShowIndicator(bool on) {
  showIndicator = on;
  if (hwnd) InvalidateRect(hwnd, nullptr, false);
}

void WinBasicLabel::destroyWindows() {
  // The tooltip goes first because hwnd is its host.
  indicatorTooltip.destroyWindows();
  destroyWindow();
  spriteBitmap = {};
}

// Takes client coordinates; the right and bottom edges are exclusive.
bool WinBasicLabel::onIndicator(POINT p) const {
  return showIndicator && p.x >= 0 && p.x < kIndicatorWidth && p.y >= 0 && p.y < kIndicatorHeight;
}

void WinBasicLabel::paint() {
  PAINTSTRUCT ps{};
  BeginPaint(hwnd, &ps);
  RECT client{};
  GetClientRect(hwnd, &client);
  if (client.right > 0 && client.bottom > 0) {
    SoftwareDC dc(client.right, client.bottom);
    dc.fillRect(client, RGB(0, 0, 0));
    RECT area{};
    // The text is placed by the parent's client area, less the 31 pixels of the toolbar's height
    // when flag is set.
    GetClientRect(parent, &area);
    if (flag) area.bottom -= 31;
    area = {area.left + 8, area.top + 8, area.right - 8, area.bottom - 8};
    // DT_CALCRECT overwrites the rectangle it is given, so the measuring works on a copy.
    RECT measured = area;
    dc.drawText(text, &measured, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
    // For a 240 x 135 parent without flag, area runs from 8 to 127. A 15-pixel line measures to
    // bottom 23, so shift is (8 + 127 - 23 - 16) / 2 = 48 and the text starts at 56.
    const int shift = (area.top + area.bottom - measured.bottom - 16) / 2;
    area.top += shift;
    area.bottom += shift;
    dc.setTextColor(RGB(96, 96, 96));
    dc.drawText(text, &area, DT_WORDBREAK | DT_CENTER);
    if (showIndicator && !spriteBitmap.empty()) dc.alphaBlend(0, 0, spriteBitmap);
    dc.present(hwnd, 0, 0);
  }
  EndPaint(hwnd, &ps);
}

bool WinBasicLabel::onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_PAINT:
      paint();
      *result = 0;
      return true;
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    // The hit test carries screen coordinates, unlike the mouse messages below, so the window's
    // origin is subtracted.
    case WM_NCHITTEST: {
      RECT r{};
      GetWindowRect(hwnd, &r);
      *result = onIndicator({GET_X_LPARAM(lParam) - r.left, GET_Y_LPARAM(lParam) - r.top}) ? HTCLIENT : HTTRANSPARENT;
      return true;
    }
    default:
      // Only mouse messages over the indicator reach its tooltip; returning false leaves them to
      // further handling.
      if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONDBLCLK &&
          onIndicator({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)})) {
        MSG m{hwnd, message, wParam, lParam, 0, {}};
        indicatorTooltip.relayMouseMessage(m);
      }
      return false;
  }
}
