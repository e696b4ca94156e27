// The bar at the top edge of the shared monitor: a text and one button (two while mouse capture
// is off) whose clicks go to the presenter widget as "WM_KST_SHARING_BORDER_TO_WIDGET". It can
// only slide along the monitor's top edge. Its content arrives from the widget by message 0x8032,
// sent across threads of this process; it lives on the border thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/window/SoftwareDC.h"
#include "platform/window/Window.h"

namespace kst::video {

// Widget -> bar. wParam 1 right-button label, 2 centre text, 3 left-button label: lParam a
// zero-terminated UTF-8 text, copied. wParam 4 right-button image, 5 left-button image, 6
// end-strip image: lParam the address of a BarImage, whose picture the bar shares from then on.
constexpr platform::UINT kInfoBarContentMessage = platform::WM_APP + 50;
using BarImage = std::shared_ptr<const platform::Bitmap32>;
// Bar -> widget, registered by this name; wParam 1 created, 2 right button, 3 left button.
inline constexpr const char* kBorderToWidgetMessage = "WM_KST_SHARING_BORDER_TO_WIDGET";
inline constexpr const char* kInfoBarClass = "KSTSharingBorderInfoBar";

class SharingBorderInfoBar {
 public:
  static constexpr int kHeight = 22;
  static constexpr int kNormalWidth = 446;
  static constexpr int kWideWidth = 646;
  static constexpr std::uint8_t kOpacity = 239;

  // Border-thread side.
  bool create(const platform::RECT& monitor, platform::COLORREF colour, bool windows8OrLater, bool wide);
  void destroy();
  // Any thread: widens or narrows the shown bar on its own thread.
  void setWideMode(bool wide);

  // 1 right button, 2 left button (wide mode only), 0 none; point in client coordinates.
  int hitTest(platform::POINT client) const;
  int width() const { return wide ? kWideWidth : kNormalWidth; }
  platform::RECT barRect() const;

  platform::HWND window = 0;
  platform::COLORREF colour = 0;
  std::string rightLabel, leftLabel, centreText;
  BarImage rightImage, leftImage, endImage;
  platform::RECT monitor{};
  platform::HCURSOR sizeAllCursor = 0;
  platform::HCURSOR handCursor = 0;
  platform::DWORD processId = 0;
  platform::UINT widgetMessage = 0;
  bool windows8OrLater = true;
  platform::POINT pressPoint{};
  platform::POINT dragPoint{};
  bool dragging = false;
  bool wide = false;
  platform::LPARAM lastHitPoint = 0;

 private:
  static platform::LRESULT procedure(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM);
  platform::LRESULT onMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam);
  void paint();
  void applyWidth();
  void postToWidget(platform::WPARAM what) const;
  platform::POINT toClient(platform::LPARAM screenPoint) const;
};

}  // namespace kst::video
