// The pointer as the display shows it (XFIXES), blended over a picture of a screen area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/window/Window.h"

namespace kst::appcapture {

// bgra: width x height pixels of four bytes, rows pitch bytes apart, showing area (screen
// coordinates). Nothing is drawn when the pointer is outside the area or there is no display.
void drawDisplayCursor(std::uint8_t* bgra, int width, int height, std::size_t pitch,
                       const platform::RECT& area);

}  // namespace kst::appcapture
