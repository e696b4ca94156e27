/*
 * Checks the base64 encoder and the conversion of BGRA pixels into a PNG data URI. The round trip
 * undoes both steps with a small local decoder and libpng, then compares the pixels byte for byte.
 * Sizes that do not match the pixels, or that the PNG writer refuses, must give empty text.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <string_view>
#include <vector>

#include "common/ThumbnailDataUri.h"

namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> base64Decode(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    // Expects alphabet characters only, because find has no valid index for others. For "Zg==", 25
    // and 32 combine to 1632 with 12 bits pending; shifting right by 4 gives 102, the letter f.
    // The 4 bits left over are dropped at the padding.
    bits = (bits << 6) | static_cast<std::uint32_t>(alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The lengths cover no, one and two padding characters; the last row has bytes above 0x7f and
  // reaches the final alphabet character.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    const auto bytes = bytesOf(plain);
    EXPECT_EQ(base64_encode(bytes.data(), bytes.size()), encoded) << plain;
  }
}

TEST(Thumbnail, PngDataAddressThatDecodesToTheSamePixels) {
  // Three by two, every channel distinct so that a swapped red and blue shows.
  const std::vector<std::uint8_t> bgra = {
      0x10, 0x20, 0x30, 0xff, 0x40, 0x50, 0x60, 0x80, 0x70, 0x80, 0x90, 0x00,
      0xa0, 0xb0, 0xc0, 0xff, 0xd0, 0xe0, 0xf0, 0x7f, 0x01, 0x02, 0x03, 0x04,
  };
  const std::string uri = windowThumbnailToDataUri(bgra, 3, 2);
  const std::string_view prefix = "data:image/png;base64,";
  // Must stop the test on failure, since taking substr past the end of a shorter text would throw.
  ASSERT_EQ(uri.substr(0, prefix.size()), prefix);
  const std::vector<std::uint8_t> png = base64Decode(std::string_view(uri).substr(prefix.size()));

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 2u);
  // Set after the header is read, because that call fills in the file's own format. It asks libpng
  // for the byte order of the input.
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, the same layout as the input.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, bgra);
}

TEST(Thumbnail, PixelsThatDoNotFillTheSizeGiveEmptyText) {
  // 64 bytes fill 4 by 4 exactly, while 4 by 5 would need 80.
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x55);
  EXPECT_EQ(windowThumbnailToDataUri(pixels, 4, 5), "");
  EXPECT_EQ(windowThumbnailToDataUri(pixels, 0, 4), "");
  EXPECT_EQ(windowThumbnailToDataUri(pixels, 4, -1), "");
  EXPECT_EQ(windowThumbnailToDataUri({}, 1, 1), "");
  // A width the PNG writer refuses (above its one-million limit) fails cleanly.
  const std::vector<std::uint8_t> row(4u * 2'000'000u, 0);
  // The buffer holds exactly 4 bytes per pixel, so the refusal comes from the width and not from a
  // length mismatch.
  EXPECT_EQ(windowThumbnailToDataUri(row, 2'000'000, 1), "");
  EXPECT_NE(windowThumbnailToDataUri(pixels, 4, 4), "");
}

}  // namespace
