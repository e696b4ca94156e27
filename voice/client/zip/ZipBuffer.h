// Byte views and the growable byte buffer the zip writer streams members through.
#pragma once

#include <cstdint>
#include <memory>

namespace Zip {

struct Chunk {
  const uint8_t* data = nullptr;
  uint32_t length = 0;  // 0: the input is exhausted
};

class Buffer {
 public:
  // Grows to exactly `required` bytes when smaller, keeping the bytes in use; never shrinks.
  void grow(uint32_t required);
  void append(const void* bytes, uint32_t count);
  void appendLe(uint32_t value, int bytes);
  bool contains(const uint8_t* p) const { return data_ && p >= data_.get() && p <= data_.get() + capacity_; }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  uint32_t length = 0;
  uint32_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint32_t capacity_ = 0;
};

}  // namespace Zip
