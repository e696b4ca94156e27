/*
 * Draws a software mouse pointer into a 32-bit frame. drawPointer chooses by shape type: colour
 * shapes are blended straight onto the target, while monochrome and masked-colour shapes first
 * pass through ProcessMonoMask, which mixes them with the background into a temporary picture.
 * Both paths check the shape's pitch and buffer size and clip both axes before the pixel loops,
 * which therefore hold no bounds tests. No state is kept between calls.
 */
#include "kstAppCapture/program/PointerCompose.h"

#include <algorithm>

namespace kst::appcapture {

namespace pc = platform::capture;

namespace {

// The visible span of a shape of length `size` at `pos` on an axis of `limit` pixels.
struct Span {
  int start = 0, skip = 0, length = 0;
};

// Computed in 64 bits so that pos + size cannot overflow for 32-bit inputs. Size 10 at pos -3 on a
// 1920-pixel axis gives start 0, skip 3, length 7; a shape wholly outside gives length 0.
Span clipSpan(std::int64_t pos, std::int64_t size, std::int64_t limit) {
  const std::int64_t begin = std::max<std::int64_t>(pos, 0);
  const std::int64_t end = std::min<std::int64_t>(pos + size, limit);
  Span span;
  if (end <= begin) return span;
  span.start = static_cast<int>(begin);
  span.skip = static_cast<int>(begin - pos);
  span.length = static_cast<int>(end - begin);
  return span;
}

// Counts the full pitch for the last row as well, so its padding must be in the buffer too.
bool shapeFits(const PointerInfo& pointer, std::uint64_t rowBytes, std::uint64_t rows) {
  const auto& info = pointer.shapeInfo;
  if (info.pitch < rowBytes) return false;
  return static_cast<std::uint64_t>(info.pitch) * rows <= pointer.shapeBuffer.size();
}

// Adding 127 rounds to nearest: s 200, d 100, alpha 127 give 38327 / 255 = 150, where plain
// division gives 149. The result's top byte is the source's alpha.
std::uint32_t blend(std::uint32_t src, std::uint32_t dst) {
  const std::uint32_t a = src >> 24;
  std::uint32_t out = src & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const std::uint32_t s = (src >> shift) & 0xFF, d = (dst >> shift) & 0xFF;
    out |= ((s * a + d * (255 - a) + 127) / 255) << shift;
  }
  return out;
}

}  // namespace

bool ProcessMonoMask(bool monochrome, const Surface& screen, const PointerInfo& pointer,
                     CombinedPointer* out) {
  const auto& info = pointer.shapeInfo;
  const std::uint64_t fullHeight = info.height;
  // A monochrome buffer stacks the AND mask above an equally large XOR mask, so 64 stored rows
  // make a 32-row pointer.
  const std::uint64_t height = monochrome ? fullHeight / 2 : fullHeight;
  const std::uint64_t rowBytes = monochrome ? (static_cast<std::uint64_t>(info.width) + 7) / 8
                                            : static_cast<std::uint64_t>(info.width) * 4;
  if (!shapeFits(pointer, rowBytes, monochrome ? height * 2 : height)) return false;
  const Span xs = clipSpan(pointer.x, info.width, screen.width);
  const Span ys = clipSpan(pointer.y, static_cast<std::int64_t>(height), screen.height);
  if (xs.length == 0 || ys.length == 0) return false;

  out->left = xs.start;
  out->top = ys.start;
  out->width = xs.length;
  out->height = ys.length;
  out->pixels.assign(static_cast<std::size_t>(xs.length) * ys.length, 0);
  const std::uint8_t* shape = pointer.shapeBuffer.data();
  for (int r = 0; r < ys.length; ++r) {
    const std::uint32_t* below =
        screen.pixels + static_cast<std::size_t>(ys.start + r) * screen.pitch + xs.start;
    std::uint32_t* dst = out->pixels.data() + static_cast<std::size_t>(r) * xs.length;
    const std::size_t shapeRow = static_cast<std::size_t>(r + ys.skip);
    if (monochrome) {
      // The leftmost pixel is the highest bit. With 3 columns clipped the mask starts at 0x10, and
      // at c = 5 it is back at 0x80 just as byte becomes 1.
      std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (xs.skip % 8));
      for (int c = 0; c < xs.length; ++c) {
        const std::size_t byte = static_cast<std::size_t>(c + xs.skip) / 8;
        const bool andBit = shape[byte + shapeRow * info.pitch] & mask;
        const bool xorBit = shape[byte + (shapeRow + height) * info.pitch] & mask;
        const std::uint32_t and32 = andBit ? 0xFFFFFFFFu : 0xFF000000u;
        const std::uint32_t xor32 = xorBit ? 0x00FFFFFFu : 0u;
        // AND 0 gives black and AND 1 keeps the screen; XOR 1 then inverts that to white or the
        // inverted screen colour. The top byte stays the screen's and becomes the alpha in
        // drawPointer's blend.
        dst[c] = (below[c] & and32) ^ xor32;
        mask = mask == 0x01 ? 0x80 : static_cast<std::uint8_t>(mask >> 1);
      }
    } else {
      for (int c = 0; c < xs.length; ++c) {
        const std::uint8_t* p = shape + shapeRow * info.pitch + static_cast<std::size_t>(c + xs.skip) * 4;
        const std::uint32_t s = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        // The top byte is a mask, not an alpha: non-zero XORs the colour with the screen, zero
        // replaces the screen. Either way the result is made opaque.
        dst[c] = (s & 0xFF000000u) ? ((below[c] ^ s) | 0xFF000000u) : (s | 0xFF000000u);
      }
    }
  }
  return true;
}

PointerDraw drawPointer(const Surface& target, const Surface& background, const PointerInfo& pointer) {
  const auto& info = pointer.shapeInfo;
  if (info.type == pc::kPointerMonochrome || info.type == pc::kPointerMaskedColor) {
    CombinedPointer combined;
    if (!ProcessMonoMask(info.type == pc::kPointerMonochrome, background, pointer, &combined)) {
      const std::uint64_t height = info.type == pc::kPointerMonochrome ? info.height / 2 : info.height;
      const std::uint64_t rowBytes =
          info.type == pc::kPointerMonochrome ? (info.width + 7ull) / 8 : info.width * 4ull;
      // ProcessMonoMask returns false both for a malformed shape and for one off the screen;
      // repeating the size check tells them apart.
      return shapeFits(pointer, rowBytes, info.type == pc::kPointerMonochrome ? height * 2 : height)
                 ? PointerDraw::kNothing
                 : PointerDraw::kBadShape;
    }
    // The ranges were clipped to background, so these writes stay in bounds only while target has
    // the same size.
    for (int r = 0; r < combined.height; ++r) {
      std::uint32_t* dst =
          target.pixels + static_cast<std::size_t>(combined.top + r) * target.pitch + combined.left;
      const std::uint32_t* src = combined.pixels.data() + static_cast<std::size_t>(r) * combined.width;
      for (int c = 0; c < combined.width; ++c) dst[c] = blend(src[c], dst[c]);
    }
    return PointerDraw::kDrawn;
  }
  if (info.type != pc::kPointerColor) return PointerDraw::kBadShape;
  // Checked before clipping, so a malformed shape is reported even when it lies off the target.
  if (!shapeFits(pointer, static_cast<std::uint64_t>(info.width) * 4, info.height))
    return PointerDraw::kBadShape;
  const Span xs = clipSpan(pointer.x, info.width, target.width);
  const Span ys = clipSpan(pointer.y, info.height, target.height);
  if (xs.length == 0 || ys.length == 0) return PointerDraw::kNothing;
  for (int r = 0; r < ys.length; ++r) {
    std::uint32_t* dst = target.pixels + static_cast<std::size_t>(ys.start + r) * target.pitch + xs.start;
    const std::uint8_t* row = pointer.shapeBuffer.data() + static_cast<std::size_t>(r + ys.skip) * info.pitch;
    for (int c = 0; c < xs.length; ++c) {
      const std::uint8_t* p = row + static_cast<std::size_t>(c + xs.skip) * 4;
      const std::uint32_t s = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      dst[c] = blend(s, dst[c]);
    }
  }
  return PointerDraw::kDrawn;
}

}  // namespace kst::appcapture
