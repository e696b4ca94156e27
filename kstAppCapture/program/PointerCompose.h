// The pointer drawn into a composed frame, in software: monochrome and masked-colour shapes are
// combined with the screen beneath them, then the result is alpha-blended onto the target. Shapes
// come from other clients' cursors, so every read and write is clipped to the buffers given.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/capture/DuplicationSource.h"

namespace kst::appcapture {

// A 32-bit BGRA surface, rows top-down; pitch in 32-bit words.
struct Surface {
  std::uint32_t* pixels = nullptr;
  int width = 0, height = 0;
  int pitch = 0;
};

struct PointerInfo {
  std::vector<std::uint8_t> shapeBuffer;
  platform::capture::PointerShapeInfo shapeInfo;
  std::int32_t x = 0, y = 0;  // relative to the output
  bool visible = false;
  std::uint32_t bufferSize = 0;
  std::int64_t lastTimeStamp = 0;
};

// The pointer's pixels where it lands on the screen.
struct CombinedPointer {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // width x height
};

// Combines a monochrome (monochrome true) or masked-colour shape at the pointer's position with
// the screen. False when nothing of it lands on the screen or the shape is malformed (its pitch
// too small for its width, its buffer too small for pitch x height).
bool ProcessMonoMask(bool monochrome, const Surface& screen, const PointerInfo& pointer,
                     CombinedPointer* out);

enum class PointerDraw { kDrawn, kNothing, kBadShape };

// Draws the pointer onto target, combining with background (same size as target). kNothing when
// the pointer lies wholly outside; kBadShape for an unknown type or a malformed shape.
PointerDraw drawPointer(const Surface& target, const Surface& background, const PointerInfo& pointer);

}  // namespace kst::appcapture
