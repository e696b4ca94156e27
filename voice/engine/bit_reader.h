// The own codec's bit reader and writer: fields most significant bit first, bits filling each
// byte from bit 7 down to bit 0. The writer adds bits into a zeroed buffer; the reader reads
// bits past the end of its buffer as 0.
#pragma once

#include <cstdint>

struct cdsp_bit_reader {
  uint32_t bytes;         // size of the buffer
  uint32_t bit_position;  // bits consumed so far
  const uint8_t* data;
};

void cdsp_bit_reader_init(cdsp_bit_reader* reader, uint32_t bytes, const uint8_t* data);
// 0, or -1 (nothing read) when the position is at or past the end or n is above 32.
int cdsp_bit_reader_read(cdsp_bit_reader* reader, uint32_t* out, uint32_t n);
// 0, or -1 when n is not smaller than the position.
int cdsp_bit_reader_rewind(cdsp_bit_reader* reader, uint32_t n);
uint32_t cdsp_bit_reader_align(cdsp_bit_reader* reader);
uint32_t cdsp_bit_reader_used_bytes(const cdsp_bit_reader* reader);
uint32_t cdsp_bit_reader_position(const cdsp_bit_reader* reader);
uint32_t cdsp_bit_reader_left(const cdsp_bit_reader* reader);

struct cdsp_bit_writer {
  uint32_t bytes;
  uint32_t bit_position;  // bits written so far
  uint8_t* data;          // zeroed before writing
};

void cdsp_bit_writer_init(cdsp_bit_writer* writer, uint32_t bytes, uint8_t* data);
// 0, or -1 (nothing written) when n is 32 or more or fewer than n bits are left.
int cdsp_bit_writer_write(cdsp_bit_writer* writer, uint32_t value, uint32_t n);
