/*
 * Grows and fills the byte buffer that chunks and headers pass through. Growing replaces the
 * block, so pointers taken from data() earlier no longer hold after an append that needs more
 * room.
 */
#include "voice/client/zip/ZipBuffer.h"

#include <cstring>

#include "voice/common/Exception.h"

namespace Zip {

void Buffer::grow(uint32_t required) {
  if (required <= capacity_) return;
  auto bigger = std::make_unique<uint8_t[]>(required);
  if (length > 0) std::memcpy(bigger.get(), data_.get(), length);
  data_ = std::move(bigger);
  capacity_ = required;
}

void Buffer::append(const void* bytes, uint32_t count) {
  // Summed in 64 bits, since 0xFFFFFFFF + 1 would wrap to 0 and grow would then do nothing.
  if (uint64_t{length} + count > UINT32_MAX) throw OVC::Exception(OVC::kConversionError);
  grow(length + count);
  if (count > 0) std::memcpy(data_.get() + length, bytes, count);
  length += count;
}

void Buffer::appendLe(uint32_t value, int bytes) {
  uint8_t le[4];
  for (int i = 0; i < bytes; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
  append(le, static_cast<uint32_t>(bytes));
}

}  // namespace Zip
