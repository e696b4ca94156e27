/*
 * Exercises the bit cursor, which writes and reads fields most significant bit first in a caller's
 * buffer, along with the split, join and level code helpers. The cursor tracks a bit position
 * within the current byte and the bits left, and the tests check both against the bytes. The final
 * test runs the cursor beside cdsp_bit_writer and cdsp_bit_reader on random fields to hold the two
 * families to one layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "voice/engine/bit_cursor.h"
#include "voice/engine/bit_reader.h"

namespace {

TEST(BitCursor, WritesKeepTheOtherBitsOfTouchedBytes) {
  uint8_t bytes[2] = {};
  BitCursor cursor;
  bits_setup(&cursor, bytes, 16);
  ASSERT_EQ(bits_write(&cursor, 0b101, 3), 0);
  ASSERT_EQ(bits_write(&cursor, 0b110011, 6), 0);
  // 101 followed by 110011 is 10111001 1, so the ninth bit opens the second byte and the used
  // count rounds up to 2.
  EXPECT_EQ(bytes[0], 0xB9);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(cursor.bit_pos, 1);
  EXPECT_EQ(cursor.bits_left, 7);
  EXPECT_EQ(bits_bytes_used(&cursor), 2u);

  // A zero field over ones clears only the field's bits.
  uint8_t ones[2] = {0xFF, 0xFF};
  bits_setup(&cursor, ones, 16);
  // A value wider than its field is cut to the low bits: 0xFF in 3 bits writes 111.
  ASSERT_EQ(bits_write(&cursor, 0xFF, 3), 0);
  ASSERT_EQ(bits_write(&cursor, 0, 7), 0);
  EXPECT_EQ(ones[0], 0xE0);
  EXPECT_EQ(ones[1], 0x3F);
  // A zero-width write succeeds and moves nothing: 16 - 3 - 7 = 6 bits stay left.
  ASSERT_EQ(bits_write(&cursor, 0xFFFFFFFFu, 0), 0);
  EXPECT_EQ(cursor.bits_left, 6);

  uint8_t wide[5] = {};
  bits_setup(&cursor, wide, 40);
  ASSERT_EQ(bits_write(&cursor, 1, 4), 0);
  // Starting at bit 4, a 32-bit field touches five bytes, more than a 32-bit word can hold at
  // once.
  ASSERT_EQ(bits_write(&cursor, 0x89ABCDEFu, 32), 0);
  EXPECT_EQ(wide[0], 0x18);
  EXPECT_EQ(wide[4], 0xF0);
}

TEST(BitCursor, AShortWriteChangesNothing) {
  uint8_t bytes[2] = {0x5A, 0xA5};
  BitCursor cursor;
  // The limit is 12 bits, not the 16 of the array. After 3 bits 9 are left, so 10 must be refused
  // with 1 and leave both cursor and bytes alone.
  bits_setup(&cursor, bytes, 12);
  ASSERT_EQ(bits_write(&cursor, 0, 3), 0);
  const BitCursor before = cursor;
  EXPECT_EQ(bits_write(&cursor, 0x3FF, 10), 1);
  EXPECT_EQ(bits_write(&cursor, 0, 33), 1);
  EXPECT_EQ(std::memcmp(&cursor, &before, sizeof(cursor)), 0);
  EXPECT_EQ(bytes[0], 0x1A);
  EXPECT_EQ(bytes[1], 0xA5);
}

TEST(BitCursor, ReadForms) {
  uint8_t bytes[2] = {0xA5, 0xC3};
  BitCursor cursor;
  bits_setup(&cursor, bytes, 16);
  EXPECT_EQ(bits_peek(&cursor, 5), 20u);
  EXPECT_EQ(bits_read(&cursor, 5), 20u);
  // The bytes are 10100101 11000011; after the first five bits this read takes 101 and then 11000.
  EXPECT_EQ(bits_read(&cursor, 8), 0b10111000u);
  EXPECT_EQ(cursor.bits_left, 3);
  uint32_t out = 99;
  // A failed try leaves both the cursor and the output as they were, so 99 survives.
  EXPECT_EQ(bits_try_read(&cursor, 4, &out), 1);
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(bits_try_peek(&cursor, 3, &out), 0);
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(cursor.bits_left, 3);
  // Three bits, 011, are left; the missing five are filled with zeros at the low end. Peeking does
  // not move the cursor.
  EXPECT_EQ(bits_peek_safe(&cursor, 8), 0b01100000u);
  EXPECT_EQ(cursor.bits_left, 3);
  EXPECT_EQ(bits_read_padded(&cursor, 8), 0b01100000u);
  // Padded reads still charge the full width, so bits_left goes negative: 3 - 8 = -5, then -9. The
  // sign tells a caller that it read past the end.
  EXPECT_EQ(cursor.bits_left, -5);
  EXPECT_EQ(bits_read_safe(&cursor, 4), 0u);
  EXPECT_EQ(cursor.bits_left, -9);

  // Padded reads use only the bits the cursor may read, not the rest of the byte.
  uint8_t limited[1] = {0xFF};
  bits_setup(&cursor, limited, 2);
  EXPECT_EQ(bits_read_safe(&cursor, 4), 0b1100u);
}

TEST(BitCursor, SplitAndJoin) {
  uint32_t high = 0, low = 0;
  // Splits the 6-bit value 101101 into its top 2 bits, 10, and the remaining 4, 1101; joining
  // shifts 2 up by 4 and adds 13 to give 45.
  bits_split(0x2D, 6, 2, &high, &low);
  EXPECT_EQ(high, 2u);
  EXPECT_EQ(low, 0xDu);
  uint32_t accumulator = high;
  EXPECT_EQ(bits_join(&accumulator, low, 4), 0x2Du);
  // The full-width edge: shifting a 32-bit value by 32 is undefined in C++, so an empty high part
  // needs care.
  bits_split(0xFFFFFFFFu, 32, 0, &high, &low);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(low, 0xFFFFFFFFu);
}

TEST(BitCursor, LevelCodes) {
  struct Case {
    float db;
    int code;
  };
  // Thresholds lie midway between neighbouring levels, and a tie takes the lower code: -50 is
  // halfway from -60 to -40 and gives 0. Levels beyond the ends clamp to 0 and 15.
  for (const Case& c : {Case{-50.0f, 0}, Case{-49.9f, 1}, Case{5.0f, 15}, Case{-100.0f, 0}, Case{-35.0f, 1},
                        Case{-34.9f, 2}, Case{-1.153846f, 14}, Case{-1.15f, 15}, Case{-15.0f, 8}}) {
    EXPECT_EQ(level_code_from_db(c.db), c.code) << c.db;
  }
  EXPECT_EQ(level_db_from_code(15), 0.0f);
  EXPECT_EQ(level_db_from_code(0), -60.0f);
  EXPECT_EQ(level_db_from_code(1), -40.0f);
  EXPECT_EQ(level_db_from_code(2), -30.0f);
  // Every code's level codes back to itself.
  for (int code = 0; code < 16; ++code) EXPECT_EQ(level_code_from_db(level_db_from_code(code)), code) << code;
}

// Both writer families lay fields out alike, and each reader reads either's bytes.
TEST(BitStreams, BothFamiliesAgreeOnRandomFields) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20240527);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<uint32_t, uint32_t>> fields;
    uint32_t total = 0;
    const int count = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const uint32_t n = random() % 32;  // 0..31: what both writers accept
      fields.emplace_back(static_cast<uint32_t>(random()), n);
      total += n;
    }
    // Up to two spare bytes follow the fields, so the buffers are not always an exact fit.
    const uint32_t bytes = (total + 7) / 8 + static_cast<uint32_t>(random() % 3);
    // The extra byte keeps data() usable when the fields total zero bits and bytes is 0; it is
    // also part of the comparison below.
    std::vector<uint8_t> own(bytes + 1, 0), cursor_bytes(bytes + 1, 0);
    cdsp_bit_writer writer;
    cdsp_bit_writer_init(&writer, bytes, own.data());
    BitCursor cursor;
    bits_setup(&cursor, cursor_bytes.data(), static_cast<int32_t>(bytes * 8));
    for (const auto& [value, n] : fields) {
      ASSERT_EQ(cdsp_bit_writer_write(&writer, value, n), 0);
      ASSERT_EQ(bits_write(&cursor, value, static_cast<int>(n)), 0);
    }
    ASSERT_EQ(own, cursor_bytes) << "round " << round;
    ASSERT_EQ(bits_bytes_used(&cursor), (total + 7) / 8);

    cdsp_bit_reader reader;
    cdsp_bit_reader_init(&reader, bytes, own.data());
    BitCursor read_cursor;
    bits_setup(&read_cursor, cursor_bytes.data(), static_cast<int32_t>(bytes * 8));
    for (const auto& [value, n] : fields) {
      // Values are written unmasked, so what comes back is their low n bits. The largest n is 31,
      // which keeps the shift defined.
      const uint32_t expected = n ? value & ((1u << n) - 1) : 0;
      uint32_t got = 0;
      if (n == 0) continue;
      ASSERT_EQ(cdsp_bit_reader_read(&reader, &got, n), 0);
      ASSERT_EQ(got, expected);
      ASSERT_EQ(bits_try_read(&read_cursor, static_cast<int>(n), &got), 0);
      ASSERT_EQ(got, expected);
    }
  }
}

}  // namespace
