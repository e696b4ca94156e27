// Window icons as other programs set them in _NET_WM_ICON: a run of entries, each a width, a
// height and width x height ARGB words (alpha in the top byte), rows top-down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talk_base {

struct NetWmIconEntry {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint32_t> pixels;  // width x height words inside the property
};

// The entries of the property. An entry with a zero side is passed over; an entry whose size
// runs past the end of the property ends the walk (nothing after it can be placed).
std::vector<NetWmIconEntry> netWmIconEntries(std::span<const std::uint32_t> words);
// The entry to draw at width x height: the smallest that covers both sides, else the largest.
// Null when there is none.
const NetWmIconEntry* bestNetWmIconEntry(const std::vector<NetWmIconEntry>& entries, int width, int height);
// The best entry box-scaled to width x height 32-bit pixels (blue, green, red, alpha; rows
// top-down); all zero when the property holds no usable entry. Empty for a size below 1.
std::vector<std::uint8_t> netWmIconImage(std::span<const std::uint32_t> words, int width, int height);

}  // namespace talk_base
