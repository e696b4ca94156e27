/*
 * Turns the fake server's fields and RTP frames into bytes and back, and computes the NAT
 * checksum. Writer and Reader mirror each other, so a change to one encoding needs the same change
 * in the other. Input that is too short or malformed ends in a WireError.
 */
#include "Wire.h"

namespace fakeas {

// Groups are collected lowest first and written highest first, with the top bit set on all but the
// last: 300 becomes 0x82 0x2C. Zero still takes one byte.
void Writer::Var(uint64_t v) {
  uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

void Writer::Bit(bool v) {
  // Starts a new byte at the first bit or after eight. Its index is kept because other fields may
  // be appended before the next bit, which fills from the top down.
  if (bits_ == 0 || bits_ == 8) {
    out.push_back(0);
    bitByte_ = out.size() - 1;
    bits_ = 0;
  }
  if (v) out[bitByte_] |= static_cast<uint8_t>(0x80 >> bits_);
  ++bits_;
}

uint64_t Reader::Var() {
  uint64_t v = 0;
  // Ten groups are enough for 64 bits.
  for (int i = 0; i < 10; ++i) {
    uint8_t b = U8();
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return v;
  }
  throw WireError("length too long");
}

std::string Reader::Str() {
  uint64_t n = Var();
  Bytes b = Raw(n);
  return std::string(b.begin(), b.end());
}

bool Reader::Bit() {
  if (bits_ == 0 || bits_ == 8) {
    Need(1);
    bitByte_ = pos_++;
    bits_ = 0;
  }
  return (data_[bitByte_] & (0x80 >> bits_++)) != 0;
}

namespace {
uint16_t Shift(uint16_t t, int steps) {
  for (int i = 0; i < steps; ++i) t = static_cast<uint16_t>((t << 1) ^ ((t & 0x8000) ? 0x056E : 0));
  return t;
}
}  // namespace

uint16_t Checksum(const uint8_t* data, size_t size) {
  uint16_t s = 0, sum = 0;
  size_t k = 0;
  for (; k + 1 < size; k += 2) {
    uint16_t v = static_cast<uint16_t>(s ^ ((data[k] << 8) | data[k + 1]));
    sum ^= v;
    s = Shift(v, 16);
  }
  if (k < size) {
    // An odd last byte: "a" gives u = 0x61 and t = 0xF640, so the sum is 0x61F6.
    uint8_t u = static_cast<uint8_t>((s >> 8) ^ data[k]);
    uint16_t t = Shift(static_cast<uint16_t>(u << 8), 8);
    sum ^= static_cast<uint16_t>((u << 8) + (t >> 8));
  }
  return sum;
}

Rtp ParseRtp(const uint8_t* data, size_t size) {
  if (size < 12 || (data[0] >> 6) != 2) throw WireError("not RTP");
  Rtp p;
  p.marker = (data[1] & 0x80) != 0;
  p.payloadType = data[1] & 0x7F;
  p.sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
  p.timestamp = (uint32_t{data[4]} << 24) | (data[5] << 16) | (data[6] << 8) | data[7];
  p.ssrc = (uint32_t{data[8]} << 24) | (data[9] << 16) | (data[10] << 8) | data[11];
  size_t at = 12 + 4 * size_t{static_cast<uint8_t>(data[0] & 0x0F)};
  if (at > size) throw WireError("short RTP");
  if (data[0] & 0x10) {
    if (at + 4 > size) throw WireError("short RTP extension");
    // The extension length counts 32-bit words after its own 4-byte header, so 1 skips 8 bytes.
    at += 4 + 4 * size_t{static_cast<uint16_t>((data[at + 2] << 8) | data[at + 3])};
    if (at > size) throw WireError("short RTP extension");
  }
  size_t end = size;
  if (data[0] & 0x20) {
    uint8_t pad = data[size - 1];
    // The pad count includes its own byte, so 0 is invalid.
    if (pad == 0 || pad > end - at) throw WireError("bad RTP padding");
    end -= pad;
  }
  p.payload.assign(data + at, data + end);
  return p;
}

Bytes BuildRtp(const Rtp& p) {
  Bytes b{0x80, static_cast<uint8_t>((p.marker ? 0x80 : 0) | (p.payloadType & 0x7F)),
          static_cast<uint8_t>(p.sequence >> 8), static_cast<uint8_t>(p.sequence),
          static_cast<uint8_t>(p.timestamp >> 24), static_cast<uint8_t>(p.timestamp >> 16),
          static_cast<uint8_t>(p.timestamp >> 8), static_cast<uint8_t>(p.timestamp),
          static_cast<uint8_t>(p.ssrc >> 24), static_cast<uint8_t>(p.ssrc >> 16),
          static_cast<uint8_t>(p.ssrc >> 8), static_cast<uint8_t>(p.ssrc)};
  b.insert(b.end(), p.payload.begin(), p.payload.end());
  return b;
}

}  // namespace fakeas
