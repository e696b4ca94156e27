// The engine's circular bit buffer: n-bit fields most significant bit first, wrapping at
// `capacity` bits.
#pragma once

#include <cstdint>

struct bitbuf {
  uint8_t* data;
  uint32_t read_pos;  // bits
  uint32_t fill;      // bits held
  uint32_t capacity;  // bits
};

inline constexpr int BITBUF_ERR_EMPTY = -44;  // fewer bits held than asked
inline constexpr int BITBUF_ERR_FULL = -45;   // no room for the bits

enum : int { BITBUF_CONSUME = 0, BITBUF_PEEK = 2 };

void bitbuf_init(bitbuf* buffer, uint8_t* data, uint32_t bytes);
int bitbuf_write(bitbuf* buffer, uint32_t value, uint32_t n);
int bitbuf_read(bitbuf* buffer, uint32_t* value, uint32_t n, int mode);
inline uint32_t bitbuf_write_pos(const bitbuf* b) { return b->capacity ? (b->read_pos + b->fill) % b->capacity : 0; }
inline uint32_t bitbuf_free(const bitbuf* b) { return b->capacity - b->fill; }
