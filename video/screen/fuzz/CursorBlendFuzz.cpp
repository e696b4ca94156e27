// The pointer blended over a small monitor copy with a cursor of any size, hot spot, position
// and pixel count, as another client may set it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CursorBlend.h"
#include "fuzz/FuzzInput.h"

using kst::fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  KST::ScreenImage image;
  image.width = take<std::uint8_t>(data, size) % 48;
  image.height = take<std::uint8_t>(data, size) % 48;
  image.pixels.assign(std::size_t(image.width) * std::size_t(image.height), 0x336699u);
  const kst::platform::RECT monitor{take<std::int16_t>(data, size), take<std::int16_t>(data, size),
                                    take<std::int16_t>(data, size), take<std::int16_t>(data, size)};
  KST::CursorImage cursor;
  cursor.x = take<std::int32_t>(data, size);
  cursor.y = take<std::int32_t>(data, size);
  cursor.hotX = take<std::int32_t>(data, size);
  cursor.hotY = take<std::int32_t>(data, size);
  cursor.width = take<std::int16_t>(data, size);
  cursor.height = take<std::int16_t>(data, size);
  cursor.pixels.resize(size / 4);
  if (!cursor.pixels.empty()) std::memcpy(cursor.pixels.data(), data, cursor.pixels.size() * 4);
  KST::blendCursor(image, monitor, cursor);
  return 0;
}
