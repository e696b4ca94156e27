// The audio server's side of the wire: big-endian fields, 7-bit-group lengths, shared bit
// bytes, the NAT checksum and RTP framing, written for the fake server on its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace fakeas {

using Bytes = std::vector<uint8_t>;

struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  explicit Writer(uint8_t type) { out.push_back(type); }
  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) { U8(static_cast<uint8_t>(v >> 8)), U8(static_cast<uint8_t>(v)); }
  void U32(uint32_t v) { U16(static_cast<uint16_t>(v >> 16)), U16(static_cast<uint16_t>(v)); }
  void U64(uint64_t v) { U32(static_cast<uint32_t>(v >> 32)), U32(static_cast<uint32_t>(v)); }
  void Var(uint64_t v);
  void Str(const std::string& s) {
    Var(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void Raw(const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
  // A bit byte stays open across other fields until its eighth bit.
  void Bit(bool v);
  void Id(uint64_t number) {  // kind 0
    Bit(false);
    Var(number);
  }
  Bytes out;

 private:
  size_t bitByte_ = 0;
  int bits_ = 0;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() {
    Need(1);
    return data_[pos_++];
  }
  uint16_t U16() { return static_cast<uint16_t>((U8() << 8) | U8()); }
  uint64_t U64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | U8();
    return v;
  }
  uint64_t Var();
  std::string Str();
  Bytes Raw(uint64_t n) {
    Need(n);
    Bytes b(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return b;
  }
  bool Bit();
  uint64_t Id() {
    Bit();
    return Var();
  }
  size_t Left() const { return size_ - pos_; }
  void End() const {
    if (pos_ != size_) throw WireError("extra bytes");
  }

 private:
  void Need(uint64_t n) const {
    if (n > size_ - pos_) throw WireError("short packet");
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t bitByte_ = 0;
  int bits_ = 0;
};

// The 16-bit NAT checksum: words through a shift register with the feedback 0x056E.
uint16_t Checksum(const uint8_t* data, size_t size);
inline uint16_t Checksum(const Bytes& b) { return Checksum(b.data(), b.size()); }

struct Rtp {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  Bytes payload;
};
// Version 2 only; skips CSRCs and the extension; strips padding.
Rtp ParseRtp(const uint8_t* data, size_t size);
Bytes BuildRtp(const Rtp& packet);

}  // namespace fakeas
