/*
 * Paints solid colours straight into the pixels of a texture that it is given and does not own.
 * createD2DFactory remembers the texture as the surface and makes it the target; each paint draws
 * if there is a target and then goes through finish, which sets up a lost target again.
 */
#include "kstAppCapture/program/D2DManager.h"

#include <algorithm>

#include "kstAppCapture/program/CaptureLog.h"

namespace kst::appcapture {

int D2DManager::createD2DFactory(Texture* texture) {
  surface_ = texture;
  return createD2DRenderTarget();
}

int D2DManager::createD2DRenderTarget() {
  if (!surface_ || surface_->pixels.empty()) {
    captureLog().write("Direct2D: Unable to get surface QueryInterface Failed- Error Code:%08X\n",
                       0x80004002u);
    return 1;
  }
  target_ = surface_;
  ++targetsCreated_;
  return 0;
}

// The recreated target is ready for the next paint, but the lost paint is not repeated: the caller
// sees 1 and has to paint again.
int D2DManager::finish(const char* recreateText) {
  if (endDraw() != D2DERR_RECREATE_TARGET) return 0;
  captureLog().write("%s", recreateText);
  releaseTarget();
  createD2DRenderTarget();
  return 1;
}

int D2DManager::paintBackground() {
  if (target_) std::fill(target_->pixels.begin(), target_->pixels.end(), kD2DBackground);
  return finish("Direct2D: paintBackground EndDraw Failed Error: D2DERR_RECREATE_TARGET");
}

int D2DManager::paintOverlappingRects(const pc::MetaRect& rect) {
  if (target_) {
    // Pixels whose centres lie inside the rectangle, clipped to the target.
    const int left = std::max(0, std::min(rect.left, rect.right));
    // min and max put swapped corners in order: top 90 and bottom 50 fill rows 50 to 89.
    const int top = std::max(0, std::min(rect.top, rect.bottom));
    const int right = std::min(target_->width, std::max(rect.left, rect.right));
    const int bottom = std::min(target_->height, std::max(rect.top, rect.bottom));
    for (int y = top; y < bottom; ++y)
      std::fill_n(target_->pixels.begin() + static_cast<std::ptrdiff_t>(y) * target_->width + left,
                  std::max(0, right - left), kD2DBrush);
  }
  return finish("Direct2D: paintOverlappingRects EndDraw Failed Error: D2DERR_RECREATE_TARGET");
}

}  // namespace kst::appcapture
