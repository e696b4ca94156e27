/*
 * Checks the constant tables of the TCS codec: the prefix codes for levels and norms, and the
 * noise table with its draw. Codes are compared with expected lengths and values, then written
 * with the bit writer and read back through tcs_read_symbol, so table and reader are tested
 * together. The noise table is measured as a sample of the normal distribution, and its draw is
 * pinned to one known seed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "voice/engine/bit_reader.h"
#include "voice/engine/tcs_tables.h"

namespace {

// Writes every entry of a code once, then reads them all back.
void ExpectEveryEntryDecodes(const tcs_prefix_code& code) {
  // The buffer holds the sum of all code lengths, rounded up to whole bytes, so the writer has no
  // spare room beyond seven padding bits.
  uint64_t bits = 0;
  for (uint32_t s = 0; s < code.count; ++s) bits += code.lengths[s];
  std::vector<uint8_t> buffer((bits + 7) / 8, 0);
  cdsp_bit_writer writer;
  cdsp_bit_writer_init(&writer, static_cast<uint32_t>(buffer.size()), buffer.data());
  for (uint32_t s = 0; s < code.count; ++s) ASSERT_EQ(cdsp_bit_writer_write(&writer, code.codes[s], code.lengths[s]), 0);
  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, static_cast<uint32_t>(buffer.size()), buffer.data());
  for (uint32_t s = 0; s < code.count; ++s) ASSERT_EQ(tcs_read_symbol(code, &reader), static_cast<int>(s));
  // The reader must stop right after the last code: a symbol may look ahead, but consumes only its
  // own length.
  EXPECT_EQ(reader.bit_position, bits);
}

TEST(TcsTables, CodebooksAreCompleteLimitedAndDecodeToTheirIndex) {
  struct Row {
    uint32_t entries;
    uint32_t zero_length;
    uint32_t zero_code;
  };
  // Entry 0 has an all-ones code: 1, 3 or 7 for one, two or three bits.
  const Row rows[14] = {{64, 1, 1},  {64, 2, 3},  {729, 2, 3}, {729, 3, 7}, {729, 3, 7}, {256, 3, 7}, {256, 3, 7},
                        {625, 3, 7}, {625, 3, 7}, {343, 2, 3}, {512, 3, 7}, {729, 2, 3}, {100, 2, 3}, {144, 2, 3}};
  for (uint32_t level = 1; level <= 14; ++level) {
    SCOPED_TRACE(level);
    const tcs_prefix_code& book = tcs_codebook(level);
    const Row& row = rows[level - 1];
    ASSERT_EQ(book.count, row.entries);
    const tcs_level& l = kTcsLevel[level];
    // A book has one entry for each combination of dim digits in base radix. The rounding absorbs
    // a power that lands just under its integer.
    EXPECT_EQ(static_cast<uint32_t>(std::lround(std::pow(l.radix, l.dim))), row.entries);
    uint64_t kraft = 0;
    for (uint32_t s = 0; s < book.count; ++s) {
      ASSERT_GE(book.lengths[s], 1);
      ASSERT_LE(book.lengths[s], 17);
      // A code of length L covers 2^(17 - L) of the 2^17 patterns of 17 bits; a one-bit code
      // covers half. A sum of exactly 2^17 means no pattern is left without a symbol.
      kraft += uint64_t{1} << (17 - book.lengths[s]);
      if (s > 0) {
        // Strictly longer, so entry 0 alone has the shortest code.
        EXPECT_GT(book.lengths[s], row.zero_length) << s;
      }
    }
    EXPECT_EQ(kraft, uint64_t{1} << 17);
    EXPECT_EQ(book.lengths[0], row.zero_length);
    EXPECT_EQ(book.codes[0], row.zero_code);
    ExpectEveryEntryDecodes(book);
  }
}

// Codes are handed out from the longest length down, in symbol order within a length; each shorter
// length starts at half of the next free value. In the intra table, length 12 holds 1, 2 and 3, so
// length 11 starts at (3 + 1) / 2 = 2. Symbol s stands for a norm difference of s - 16.
TEST(TcsTables, CanonicalRuleGivesTheNormCodes) {
  struct Entry {
    uint8_t length;
    uint32_t code;
  };
  const Entry intra[32] = {{15, 0}, {15, 1}, {14, 1}, {13, 1}, {12, 1}, {11, 2}, {10, 2}, {9, 2}, {7, 2}, {6, 3}, {6, 4},
                           {5, 3},  {4, 3},  {4, 4},  {3, 3},  {3, 4},  {2, 3},  {3, 5},  {4, 5}, {5, 4}, {5, 5}, {6, 5},
                           {7, 3},  {7, 4},  {7, 5},  {8, 2},  {8, 3},  {9, 3},  {10, 3}, {11, 3}, {12, 2}, {12, 3}};
  const Entry mean[32] = {{18, 0}, {18, 1}, {18, 2}, {18, 3}, {18, 4}, {18, 5}, {18, 6}, {14, 1}, {18, 7}, {12, 1}, {10, 1},
                          {9, 1},  {8, 2},  {5, 1},  {5, 2},  {2, 1},  {1, 1},  {3, 1},  {5, 3},  {6, 1},  {8, 3},  {9, 2},
                          {9, 3},  {12, 2}, {12, 3}, {13, 1}, {18, 8}, {18, 9}, {18, 10}, {18, 11}, {17, 6}, {17, 7}};
  const Entry inter[32] = {{22, 0}, {22, 1}, {22, 2}, {22, 3}, {22, 4}, {18, 1}, {15, 1}, {14, 1}, {12, 1}, {10, 1}, {8, 1},
                           {7, 1},  {6, 2},  {5, 2},  {4, 2},  {2, 1},  {2, 2},  {2, 3},  {4, 3},  {5, 3},  {6, 3},  {7, 2},
                           {7, 3},  {9, 1},  {11, 1}, {13, 1}, {16, 1}, {17, 1}, {19, 1}, {22, 5}, {22, 6}, {22, 7}};
  const std::pair<const tcs_prefix_code*, const Entry*> tables[] = {
      {&tcs_norm_intra(), intra}, {&tcs_norm_mean(), mean}, {&tcs_norm_inter(), inter}};
  for (const auto& [code, expected] : tables) {
    ASSERT_EQ(code->count, 32u);
    for (uint32_t s = 0; s < 32; ++s) {
      EXPECT_EQ(code->lengths[s], expected[s].length) << s;
      EXPECT_EQ(code->codes[s], expected[s].code) << s;
    }
    ExpectEveryEntryDecodes(*code);
  }
}

TEST(TcsTables, ReadSymbolPastTheEndFails) {
  // The intra code of -16 is fifteen zero bits; a single zero byte runs out first.
  const uint8_t zero = 0;
  cdsp_bit_reader reader;
  cdsp_bit_reader_init(&reader, 1, &zero);
  EXPECT_EQ(tcs_read_symbol(tcs_norm_intra(), &reader), -1);
  // "11" (difference 0) fits in the first two bits of 0xC0.
  const uint8_t ones = 0xC0;
  cdsp_bit_reader_init(&reader, 1, &ones);
  EXPECT_EQ(tcs_read_symbol(tcs_norm_intra(), &reader), 16);
  // Only the two bits of the code are consumed, though the whole byte was available.
  EXPECT_EQ(reader.bit_position, 2u);
}

TEST(TcsTables, NoiseTableIsUnitGaussian) {
  double mean = 0, var = 0, peak = 0;
  for (float v : kTcsNoise) {
    mean += v;
    peak = std::max(peak, std::fabs(static_cast<double>(v)));
  }
  mean /= kTcsNoiseSize;
  // Needs the finished mean, hence the second pass.
  for (float v : kTcsNoise) var += (v - mean) * (v - mean);
  var /= kTcsNoiseSize;
  EXPECT_LT(std::fabs(mean), 1e-6);
  EXPECT_NEAR(var, 1.0, 1e-6);
  EXPECT_LT(peak, 4.2);
  // Sorted in a copy, as the table's own order is checked below.
  std::vector<double> sorted(kTcsNoise, kTcsNoise + kTcsNoiseSize);
  std::sort(sorted.begin(), sorted.end());
  double ks = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const double cdf = 0.5 * std::erfc(-sorted[i] / std::sqrt(2.0));
    // The sample's distribution jumps from i / n to (i + 1) / n at each value, so the largest gap
    // to the normal curve can lie on either side of the jump and both are measured.
    ks = std::max({ks, std::fabs(cdf - static_cast<double>(i) / sorted.size()),
                   std::fabs(cdf - static_cast<double>(i + 1) / sorted.size())});
  }
  EXPECT_LT(ks, 0.005);
  // Shuffled: neighbours are not in quantile order.
  EXPECT_FALSE(std::is_sorted(kTcsNoise, kTcsNoise + 64));
}

TEST(TcsTables, NoiseDrawFollowsTheSeed) {
  uint32_t seed = 1;
  const float first = tcs_noise(&seed);
  EXPECT_EQ(seed, 22695478u);
  // The seed is advanced first and the new value picks the entry: 22695478 >> 19 is 43. The shift
  // leaves 13 bits, so an index is at most 8191.
  EXPECT_EQ(first, kTcsNoise[22695478u >> 19]);
  EXPECT_EQ(tcs_noise(nullptr), 0.0f);
}

}  // namespace
