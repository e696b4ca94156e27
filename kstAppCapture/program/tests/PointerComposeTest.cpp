// Pointer composition in software: clipping at every edge, the monochrome and masked-colour
// rules, shapes that do not fit their own description, the grey patch and the painter.
#include <gtest/gtest.h>

#include <climits>

#include "kstAppCapture/program/D2DManager.h"
#include "kstAppCapture/program/PointerCompose.h"

namespace kst::appcapture {
namespace {

using platform::capture::kPointerColor;
using platform::capture::kPointerMaskedColor;
using platform::capture::kPointerMonochrome;

struct Screen {
  std::vector<std::uint32_t> pixels;
  int width, height;
  Screen(int w, int h, std::uint32_t fill)
      : pixels(static_cast<std::size_t>(w) * h, fill), width(w), height(h) {}
  // The Surface points into this vector and owns nothing, so the Screen must outlive it. The last
  // field is the row step in pixels, not bytes.
  Surface surface() { return {pixels.data(), width, height, width}; }
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

void putWord(std::vector<std::uint8_t>& buffer, std::size_t offset, std::uint32_t word) {
  // The low byte goes first, so 0xFF0000FF is stored as FF 00 00 FF: blue, green, red, then alpha
  // or mask.
  for (int i = 0; i < 4; ++i) buffer[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// A 4 x 4 masked-colour shape whose words name their own column and row (mask byte 0).
PointerInfo namedShape(int x, int y) {
  PointerInfo pointer;
  // Pitch is in bytes: 4 pixels of 4 bytes make 16, and 4 such rows fill the 64-byte buffer
  // exactly.
  pointer.shapeInfo = {kPointerMaskedColor, 4, 4, 16, 0, 0};
  pointer.shapeBuffer.resize(64);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      putWord(pointer.shapeBuffer, r * 16 + c * 4, static_cast<std::uint32_t>(r << 8 | c));
  pointer.x = x;
  pointer.y = y;
  pointer.visible = true;
  pointer.bufferSize = 64;
  return pointer;
}

TEST(PointerCompose, ClipsAtEveryEdge) {
  struct Case {
    const char* name;
    int x, y;
    // The first four fields are the part left on the 8 x 8 screen; skipX and skipY are the shape's
    // columns and rows cut off at its left and top. At x = -3 a 4-wide shape keeps one column and
    // skips 3. Cuts at the right or bottom only shrink the size and skip nothing.
    int left, top, width, height, skipX, skipY;
  };
  const Case cases[] = {
      {"inside", 2, 2, 2, 2, 4, 4, 0, 0}, {"left", -3, 1, 0, 1, 1, 4, 3, 0},
      {"top", 1, -2, 1, 0, 4, 2, 0, 2},   {"right", 6, 1, 6, 1, 2, 4, 0, 0},
      {"bottom", 1, 7, 1, 7, 4, 1, 0, 0}, {"corner", -1, -1, 0, 0, 3, 3, 1, 1},
  };
  for (const auto& c : cases) {
    Screen screen(8, 8, 0xFF101010u);
    CombinedPointer out;
    ASSERT_TRUE(ProcessMonoMask(false, screen.surface(), namedShape(c.x, c.y), &out)) << c.name;
    EXPECT_EQ(out.left, c.left) << c.name;
    EXPECT_EQ(out.top, c.top) << c.name;
    ASSERT_EQ(out.width, c.width) << c.name;
    ASSERT_EQ(out.height, c.height) << c.name;
    // With mask byte 0 the shape's colour replaces the screen's and alpha becomes FF, so each
    // pixel tells which shape word it came from. In the corner case the first pixel must be
    // 0xFF000101, row 1 and column 1 of the shape.
    for (int r = 0; r < c.height; ++r)
      for (int col = 0; col < c.width; ++col)
        EXPECT_EQ(out.pixels[r * c.width + col],
                  0xFF000000u | static_cast<std::uint32_t>((r + c.skipY) << 8 | (col + c.skipX)))
            << c.name << " " << r << "," << col;
  }
}

TEST(PointerCompose, MonochromeKeepsTheScreensAlpha) {
  // One row of 8 pixels: AND mask above XOR mask. Columns 0..3 are AND/XOR 1/1, 1/0, 0/1, 0/0.
  PointerInfo pointer;
  // The height of 2 counts both masks, so the pointer is one row high. A pitch of 1 byte carries 8
  // columns.
  pointer.shapeInfo = {kPointerMonochrome, 8, 2, 1, 0, 0};
  // The highest bit is the leftmost column. The first byte is the AND mask, the second the XOR
  // mask.
  pointer.shapeBuffer = {0b11000000, 0b10100000};
  pointer.bufferSize = 2;
  pointer.visible = true;
  Screen screen(8, 1, 0x80123456u);
  CombinedPointer out;
  ASSERT_TRUE(ProcessMonoMask(true, screen.surface(), pointer, &out));
  // The screen colour is ANDed and then XORed with masks spread over 24 bits: 0x123456 ^ 0xFFFFFF
  // = 0xEDCBA9. The alpha 0x80 takes part in neither step.
  EXPECT_EQ(out.pixels[0], 0x80EDCBA9u);  // inverted
  EXPECT_EQ(out.pixels[1], 0x80123456u);  // unchanged
  EXPECT_EQ(out.pixels[2], 0x80FFFFFFu);  // white
  EXPECT_EQ(out.pixels[3], 0x80000000u);  // black
  // Shifted one pixel off the left edge, the bit mask starts at the shape's second column.
  pointer.x = -1;
  ASSERT_TRUE(ProcessMonoMask(true, screen.surface(), pointer, &out));
  ASSERT_EQ(out.width, 7);
  EXPECT_EQ(out.pixels[0], 0x80123456u);
  EXPECT_EQ(out.pixels[1], 0x80FFFFFFu);
}

TEST(PointerCompose, MaskedColourXorsOnlyWhereTheMaskIsSet) {
  PointerInfo pointer;
  pointer.shapeInfo = {kPointerMaskedColor, 2, 1, 8, 0, 0};
  pointer.shapeBuffer.resize(8);
  putWord(pointer.shapeBuffer, 0, 0x00AABBCCu);
  putWord(pointer.shapeBuffer, 4, 0xFF0000FFu);
  pointer.bufferSize = 8;
  Screen screen(2, 1, 0x00112233u);
  CombinedPointer out;
  ASSERT_TRUE(ProcessMonoMask(false, screen.surface(), pointer, &out));
  EXPECT_EQ(out.pixels[0], 0xFFAABBCCu);
  // Mask FF XORs the colours, 0x112233 ^ 0x0000FF = 0x1122CC. Alpha comes out as FF although the
  // screen's was 0, unlike the monochrome rule.
  EXPECT_EQ(out.pixels[1], 0xFF1122CCu);
}

TEST(PointerCompose, ShapesThatDoNotFitAreNotDrawn) {
  struct Case {
    const char* name;
    std::uint32_t type, width, height, pitch;
    std::size_t bufferBytes;
    int x, y;
    PointerDraw expected;
  };
  // kBadShape means the description contradicts itself or its buffer; kNothing means a sound shape
  // that lies wholly off the screen. Four colour pixels need a pitch of 16, sixteen monochrome
  // columns need 2, and 63 bytes is one short of 16 * 4. The huge shape's pitch is just wide
  // enough, so it has to be refused for its other fields. At INT_MAX and INT_MIN the edge
  // arithmetic must not overflow.
  const Case cases[] = {
      {"colour pitch below width", kPointerColor, 4, 2, 8, 64, 0, 0, PointerDraw::kBadShape},
      {"masked pitch below width", kPointerMaskedColor, 4, 2, 12, 64, 0, 0, PointerDraw::kBadShape},
      {"mono pitch below width", kPointerMonochrome, 16, 4, 1, 64, 0, 0, PointerDraw::kBadShape},
      {"buffer shorter than pitch x height", kPointerColor, 4, 4, 16, 63, 0, 0, PointerDraw::kBadShape},
      {"unknown type", 3, 2, 2, 8, 64, 0, 0, PointerDraw::kBadShape},
      {"far right", kPointerColor, 4, 4, 16, 64, INT_MAX, 0, PointerDraw::kNothing},
      {"far above", kPointerMaskedColor, 4, 4, 16, 64, 0, INT_MIN, PointerDraw::kNothing},
      {"huge mono", kPointerMonochrome, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x20000000u, 64, 0, 0,
       PointerDraw::kBadShape},
  };
  for (const auto& c : cases) {
    Screen target(8, 8, 0xFF101010u), background(8, 8, 0xFF101010u);
    PointerInfo pointer;
    pointer.shapeInfo = {c.type, c.width, c.height, c.pitch, 0, 0};
    // With every byte FF, a pixel drawn by mistake would differ from the grey screen under each
    // pointer type, so comparing target with background catches stray writes.
    pointer.shapeBuffer.assign(c.bufferBytes, 0xFF);
    pointer.x = c.x;
    pointer.y = c.y;
    EXPECT_EQ(drawPointer(target.surface(), background.surface(), pointer), c.expected) << c.name;
    EXPECT_EQ(target.pixels, background.pixels) << c.name;
  }
}

TEST(PointerCompose, ColourShapeBlendsByItsAlpha) {
  PointerInfo pointer;
  pointer.shapeInfo = {kPointerColor, 2, 1, 8, 0, 0};
  pointer.shapeBuffer.resize(8);
  putWord(pointer.shapeBuffer, 0, 0xFF0000FFu);  // opaque red... in BGRA: blue byte FF
  putWord(pointer.shapeBuffer, 4, 0x00FFFFFFu);  // transparent
  // On a screen 8 wide only the shape's first pixel lands, in column 7; the second falls past the
  // right edge. Column 6 shows that nothing is drawn to the left of the pointer.
  pointer.x = 7;
  Screen target(8, 1, 0xFF202020u), background(8, 1, 0xFF202020u);
  EXPECT_EQ(drawPointer(target.surface(), background.surface(), pointer), PointerDraw::kDrawn);
  EXPECT_EQ(target.at(7, 0), 0xFF0000FFu);
  EXPECT_EQ(target.at(6, 0), 0xFF202020u);
}

class LosingPainter : public D2DManager {
 public:
  int losses = 0;

 protected:
  // The first losses calls report a lost target, later ones succeed. The count drops on every
  // call, even below zero, so a test sets it just before the paint that should fail.
  std::uint32_t endDraw() override { return losses-- > 0 ? D2DERR_RECREATE_TARGET : 0; }
};

TEST(PointerCompose, PainterColoursAndLostTarget) {
  Texture texture;
  texture.width = 4;
  texture.height = 2;
  texture.pixels.assign(8, 0);
  LosingPainter painter;
  ASSERT_EQ(painter.createD2DFactory(&texture), 0);
  EXPECT_EQ(painter.paintBackground(), 0);
  // This view points into texture.pixels, so the vector must not be resized while it is in use.
  // Bytes read as blue, green, red, alpha.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(texture.pixels.data());
  EXPECT_EQ((std::vector<std::uint8_t>(bytes, bytes + 4)),
            (std::vector<std::uint8_t>{0x7D, 0x52, 0x29, 0xFF}));
  painter.losses = 1;
  // The loss is reported as 1, yet the rectangle must be in the texture afterwards and a second
  // target must exist beside the one counted from set-up.
  EXPECT_EQ(painter.paintOverlappingRects({1, 0, 3, 1}), 1);
  EXPECT_EQ(painter.targetsCreated(), 2);
  EXPECT_EQ((std::vector<std::uint8_t>(bytes + 4, bytes + 8)),
            (std::vector<std::uint8_t>{0x8C, 0x8E, 0x8C, 0xFF}));
  // Right and bottom are exclusive, so {1, 0, 3, 1} covers pixels 1 and 2 of the first row. Pixel
  // 3 lies just right of it and pixel 5 just below.
  EXPECT_EQ(texture.pixels[3], kD2DBackground);
  EXPECT_EQ(texture.pixels[5], kD2DBackground);
  EXPECT_EQ(painter.paintOverlappingRects({-5, -5, 100, 100}), 0);  // clipped to the target
  EXPECT_EQ(texture.pixels[7], kD2DBrush);
}

TEST(PointerCompose, PainterWithoutSurfaceFails) {
  D2DManager painter;
  Texture empty;
  EXPECT_EQ(painter.createD2DFactory(&empty), 1);
}

}  // namespace
}  // namespace kst::appcapture
