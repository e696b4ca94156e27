// The sharer's cursor drawn by the receivers over a shared screen: its position arrives as
// fractions of the picture, its type as a shape number, apart from the video. Updates and
// drawing come from different threads; every operation holds the overlay's lock throughout.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/window/SoftwareDC.h"

class MouseOverlay {
 public:
  MouseOverlay();

  // The project's image for the shape (through cursorIdForType; unknown shapes give the arrow).
  void loadCursorImage(std::int32_t cursorType);
  // x and y in 16.16 fixed point (65536 = the full width or height).
  void setPosition(std::int32_t x, std::int32_t y);
  void setFrameSize(std::int32_t width, std::int32_t height);
  // The cursor's top-left corner at (floor(width * x), floor(height * y)); the hot spot is not
  // subtracted.
  void draw(kst::platform::SoftwareDC& dc);

 private:
  float x_ = 0;
  float y_ = 0;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  const kst::platform::Bitmap32* cursor_ = nullptr;
  std::mutex lock_;
};
