/*
 * Moves fields of up to 32 bits between integers and a byte buffer that the caller owns. Init must
 * come first; each later call works from the one bit position in the record, so fields come back
 * in the order in which they were written. Reader and writer cut a field at byte borders in the
 * same way, but only the reader may run past its buffer.
 */
#include "voice/engine/bit_reader.h"

#include <algorithm>

namespace {

// A read may leave the position past the end, so the difference is taken signed and clamped: 2
// bytes at position 20 give 0, not a wrapped count.
int64_t BitsLeft(uint32_t bytes, uint32_t position) {
  const int64_t left = int64_t{bytes} * 8 - position;
  return left < 0 ? 0 : left;
}

}  // namespace

void cdsp_bit_reader_init(cdsp_bit_reader* reader, uint32_t bytes, const uint8_t* data) {
  reader->bytes = bytes;
  reader->bit_position = 0;
  reader->data = data;
}

int cdsp_bit_reader_read(cdsp_bit_reader* reader, uint32_t* out, uint32_t n) {
  const uint64_t end = uint64_t{reader->bytes} * 8;
  // Only the start has to lie inside the buffer: with 1 byte at position 4, an 8-bit read succeeds
  // and returns the last 4 bits followed by four zeros.
  if (reader->bit_position >= end || n > 32) return -1;
  uint64_t position = reader->bit_position;
  reader->bit_position += n;
  uint64_t value = 0;
  uint32_t remaining = n;
  // Whole runs of bits per byte; bits beyond the buffer read as 0.
  while (remaining > 0) {
    const uint32_t free = 8 - static_cast<uint32_t>(position % 8);
    const uint32_t take = std::min(free, remaining);
    uint32_t bits = 0;
    // The shift drops the lower bits not yet wanted and the mask the upper ones already read: at
    // position 3 with n = 2, free is 5 and the shift 3, which leaves bits 4 and 3.
    if (position < end) bits = (reader->data[position / 8] >> (free - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    position += take;
    remaining -= take;
  }
  if (out) *out = static_cast<uint32_t>(value);
  return 0;
}

int cdsp_bit_reader_rewind(cdsp_bit_reader* reader, uint32_t n) {
  if (n >= reader->bit_position) return -1;
  reader->bit_position -= n;
  return 0;
}

uint32_t cdsp_bit_reader_align(cdsp_bit_reader* reader) {
  reader->bit_position = (reader->bit_position + 7) / 8 * 8;
  return reader->bit_position;
}

uint32_t cdsp_bit_reader_used_bytes(const cdsp_bit_reader* reader) { return (reader->bit_position + 7) / 8; }
uint32_t cdsp_bit_reader_position(const cdsp_bit_reader* reader) { return reader->bit_position; }
uint32_t cdsp_bit_reader_left(const cdsp_bit_reader* reader) {
  return static_cast<uint32_t>(BitsLeft(reader->bytes, reader->bit_position));
}

void cdsp_bit_writer_init(cdsp_bit_writer* writer, uint32_t bytes, uint8_t* data) {
  writer->bytes = bytes;
  writer->bit_position = 0;
  writer->data = data;
}

int cdsp_bit_writer_write(cdsp_bit_writer* writer, uint32_t value, uint32_t n) {
  if (n >= 32 || BitsLeft(writer->bytes, writer->bit_position) < n) return -1;
  uint32_t position = writer->bit_position;
  writer->bit_position += n;
  uint32_t remaining = n;
  while (remaining > 0) {
    const uint32_t free = 8 - position % 8;
    const uint32_t take = std::min(free, remaining);
    const uint32_t bits = (value >> (remaining - take)) & ((1u << take) - 1);
    // Writing 5 (binary 101) in 3 bits at position 6 puts 10 into the low two bits of this byte
    // and the final 1 into bit 7 of the next.
    writer->data[position / 8] |= static_cast<uint8_t>(bits << (free - take));
    position += take;
    remaining -= take;
  }
  return 0;
}
