// The presenter widget's 31-pixel bar of seven image buttons (sharing, camera, microphone,
// minimise, a flat-style extra, the recording indicator and the view mode), reporting clicks to
// its parent as WM_COMMAND with the button index. Clicks beside every visible button fall
// through to the window beneath.
#pragma once

#include <array>
#include <string>

#include "ToolButton.h"
#include "WindowProcBase.h"
#include "platform/window/SoftwareDC.h"

class ToolbarWindow : public WindowProcBase {
 public:
  static constexpr int kButtons = 7;
  static constexpr int kHeight = 31;
  static constexpr int kWidth = 240;
  static constexpr int kIndicatorButton = 5;
  static constexpr int kViewModeButton = 6;
  static constexpr kst::platform::COLORREF kBackground = kst::platform::RGB(48, 48, 48);
  static constexpr kst::platform::UINT WM_COMMAND = 0x0111;

  ToolbarWindow() = default;
  ~ToolbarWindow() override;

  // flag (multi-view: a view-mode button and the bar at the top) and flatStyle are set before.
  bool create(kst::platform::HWND parentWindow, int y);
  bool onMessage(kst::platform::UINT message, kst::platform::WPARAM wParam, kst::platform::LPARAM lParam,
                 kst::platform::LRESULT* result) override;
  void setButtonState(int index, int state);
  void setButtonTooltip(int index, int state, const std::string& text);
  void setButtonVisible(int index, bool visible);
  void relayout();
  void reposition();
  void destroyWindows();
  // The icon and highlight rectangles of every button for a client width.
  void layout(int clientWidth);
  // The strip's resource id for the style and the view flag.
  int stripResource() const;

  kst::platform::Bitmap32 strip;
  std::array<kst::platform::RECT, kButtons> iconRects{};
  std::array<kst::platform::RECT, kButtons> highlightRects{};
  std::array<ToolButton, kButtons> buttons;
  bool flatStyle = false;
  bool indicator = false;

 private:
  void paint();
  int buttonAt(kst::platform::POINT client) const;
  kst::platform::POINT clientPoint(kst::platform::LPARAM screenPoint) const;
};
