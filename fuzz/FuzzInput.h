// Reading a fuzzer's bytes as values: short input reads as zero-filled rather than failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kst::fuzz {

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof(T) ? size : sizeof(T);
  if (n) std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace kst::fuzz
