// The MD5 message digest of RFC 1321.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace OVC {

class Md5 {
 public:
  using Result = std::array<uint8_t, 16>;

  // The digest of the whole sequence; the object's block and state are cleared after.
  Result Digest(std::span<const uint8_t> bytes);

 private:
  void Init();
  void Update(const uint8_t* bytes, size_t count);
  void Final();
  void Transform(const uint8_t block[64]);
  void Clear();

  uint32_t state_[4] = {};
  uint64_t bitCount_ = 0;
  uint8_t block_[64] = {};
  Result digest_{};
};

}  // namespace OVC
