// What the screen capturer reads from the display: the monitors, the current cursor, and
// copies of the screen. The X11 desktop opens a connection of its own, used from the capture
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/monitors/Monitors.h"

namespace KST {

// A copy of a screen rectangle: 32-bit words 0x00RRGGBB, rows top-down, `bitsPerPixel` the
// display's own depth (16-bit pixels are already expanded).
struct ScreenImage {
  int width = 0, height = 0;
  int bitsPerPixel = 32;
  std::vector<std::uint32_t> pixels;
};

// The pointer's picture, premultiplied 0xAARRGGBB words, and where it is on the screen.
struct CursorImage {
  int x = 0, y = 0;  // the pointer position (the hot spot), screen coordinates
  int hotX = 0, hotY = 0;
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

class ScreenDesktop {
 public:
  virtual ~ScreenDesktop() = default;
  virtual std::vector<kst::platform::MONITORINFO> monitors() = 0;
  // Bits per pixel of the display; 0 when there is no display.
  virtual int bitsPerPixel() = 0;
  virtual bool copyScreen(const kst::platform::RECT& rect, ScreenImage* image) = 0;
  // The name of the cursor that shows now; empty when it has none or it cannot be read.
  virtual std::string cursorName() = 0;
  virtual bool cursorImage(CursorImage* image) = 0;
};

std::unique_ptr<ScreenDesktop> openX11ScreenDesktop();

// The machine's physical cores (the logical processors when they cannot be told apart).
int physicalCoreCount();

}  // namespace KST
