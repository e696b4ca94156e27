/*
 * Draws the button bar and turns mouse input into commands for its parent. create loads the image
 * strip, lets layout compute the rectangles from the strip's height and hands both to the buttons,
 * so flag and flatStyle must have their values by then. Later size or visibility changes go
 * through relayout, which repeats the computation and passes the new rectangles on. onMessage
 * keeps the hover and pressed marks of the buttons up to date, and paint composes background and
 * buttons off-screen before presenting them.
 */
#include "ToolbarWindow.h"

#include "PngResources.h"

using namespace kst::platform;

namespace {

// Cells lie side by side in the strip, so a button's next neighbour starts at offset plus states
// times the cell width: in the flat strip button 1 starts at 24 with four 24-pixel cells, and
// button 2 at 24 + 96 = 120.
struct ButtonImage {
  int offset;
  int states;
  bool present;
};

// Per button: first cell and state count in the classic and the flat strips.
constexpr std::array<ButtonImage, ToolbarWindow::kButtons> kClassic{
    {{0, 1, true}, {25, 4, true}, {125, 4, true}, {225, 3, true}, {0, 1, false}, {300, 1, true}, {400, 4, true}}};
constexpr std::array<ButtonImage, ToolbarWindow::kButtons> kFlat{
    {{0, 1, true}, {24, 4, true}, {120, 4, true}, {216, 3, true}, {336, 2, true}, {288, 1, true}, {384, 4, true}}};
// For every button but the view mode one, this state value asks for the dimmed look.
constexpr int kDimState = 3;

}  // namespace

ToolbarWindow::~ToolbarWindow() { destroyWindows(); }

int ToolbarWindow::stripResource() const {
  if (flag) return flatStyle ? 102 : 101;
  return flatStyle ? 100 : 99;
}

// Returns false when the window cannot be created; the buttons are then left without windows and
// images.
bool ToolbarWindow::create(HWND parentWindow, int y) {
  WNDCLASS c;
  c.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  c.lpszClassName = "KSTToolbarWindow";
  registerWindowClass(c);
  // Loaded ahead of layout, which takes the icon height from the strip and falls back to 24 or 23
  // pixels without one.
  strip = loadPngBitmap(stripResource());
  if (!createWindow(0, "", WS_CHILD, 0, y, kWidth, kHeight, parentWindow)) return false;
  layout(kWidth);
  const auto& images = flatStyle ? kFlat : kClassic;
  const int cell = flatStyle ? 24 : 25;
  for (int i = 0; i < kButtons; ++i) {
    ToolButton& b = buttons[static_cast<std::size_t>(i)];
    b.create(hwnd, iconRects[static_cast<std::size_t>(i)], i);
    const auto& image = images[static_cast<std::size_t>(i)];
    // The view mode button gets its image only with flag set, matching layout, which gives it a
    // rectangle only then.
    const bool setUp = image.present && (i != kViewModeButton || flag);
    if (setUp) b.setImage(&strip, image.offset, cell, image.states, i == kIndicatorButton);
    b.enabled = i != 4;
    b.highlightRect = highlightRects[static_cast<std::size_t>(i)];
    b.stateDrawing = flatStyle;
  }
  indicator = false;
  buttons[kIndicatorButton].setVisible(false);
  return true;
}

// R is the client width. Buttons that get no place keep empty rectangles: button 4 in both styles,
// button 6 without flag, and every highlight in the classic style.
void ToolbarWindow::layout(int R) {
  const int h = strip.empty() ? (flatStyle ? 24 : 23) : strip.height;
  const int bottom = kHeight, top = 0;
  // Centres the icon row in the bar. With h = 24, B is 31 - 7 / 2 = 28 and the icons span 3 to 27;
  // with h = 23, B is 27 and they span 3 to 26.
  const int B = bottom - (bottom - h - top) / 2;
  const int iconTop = B - h - 1, iconBottom = B - 1;
  auto icon = [&](int left, int right) { return RECT{left, iconTop, right, iconBottom}; };
  iconRects.fill({});
  highlightRects.fill({});
  const bool first = buttons[0].visible;
  if (!flatStyle) {
    // The middle group is made of 37-pixel slots. For R = 240 with button 0 visible, c is 64 and
    // the icons start at 70, 107 and 144. Hidden, c is 83 and start is 52, so buttons 1 and 2 move
    // to 89 and 126 and stay centred.
    const int c = (R + (first ? 0 : 37) - 111) / 2;
    const int start = first ? c + 6 : c - 31;
    if (first) iconRects[0] = icon(c + 6, c + 31);
    iconRects[1] = icon(start + 37, start + 62);
    iconRects[2] = icon(start + 74, start + 99);
    if (!flag) {
      iconRects[3] = icon(R - 31, R - 6);
      iconRects[5] = icon(0, 25);
    } else {
      iconRects[6] = icon(R - 31, R - 6);
      iconRects[3] = icon(0, 25);
      iconRects[5] = icon(37, 62);
    }
    return;
  }
  // The same scheme with 36-pixel slots: for R = 240 the icons start at 72, 108 and 144, or at 90
  // and 126 when button 0 is hidden.
  const int c = (R + (first ? 0 : 36) - 108) / 2;
  const int start = first ? c : c - 36;
  // A highlight reaches 6 pixels past its 24-pixel icon on both sides, so it fills the 36-pixel
  // slot and neighbouring highlights in the middle group meet without a gap.
  auto both = [&](int i, int left, int right) {
    iconRects[static_cast<std::size_t>(i)] = icon(left, right);
    highlightRects[static_cast<std::size_t>(i)] = {left - 6, 0, right + 6, kHeight};
  };
  if (first) both(0, c + 6, c + 30);
  both(1, start + 36 + 6, start + 36 + 30);
  both(2, start + 72 + 6, start + 72 + 30);
  if (!flag) {
    both(3, R - 54, R - 30);
    iconRects[5] = icon(0, 24);
  } else {
    both(6, R - 34, R - 10);
    both(3, 4, 28);
    iconRects[5] = icon(40, 64);
  }
}

// Must run after anything that alters the width or button 0's visibility, since the buttons hold
// their own copies of the rectangles. Before the window has a width, kWidth stands in for it.
void ToolbarWindow::relayout() {
  RECT client{};
  if (hwnd) GetClientRect(hwnd, &client);
  layout(client.right > 0 ? client.right : kWidth);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    buttons[i].setIconRect(iconRects[i]);
    buttons[i].highlightRect = highlightRects[i];
  }
  if (hwnd) InvalidateRect(hwnd, nullptr, false);
}

// Spans the parent's full width, at its top edge with flag set and at its bottom edge otherwise.
void ToolbarWindow::reposition() {
  if (!hwnd || !parent) return;
  RECT client{};
  GetClientRect(parent, &client);
  const int y = flag ? 0 : client.bottom - kHeight;
  SetWindowPos(hwnd, 0, 0, y, client.right, kHeight, SWP_NOACTIVATE | SWP_NOZORDER);
}

void ToolbarWindow::setButtonState(int index, int state) {
  if (index < 0 || index >= kButtons) return;
  // In the flat style state 3 sets the dimmed mark, and a button with four cells shows its cell 3
  // as well. Any other state clears the mark.
  const bool dim = state == kDimState && index != kViewModeButton;
  if (dim && !flatStyle) return;  // the classic style has no dimmed look
  ToolButton& b = buttons[static_cast<std::size_t>(index)];
  // Only a state the button has a cell for is taken: the button's state stays in its range.
  if (state >= 0 && state < b.stateCount) {
    b.state = state;
    b.showStateTooltip();
  }
  b.dimmed = dim;
  if (hwnd) InvalidateRect(hwnd, nullptr, true);
}

void ToolbarWindow::setButtonTooltip(int index, int state, const std::string& text) {
  if (index < 0 || index >= kButtons) return;
  buttons[static_cast<std::size_t>(index)].setStateTooltip(state, text);
}

// Hiding or showing button 0 shifts buttons 1 and 2, hence the relayout.
void ToolbarWindow::setButtonVisible(int index, bool visible) {
  if (index < 0 || index >= kButtons) return;
  buttons[static_cast<std::size_t>(index)].setVisible(visible);
  if (index == kIndicatorButton) indicator = visible;
  relayout();
}

void ToolbarWindow::destroyWindows() {
  for (auto& b : buttons) b.destroyWindows();
  destroyWindow();
}

// Subtracting the window's origin is enough because the window is created as a plain WS_CHILD
// without a frame.
POINT ToolbarWindow::clientPoint(LPARAM screenPoint) const {
  RECT r{};
  GetWindowRect(hwnd, &r);
  return {GET_X_LPARAM(screenPoint) - r.left, GET_Y_LPARAM(screenPoint) - r.top};
}

// The lowest index wins when several buttons report a hit; -1 means none.
int ToolbarWindow::buttonAt(POINT p) const {
  for (int i = 0; i < kButtons; ++i)
    if (buttons[static_cast<std::size_t>(i)].hitTest(p)) return i;
  return -1;
}

void ToolbarWindow::paint() {
  PAINTSTRUCT ps{};
  BeginPaint(hwnd, &ps);
  RECT client{};
  GetClientRect(hwnd, &client);
  if (client.right > 0 && client.bottom > 0) {
    SoftwareDC dc(client.right, client.bottom);
    dc.fillRect(client, kBackground);
    for (auto& b : buttons) b.draw(dc);
    dc.present(hwnd, 0, 0);
  }
  EndPaint(hwnd, &ps);
}

bool ToolbarWindow::onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // Mouse messages other than double clicks are also offered to every button, with the pointer's
  // screen position filled in, before the switch below handles them.
  if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONDBLCLK && message != WM_LBUTTONDBLCLK &&
      message != WM_RBUTTONDBLCLK && message != WM_MBUTTONDBLCLK) {
    MSG m{hwnd, message, wParam, lParam, 0, {}};
    const LPARAM at = static_cast<LPARAM>(GetMessagePos());
    m.pt = {GET_X_LPARAM(at), GET_Y_LPARAM(at)};
    for (auto& b : buttons) b.relayMouseMessage(m);
  }
  switch (message) {
    case WM_SIZE:
      relayout();
      return false;
    case WM_PAINT:
      paint();
      *result = 0;
      return true;
    // Reports the background as erased, because paint covers the whole client area; erasing first
    // would flicker.
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_NCHITTEST: {
      const LRESULT hit = DefWindowProc(hwnd, message, wParam, lParam);
      *result = hit;
      if (hit != HTCLIENT) return true;
      // A leave request is used up by the WM_MOUSELEAVE it produces, so it is renewed on each hit
      // test.
      TRACKMOUSEEVENT track{TME_LEAVE, hwnd};
      TrackMouseEvent(&track);
      const int under = buttonAt(clientPoint(lParam));
      // Hover is settled here and not on WM_MOUSEMOVE: beside the buttons the answer is
      // HTTRANSPARENT and no move message would arrive to clear the old mark.
      for (int i = 0; i < kButtons; ++i) buttons[static_cast<std::size_t>(i)].setHover(i == under);
      if (under < 0) *result = HTTRANSPARENT;
      return true;
    }
    case WM_LBUTTONDOWN: {
      const int under = buttonAt({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      if (under >= 0) buttons[static_cast<std::size_t>(under)].setPressed(true);
      *result = 0;
      return true;
    }
    case WM_LBUTTONUP: {
      const int under = buttonAt({GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      if (under >= 0) {
        ToolButton& b = buttons[static_cast<std::size_t>(under)];
        b.setPressed(false);
        // The parent handles the command before SendMessage returns. A dimmed button in the flat
        // style is released but sends nothing.
        if (!(flatStyle && b.dimmed)) SendMessage(parent, WM_COMMAND, static_cast<WPARAM>(under), 0);
      }
      *result = 0;
      return true;
    }
    case WM_MOUSELEAVE:
      for (auto& b : buttons) {
        b.setHover(false);
        b.setPressed(false);
      }
      return false;
    default:
      return false;
  }
}
