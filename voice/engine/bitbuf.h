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
// A ring of `bits` bits over (bits + 7) / 8 bytes.
void bitbuf_init_bits(bitbuf* buffer, uint8_t* data, uint32_t bits);
int bitbuf_write(bitbuf* buffer, uint32_t value, uint32_t n);
int bitbuf_read(bitbuf* buffer, uint32_t* value, uint32_t n, int mode);
inline uint32_t bitbuf_write_pos(const bitbuf* b) { return b->capacity ? (b->read_pos + b->fill) % b->capacity : 0; }
inline uint32_t bitbuf_free(const bitbuf* b) { return b->capacity - b->fill; }

// 0, or -44 / -45. Mode 1 writes, 0 and 2 read.
int bitbuf_access(bitbuf* buffer, uint32_t* value, uint32_t n, int mode);
// n bits between the ring and a byte buffer, 32 at a time; the peek leaves the ring as it was.
int bitbuf_read_bytes(bitbuf* buffer, uint32_t n, uint8_t* bytes);
int bitbuf_peek_bytes(bitbuf* buffer, uint32_t n, uint8_t* bytes);
int bitbuf_write_bytes(uint32_t n, bitbuf* buffer, const uint8_t* bytes);
int bitbuf_move(uint32_t n, bitbuf* destination, bitbuf* source);
// -45 when either value exceeds the capacity.
int bitbuf_set_position(bitbuf* buffer, uint32_t read_pos, uint32_t stored);
inline uint32_t bitbuf_read_pos(const bitbuf* b) { return b->read_pos; }
inline uint32_t bitbuf_stored(const bitbuf* b) { return b->fill; }
// A copy of the ring state holding at most `limit` of the stored bits.
void bitbuf_view(const bitbuf* source, bitbuf* copy, uint32_t limit);
