// Big-endian field access for wire formats. Callers check the length before each read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace pjmedia_wire {

inline uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Sequence numbers compare modulo 2^16: true when b lies 1..0x7FFF after a.
inline bool seq_after(uint16_t b, uint16_t a) { return b != a && uint16_t(b - a) < 0x8000; }

}  // namespace pjmedia_wire
