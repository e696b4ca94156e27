/*
 * Finds embedded PNG bytes by id, decodes them with libpng's simplified API and premultiplies the
 * pixels for blending. Failures travel as empty values: a missing id gives empty bytes, which
 * decode to an empty bitmap, which makes the cell copy return false.
 */
#include "PngResources.h"

#include <png.h>

#include <cstring>

#include "PngResourceData.h"

namespace {
// Larger images are refused rather than allocated; ours are a few kilobytes.
constexpr std::uint32_t kMaxPixels = 4096 * 4096;
}  // namespace

std::span<const std::uint8_t> pngResource(int resourceId) {
  for (const auto& r : kstPngResources())
    if (r.id == resourceId) return r.bytes;
  return {};
}

kst::platform::Bitmap32 decodePng(std::span<const std::uint8_t> png) {
  kst::platform::Bitmap32 out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png.empty() || !png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  // Dividing the limit avoids the overflow that width * height could cause in 32 bits.
  if (image.width == 0 || image.height == 0 || image.width > kMaxPixels / image.height) {
    // A successful begin leaves decoder state in image, which must be released when the read is
    // abandoned.
    png_image_free(&image);
    return out;
  }
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(image.width) * image.height);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return out;
  }
  for (auto& p : pixels) {
    const std::uint32_t a = p >> 24;
    std::uint32_t q = a << 24;
    // Adding 127 rounds to the nearest value: channel 200 at alpha 128 gives 25727 / 255 = 100.
    for (int shift = 0; shift < 24; shift += 8) q |= (((p >> shift) & 0xFF) * a + 127) / 255 << shift;
    p = q;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels = std::move(pixels);
  return out;
}

kst::platform::Bitmap32 loadPngBitmap(int resourceId) {
  return decodePng(pngResource(resourceId));
}

bool loadPngCell(const kst::platform::RECT& rect, std::span<std::uint8_t> buffer) {
  // Widened before subtracting, so extreme rectangle edges do not overflow int.
  const long width = static_cast<long>(rect.right) - rect.left, height = static_cast<long>(rect.bottom) - rect.top;
  // The size checks come first because the next step decodes the entire image on each call.
  if (width <= 0 || height <= 0 || width * 4 * height > static_cast<long>(kPngCellBytes) ||
      buffer.size() < static_cast<std::size_t>(width * 4 * height))
    return false;
  const auto image = loadPngBitmap(99);
  if (image.empty() || rect.left < 0 || rect.top < 0 || rect.right > image.width || rect.bottom > image.height)
    return false;
  for (long y = 0; y < height; ++y)
    std::memcpy(buffer.data() + y * width * 4,
                image.pixels.data() + (rect.top + y) * static_cast<long>(image.width) + rect.left,
                static_cast<std::size_t>(width) * 4);
  return true;
}
