/*
 * Turns the raw words of a window icon property into one picture of the requested size.
 * netWmIconImage runs the whole path: netWmIconEntries cuts the words into entries,
 * bestNetWmIconEntry picks one, its words are unpacked to bytes and scaleArgbBox resizes them.
 * Entries are spans into the caller's words and the pick is a pointer into the entry vector, so
 * both must stay alive until the unpacking is over.
 */
#include "video/picker/NetWmIcon.h"

#include <cstring>

#include "video/picker/ArgbBoxScale.h"

namespace talk_base {

std::vector<NetWmIconEntry> netWmIconEntries(std::span<const std::uint32_t> words) {
  std::vector<NetWmIconEntry> entries;
  std::size_t at = 0;
  while (words.size() - at >= 2) {
    const std::uint32_t w = words[at], h = words[at + 1];
    const std::uint64_t count = static_cast<std::uint64_t>(w) * h;
    // The product is taken in 64 bits and compared with the words left after the two header words,
    // so a huge claimed size cannot wrap round and pass. With ten words and a first entry of 2 x
    // 2, eight are left, four are taken and the walk goes on at word 6.
    if (count > words.size() - at - 2) break;
    if (w != 0 && h != 0) entries.push_back({w, h, words.subspan(at + 2, static_cast<std::size_t>(count))});
    at += 2 + static_cast<std::size_t>(count);
  }
  return entries;
}

const NetWmIconEntry* bestNetWmIconEntry(const std::vector<NetWmIconEntry>& entries, int width, int height) {
  const NetWmIconEntry* covering = nullptr;
  const NetWmIconEntry* largest = nullptr;
  auto area = [](const NetWmIconEntry& e) { return static_cast<std::uint64_t>(e.width) * e.height; };
  for (const NetWmIconEntry& e : entries) {
    // Strict comparisons keep the earlier of two equal areas. With square entries of 16, 32 and
    // 64, a request for 24 x 24 takes 32 and one for 100 x 100 takes 64.
    if (e.width >= static_cast<std::uint32_t>(width) && e.height >= static_cast<std::uint32_t>(height) &&
        (!covering || area(e) < area(*covering)))
      covering = &e;
    if (!largest || area(e) > area(*largest)) largest = &e;
  }
  return covering ? covering : largest;
}

std::vector<std::uint8_t> netWmIconImage(std::span<const std::uint32_t> words, int width, int height) {
  if (width < 1 || height < 1) return {};
  std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  const std::vector<NetWmIconEntry> entries = netWmIconEntries(words);
  const NetWmIconEntry* entry = bestNetWmIconEntry(entries, width, height);
  // libyuv takes int sides and strides.
  if (!entry || entry->width > 0x7FFFFFFFu / 4 || entry->height > 0x7FFFFFFFu) return image;
  // The words are host order; their bytes in memory are the BGRA order libyuv calls ARGB.
  std::vector<std::uint8_t> source(entry->pixels.size() * 4);
  for (std::size_t i = 0; i < entry->pixels.size(); ++i) {
    const std::uint32_t p = entry->pixels[i];
    // Shifts put blue first on a host of either byte order: 0xFF102030 becomes 30 20 10 FF.
    source[i * 4] = static_cast<std::uint8_t>(p);
    source[i * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
    source[i * 4 + 2] = static_cast<std::uint8_t>(p >> 16);
    source[i * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
  }
  scaleArgbBox(source.data(), static_cast<int>(entry->width) * 4, static_cast<int>(entry->width),
               static_cast<int>(entry->height), image.data(), width * 4, width, height);
  return image;
}

}  // namespace talk_base
