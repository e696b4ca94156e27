/*
 * Mirrors the tile's video in a small native window. The show calls create the window with its
 * toolbar, label, tooltip and renderer, then size and place it through setPosition; hiding
 * destroys them all again. Frames enter through deliverFrame, are stored in the renderer, and
 * reach the screen when the invalidated window gets WM_PAINT in onMessage. The recursive lock
 * guards the renderer and the label-to-buffer map, and deliverFrame reads visible and flags as
 * atomics before taking it. Streams have to be registered by label before a view mode naming them
 * can take effect.
 */
#include "WinUIWidget.h"

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "KstRenderer.h"
#include "PngResources.h"
#include "WinKstRenderer.h"
#include "platform/Clock.h"
#include "platform/monitors/Monitors.h"
#include "talk/base/logging.h"

using namespace kst::platform;

namespace {

// Cut to 32 bits, so the count wraps; elapsed times stay right because callers subtract unsigned
// values. From 0xFFFFFFFB to 5 gives 10 ms.
std::uint32_t tickNow() { return static_cast<std::uint32_t>(kst::platform::clock().monotonicMs()); }

constexpr UINT WM_COMMAND = ToolbarWindow::WM_COMMAND;

std::string address(const void* p) {
  std::ostringstream s;
  s << std::hex << reinterpret_cast<std::uintptr_t>(p);
  return s.str();
}

// UTF-16 units of a UTF-8 text; -1 when it is not UTF-8.
int utf16Length(const std::string& text) {
  int units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes that follow the lead byte: 110xxxxx has one, 1110xxxx two, 11110xxx three. A stray
    // continuation byte gives -1.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Rejects a sequence cut off by the end of the text: three bytes starting at 0 pass in a text
    // of size 3 (2 < 3) but fail in one of size 2.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) return -1;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) >> 6) != 2) return -1;
    // A four-byte sequence lies outside the basic plane and takes a surrogate pair, hence two
    // units.
    units += extra == 3 ? 2 : 1;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return units;
}

bool onSomeMonitor(int x, int y) { return MonitorFromPoint({x, y}, MONITOR_DEFAULTTONULL) != 0; }

// Page coordinates and sizes far beyond any screen are brought within reach, so that sums of
// them cannot overflow; such a place is still on no monitor and is replaced by the default.
constexpr int kFarAway = 1 << 20;
// kNoPosition passes unclamped because later code recognises it by equality.
int reachable(int position) {
  return position == WinUIWidget::kNoPosition ? position : std::clamp(position, -kFarAway, kFarAway);
}
int reachableSize(int size) { return std::clamp(size, 0, kFarAway); }

}  // namespace

WinUIWidget::WinUIWidget() = default;

// Destroys the window while this object's onMessage can still answer; the base destructor then
// finds hwnd already 0.
WinUIWidget::~WinUIWidget() { destroyWidgetWindow(); }

// Height for the default width of 240: the picture is 135 at 16:9 or 270 at 8:9, and multi-view
// adds the 31 of the toolbar, giving 166 or 301.
int WinUIWidget::defaultHeight() const {
  if (!multiView()) return 135;
  return layoutMode == 1 ? 301 : 166;
}

void WinUIWidget::createWidgetWindow() {
  WNDCLASS c;
  c.style = CS_DBLCLKS;
  c.lpszClassName = "KSTPresenterWidget";
  registerWindowClass(c);
  const bool multi = slaveApi && slaveApi->multiViewFeature();
  // Set before createWindow, because messages sent during creation already reach onMessage, which
  // branches on multiView().
  flag = multi;
  toolbar.flag = noVideoLabel.flag = multi;
  toolbar.flatStyle = slaveApi && slaveApi->joinFlow3Widget();
  // Desktop composition is always there, so a multi-view widget is never layered.
  const bool layered = !multi;
  const DWORD exStyle = WS_EX_TOOLWINDOW | WS_EX_TOPMOST | (layered ? WS_EX_LAYERED : 0);
  createWindow(exStyle, std::to_string(::getpid()), WS_POPUP | WS_CLIPCHILDREN, 40, 30, 240, multi ? 166 : 135, 0);
  if (!hwnd) {
    LOG(LS_ERROR) << "WinUIWidget::createWidgetWindow: CreateWindowExW failed";
    return;
  }
  if (multi) {
    UpdateWindowRegion(true);
  } else {
    HRGN region = CreateRoundRectRgn(0, 0, 240, 135, 6, 6);
    // After a successful SetWindowRgn the system owns the region; only on failure must it be
    // deleted here.
    if (!SetWindowRgn(hwnd, region, true)) DeleteObject(region);
  }
  // A layered window is not displayed until its attributes are set; 255 makes it fully opaque.
  if (layered) SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
  SetTimer(hwnd, kHoverTimer, kHoverMs, nullptr);
  // Multi-view puts the toolbar in a strip of its own above the picture, with the label starting
  // 31 below the top. Otherwise the bar lies over the foot of the picture, at 135 - 31 = 104.
  if (multi) {
    toolbar.create(hwnd, 0);
    showToolbar(true);
  } else {
    toolbar.create(hwnd, 135 - kBar);
    ShowWindow(toolbar.hwnd, SW_SHOW);
  }
  noVideoLabel.create(hwnd, multi ? kBar : 0);
  indicatorTooltip.createTooltip(indicatorTooltipText);
  indicatorTooltip.create(hwnd, 0, 0, 25, 23);
  // The new renderer has not had its indicator switched on. Without this reset,
  // setShowRecordingIndicator(true) could return early as unchanged and never reach it.
  recordingIndicator = false;

  // The video thread uses renderer under the same lock, so it cannot see one that is still being
  // set up.
  std::lock_guard guard(lock);
  auto* tile = dynamic_cast<WinKstRenderer*>(tileRenderer);
  bool hwColour = false;
  if (tile) hwColour = tile->hwColorConversion;
  else LOG(LS_ERROR) << "winRenderer is NULL, hence d3dHwColorConv and streamLabel are not initialized";
  LOG(LS_INFO) << "Hardware Color Conversion for UI Widget:" << hwColour;
  if (multi) {
    renderer = std::make_unique<D3DMultiVideoRenderer>(hwnd, hwColour, true);
    LOG(LS_INFO) << "MultiViewFeature - Creating Multi Video Renderer. Multiview=0x" << address(renderer.get());
  } else {
    renderer = std::make_unique<D3DVideoRenderer>(hwnd, hwColour);
    LOG(LS_INFO) << "No MultiViewFeature enabled - Creating the default renderer. Regular = 0x"
                 << address(renderer.get());
  }
  std::vector<std::uint8_t> cell(kPngCellBytes);
  if (loadPngCell(kRecordingIndicatorCell, cell)) renderer->setIndicatorImage(cell.data(), cell.size());
  // The widget falls back to GDI when the tile itself does not use D3D; with no tile renderer
  // nothing is forced.
  const bool forceGdi = tile && !tile->useD3D;
  renderer->initDevice(true, forceGdi);
}

void WinUIWidget::destroyWidgetWindow() {
  toolbar.destroyWindows();
  noVideoLabel.destroyWindows();
  indicatorTooltip.destroyWindows();
  {
    // The renderer was built on hwnd, so it goes before the window does. A deliverFrame call
    // waiting for the lock then finds it null and drops its frame.
    std::lock_guard guard(lock);
    renderer.reset();
  }
  if (hwnd) KillTimer(hwnd, kHoverTimer);
  destroyWindow();
}

// Single-view entry point. The height argument is ignored and derived from the width: 240 at 16:9
// gives 135. If the widget is already shown, only a change of flags has an effect, and the window
// keeps its place.
bool WinUIWidget::showPresenterWidget(bool show, int x, int y, int width, int /*height*/, int newFlags) {
  x = reachable(x);
  y = reachable(y);
  width = reachableSize(width);
  if (show != visible) {
    if (show) {
      flags = newFlags;
      createWidgetWindow();
      setPosition(x, y, width, static_cast<int>(static_cast<float>(width) / aspect), true);
      // Shown without activation, so the window the user is working in keeps the focus.
      ShowWindow(hwnd, SW_SHOWNOACTIVATE);
    } else {
      ShowWindow(hwnd, SW_HIDE);
      destroyWidgetWindow();
    }
    // Set last: deliverFrame ignores frames until the window and renderer exist. While hiding it
    // is still true, but deliverFrame checks renderer again under the lock.
    visible = show;
  } else if (show && newFlags != flags) {
    const int old = flags;
    flags = newFlags;
    RECT r{};
    GetWindowRect(hwnd, &r);
    // A minimised window is only 31 high, so its real height is useless for restoring; savedHeight
    // holds the one from before.
    const int h = old & kMinimised ? savedHeight : r.bottom - r.top;
    setPosition(r.left, r.top, r.right - r.left, h, false);
  }
  return true;
}

// Multi-view entry point. Unlike the single view it also reacts to a new mode, and
// AdjustWidgetSize turns flags and mode into a size before setPosition applies it. flags must be
// stored first, since both methods read it.
bool WinUIWidget::showMultiViewPresenterWidget(bool show, int x, int y, int width, int height, int newFlags,
                                               int mode) {
  x = reachable(x);
  y = reachable(y);
  width = reachableSize(width);
  height = reachableSize(height);
  if (show == visible) {
    // layoutMode is what AdjustWidgetSize last applied, not what was last asked for. It stays
    // unchanged while minimised and is 0 while a single picture is shown, so repeating the same
    // mode can still count as a change.
    if ((show && newFlags != flags) || mode != layoutMode) {
      const int old = flags;
      flags = newFlags;
      RECT r{};
      GetWindowRect(hwnd, &r);
      // The window is collapsed to its bar, so the full size is rebuilt from the saved one at the
      // same top left corner.
      if (old & kMinimised) {
        r.bottom = r.top + savedHeight;
        r.right = r.left + savedWidth;
      }
      AdjustWidgetSize(r, mode);
      setPosition(r.left, r.top, r.right - r.left, r.bottom - r.top, false);
    }
    return true;
  }
  if (show) {
    flags = newFlags;
    createWidgetWindow();
    RECT r{x, y, x + width, y + std::max(height, 166)};
    // The largest int marks "no position": keep it, setPosition chooses one.
    if (x == kNoPosition) r.right = width;
    if (y == kNoPosition) r.bottom = std::max(height, 166);
    AdjustWidgetSize(r, mode);
    setPosition(x == kNoPosition ? x : r.left, y == kNoPosition ? y : r.top, r.right - r.left, r.bottom - r.top, true);
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  } else {
    ShowWindow(hwnd, SW_HIDE);
    destroyWidgetWindow();
  }
  visible = show;
  return true;
}

// Chooses the view, layoutMode and aspect from flags, then rewrites the rectangle's height from
// its width plus the toolbar. A width of 240 gives 135 + 31 = 166, or 270 + 31 = 301 in mode 1.
// While minimised nothing changes, so the rectangle passes through as it came.
void WinUIWidget::AdjustWidgetSize(RECT& rect, int mode) {
  if (flags & kMinimised) return;
  LOG(LS_INFO) << "WinUIWidget::AdjustWidgetSize";
  int width = rect.right - rect.left;
  // The order of the tests matters: with kNoLocal and kNoRemote both set, the remote picture is
  // chosen.
  if (flags & kNoLocal) {
    LOG(LS_INFO) << "No Local Video, Show only the remote video in widget";
    ChangeRenderViewMode(0, "remoteMediaStream");
    layoutMode = 0;
    aspect = 16.f / 9.f;
  } else if (flags & kNoRemote) {
    LOG(LS_INFO) << "No Remote Video, Show only the local video in widget";
    ChangeRenderViewMode(0, "localMediaStream");
    layoutMode = 0;
    // The renderer's view is left alone here; setPosition hides the video and shows the label
    // instead.
    aspect = 16.f / 9.f;
  } else if (flags & kNoVideo) {
    LOG(LS_INFO) << "No Local and Remote videos to display - Show the no-video screen";
    layoutMode = 0;
    aspect = 16.f / 9.f;
  } else {
    LOG(LS_INFO) << "Show Remote and Local video- Set widget mode to the received value";
    ChangeRenderViewMode(mode, "");
    layoutMode = mode;
    aspect = mode == 1 ? 8.f / 9.f : 16.f / 9.f;
    // Mode 1 always starts at the default width, whatever the width was before.
    if (mode == 1) width = 240;
  }
  rect.right = rect.left + width;
  rect.bottom = rect.top + static_cast<int>(static_cast<float>(width) / aspect) + kBar;
  // Without a real position there is no screen edge to respect; setPosition picks the place later.
  if (rect.left == kNoPosition || rect.top == kNoPosition) return;
  MONITORINFO info;
  const HMONITOR monitor = hwnd ? MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST)
                                : MonitorFromPoint({rect.left, rect.top}, MONITOR_DEFAULTTONEAREST);
  // Taller layouts may run past the bottom of the monitor. The rectangle is moved up, not shrunk:
  // a bottom of 1100 on a monitor ending at 1080 moves it by 20.
  if (GetMonitorInfo(monitor, &info) && rect.bottom > info.rcMonitor.bottom) {
    const int up = rect.bottom - info.rcMonitor.bottom;
    rect.top -= up;
    rect.bottom -= up;
  }
}

// Translates stream labels into the buffer indices registered by AddStreamInfoInRenderer and hands
// them to the renderer. Mode 0 shows the one stream named by label; modes 1 and 2 ignore label and
// need both the local and the remote stream. If a stream is missing or the mode is unknown, it
// logs and leaves the current view as it was.
void WinUIWidget::ChangeRenderViewMode(int mode, const std::string& label) {
  LOG(LS_INFO) << "WinUIWidget::ChangeRenderViewMode" << " mode = " << mode << " label = " << label;
  std::lock_guard guard(lock);
  D3DMultiVideoRenderer::ViewRecord view{mode, D3DMultiVideoRenderer::kNoStream, D3DMultiVideoRenderer::kNoStream};
  auto find = [&](const char* name) {
    auto it = streamIndexByLabel.find(name);
    return it == streamIndexByLabel.end() ? -1 : it->second;
  };
  if (mode == 0) {
    auto it = streamIndexByLabel.find(label);
    if (it == streamIndexByLabel.end()) {
      LOG(LS_ERROR) << "WinUIWidget::ChangeRenderViewMode" << " failed as stream is not found";
      return;
    }
    view.first = it->second;
  } else if (mode == 1 || mode == 2) {
    const int local = find("localMediaStream"), remote = find("remoteMediaStream");
    if (local < 0) {
      LOG(LS_ERROR) << "WinUIWidget::ChangeRenderViewMode" << " failed as local stream is not found";
      return;
    }
    if (remote < 0) {
      LOG(LS_ERROR) << "WinUIWidget::ChangeRenderViewMode" << " failed as remote stream is not found";
      return;
    }
    // With local at index 0 and remote at 1, mode 1 passes (0, 1) and mode 2 passes (1, 0).
    view.first = mode == 1 ? local : remote;
    view.second = mode == 1 ? remote : local;
  } else {
    LOG(LS_ERROR) << "WinUIWidget::ChangeRenderViewMode" << " failed due to invalid view mode";
    return;
  }
  // The single-view renderer fails this cast, so the call then does nothing.
  if (auto* multi = dynamic_cast<D3DMultiVideoRenderer*>(renderer.get())) multi->ChangeRenderViewMode(view);
}

// Every placement goes through here. It applies the minimised state, replaces an unusable
// position, then brings toolbar, label and renderer into line with flags. The width and height
// passed in are those of the full widget, even when it is minimised.
void WinUIWidget::setPosition(int x, int y, int w, int h, bool validate) {
  if (!hwnd) return;
  const bool minimised = flags & kMinimised;
  // The full size is put aside for restoring, and only the bar's height is applied. Multi-view
  // also collapses to the default width; single view keeps its width.
  if (minimised) {
    savedHeight = h;
    if (multiView()) {
      savedWidth = w;
      w = kDefaultWidth;
    }
    h = kBar;
  }
  const bool noPosition = x == kNoPosition && y == kNoPosition;
  // All four corners must lie on some monitor, though not on the same one. With a single screen
  // 1920 wide, x = 1800 and w = 240 reach 2040, so the default place is used.
  const bool offMonitors = validate && x != kNoPosition && y != kNoPosition &&
                           !(onSomeMonitor(x + 1, y + 1) && onSomeMonitor(x + w, y + 1) &&
                             onSomeMonitor(x + 1, y + h) && onSomeMonitor(x + w, y + h));
  if (offMonitors || noPosition) {
    // On a screen 1920 wide this gives x = 1620, which leaves 60 free to the right of the default
    // width.
    x = GetSystemMetrics(SM_CXSCREEN) - 300;
    y = 45;
    w = kDefaultWidth;
    h = defaultHeight();
  }
  SetWindowPos(hwnd, 0, x, y, w, h, SWP_NOACTIVATE | SWP_NOZORDER);
  toolbar.reposition();
  toolbar.relayout();
  const bool noVideo = !minimised && (flags & kNoVideo);
  const bool showBar = minimised || hovering;
  updateRecordingButton();
  {
    std::lock_guard guard(lock);
    if (renderer) renderer->videoHidden = noVideo;
  }
  if (noVideoLabel.hwnd) ShowWindow(noVideoLabel.hwnd, noVideo ? SW_SHOWNOACTIVATE : SW_HIDE);
  showToolbar(showBar);
}

void WinUIWidget::showToolbar(bool show) {
  if (!hwnd) return;
  // A minimised widget consists of nothing but its bar, and while sizing the bar must not vanish,
  // so a request to hide is overruled in both cases.
  if ((flags & kMinimised) || sizing) show = true;
  RECT r{};
  GetClientRect(hwnd, &r);
  // The label gives up the bar's height while the bar is shown, so that the two do not overlap.
  if (noVideoLabel.hwnd)
    SetWindowPos(noVideoLabel.hwnd, 0, 0, 0, r.right, show ? r.bottom - kBar : r.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (toolbar.hwnd) ShowWindow(toolbar.hwnd, show ? SW_SHOWNOACTIVATE : SW_HIDE);
  if (multiView()) UpdateWindowRegion(show);
}

void WinUIWidget::UpdateWindowRegion(bool withToolbar) {
  // WM_DISPLAYCHANGE calls setPosition, which ends up here through showToolbar; the region in
  // place is kept meanwhile.
  if (displayChanging) {
    LOG(LS_INFO) << "WinUIWidget::UpdateWindowRegion" << " WM_DISPLAYCHANGE in progress, don't update window region";
    return;
  }
  SetWindowRgn(hwnd, nullptr, false);
  RECT r{};
  GetClientRect(hwnd, &r);
  // With the toolbar hidden, its top strip of 31 is cut out of the window, so neither painting nor
  // the mouse reaches it.
  HRGN region = CreateRoundRectRgn(0, withToolbar ? 0 : kBar, r.right, r.bottom, 6, 6);
  if (!SetWindowRgn(hwnd, region, IsWindowVisible(hwnd))) DeleteObject(region);
  // onHoverTimer reads this to know whether that strip counts as part of the widget.
  regionWithToolbar = withToolbar;
}

void WinUIWidget::updateRecordingButton() {
  // The toolbar carries the indicator only when minimised, since there is no picture or label then
  // to show it.
  const bool show = recordingIndicator && (flags & kMinimised);
  if (toolbar.hwnd && toolbar.buttons[ToolbarWindow::kIndicatorButton].visible != show)
    toolbar.setButtonVisible(ToolbarWindow::kIndicatorButton, show);
}

// Polls the cursor and hides the toolbar once it has been outside for more than 250 ms. With ticks
// 250 apart, last seen inside at 0, the tick at 250 is not yet enough and the one at 500 hides it.
void WinUIWidget::onHoverTimer() {
  POINT cursor{};
  RECT window{};
  if (!GetCursorPos(&cursor) || !GetWindowRect(hwnd, &window)) return;
  RECT client{0, 0, window.right - window.left, window.bottom - window.top};
  if (multiView() && !regionWithToolbar) client.top += kBar;
  const int x = cursor.x - window.left, y = cursor.y - window.top;
  const std::uint32_t now = tickNow();
  if (x >= client.left && x < client.right && y >= client.top && y < client.bottom) {
    lastActivityTick = now;
    hovering = true;
  }
  if (hovering && now - lastActivityTick > kHoverMs) {
    hovering = false;
    showToolbar(false);
  }
}

// Corners reach twice as far along the edges as the border is thick, which makes them easier to
// grab. With a border of 7, (10, 3) is the top left corner, (20, 3) the top edge, and (10, 10) is
// already inside and returns fallback. Corners are tested before edges, or the edges would swallow
// them.
LRESULT WinUIWidget::resizeHitTest(POINT p, LRESULT fallback) const {
  RECT r{};
  GetClientRect(hwnd, &r);
  const int b = resizeBorder, w = r.right, h = r.bottom;
  if (p.x >= b && p.x < w - b && p.y >= b && p.y < h - b) return fallback;
  if (p.x < 2 * b && p.y < 2 * b) return HTTOPLEFT;
  if (p.x >= w - 2 * b && p.y < 2 * b) return HTTOPRIGHT;
  if (p.x < 2 * b && p.y >= h - 2 * b) return HTBOTTOMLEFT;
  if (p.x >= w - 2 * b && p.y >= h - 2 * b) return HTBOTTOMRIGHT;
  if (p.x < b) return HTLEFT;
  if (p.x >= w - b) return HTRIGHT;
  if (p.y < b) return HTTOP;
  if (p.y >= h - b) return HTBOTTOM;
  return fallback;
}

void WinUIWidget::applyAspect(WPARAM edge, RECT& R) {
  // The aspect ratio holds for the picture alone, so the toolbar's height is taken off here and
  // added back at the end.
  if (multiView()) R.bottom -= kBar;
  const RECT proposed = R;
  const int w = R.right - R.left, h = R.bottom - R.top;
  // Compared with the previous proposal; WM_ENTERSIZEMOVE resets both values to 0, so the first
  // one counts as growing.
  const bool growing = w > lastSizingWidth || h > lastSizingHeight;
  lastSizingWidth = w;
  lastSizingHeight = h;
  const bool tall = h > 0 && static_cast<float>(w) / static_cast<float>(h) <= aspect;
  // An edge drag changes one dimension, so the other has to follow, and the corner chosen at the
  // start of the drag decides which way. Pulling the right edge to 320x135 at 16:9 gives a height
  // of 180.
  if (edge == WMSZ_LEFT || edge == WMSZ_RIGHT || edge == WMSZ_TOP || edge == WMSZ_BOTTOM) {
    edge = static_cast<WPARAM>(sizeCorner);
    if (growing) {
      if (tall) R.right = R.left + static_cast<int>((static_cast<float>(h) + 0.5f) * aspect);
      else R.bottom = R.top + static_cast<int>((static_cast<float>(w) + 0.5f) / aspect);
    }
  }
  // Reached unchanged by corner drags and shrinking edges: the dimension that is too large is cut
  // down. At 16:9, 320x200 becomes 320x180 and 400x180 becomes 320x180.
  if (R == proposed) {
    if (tall) R.bottom = R.top + static_cast<int>((static_cast<float>(w) + 0.5f) / aspect);
    else R.right = R.left + static_cast<int>((static_cast<float>(h) + 0.5f) * aspect);
  }
  int width = R.right - R.left, height = R.bottom - R.top;
  // Falling short in either dimension resets both, so the minimum keeps the ratio too.
  if (width < kDefaultWidth || height < minimumHeight()) {
    width = kDefaultWidth;
    height = minimumHeight();
  }
  // The corner opposite the dragged one stays where it was proposed; otherwise the window would
  // creep while being resized.
  switch (edge) {
    case WMSZ_TOPLEFT: R = {proposed.right - width, proposed.bottom - height, proposed.right, proposed.bottom}; break;
    case WMSZ_TOPRIGHT: R = {proposed.left, proposed.bottom - height, proposed.left + width, proposed.bottom}; break;
    case WMSZ_BOTTOMLEFT: R = {proposed.right - width, proposed.top, proposed.right, proposed.top + height}; break;
    default: R = {proposed.left, proposed.top, proposed.left + width, proposed.top + height}; break;
  }
  if (multiView()) R.bottom += kBar;
}

// Returns true when *result is the final answer; on false, wndProc passes the message on to
// DefWindowProc, even if some work was done here.
bool WinUIWidget::onMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  // The tooltip is fed mouse messages only from the indicator's 25x23 area at the top left.
  if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONDBLCLK && message != WM_LBUTTONDBLCLK &&
      message != WM_RBUTTONDBLCLK && recordingIndicator) {
    const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
    if (x >= 0 && x < 25 && y >= 0 && y < 23) {
      MSG m{hwnd, message, wParam, lParam, 0, {}};
      indicatorTooltip.relayMouseMessage(m);
    }
  }
  switch (message) {
    case WM_MOVE:
    case WM_MOUSEMOVE:
      if (!hovering) {
        hovering = true;
        showToolbar(true);
      }
      lastActivityTick = tickNow();
      return false;
    case WM_SIZE: {
      RECT r{};
      GetWindowRect(hwnd, &r);
      if (!multiView()) {
        // Tracks the user's resizing so that minimising can be undone; the collapsed size must not
        // overwrite it.
        if (!(flags & kMinimised)) savedHeight = r.bottom - r.top;
        HRGN region = CreateRoundRectRgn(0, 0, r.right - r.left, r.bottom - r.top, 6, 6);
        if (!SetWindowRgn(hwnd, region, true)) DeleteObject(region);
      } else if (!(flags & kMinimised)) {
        savedHeight = r.bottom - r.top;
        savedWidth = r.right - r.left;
      }
      showToolbar(true);
      toolbar.reposition();
      return false;
    }
    case WM_PAINT: {
      // A unique_lock, because the fallback below needs no renderer and lets go of the lock before
      // the tile draws itself.
      std::unique_lock guard(lock);
      if (renderer) {
        renderer->render();
      } else {
        guard.unlock();
        PAINTSTRUCT ps{};
        BeginPaint(hwnd, &ps);
        RECT r{};
        GetClientRect(hwnd, &r);
        if (!(flags & kNoVideo) && tileRenderer && r.right > 0 && r.bottom > 0) {
          SoftwareDC dc(r.right, r.bottom);
          tileRenderer->drawIntoDC(&dc, 0, 0, r.right, r.bottom);
          dc.present(hwnd, 0, 0);
        }
        // Also needed when nothing was drawn: BeginPaint and EndPaint validate the window, or
        // WM_PAINT would come again and again.
        EndPaint(hwnd, &ps);
      }
      *result = 0;
      return true;
    }
    // Claims the background is erased, which avoids a flash before each repaint.
    case WM_ERASEBKGND:
      *result = 1;
      return true;
    case WM_DISPLAYCHANGE: {
      displayChanging = true;
      RECT r{};
      GetWindowRect(hwnd, &r);
      setPosition(r.left, r.top, r.right - r.left, r.bottom - r.top, true);
      displayChanging = false;
      *result = 0;
      return true;
    }
    case WM_NCHITTEST: {
      LRESULT hit = DefWindowProc(hwnd, message, wParam, lParam);
      if (hit == HTCLIENT) {
        RECT r{};
        GetWindowRect(hwnd, &r);
        const POINT p{GET_X_LPARAM(lParam) - r.left, GET_Y_LPARAM(lParam) - r.top};
        const bool onIndicator = recordingIndicator && p.x >= 0 && p.x < 25 && p.y >= 0 && p.y < 23;
        // Calling the picture a caption lets the system drag the window by it. The indicator stays
        // client area so that its mouse messages still arrive for the tooltip.
        if (!onIndicator) hit = HTCAPTION;
        lastActivityTick = tickNow();
        lastHitTestPoint = lParam;
        if (!hovering) {
          hovering = true;
          showToolbar(true);
        }
        // Applied last, so the resize border wins over both caption and indicator: (3, 3) is the
        // top left corner. A minimised widget cannot be resized.
        if (!(flags & kMinimised)) hit = resizeHitTest(p, hit);
      }
      *result = hit;
      return true;
    }
    case WM_COMMAND:
      // A high word of 0 is a plain click; other notification codes are ignored. The low word is
      // the button.
      if (wParam < 65536 && slaveApi) slaveApi->onPresenterWidgetButton(static_cast<int>(LOWORD(wParam)));
      *result = 0;
      return true;
    case WM_TIMER:
      if (wParam == kHoverTimer) onHoverTimer();
      *result = 0;
      return true;
    case WM_SIZING:
      // lParam points to the system's proposed rectangle, which is edited in place.
      applyAspect(wParam, *reinterpret_cast<RECT*>(lParam));
      *result = 1;
      return true;
    case WM_ENTERSIZEMOVE: {
      if (!multiView()) showToolbar(true);
      POINT cursor{};
      RECT r{};
      GetCursorPos(&cursor);
      GetWindowRect(hwnd, &r);
      // The half of the window the cursor is in picks the corner that applyAspect uses for edge
      // drags. At (200, 100) in a 240x135 window it is the bottom right.
      const bool left = cursor.x - r.left < (r.right - r.left) / 2;
      const bool upper = cursor.y - r.top < (r.bottom - r.top) / 2;
      if (upper) {
        sizeCorner = left ? WMSZ_TOPLEFT : WMSZ_TOPRIGHT;
        oppositeCorner = left ? WMSZ_BOTTOMRIGHT : WMSZ_BOTTOMLEFT;
      } else {
        sizeCorner = left ? WMSZ_BOTTOMLEFT : WMSZ_BOTTOMRIGHT;
        oppositeCorner = left ? WMSZ_TOPRIGHT : WMSZ_TOPLEFT;
      }
      lastSizingWidth = lastSizingHeight = 0;
      sizing = true;
      return false;
    }
    case WM_EXITSIZEMOVE:
      sizing = false;
      // Counts the end of a drag as activity, so the bar stays until the hover timer finds the
      // cursor gone.
      hovering = true;
      lastActivityTick = tickNow();
      return false;
    case WM_MOUSELEAVE:
      hovering = false;
      showToolbar(false);
      return false;
    default:
      return false;
  }
}

// Runs on the video thread. The first test is a cheap early exit; renderer and hwnd are checked
// again under the lock, as the widget may be closing. Painting itself happens later, in WM_PAINT.
void WinUIWidget::deliverFrame(const webrtc::BASEVideoFrame& frame, int bufferIndex) {
  if (!visible || (flags & (kNoVideo | kMinimised))) return;
  HWND window = 0;
  {
    std::lock_guard guard(lock);
    if (!renderer || !hwnd) return;
    renderer->DeliverFrame(frame, bufferIndex);
    window = hwnd;
  }
  // Buffers other than 0 trigger a repaint at most every 100 ms: after one at 1000, a frame at
  // 1050 is stored but waits for the next repaint, and one at 1100 passes.
  if (multiView() && bufferIndex != 0) {
    const std::uint32_t now = tickNow();
    if (now - lastInvalidateTick < minInvalidateIntervalMs) return;
    lastInvalidateTick = now;
  }
  InvalidateRect(window, nullptr, false);
}

void WinUIWidget::AddStreamInfoInRenderer(const std::string& label, int bufferIndex) {
  LOG(LS_INFO) << "WinUIWidget::AddStreamInfoInRenderer" << ": this=0x" << address(this) << "; streamLabel = " << label
               << " bufferIndex = " << bufferIndex;
  std::lock_guard guard(lock);
  // A repeated label replaces its index. The view on screen does not change until the next
  // ChangeRenderViewMode.
  if (!label.empty()) streamIndexByLabel[label] = bufferIndex;
}

void WinUIWidget::RemoveStreamInfoInRenderer(const std::string& label, int bufferIndex) {
  LOG(LS_INFO) << "WinUIWidget::RemoveStreamInfoInRenderer" << " streamLabel = " << label
               << " bufferIndex = " << bufferIndex;
  std::lock_guard guard(lock);
  // Removal goes by label alone; bufferIndex is only logged.
  streamIndexByLabel.erase(label);
}

void WinUIWidget::setShowRecordingIndicator(bool on) {
  if (on == recordingIndicator) return;
  // Stored before updateRecordingButton, which reads it.
  recordingIndicator = on;
  updateRecordingButton();
  noVideoLabel.setShowIndicator(on);
  std::lock_guard guard(lock);
  if (renderer) renderer->setIndicatorEnabled(on);
}

void WinUIWidget::setButtonVisible(int index, bool on) { toolbar.setButtonVisible(index, on); }

void WinUIWidget::setButtonState(int index, int state) { toolbar.setButtonState(index, state); }

void WinUIWidget::setWidgetString(int id, int variant, const std::string& utf8) {
  // At most 255 UTF-16 units and a terminator, as the conversion buffer holds.
  const int units = utf16Length(utf8);
  // Invalid or overlong text is dropped and the previous one stays.
  if (units < 0 || units > 255) return;
  switch (id) {
    case kNoVideoText: noVideoLabel.setText(utf8); return;
    case kSharingStop: stopSharingText = utf8; break;
    case kSharingTitle: sharingTitleText = utf8; break;
    case kRdcStop: stopControlText = utf8; break;
    default:
      toolbar.setButtonTooltip(id, variant, utf8);
      // The indicator appears in toolbar, picture and label, so each tooltip gets the text. It is
      // also kept, since createWidgetWindow builds the tooltip anew from it.
      if (id == ToolbarWindow::kIndicatorButton && variant == 0) {
        indicatorTooltipText = utf8;
        indicatorTooltip.createTooltip(utf8);
        noVideoLabel.indicatorTooltip.createTooltip(utf8);
      }
      return;
  }
  pushInfoBarContent();
}

void WinUIWidget::registerBorderMessage(bool listen) {
  // Only the first request registers and pushes; further ones change nothing until listening is
  // switched off.
  if (listen && !borderMessageId) {
    borderMessageId = RegisterWindowMessage(kst::video::kBorderToWidgetMessage);
    pushInfoBarContent();
  } else if (!listen) {
    borderMessageId = 0;
  }
}

// Finds the info bar by its class and this process's id as title, then sends it the texts and
// icons. With no bar yet it does nothing; the bar can ask again through onInfoBarCommand.
// SendMessage returns only after the bar has handled the message, so the string pointers stay
// valid throughout.
void WinUIWidget::pushInfoBarContent() {
  const std::string title = std::to_string(::getpid());
  const HWND bar = FindWindow(kst::video::kInfoBarClass, title.c_str());
  if (!bar) return;
  using kst::video::kInfoBarContentMessage;
  if (!stopSharingText.empty())
    SendMessage(bar, kInfoBarContentMessage, 1, reinterpret_cast<LPARAM>(stopSharingText.c_str()));
  if (!stopControlText.empty())
    SendMessage(bar, kInfoBarContentMessage, 3, reinterpret_cast<LPARAM>(stopControlText.c_str()));
  // An empty title ends the push, icons included.
  if (sharingTitleText.empty()) return;
  SendMessage(bar, kInfoBarContentMessage, 2, reinterpret_cast<LPARAM>(sharingTitleText.c_str()));
  static constexpr int kIcons[] = {104, 103, 105};
  for (std::size_t i = 0; i < infoBarIcons.size(); ++i) {
    // Loaded on first use and then kept; a picture that failed to load is tried again at the next
    // push.
    if (!infoBarIcons[i]) {
      auto image = loadPngBitmap(kIcons[i]);
      if (!image.empty()) infoBarIcons[i] = std::make_shared<const Bitmap32>(std::move(image));
    }
    // The bar shares the picture: a widget gone before the bar leaves it valid.
    if (infoBarIcons[i] && IsWindow(bar))
      SendMessage(bar, kInfoBarContentMessage, 4 + i, reinterpret_cast<LPARAM>(&infoBarIcons[i]));
  }
}

bool WinUIWidget::onInfoBarCommand(UINT message, WPARAM wParam) {
  // An id of 0 means not listening, so no message can match.
  if (!borderMessageId || message != borderMessageId) return false;
  switch (wParam) {
    case 1: pushInfoBarContent(); return true;
    case 2:
      if (slaveApi) slaveApi->onPresenterWidgetButton(0);
      return true;
    case 3:
      if (slaveApi) slaveApi->onPresenterWidgetButton(kRdcStop);
      return true;
    default: return false;
  }
}

// Reports the full size even when minimised, so that a caller can store it. The outputs are
// written only on success and must not be null.
bool WinUIWidget::getPresenterWidgetPosition(int* x, int* y, int* width, int* height, int* mode) {
  RECT r{};
  if (!hwnd || !GetWindowRect(hwnd, &r)) return false;
  const bool minimised = flags & kMinimised;
  *x = r.left;
  *y = r.top;
  *width = multiView() && minimised ? savedWidth : r.right - r.left;
  *height = minimised ? savedHeight : r.bottom - r.top;
  *mode = layoutMode;
  return true;
}
