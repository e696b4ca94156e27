// The canceller's numeric arrays: a count of elements whose first element sits on an
// `alignment`-byte boundary, so element-wise loops can run four or eight floats at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

template <typename T>
class AlignedBuffer {
 public:
  explicit AlignedBuffer(int alignment = 16) : alignment_(alignment) {}
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept { *this = static_cast<AlignedBuffer&&>(other); }
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept {
    if (this != &other) {
      std::free(raw_);
      raw_ = other.raw_;
      data_ = other.data_;
      count_ = other.count_;
      alignment_ = other.alignment_;
      other.raw_ = nullptr;
      other.data_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }
  ~AlignedBuffer() { std::free(raw_); }

  // Contents are undefined after a resize to a new count; the same count keeps them.
  // Returns false when the allocation fails (the buffer is then empty).
  bool Resize(std::int32_t count) {
    if (count == count_ && (data_ != nullptr || count == 0)) return true;
    std::free(raw_);
    raw_ = nullptr;
    data_ = nullptr;
    count_ = 0;
    if (count <= 0) return count == 0;
    const std::size_t extra =
        alignment_ > static_cast<int>(sizeof(T)) ? static_cast<std::size_t>(alignment_) / sizeof(T) : 1;
    raw_ = static_cast<T*>(std::malloc((static_cast<std::size_t>(count) + extra) * sizeof(T)));
    if (raw_ == nullptr) return false;
    const auto address = reinterpret_cast<std::uintptr_t>(raw_);
    const auto mask = static_cast<std::uintptr_t>(alignment_) - 1;
    data_ = reinterpret_cast<T*>((address + mask) & ~mask);
    count_ = count;
    return true;
  }
  void Clear() {
    if (data_ != nullptr) std::memset(data_, 0, static_cast<std::size_t>(count_) * sizeof(T));
  }
  void Fill(T value) {
    for (std::int32_t i = 0; i < count_; ++i) data_[i] = value;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::int32_t size() const { return count_; }
  T& operator[](std::int32_t i) { return data_[i]; }
  const T& operator[](std::int32_t i) const { return data_[i]; }

 private:
  T* raw_ = nullptr;
  T* data_ = nullptr;
  std::int32_t count_ = 0;
  int alignment_ = 16;
};
