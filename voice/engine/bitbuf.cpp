/*
 * Keeps a ring of bits in bytes supplied by the caller. The write position is derived from the
 * read position and the fill, so a write raises only the fill, while a consuming read moves the
 * read position and lowers the fill by the same amount. The byte-array and ring-to-ring transfers
 * check the whole length first and then go through the single-field calls, whose results they can
 * therefore ignore. Nothing here takes a lock.
 */
#include "voice/engine/bitbuf.h"

#include <cstring>

void bitbuf_init(bitbuf* b, uint8_t* data, uint32_t bytes) { bitbuf_init_bits(b, data, bytes * 8); }

void bitbuf_init_bits(bitbuf* b, uint8_t* data, uint32_t bits) {
  b->data = data;
  b->read_pos = 0;
  b->fill = 0;
  b->capacity = bits;
  if (bits > 0) std::memset(data, 0, (bits + 7) / 8);
}

int bitbuf_write(bitbuf* b, uint32_t value, uint32_t n) {
  // The subtraction cannot wrap as long as the fill stays within the capacity, which this check
  // and bitbuf_set_position both keep.
  if (n > 32 || b->capacity - b->fill < n) return BITBUF_ERR_FULL;
  uint32_t at = bitbuf_write_pos(b);
  for (uint32_t i = n; i-- > 0;) {
    const uint8_t mask = uint8_t(0x80u >> (at % 8));
    // Zeros are written as well as ones, because after a wrap the ring still holds the bits of
    // fields consumed earlier.
    if ((value >> i) & 1) b->data[at / 8] |= mask;
    else b->data[at / 8] &= uint8_t(~mask);
    // The wrap is at the capacity in bits, which need not be a byte border: in a 10-bit ring, bit
    // 9 is followed by bit 0.
    if (++at == b->capacity) at = 0;
  }
  b->fill += n;
  return 0;
}

int bitbuf_read(bitbuf* b, uint32_t* value, uint32_t n, int mode) {
  if (n > 32 || b->fill < n) return BITBUF_ERR_EMPTY;
  uint32_t at = b->read_pos, v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    v = v << 1 | ((b->data[at / 8] >> (7 - at % 8)) & 1);
    if (++at == b->capacity) at = 0;
  }
  *value = v;
  if (mode != BITBUF_PEEK) {
    b->read_pos = at;
    b->fill -= n;
  }
  return 0;
}

int bitbuf_access(bitbuf* b, uint32_t* value, uint32_t n, int mode) {
  if (mode == 1) return bitbuf_write(b, *value, n);
  return bitbuf_read(b, value, n, mode);
}

namespace {
int ReadBytes(bitbuf* b, uint32_t n, uint8_t* bytes, int mode) {
  if (b->fill < n) return BITBUF_ERR_EMPTY;
  // Reading changes only the record and not the data bytes, so restoring this copy is enough to
  // undo it for a peek.
  const bitbuf saved = *b;
  std::memset(bytes, 0, (n + 7) / 8);
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = n - done < 32 ? n - done : 32;
    uint32_t v = 0;
    bitbuf_read(b, &v, piece, BITBUF_CONSUME);
    for (uint32_t i = 0; i < piece; ++i, ++done)
      if ((v >> (piece - 1 - i)) & 1) bytes[done / 8] |= uint8_t(0x80u >> (done % 8));
  }
  if (mode == BITBUF_PEEK) *b = saved;
  return 0;
}
}  // namespace

int bitbuf_read_bytes(bitbuf* b, uint32_t n, uint8_t* bytes) { return ReadBytes(b, n, bytes, BITBUF_CONSUME); }
int bitbuf_peek_bytes(bitbuf* b, uint32_t n, uint8_t* bytes) { return ReadBytes(b, n, bytes, BITBUF_PEEK); }

int bitbuf_write_bytes(uint32_t n, bitbuf* b, const uint8_t* bytes) {
  if (bitbuf_free(b) < n) return BITBUF_ERR_FULL;
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = n - done < 32 ? n - done : 32;
    uint32_t v = 0;
    for (uint32_t i = 0; i < piece; ++i, ++done) v = v << 1 | ((bytes[done / 8] >> (7 - done % 8)) & 1);
    bitbuf_write(b, v, piece);
  }
  return 0;
}

int bitbuf_move(uint32_t n, bitbuf* d, bitbuf* s) {
  // Both rings are checked before the first bit moves, so a refused move leaves both as they were.
  if (s->fill < n) return BITBUF_ERR_EMPTY;
  if (bitbuf_free(d) < n) return BITBUF_ERR_FULL;
  for (uint32_t done = 0; done < n;) {
    const uint32_t piece = n - done < 32 ? n - done : 32;
    uint32_t v = 0;
    bitbuf_read(s, &v, piece, BITBUF_CONSUME);
    bitbuf_write(d, v, piece);
    done += piece;
  }
  return 0;
}

int bitbuf_set_position(bitbuf* b, uint32_t read_pos, uint32_t stored) {
  if (read_pos > b->capacity || stored > b->capacity) return BITBUF_ERR_FULL;
  // A position equal to the capacity is the same place as 0; stored as it is, it would make the
  // next read start beyond the ring.
  b->read_pos = read_pos == b->capacity ? 0 : read_pos;
  b->fill = stored;
  return 0;
}

void bitbuf_view(const bitbuf* source, bitbuf* copy, uint32_t limit) {
  *copy = *source;
  // The read position stays, so the limit cuts off the newest bits. The copy shares the data
  // bytes, and a write through it would land on bits the source still holds.
  if (copy->fill > limit) copy->fill = limit;
}
