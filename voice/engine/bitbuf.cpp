#include "voice/engine/bitbuf.h"

#include <cstring>

void bitbuf_init(bitbuf* b, uint8_t* data, uint32_t bytes) {
  b->data = data;
  b->read_pos = 0;
  b->fill = 0;
  b->capacity = bytes * 8;
  if (bytes > 0) std::memset(data, 0, bytes);
}

int bitbuf_write(bitbuf* b, uint32_t value, uint32_t n) {
  if (n > 32 || b->capacity - b->fill < n) return BITBUF_ERR_FULL;
  uint32_t at = bitbuf_write_pos(b);
  for (uint32_t i = n; i-- > 0;) {
    const uint8_t mask = uint8_t(0x80u >> (at % 8));
    if ((value >> i) & 1) b->data[at / 8] |= mask;
    else b->data[at / 8] &= uint8_t(~mask);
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
