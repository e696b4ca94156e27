// Capture mechanism 1: one application copied from the screen of the captured monitor, inside
// the region of its windows, over a fixed background, with grey where other windows lie above
// them, and the cursor; rows bottom-up into the frame mapping. Copies only what the target has
// acknowledged through the hook library's ping.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kstAppCapture/program/kstCapture.h"

namespace kst::appcapture {

// A 32-bit image (blue, green, red, reserved), rows top-down while it is composed.
struct GdiImage {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  void fill(const platform::RECT& rect, std::uint32_t colour);
};

class kstAppCapture2 final : public kstCapture {
 public:
  // backgroundBrush (red 28, green 72, blue 110) and maskBrush (grey 0x808080) as image words.
  static constexpr std::uint32_t kBackgroundPixel = 0x001C486E, kMaskPixel = 0x00808080;
  ~kstAppCapture2() override;
  int init(const CaptureSetUp& setUp) override;
  void destroy() override;
  int capture() override;

  // The window's region relative to the monitor, less the windows above it, which are painted
  // grey into the image.
  WindowRegion buildTargetRegion(platform::HWND window, GdiImage& image, const platform::RECT& monitor,
                                 const std::vector<platform::HWND>& topLevels);
  // The pointer as the display shows it, blended over a picture of the monitor.
  static void drawCursor(GdiImage& image, const platform::RECT& monitor);
  static bool getMonitorRectAndScale(platform::HMONITOR monitor, platform::RECT* rect, int* bitsPerPixel);
  static void scaleRect(platform::RECT* rect, float factorX, float factorY);

  // Runs in every composition between the walk over the target's windows and the screen read:
  // the seam where tests change the target while a frame is being composed.
  std::function<void()> compositionHook;

 private:
  bool animationDisabledByUs = false;
  std::uint32_t dpiAwareForSecondary = 0;
  bool targetBroughtToFront = false;
  bool initialised = false;
};

}  // namespace kst::appcapture
