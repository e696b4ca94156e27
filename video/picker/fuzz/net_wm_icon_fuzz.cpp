// _NET_WM_ICON data as another program may set it: the entry walk, the choice and the scaling.
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/picker/NetWmIcon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int width = 1 + data[0] % 96, height = 1 + data[1] % 96;
  std::vector<std::uint32_t> words((size - 2) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 2, words.size() * 4);
  const std::vector<std::uint8_t> image = talk_base::netWmIconImage(words, width, height);
  if (image.size() != static_cast<std::size_t>(width) * height * 4) __builtin_trap();
  return 0;
}
