// An image button of the toolbar: drawn from a cell of an icon strip chosen by its state, with
// hover and press highlighting (flat style), dimming, blinking and one tooltip text per state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ToolTipWindow.h"
#include "platform/window/SoftwareDC.h"

class ToolButton {
 public:
  static constexpr std::uint32_t kBlinkOnMs = 700;
  static constexpr std::uint32_t kBlinkOffMs = 300;
  static constexpr kst::platform::COLORREF kHoverColour = kst::platform::RGB(61, 61, 61);
  static constexpr kst::platform::COLORREF kPressColour = kst::platform::RGB(85, 85, 85);

  ToolButton() = default;
  ~ToolButton();
  ToolButton(const ToolButton&) = delete;
  ToolButton& operator=(const ToolButton&) = delete;

  void create(kst::platform::HWND host, const kst::platform::RECT& iconRect, int buttonIndex);
  void setImage(const kst::platform::Bitmap32* strip, int xOffset, int cellWidth, int stateCount, bool blinking);
  void setStateTooltip(int state, const std::string& text);
  void setVisible(bool visible);
  void draw(kst::platform::SoftwareDC& dc);
  void destroyWindows();
  void onBlinkTick();

  bool hitTest(kst::platform::POINT point) const;
  void setIconRect(const kst::platform::RECT& rect);
  void setHover(bool on);
  void setPressed(bool on);
  void relayMouseMessage(const kst::platform::MSG& message);
  // The cell drawn now and the constant alpha it is blended with.
  int drawnCell() const { return xOffset + state * cellWidth; }
  std::uint8_t drawAlpha() const;
  // Shows the current state's tooltip text when the state lies within the count and has one.
  void showStateTooltip();

  kst::platform::RECT iconRect{};
  kst::platform::RECT highlightRect{};
  kst::platform::HWND host = 0;
  int state = 0;
  int stateCount = 1;
  bool blinking = false;
  int index = 0;
  const kst::platform::Bitmap32* strip = nullptr;
  int xOffset = 0;
  int cellWidth = 0;
  ToolTipWindow tooltip;
  bool visible = true;
  bool phase = true;
  bool hover = false;
  bool pressed = false;
  bool enabled = true;
  bool stateDrawing = false;
  bool dimmed = false;
  std::uint32_t blinkTick = 0;
  kst::platform::UINT_PTR blinkTimer = 0;
  std::map<int, std::string> tooltips;

 private:
  void repaintHost(bool erase);
  void stopBlinking();
};
