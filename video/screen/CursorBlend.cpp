/*
 * Draws the pointer into a screen copy: its corner is moved into image coordinates, its rectangle
 * is clipped to the image, and what remains is blended pixel by pixel.
 */
#include "CursorBlend.h"

#include <algorithm>
#include <cstdint>

namespace KST {

void blendCursor(ScreenImage& image, const kst::platform::RECT& monitor, const CursorImage& cursor) {
  if (cursor.x < monitor.left || cursor.x >= monitor.right || cursor.y < monitor.top || cursor.y >= monitor.bottom)
    return;
  if (cursor.width <= 0 || cursor.height <= 0 ||
      cursor.pixels.size() < std::size_t(cursor.width) * std::size_t(cursor.height))
    return;
  if (image.pixels.size() < std::size_t(std::max(image.width, 0)) * std::size_t(std::max(image.height, 0))) return;
  // 64-bit: the hot spot and the position are the other client's numbers.
  const std::int64_t ox = std::int64_t(cursor.x) - cursor.hotX - monitor.left;
  const std::int64_t oy = std::int64_t(cursor.y) - cursor.hotY - monitor.top;
  // The bounds are in cursor coordinates. With ox = -5 drawing starts at column 5; with ox = 95 in
  // an image 100 wide it stops before column 5. A cursor wholly outside gives an empty range.
  const std::int64_t firstX = std::max<std::int64_t>(0, -ox), lastX = std::min<std::int64_t>(cursor.width, image.width - ox);
  const std::int64_t firstY = std::max<std::int64_t>(0, -oy), lastY = std::min<std::int64_t>(cursor.height, image.height - oy);
  for (std::int64_t cy = firstY; cy < lastY; ++cy) {
    for (std::int64_t cx = firstX; cx < lastX; ++cx) {
      const std::uint32_t src = cursor.pixels[std::size_t(cy * cursor.width + cx)];
      const std::uint32_t a = src >> 24;
      std::uint32_t& dst = image.pixels[std::size_t((oy + cy) * image.width + ox + cx)];
      std::uint32_t out = 0;
      // Premultiplied: the cursor plus what it lets through of the screen.
      for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
        // Adding 127 rounds the division to the nearest value. The cap catches colours above their
        // alpha: s = 200, a = 100, d = 255 would give 355 and spill into the next channel.
        out |= std::min<std::uint32_t>(255, s + (d * (255 - a) + 127) / 255) << shift;
      }
      dst = out;
    }
  }
}

}  // namespace KST
