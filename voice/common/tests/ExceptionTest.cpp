/*
 * Tests the exception classes, the wording of system errors and the two narrowing conversions.
 * Errors are produced by setting errno directly, so no system call has to fail. The expected texts
 * are Windows messages although the codes start as errno values, which checks the mapping as well.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "voice/common/CheckedNarrow.h"
#include "voice/common/Exception.h"

namespace OVC {
namespace {

TEST(OvcException, NullTextGivesEmptyMessageAndCopiesKeepTheText) {
  // The cast picks the const char* constructor, the one that has to handle null.
  Exception empty(static_cast<const char*>(nullptr));
  EXPECT_STREQ(empty.what(), "");
  EXPECT_EQ(empty.GetMessage(), "");

  try {
    throw Exception(std::string("Lost \"x\"."));
  } catch (const std::exception& caught) {
    EXPECT_STREQ(caught.what(), "Lost \"x\".");
  }
}

TEST(OvcException, ErrorTextBracketsTheSystemTextOrTheCode) {
  // Only white space at the end is dropped. A text that is blank throughout falls back to the
  // number, and -1 is shown as its unsigned value.
  struct Case {
    uint32_t code;
    std::string systemText;
    std::string expected;
  } cases[] = {
      {2, "The system cannot find the file specified.\r\n", "[The system cannot find the file specified.]"},
      {5, "Access is denied. \t\n", "[Access is denied.]"},
      {77, "", "[Error code: 77]"},
      {78, " \r\n", "[Error code: 78]"},
      {static_cast<uint32_t>(-1), "", "[Error code: 4294967295]"},
  };
  for (const Case& c : cases) EXPECT_EQ(BracketErrorText(c.code, c.systemText), c.expected) << c.code;

  EXPECT_EQ(GetErrorText(2), "[The system cannot find the file specified.]");
  EXPECT_EQ(GetErrorText(0xDEADBEEF), "[Error code: 3735928559]");
  EXPECT_EQ(GetErrorText(static_cast<uint32_t>(-5)), "[Error code: 4294967291]");
}

TEST(OvcException, WithErrorCodeQuotesTheThreadsLastError) {
  // errno is set right before each construction, because the constructor reads it. The message
  // ends in ".]." since the system text brings its own full stop.
  errno = ENOENT;
  ExceptionWithErrorCode fromText("Can not open \"a\".");
  EXPECT_EQ(fromText.GetMessage(), "Can not open \"a\". [The system cannot find the file specified.].");
  errno = EACCES;
  ExceptionWithErrorCode fromString(std::string("Denied."));
  EXPECT_EQ(fromString.GetMessage(), "Denied. [Access is denied.].");
  // Caught as the base type with its message.
  try {
    throw ExceptionWithErrorCode("x");
  } catch (const Exception& caught) {
    // rfind with position 0 tests for a prefix, leaving the system text open.
    EXPECT_EQ(caught.GetMessage().rfind("x [", 0), 0u);
  }
}

TEST(OvcException, RangeTestedConversions) {
  EXPECT_EQ(CheckedCast(0), 0u);
  EXPECT_EQ(CheckedCast(2147483647), 2147483647u);
  EXPECT_THROW(CheckedCast(-1), Exception);

  struct Case {
    int64_t value;
    bool fits;
  } cases[] = {{0, true}, {4294967295LL, true}, {-1, false}, {4294967296LL, false}, {INT64_MIN, false}};
  // The values sit on both sides of each limit: 0 and -1, 4294967295 and 4294967296.
  for (const Case& c : cases) {
    if (c.fits) {
      EXPECT_EQ(OVCL::checkedNarrow(c.value), static_cast<uint32_t>(c.value));
      continue;
    }
    try {
      OVCL::checkedNarrow(c.value);
      // Reached only without a throw; the failure is recorded and the loop goes on with the next
      // value.
      ADD_FAILURE() << c.value;
    } catch (const Exception& caught) {
      EXPECT_STREQ(caught.what(), "Conversion error - value does not fit output type limits.");
    }
  }
}

}  // namespace
}  // namespace OVC
