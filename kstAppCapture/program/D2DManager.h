// A small painter on a texture of the duplication manager: the application capture's background
// and grey rectangles over other processes' windows. A paint whose target was lost recreates it
// in place and reports 1 for that paint.
#pragma once

#include <cstdint>

#include "kstAppCapture/program/KSTDuplicationManager.h"

namespace kst::appcapture {

constexpr std::uint32_t D2DERR_RECREATE_TARGET = 0x8899000C;
// Opaque BGRA words: background r 0.16 g 0.32 b 0.49, brush r 0.55 g 0.555 b 0.55.
constexpr std::uint32_t kD2DBackground = 0xFF29527Du;
constexpr std::uint32_t kD2DBrush = 0xFF8C8E8Cu;

class D2DManager {
 public:
  D2DManager() = default;
  virtual ~D2DManager() { releaseTarget(); }
  D2DManager(const D2DManager&) = delete;
  D2DManager& operator=(const D2DManager&) = delete;

  int createD2DFactory(Texture* texture);
  int createD2DRenderTarget();
  int paintBackground();
  int paintOverlappingRects(const pc::MetaRect& rect);
  void releaseTarget() { target_ = nullptr; }
  // How many render targets were made (a recreated one counts again).
  int targetsCreated() const { return targetsCreated_; }

 protected:
  // Ends a paint; the result a real device would give (D2DERR_RECREATE_TARGET when it was lost).
  virtual std::uint32_t endDraw() { return 0; }

 private:
  int finish(const char* recreateText);

  Texture* surface_ = nullptr;
  Texture* target_ = nullptr;
  int targetsCreated_ = 0;
};

}  // namespace kst::appcapture
