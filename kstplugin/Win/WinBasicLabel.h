// The presenter widget's "No Video" child: a black area with a grey centred text and, while
// recording, the red indicator in its corner. Clicks fall through to the widget (which drags)
// except on the indicator.
#pragma once

#include <string>

#include "ToolTipWindow.h"
#include "WindowProcBase.h"
#include "platform/window/SoftwareDC.h"

class WinBasicLabel : public WindowProcBase {
 public:
  static constexpr int kIndicatorWidth = 25;
  static constexpr int kIndicatorHeight = 23;

  WinBasicLabel() = default;
  ~WinBasicLabel() override;

  // flag holds the widget's multi-view switch, set before.
  bool create(kst::platform::HWND parentWindow, int y);
  void setText(const std::string& text);
  void setShowIndicator(bool on);
  void destroyWindows();
  bool onMessage(kst::platform::UINT message, kst::platform::WPARAM wParam, kst::platform::LPARAM lParam,
                 kst::platform::LRESULT* result) override;
  bool onIndicator(kst::platform::POINT client) const;

  std::string text = "No Video";
  kst::platform::Bitmap32 spriteBitmap;  // the indicator's cell of image 99
  ToolTipWindow indicatorTooltip;
  bool showIndicator = false;

 private:
  void paint();
};
