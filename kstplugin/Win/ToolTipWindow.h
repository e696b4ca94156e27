// A tooltip for one rectangle of a host window, drawn in a pop-up of its own
// ("KSTToolTipWindow"): it shows once the pointer has rested over the rectangle for the initial
// delay and goes after the auto-pop delay. There is no system tooltip control to ask for those
// delays, so they keep their defaults.
#pragma once

#include <cstdint>
#include <string>

#include "WindowProcBase.h"
#include "platform/window/SoftwareDC.h"

class ToolTipWindow : public WindowProcBase {
 public:
  static constexpr kst::platform::UINT_PTR kHoverTimer = 77;
  static constexpr kst::platform::UINT kHoverTimerMs = 100;

  ToolTipWindow() = default;
  ~ToolTipWindow() override;

  // Tool rectangle in the host's client coordinates; true when the pop-up exists.
  bool create(kst::platform::HWND host, int x, int y, int width, int height);
  void createTooltip(const std::string& text);
  void setToolRect(const kst::platform::RECT& rect);
  void relayMouseMessage(const kst::platform::MSG& message);
  void destroyWindows();
  bool onMessage(kst::platform::UINT message, kst::platform::WPARAM wParam, kst::platform::LPARAM lParam,
                 kst::platform::LRESULT* result) override;
  void hoverCheck();

  kst::platform::HWND host = 0;
  bool created = false;
  std::string font = "Sans-9";
  kst::platform::COLORREF backgroundColour = kst::platform::RGB(255, 255, 255);
  kst::platform::COLORREF textColour = kst::platform::RGB(0, 0, 0);
  std::string text;
  kst::platform::RECT textRect{};
  int marginLeft = 6, marginTop = 2, marginRight = 8, marginBottom = 3;
  std::uint32_t autoPopMs = 5000;
  std::uint32_t initialMs = 500;
  bool visible = false;
  bool hoverPending = false;
  bool hoverShown = false;
  std::uint32_t hoverStart = 0;
  std::uint32_t shownTick = 0;
  kst::platform::RECT toolRect{};

 private:
  bool cursorInTool(kst::platform::POINT* cursor) const;
  void show(kst::platform::POINT cursor);
  void hide();
  void paint();
};
