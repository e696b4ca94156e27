/*
 * Packs and unpacks bit fields through a cursor made of a byte pointer, a bit offset and a count
 * of bits left. The readers share Gather, which fetches without moving, and Advance, which moves;
 * they differ in what they do when bits run short. The peeks run a read and then restore the saved
 * cursor.
 */
#include "voice/engine/bit_cursor.h"

#include <algorithm>
#include <cassert>

namespace {

bool ValidWidth(int n) { return n >= 1 && n <= 32; }

// Reads n bits (1..32) from the cursor's position without moving it, touching only the
// bytes that hold them.
uint32_t Gather(const BitCursor* cursor, int n) {
  const uint8_t* byte = cursor->cur;
  int used = cursor->bit_pos;
  uint64_t value = 0;
  while (n > 0) {
    // Takes what is left of the current byte, then goes on from the top of the next. Five bits at
    // offset 6 come as 2 bits and then 3.
    const int free = 8 - used;
    const int take = std::min(free, n);
    value = (value << take) | ((*byte >> (free - take)) & ((1u << take) - 1));
    n -= take;
    used = 0;
    ++byte;
  }
  return static_cast<uint32_t>(value);
}

void Advance(BitCursor* cursor, int n) {
  const int total = cursor->bit_pos + n;
  cursor->cur += total / 8;
  cursor->bit_pos = total % 8;
  cursor->bits_left -= n;
}

// Midpoints between neighbouring reconstruction levels, ascending.
constexpr float kLevelThresholds[15] = {-50.0f,      -35.0f,      -28.846153f, -26.538462f, -24.230770f,
                                        -21.923077f, -19.615385f, -17.307692f, -15.0f,      -12.692307f,
                                        -10.384615f, -8.076923f,  -5.769231f,  -3.461539f,  -1.153846f};

}  // namespace

void bits_setup(BitCursor* cursor, uint8_t* buffer, int32_t bits) {
  cursor->start = buffer;
  cursor->cur = buffer;
  cursor->bit_pos = 0;
  cursor->bits_left = bits;
}

uint32_t bits_bytes_used(const BitCursor* cursor) {
  // Rounds a begun byte up: two full bytes and 3 bits give 26 / 8 = 3.
  return static_cast<uint32_t>(((cursor->cur - cursor->start) * 8 + cursor->bit_pos + 7) / 8);
}

int bits_write(BitCursor* cursor, uint32_t value, int n) {
  if (n < 0 || n > 32 || cursor->bits_left < n) return 1;
  if (n == 0) return 0;
  cursor->bits_left -= n;
  int room = 8 - cursor->bit_pos;
  // Fills bytes to their end, highest bits first. Writing 10110 at offset 6 puts 10 here and
  // leaves 110 for the partial byte below, ending at offset 3.
  while (n >= room) {
    const uint32_t bits = static_cast<uint32_t>((uint64_t{value} >> (n - room)) & ((1u << room) - 1));
    const uint8_t keep = static_cast<uint8_t>(room == 8 ? 0 : 0xFF << room);
    *cursor->cur = static_cast<uint8_t>((*cursor->cur & keep) | bits);
    ++cursor->cur;
    n -= room;
    room = 8;
  }
  if (n > 0) {
    // Bits after the field are kept too, so a field can be rewritten in place.
    const uint32_t mask = ((1u << n) - 1) << (room - n);
    *cursor->cur = static_cast<uint8_t>((*cursor->cur & ~mask) | ((value << (room - n)) & mask));
    cursor->bit_pos = 8 - (room - n);
  } else {
    cursor->bit_pos = 0;
  }
  return 0;
}

uint32_t bits_read(BitCursor* cursor, int n) {
  if (!ValidWidth(n)) return 0;
  assert(cursor->bits_left >= n && "plain reads need bits_left checked first");
  const uint32_t value = Gather(cursor, n);
  Advance(cursor, n);
  return value;
}

uint32_t bits_read_padded(BitCursor* cursor, int n) {
  if (!ValidWidth(n)) return 0;
  uint32_t value = 0;
  if (cursor->bits_left >= n) {
    value = Gather(cursor, n);
  } else if (cursor->bits_left > 0) {
    const int r = cursor->bits_left;
    // Missing low bits read as zero: 8 bits wanted with only 101 left give 10100000.
    value = Gather(cursor, r) << (n - r);
  }
  // Moves the full n even past the end. The negative bits_left then records the overrun and keeps
  // later padded reads off the buffer.
  Advance(cursor, n);
  return value;
}

uint32_t bits_read_safe(BitCursor* cursor, int n) {
  return cursor->bits_left < n ? bits_read_padded(cursor, n) : bits_read(cursor, n);
}

int bits_try_read(BitCursor* cursor, int n, uint32_t* out) {
  // On failure neither the cursor nor *out changes.
  if (!ValidWidth(n) || cursor->bits_left < n) return 1;
  const uint32_t value = bits_read(cursor, n);
  if (out) *out = value;
  return 0;
}

uint32_t bits_peek(BitCursor* cursor, int n) {
  const BitCursor saved = *cursor;
  const uint32_t value = bits_read(cursor, n);
  *cursor = saved;
  return value;
}

uint32_t bits_peek_safe(BitCursor* cursor, int n) {
  const BitCursor saved = *cursor;
  const uint32_t value = bits_read_safe(cursor, n);
  *cursor = saved;
  return value;
}

int bits_try_peek(BitCursor* cursor, int n, uint32_t* out) {
  const BitCursor saved = *cursor;
  const int result = bits_try_read(cursor, n, out);
  *cursor = saved;
  return result;
}

void bits_split(uint32_t value, int total_bits, int high_bits, uint32_t* high, uint32_t* low) {
  const int s = total_bits - high_bits;
  // A shift by 32 is undefined in C++, hence the test. Splitting 182 of 8 bits with 3 high gives 5
  // and 22.
  const uint32_t h = s >= 32 ? 0 : value >> s;
  if (high) *high = h;
  if (low) *low = s >= 32 ? value : value - (h << s);
}

uint32_t bits_join(uint32_t* accumulator, uint32_t value, int shift) {
  // Undoes bits_split: 5 joined with 22 at shift 5 gives 182. The value is added, so it must be
  // below 2^shift or it carries into the high part.
  const uint32_t shifted = shift >= 32 ? 0 : *accumulator << shift;
  *accumulator = value + shifted;
  return *accumulator;
}

int level_code_from_db(float db) {
  // Counts the thresholds below db, and a level equal to one takes the lower code. -20 dB passes
  // six and gets code 6, which decodes to about -20.8 dB.
  int code = 0;
  while (code < 15 && db > kLevelThresholds[code]) ++code;
  return code;
}

float level_db_from_code(int code) {
  if (code <= 0) return -60.0f;
  if (code == 1) return -40.0f;
  if (code > 15) code = 15;
  // Codes 2 to 15 run evenly from -30 to 0 dB, about 2.3 dB apart.
  return -30.0f + static_cast<float>(code - 2) * 30.0f / 13.0f;
}
