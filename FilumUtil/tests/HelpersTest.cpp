/*
 * Checks small helpers that the rest of the library builds on: time conversion, bounded and
 * growing text formatting, system messages, Unicode conversion and the three label generators. The
 * cases sit mostly at the limits, such as a buffer too small by one, a number past its range or a
 * label space that is used up.
 */
#include <gtest/gtest.h>

#include "Filum/Util/Labeller.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/SystemHelpers.h"
#include "Filum/Util/SystemInfo.h"

using namespace Filum::Util;

TEST(SystemInfo, MsToTimeval) {
  struct Case {
    int64_t ms;
    long seconds;
    // Negative times become zero. In the last row 2147483648 seconds are capped at 2147483647,
    // while the remaining 250 ms are kept as 250000 microseconds.
    long micros;
  } cases[] = {{0, 0, 0}, {1500, 1, 500000}, {-7, 0, 0}, {2147483648000LL + 250, 2147483647, 250000}};
  for (const Case& c : cases) {
    timeval tv{};
    ASSERT_EQ(MsToTimeval(c.ms, &tv), &tv);
    EXPECT_EQ(tv.tv_sec, c.seconds) << c.ms;
    EXPECT_EQ(tv.tv_usec, c.micros) << c.ms;
  }
  timeval tv{};
  // An endless wait has no timeval; select, for one, takes a null pointer to mean just that.
  EXPECT_EQ(MsToTimeval(kTimeInfinite, &tv), nullptr);
}

TEST(SystemInfo, BoundedBuffers) {
  char four[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(CopyString(four, "0123456789", sizeof four), four);
  // Three characters plus the terminator fill the four bytes.
  EXPECT_STREQ(four, "012");
  EXPECT_EQ(CopyString(four, "a", 0), nullptr);

  char one[1] = {'x'};
  EXPECT_LT(FormatMessage(one, sizeof one, "%s", "text"), 0);
  EXPECT_STREQ(one, "");
  char exact[5];
  // Filling the buffer exactly would leave no room for the terminator: reported as not fitting.
  EXPECT_LT(FormatMessage(exact, sizeof exact, "%d", 12345), 0);
  EXPECT_STREQ(exact, "1234");
  EXPECT_EQ(FormatMessage(exact, sizeof exact, "%d", 42), 2);

  std::string longText(5000, 'y');
  EXPECT_EQ(StringPrintf("<%s>", longText.c_str()), "<" + longText + ">");
  EXPECT_EQ(StringPrintf("%d-%s", 7, "x"), "7-x");
}

TEST(SystemInfo, EndsWithAndVersion) {
  EXPECT_FALSE(EndsWith("ab", "abc"));
  EXPECT_TRUE(EndsWith("abc", "abc"));
  EXPECT_TRUE(EndsWith("abc", ""));
  EXPECT_TRUE(EndsWith("xabc", "bc"));
  EXPECT_EQ(GetOsVersionString(), "Unknown - system call GetVersionEx failed");
  EXPECT_EQ(GetOsVersionNumber(), "");
  EXPECT_FALSE(IsVistaOrLater());
  EXPECT_TRUE(CpuHasSse2());  // every x86-64 processor has it
}

TEST(SystemHelpers, MessagesAndHex) {
  EXPECT_EQ(FormatSystemMessage(2), "The system cannot find the file specified.\r\n");
  EXPECT_EQ(FormatSystemMessageLine(2), "The system cannot find the file specified.");
  EXPECT_EQ(FormatSystemMessage(5), "Access is denied.\r\n");
  // A code without text is shown as its bytes in memory order, on a little-endian machine 01 00 ff
  // 7f.
  EXPECT_EQ(FormatSystemMessage(0x7FFF0001), "0100ff7f");
  uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(HexBytes(bytes, 3), "00ab0f");
  EXPECT_EQ(WideToUtf8(u"h\u00e9\u20ac\U0001F600"), "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(Utf8ToWide("h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), u"h\u00e9\u20ac\U0001F600");
  // The literal is split because "\xffb" would be read as one hex escape.
  EXPECT_EQ(Utf8ToWide("a\xff" "b"), u"a\uFFFDb");
  EXPECT_TRUE(CoInitializeChecked());
}

TEST(Labeller, SequentialReusesSmallestFirstAndWraps) {
  SequentialLabeller<uint32_t> labeller(10);
  for (uint32_t expected = 11; expected <= 20; ++expected) EXPECT_EQ(labeller.GetLabel(), expected);
  // Labels are issued in blocks of ten and the smallest free one goes out first, so 13 comes back
  // before 22.
  EXPECT_EQ(labeller.GetLabel(), 21u);  // pre-issues 21..30
  labeller.ReleaseLabel(13);
  EXPECT_EQ(labeller.GetLabel(), 13u);
  EXPECT_EQ(labeller.GetLabel(), 22u);

  SequentialLabeller<uint16_t> wrapping(65529);
  // The first block is 65530 to 65535 followed by 0 to 3. Smallest first puts 0 to 3 in front, and
  // 4 opens the next block.
  uint16_t expected[] = {0, 1, 2, 3, 65530, 65531, 65532, 65533, 65534, 65535, 4};
  for (uint16_t label : expected) EXPECT_EQ(wrapping.GetLabel(), label);
}

TEST(Labeller, BitsetSearchesFromCursorAndReportsExhaustion) {
  BitsetLabeller labeller;
  uint16_t label = 0;
  EXPECT_FALSE(labeller.GetLabel(nullptr));
  for (uint16_t expected = 0; expected < 4; ++expected) {
    ASSERT_TRUE(labeller.GetLabel(&label));
    EXPECT_EQ(label, expected);
  }
  EXPECT_EQ(labeller.Cursor(), 4);
  int issued = 4;
  while (labeller.GetLabel(&label)) ++issued;
  // Every 16-bit value was issued once, after which the loop's last call failed.
  EXPECT_EQ(issued, 65536);
  labeller.ReleaseLabel(100);
  ASSERT_TRUE(labeller.GetLabel(&label));
  // The one free label is found even though it was issued long before, so the search has to wrap
  // round.
  EXPECT_EQ(label, 100);
}

namespace {
// Always proposes the same number, which forces a collision from the second label on.
class CollidingLabeller : public RandomULLLabeller {
 protected:
  uint64_t Candidate() override { return 1; }
};
}  // namespace

TEST(Labeller, RandomFallsBackToCounting) {
  RandomULLLabeller random;
  EXPECT_NE(random.GetLabel(), random.GetLabel());
  CollidingLabeller colliding;
  EXPECT_EQ(colliding.GetLabel(), 1u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(colliding.GetLabel(), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "RandomULLLabeller::GetLabel() could not generate a random unique value. 1 already generated.\n");
}
