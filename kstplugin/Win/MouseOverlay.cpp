/*
 * Keeps the latest cursor image, position and frame size, and combines them only when drawing, so
 * updates may arrive in any order.
 */
#include "MouseOverlay.h"

#include <algorithm>
#include <cmath>

#include "CursorImages.h"
#include "winUtils.h"

MouseOverlay::MouseOverlay() {
  loadCursorImage(0);
}

void MouseOverlay::loadCursorImage(std::int32_t cursorType) {
  std::lock_guard guard(lock_);
  // Only the address is kept, so the image must outlive its use here.
  cursor_ = &cursorImage(cursorIdForType(cursorType));
}

void MouseOverlay::setPosition(std::int32_t x, std::int32_t y) {
  std::lock_guard guard(lock_);
  x_ = static_cast<float>(x) / 65536.0f;
  y_ = static_cast<float>(y) / 65536.0f;
}

void MouseOverlay::setFrameSize(std::int32_t width, std::int32_t height) {
  std::lock_guard guard(lock_);
  width_ = width;
  height_ = height;
}

void MouseOverlay::draw(kst::platform::SoftwareDC& dc) {
  std::lock_guard guard(lock_);
  if (!cursor_) return;
  // Positions far outside the picture are clipped by the blend; clamp before the conversion.
  const auto at = [](std::int32_t size, float fraction) {
    // With width 1920, x = 32768 becomes 0.5 and lands on 960; a fraction near 32768 would give
    // about 62.9 million and is held at 1000000.
    const double v = std::floor(static_cast<double>(size) * fraction);
    return static_cast<int>(std::clamp(v, -1e6, 1e6));
  };
  dc.alphaBlend(at(width_, x_), at(height_, y_), *cursor_);
}
