// The coloured frame of four thin topmost windows around the shared monitor: click-through,
// following the monitor's size every 500 ms, fading from opaque to half transparent after 5 s.
// With the info bar it also owns the bar. Lives on the border thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "SharingBorderInfoBar.h"
#include "platform/monitors/Monitors.h"

namespace kst::video {

inline constexpr const char* kBorderClass = "KSTBorder";
constexpr platform::COLORREF kScreenBorderColour = platform::RGB(95, 245, 0);
constexpr platform::COLORREF kApplicationBorderColour = platform::RGB(0, 132, 216);

class SharingBorder {
 public:
  static constexpr int kThickness = 5;
  static constexpr platform::UINT_PTR kFollowTimer = 22, kFadeDelayTimer = 23, kFadeTimer = 24;
  static constexpr platform::UINT kFollowMs = 500, kFadeDelayMs = 5000, kFadeStepMs = 200;

  bool create(platform::HMONITOR monitor, platform::COLORREF colour, bool infoBar, bool windows8OrLater);
  void destroy();
  // Left, right, top and bottom edge of the monitor rectangle.
  static std::array<platform::RECT, 4> edges(const platform::RECT& monitor);

  std::array<platform::HWND, 4> windows{};
  std::array<platform::RECT, 4> rects{};
  platform::COLORREF colour = 0;
  platform::HMONITOR monitor = 0;
  std::uint8_t alpha = 255;
  std::atomic<bool> fading{false};  // the fade's timer runs
  SharingBorderInfoBar bar;
  bool infoBarEnabled = false;

 private:
  static platform::LRESULT procedure(platform::HWND, platform::UINT, platform::WPARAM, platform::LPARAM);
  void onTimer(platform::UINT_PTR id);
  void paint(platform::HWND window);
};

}  // namespace kst::video
