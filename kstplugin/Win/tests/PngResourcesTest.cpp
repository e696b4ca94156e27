// The embedded images: sizes as the users expect, premultiplied pixels, the indicator cell.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "PngResources.h"

namespace {

TEST(PngResources, EveryImageHasItsSize) {
  struct Case {
    int id, width, height;
  };
  const Case cases[] = {{99, 375, 23},  {100, 360, 24}, {101, 500, 23}, {102, 480, 24},
                        {103, 16, 15},  {104, 16, 15},  {105, 14, 14}};
  for (const auto& c : cases) {
    const auto image = loadPngBitmap(c.id);
    EXPECT_EQ(image.width, c.width) << c.id;
    EXPECT_EQ(image.height, c.height) << c.id;
    EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(c.width * c.height)) << c.id;
    for (auto p : image.pixels) {  // premultiplied: no colour exceeds its alpha
      // The alpha sits in the top byte, so a pixel reads as 0xAARRGGBB and each colour byte below
      // it is compared with that alpha.
      const auto a = p >> 24;
      ASSERT_TRUE(((p >> 16) & 0xFF) <= a && ((p >> 8) & 0xFF) <= a && (p & 0xFF) <= a) << c.id << std::hex << p;
    }
  }
  // The ids next to either end of the table, 98 and 106, must give an empty image instead of a
  // neighbour's pixels.
  EXPECT_TRUE(loadPngBitmap(98).empty());
  EXPECT_TRUE(loadPngBitmap(106).empty());
}

TEST(PngResources, DecodingPremultipliesAndRefusesBrokenBytes) {
  // A 1 x 1 RGBA PNG of (255, 0, 0, 128).
  const std::vector<std::uint8_t> halfRed = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
      0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xd0, 0x00, 0x00, 0x04,
      0x81, 0x01, 0x80, 0xf3, 0x0b, 0xdc, 0xa0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
      0x60, 0x82};
  const auto image = decodePng(halfRed);
  ASSERT_EQ(image.pixels.size(), 1u);
  // Alpha 128 is 0x80, and red becomes 255 * 128 / 255 = 128, also 0x80, while green and blue stay
  // 0.
  EXPECT_EQ(image.pixels[0], 0x80800000u);
  // The signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes end within the type name of
  // the data chunk: the size is known but no pixel data is there.
  std::vector<std::uint8_t> cut(halfRed.begin(), halfRed.begin() + 40);
  EXPECT_TRUE(decodePng(cut).empty());
  EXPECT_TRUE(decodePng({}).empty());
}

TEST(PngResources, CellsOfTheIndicatorStrip) {
  std::array<std::uint8_t, kPngCellBytes> buffer{};
  ASSERT_TRUE(loadPngCell(kRecordingIndicatorCell, buffer));
  // The middle of the cell is the opaque red dot: bytes B, G, R, A.
  const std::size_t middle = (11 * 25 + 12) * 4;
  // The index counts rows of 25 pixels with 4 bytes each: row 11, column 12 is pixel 287, byte
  // 1148.
  EXPECT_EQ(buffer[middle + 3], 255);
  EXPECT_GT(buffer[middle + 2], 200);
  EXPECT_LT(buffer[middle + 1], 60);

  struct Case {
    kst::platform::RECT rect;
    const char* why;
  };
  const Case refused[] = {
      {{300, 0, 326, 23}, "26 x 23 is 2392 bytes"},
      {{370, 0, 380, 10}, "beyond the image's right edge"},
      {{-5, 0, 5, 10}, "left of the image"},
      {{10, 10, 5, 20}, "empty"},
  };
  for (const auto& c : refused) {
    // The 0xAB fill shows whether a refused call wrote to the start of the buffer.
    buffer.fill(0xAB);
    EXPECT_FALSE(loadPngCell(c.rect, buffer)) << c.why;
    EXPECT_EQ(buffer[0], 0xAB) << c.why;
  }
  // The same cell loaded above, so it is the 100-byte buffer, room for 25 pixels, that causes this
  // refusal.
  std::array<std::uint8_t, 100> small{};
  EXPECT_FALSE(loadPngCell(kRecordingIndicatorCell, small));
}

}  // namespace
