/*
 * Pins the contract of cdsp_bit_writer and cdsp_bit_reader: field order, the position after each
 * call, and what happens at the buffer's end. The two differ there: the writer refuses a field
 * that does not fit, while the reader pads one with zeros as long as at least one bit is left. The
 * last test passes the writer's bytes to the reader.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "voice/engine/bit_reader.h"

namespace {

TEST(BitWriter, FieldsMostSignificantBitFirst) {
  uint8_t byte = 0;
  cdsp_bit_writer writer;
  cdsp_bit_writer_init(&writer, 1, &byte);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 20, 5), 0);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 5, 3), 0);
  // 10100 and 101 join to 10100101, which is 0xA5.
  EXPECT_EQ(byte, 0xA5);
  EXPECT_EQ(writer.bit_position, 8u);

  // Bits above the n written ones never reach the buffer; fields run across bytes.
  uint8_t bytes[4] = {};
  cdsp_bit_writer_init(&writer, 4, bytes);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0xFFFFFFF5u, 3), 0);   // 101
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0x3ABCDu, 18), 0);     // 11 1010 1011 1100 1101
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0, 0), 0);
  // The 21 bits run 10111101 01011110 01101, and the unused tail of the third byte stays zero,
  // giving 0x68.
  EXPECT_EQ(bytes[0], 0xBD);
  EXPECT_EQ(bytes[1], 0x5E);
  EXPECT_EQ(bytes[2], 0x68);
  EXPECT_EQ(bytes[3], 0x00);
  EXPECT_EQ(writer.bit_position, 21u);
}

TEST(BitWriter, RefusesWithoutWriting) {
  uint8_t bytes[5] = {};
  cdsp_bit_writer writer;
  cdsp_bit_writer_init(&writer, 5, bytes);
  // Width is refused before space matters: 40 bits are free, yet 32 fails and 31 is the widest
  // write.
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0xFFFFFFFFu, 32), -1);
  EXPECT_EQ(writer.bit_position, 0u);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0x7FFFFFFFu, 31), 0);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0x3FF, 10), -1) << "9 bits are left";
  EXPECT_EQ(writer.bit_position, 31u);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0x1FF, 9), 0);
  EXPECT_EQ(writer.bit_position, 40u);
  // Solid ones show that the refused writes left no gap: 31 + 9 fills the 40 bits.
  for (uint8_t byte : bytes) EXPECT_EQ(byte, 0xFF);

  uint8_t one = 0;
  cdsp_bit_writer_init(&writer, 1, &one);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0x1FF, 9), -1);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0xC3, 8), 0);
  EXPECT_EQ(one, 0xC3);
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 1, 1), -1);
  // Set by hand, as a guard on the space check: an unsigned 8 - 100 would wrap round to a huge
  // count of free bits.
  writer.bit_position = 100;  // past the end: no bits left
  EXPECT_EQ(cdsp_bit_writer_write(&writer, 0, 1), -1);
}

TEST(BitReader, ReadsPaddedPastTheEndThenStops) {
  const uint8_t byte = 0xA5;
  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, 1, &byte);
  uint32_t value = 0;
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 5), 0);
  EXPECT_EQ(value, 20u);
  EXPECT_EQ(cdsp_bit_reader_left(&reader), 3u);
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 8), 0);
  EXPECT_EQ(value, 0b10100000u) << "the 3 bits left, then zeros";
  // The position advances by the width asked for, 5 + 8 = 13, although the buffer holds 8 bits.
  EXPECT_EQ(cdsp_bit_reader_position(&reader), 13u);
  EXPECT_EQ(cdsp_bit_reader_left(&reader), 0u);
  value = 77;
  // With nothing left a read fails and keeps the caller's value, rather than returning zeros.
  EXPECT_EQ(cdsp_bit_reader_read(&reader, &value, 1), -1);
  EXPECT_EQ(value, 77u);
  // Derived from the position, 13 bits rounded up, so it can exceed the buffer's size of 1.
  EXPECT_EQ(cdsp_bit_reader_used_bytes(&reader), 2u);

  const uint8_t bytes[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  cdsp_bit_reader_init(&reader, 5, bytes);
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 4), 0);
  // Reads go up to 32 bits, one more than writes, and need not start on a byte boundary.
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 32), 0);
  EXPECT_EQ(value, 0x23456789u);
  // Four bits remain, so padding would apply; it is the width of 33 that is refused.
  EXPECT_EQ(cdsp_bit_reader_read(&reader, &value, 33), -1);
}

TEST(BitReader, RewindAndAlign) {
  const uint8_t bytes[3] = {0xFF, 0x00, 0xFF};
  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, 3, bytes);
  EXPECT_EQ(cdsp_bit_reader_align(&reader), 0u);
  // Rewinding must stop short of the start, so even 0 fails at position 0, by the same rule as 9
  // at position 9 below.
  EXPECT_EQ(cdsp_bit_reader_rewind(&reader, 0), -1);
  uint32_t value = 0;
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 9), 0);
  EXPECT_EQ(value, 0x1FEu);
  EXPECT_EQ(cdsp_bit_reader_rewind(&reader, 9), -1) << "rewinding by exactly the position fails";
  EXPECT_EQ(cdsp_bit_reader_rewind(&reader, 8), 0);
  EXPECT_EQ(cdsp_bit_reader_position(&reader), 1u);
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 8), 0);
  // From bit 9, aligning moves up to 16; at a boundary it stays put, so calling it again changes
  // nothing.
  EXPECT_EQ(cdsp_bit_reader_align(&reader), 16u);
  EXPECT_EQ(cdsp_bit_reader_align(&reader), 16u);
  ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, 8), 0);
  EXPECT_EQ(value, 0xFFu);
}

TEST(BitReader, ReadsBackWhatTheWriterWrote) {
  uint8_t bytes[16] = {};
  cdsp_bit_writer writer;
  cdsp_bit_writer_init(&writer, sizeof(bytes), bytes);
  // Value and width pairs. The stream stores no widths, so the reader has to use the same ones in
  // the same order; the 31-bit and 24-bit fields cross several bytes.
  const uint32_t fields[][2] = {{1, 1}, {0x5A, 7}, {0x7FFFFFFF, 31}, {0, 3}, {0x123456, 24}, {3, 2}};
  for (const auto& field : fields) ASSERT_EQ(cdsp_bit_writer_write(&writer, field[0], field[1]), 0);
  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, sizeof(bytes), bytes);
  for (const auto& field : fields) {
    uint32_t value = 0;
    ASSERT_EQ(cdsp_bit_reader_read(&reader, &value, field[1]), 0);
    EXPECT_EQ(value, field[0] & ((1ull << field[1]) - 1));
  }
}

}  // namespace
