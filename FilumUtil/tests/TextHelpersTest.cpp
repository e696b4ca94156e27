/*
 * Pins down the exact output of the text helpers: splitting, case and hex conversion, hex dumps,
 * base names and version matching. The decoders report bad input by returning an empty string, so
 * an empty result alone does not tell failure from empty input. BaseName keeps results that need a
 * copy in a per-thread buffer of limited size.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/TextHelpers.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;

namespace {
using Pieces = std::vector<std::string>;
}

TEST(TextHelpers, SplitKeepsEmptyPieces) {
  // The number of pieces is the number of separators plus one, so two dots give three empty pieces
  // and empty text gives one.
  EXPECT_EQ(Split("", '.'), Pieces{""});
  EXPECT_EQ(Split("a.b.", '.'), (Pieces{"a", "b", ""}));
  EXPECT_EQ(Split("..", '.'), (Pieces{"", "", ""}));
  EXPECT_EQ(Split("abc", '.'), Pieces{"abc"});
}

TEST(TextHelpers, CaseAndHexDigits) {
  // Only ASCII letters change; the two bytes above 0x7F pass through as they are.
  EXPECT_EQ(ToLower("AbC-9\xC3\x84"), "abc-9\xC3\x84");
  EXPECT_EQ(ToUpper("AbC-9"), "ABC-9");
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('\0'), -1);
}

TEST(TextHelpers, HexEncodeAndDecode) {
  EXPECT_EQ(HexEncode(std::string("\x01\xAB", 2), true), "01AB");
  EXPECT_EQ(HexEncode(std::string("\x01\xAB", 2), false), "01ab");
  EXPECT_EQ(HexEncode("", true), "");
  EXPECT_EQ(HexDecode("01ab"), std::string("\x01\xAB", 2));
  EXPECT_EQ(HexDecode("01AB"), std::string("\x01\xAB", 2));
  // Odd length, a non-hex digit in either place and a blank each reject the whole text, not just
  // the bad pair.
  for (const char* bad : {"1ab", "0g", "zz", "0 "}) EXPECT_EQ(HexDecode(bad), "") << bad;
}

TEST(TextHelpers, HexDumpLayout) {
  // The explicit length keeps the embedded NUL, which would otherwise end the string after the A.
  EXPECT_EQ(HexDump(std::string("A\0z", 3), false), "41 00 7a : A.z\n");
  EXPECT_EQ(HexDump("", true), "");
  // A line holds ten bytes, so twelve leave two for a second line. 0xFF and 0x7F are not printable
  // and show as dots.
  std::string twelve = "0123456789\xFF\x7F";
  EXPECT_EQ(HexDump(twelve, true), "30 31 32 33 34 35 36 37 38 39 : 0123456789\nFF 7F : ..\n");
}

TEST(TextHelpers, HexDumpDecodeReadsDumpsBack) {
  // The sizes straddle the ten-byte line: empty, one byte, exactly one line, one byte over, and
  // two lines plus five.
  for (size_t n : {0, 1, 10, 11, 25}) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + 3);
    EXPECT_EQ(HexDumpDecode(HexDump(bytes, false)), bytes) << n;
    EXPECT_EQ(HexDumpDecode(HexDump(bytes, true)), bytes) << n;
  }
  // Carriage returns after a line are skipped; a pair at the very end needs no blank.
  EXPECT_EQ(HexDumpDecode("41 42 : AB\r\n43"), "ABC");
  // In order: half a pair, a pair not followed by a blank, two blanks in a row, a non-hex digit,
  // and a colon without the blank before it.
  for (const char* bad : {"4", "41x", "41  42", "4g : x\n", "41:"}) EXPECT_EQ(HexDumpDecode(bad), "") << bad;
}

TEST(TextHelpers, BaseName) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {{"/dir/file", "file"}, {"/dir/", "dir"},   {"file", "file"}, {"", "."},       {".", "."},
               {"..", ".."},          {"/", "/"},         {"dir/", "dir"},  {"a\\b", "a\\b"}};
  for (const Case& c : cases) EXPECT_STREQ(BaseName(c.path), c.expected) << c.path;
  EXPECT_STREQ(BaseName(nullptr), ".");
}

TEST(TextHelpers, BaseNameRefusesWhatItsBufferCannotHoldAndIsPerThread) {
  // 260 characters and the separator: the copy with its terminator just fits.
  std::string fits = "/" + std::string(259, 'x') + "/";
  EXPECT_EQ(std::string(BaseName(fits.c_str())), std::string(259, 'x'));
  // One character more than fits. The name is refused as a whole with an error, not cut short.
  std::string tooLong = "/" + std::string(260, 'x') + "/";
  SetThreadError(kNoError);
  EXPECT_STREQ(BaseName(tooLong.c_str()), "");
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);

  // Each thread's result survives another thread's call.
  const char* mine = BaseName("/a/mine/");
  std::thread other([] { EXPECT_STREQ(BaseName("/b/theirs/"), "theirs"); });
  other.join();
  EXPECT_STREQ(mine, "mine");
}

TEST(TextHelpers, Versions) {
  EXPECT_STREQ(GetVersion(), "18.0.0");
  std::vector<std::string> fields = Split(GetBuildVersion(), '.');
  ASSERT_GE(fields.size(), 9u);
  EXPECT_EQ(fields[0] + "." + fields[1] + "." + fields[2], "18.0.0");
  EXPECT_EQ(fields[3].size(), 40u);
  EXPECT_EQ(fields[7], "");

  // At least four fields are needed; the first four must agree and later ones may differ. Three
  // equal fields alone do not match.
  EXPECT_TRUE(VersionMatches("18.0.0.abc.1", "18.0.0.abc.2"));
  EXPECT_FALSE(VersionMatches("18.0.0", "18.0.0"));
  EXPECT_FALSE(VersionMatches("18.0.0.abc", "18.0.0.abd"));
  EXPECT_TRUE(IsCompatibleVersion(GetBuildVersion()));
  EXPECT_TRUE(IsCompatibleVersion(fields[0] + ".0.0." + fields[3] + ".999.other"));
  EXPECT_FALSE(IsCompatibleVersion("18.0.0." + std::string(40, 'f') + ".1"));
}
