/*
 * Keeps a first-in, first-out queue of equally sized elements in one allocated block, tracked by a
 * read position and a count of readable elements; the write position is derived from the two.
 * Writing raises the count, while reading ends in the same clamped move that callers can make
 * themselves, backwards too. Storing a count instead of a second position tells a full ring from
 * an empty one. Nothing here locks, so threads sharing a ring must synchronise themselves.
 */
#include "audio/common_audio/ring_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

struct RingBuffer {
  std::size_t read_pos = 0;
  std::size_t readable = 0;
  std::size_t element_count = 0;
  std::size_t element_size = 0;
  unsigned char* data = nullptr;
};

namespace {

unsigned char* At(RingBuffer* b, std::size_t index) {
  return b->data + index * b->element_size;
}

}  // namespace

RingBuffer* WebRtc_CreateBuffer(std::size_t element_count, std::size_t element_size) {
  // Dividing instead of multiplying keeps the size check itself from overflowing.
  if (element_count == 0 || element_size == 0 || element_count > SIZE_MAX / element_size) {
    return nullptr;
  }
  auto* b = new (std::nothrow) RingBuffer;
  if (b == nullptr) return nullptr;
  b->data = static_cast<unsigned char*>(std::calloc(element_count, element_size));
  if (b->data == nullptr) {
    delete b;
    return nullptr;
  }
  b->element_count = element_count;
  b->element_size = element_size;
  return b;
}

int WebRtc_InitBuffer(RingBuffer* b) {
  if (b == nullptr) return -1;
  b->read_pos = 0;
  b->readable = 0;
  std::memset(b->data, 0, b->element_count * b->element_size);
  return 0;
}

void WebRtc_FreeBuffer(void* handle) {
  auto* b = static_cast<RingBuffer*>(handle);
  if (b == nullptr) return;
  std::free(b->data);
  delete b;
}

std::size_t WebRtc_ReadBuffer(RingBuffer* b, void** data_ptr, void* data,
                              std::size_t element_count) {
  if (b == nullptr || (data == nullptr && data_ptr == nullptr)) return 0;
  const std::size_t n = std::min(element_count, b->readable);
  // Elements up to the end of the storage: with 8 slots, read_pos 5 and n 4, 3 come from the end
  // and the fourth from slot 0.
  const std::size_t first = std::min(n, b->element_count - b->read_pos);
  // Here data stays untouched, and a later write may overwrite what the pointer shows, since the
  // read position moves on below.
  if (data_ptr != nullptr && first == n) {
    *data_ptr = At(b, b->read_pos);
  } else if (data != nullptr) {
    std::memcpy(data, At(b, b->read_pos), first * b->element_size);
    std::memcpy(static_cast<unsigned char*>(data) + first * b->element_size, b->data,
                (n - first) * b->element_size);
    if (data_ptr != nullptr) *data_ptr = data;
  } else {
    return 0;  // wrapped elements and nowhere to copy them
  }
  WebRtc_MoveReadPtr(b, static_cast<int>(n));
  return n;
}

std::size_t WebRtc_WriteBuffer(RingBuffer* b, const void* data, std::size_t element_count) {
  if (b == nullptr || data == nullptr) return 0;
  const std::size_t n = std::min(element_count, b->element_count - b->readable);
  const std::size_t write_pos = (b->read_pos + b->readable) % b->element_count;
  const std::size_t first = std::min(n, b->element_count - write_pos);
  std::memcpy(At(b, write_pos), data, first * b->element_size);
  std::memcpy(b->data, static_cast<const unsigned char*>(data) + first * b->element_size,
              (n - first) * b->element_size);
  b->readable += n;
  return n;
}

int WebRtc_MoveReadPtr(RingBuffer* b, int element_count) {
  if (b == nullptr) return 0;
  const long long free_count = static_cast<long long>(b->element_count - b->readable);
  const long long moved = std::clamp<long long>(element_count, -free_count,
                                                static_cast<long long>(b->readable));
  const long long size = static_cast<long long>(b->element_count);
  // C++ % keeps the sign of the dividend, hence the added size: with 8 slots, position 1 moved by
  // -3 gives -2, then 6.
  b->read_pos = static_cast<std::size_t>(((static_cast<long long>(b->read_pos) + moved) % size + size) % size);
  b->readable = static_cast<std::size_t>(static_cast<long long>(b->readable) - moved);
  return static_cast<int>(moved);
}

std::size_t WebRtc_available_read(const RingBuffer* b) {
  return b == nullptr ? 0 : b->readable;
}

std::size_t WebRtc_available_write(const RingBuffer* b) {
  return b == nullptr ? 0 : b->element_count - b->readable;
}
