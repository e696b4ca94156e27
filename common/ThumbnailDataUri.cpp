/*
 * Turns raw BGRA pixels into a PNG data address held in one string. The size check comes first,
 * then libpng writes the image through a callback into a byte vector, and the finished vector is
 * encoded as Base64 behind the data prefix. The caller owns both the output bytes and the row
 * table, and encodePng only borrows them. A failure at any stage gives empty text, so no partial
 * image leaves here.
 */
#include "common/ThumbnailDataUri.h"

#include <png.h>

#include <csetjmp>
#include <vector>

#include "common/kstconstants.h"

namespace {

// The io pointer is the vector given to png_set_write_fn. libpng calls this repeatedly with pieces
// of the file, so each piece has to go at the end.
void appendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// libpng reports errors by longjmp; nothing with a destructor lives between setjmp and the
// calls that may jump.
bool encodePng(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
               std::vector<std::uint8_t>& out, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A libpng error in the calls below comes back here with a nonzero value. Both structs are
  // freed, and bytes already appended to out stay there for the caller to drop.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendToVector, flushNothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The header still declares RGBA; this makes libpng swap blue and red as it writes, so it has to
  // precede png_write_image.
  png_set_bgr(png);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Widening y before multiplying keeps the offset of a large image from wrapping at 32 bits.
    // rows needs at least height entries.
    rows[y] = const_cast<png_bytep>(bgra + static_cast<std::size_t>(y) * width * 4);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t length) {
  const std::span<const std::uint8_t> bytes(data, length);
  const std::string_view alphabet = KST::kBase64Alphabet;
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes. Bytes 1, 2, 3 give 0, 16, 8, 3, which
    // is "AQID".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(group >> shift) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and their places become "=": the single byte 1 gives
    // "AQ==", bytes 1 and 2 give "AQI=".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    text += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

std::string windowThumbnailToDataUri(std::span<const std::uint8_t> bgra, std::int32_t width,
                                     std::int32_t height) {
  // PNG allows at most 2^31 - 1 in each dimension; the product is checked in 64 bits.
  if (width <= 0 || height <= 0) return {};
  // A 2 x 3 image needs 24 bytes. Even the largest two dimensions times 4 stay just under 2^64, so
  // this cannot wrap.
  const std::uint64_t needed = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (bgra.size() < needed) return {};
  std::vector<std::uint8_t> png;
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  if (!encodePng(bgra.data(), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), png, rows)) {
    return {};
  }
  return "data:image/png;base64," + base64_encode(png.data(), png.size());
}
