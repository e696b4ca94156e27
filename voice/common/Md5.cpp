/*
 * Computes an MD5 digest in one call. Digest runs Init, Update, Final and Clear in that order:
 * Update gathers bytes into 64-byte blocks for Transform, and Final feeds the padding and the
 * length through the same path. bitCount_ serves both as the message length and, modulo 64 bytes,
 * as the fill level of block_. An object can be used again, but not by two threads at once.
 */
#include "voice/common/Md5.h"

#include <cstring>

namespace OVC {
namespace {

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie between 1 and 31, as a shift by 32 is undefined; the table's amounts run from 4 to
// 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so the result does not depend on the host's byte order or on
// alignment: 01 02 03 04 gives 0x04030201.
uint32_t LoadLittle(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLittle(uint32_t value, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void Md5::Init() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_ = 0;
}

void Md5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLittle(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  // Each round visits all sixteen words in its own order: round 1 starts with words 1, 6, 11,
  // round 2 with 5, 8, 11 and round 3 with 0, 7, 14. The sums rely on unsigned wrap-around modulo
  // 2^32.
  for (int step = 0; step < 64; ++step) {
    int round = step / 16;
    uint32_t f;
    int word;
    switch (round) {
      case 0: f = (b & c) | (~b & d); word = step; break;
      case 1: f = (b & d) | (c & ~d); word = (5 * step + 1) % 16; break;
      case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
      default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
    }
    uint32_t rotated = b + RotateLeft(a + f + x[word] + kSine[step], kShift[round][step % 4]);
    a = d;
    d = c;
    c = b;
    b = rotated;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void Md5::Update(const uint8_t* bytes, size_t count) {
  // The fill level before this call, so it must be read before the count is raised: 24 bits mean 3
  // bytes waiting.
  size_t used = static_cast<size_t>((bitCount_ >> 3) & 63);
  bitCount_ += static_cast<uint64_t>(count) << 3;
  if (used > 0) {
    size_t take = count < 64 - used ? count : 64 - used;
    std::memcpy(block_ + used, bytes, take);
    bytes += take;
    count -= take;
    used += take;
    if (used < 64) return;
    Transform(block_);
  }
  // Whole blocks are hashed straight from the caller's memory; only the remainder is copied. An
  // empty input never reaches memcpy.
  for (; count >= 64; bytes += 64, count -= 64) Transform(bytes);
  if (count > 0) std::memcpy(block_, bytes, count);
}

void Md5::Final() {
  uint8_t length[8];
  // The length is saved before padding, because Update counts the padding bytes too.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bitCount_ >> (8 * i));
  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the length in bits.
  static constexpr uint8_t kPadding[64] = {0x80};
  size_t used = static_cast<size_t>((bitCount_ >> 3) & 63);
  // With 3 bytes waiting 53 are added, with 60 waiting also 60, which spills into a further block.
  // The largest case, 56 waiting, needs 64, the size of kPadding.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  Update(length, sizeof length);
  for (int i = 0; i < 4; ++i) StoreLittle(state_[i], digest_.data() + 4 * i);
}

void Md5::Clear() {
  std::memset(state_, 0, sizeof state_);
  std::memset(block_, 0, sizeof block_);
  bitCount_ = 0;
}

Md5::Result Md5::Digest(std::span<const uint8_t> bytes) {
  Init();
  Update(bytes.data(), bytes.size());
  Final();
  // Copied out first, since the member is wiped before returning.
  Result result = digest_;
  Clear();
  digest_ = {};
  return result;
}

}  // namespace OVC
