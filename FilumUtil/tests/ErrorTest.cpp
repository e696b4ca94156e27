/*
 * Pins down how errors are built, compared, copied and printed, and how each category turns codes
 * into names and texts. It then covers the last error kept per thread and the counted static
 * initialisation that this storage depends on. Exact strings are compared, so a change of wording,
 * spacing or line breaks in the library shows up here. Equality looks at less than the text does,
 * which is why names, messages and causes are checked separately from it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;

TEST(Error, SuccessValueTexts) {
  EXPECT_EQ(kNoError.CategoryName(), "NONE");
  EXPECT_EQ(kNoError.Message(), "Success");
  EXPECT_EQ(kNoError.CodeText(true), "NONE(0)");
  EXPECT_EQ(kNoError.ToString(), "NONE:NONE(0) : Success");
  // With a null category ToString prints the code it was given, 1, while CodeText(true) prints 0.
  Error noCategory(nullptr, 1);
  EXPECT_EQ(noCategory.ToString(), "NONE:NONE(1) : Success");
  EXPECT_EQ(noCategory.CodeText(true), "NONE(0)");
  EXPECT_EQ(noCategory.CodeText(false), "NONE");
}

TEST(Error, LongTextWithCauseChain) {
  Error nodata = UtilError::NODATA;
  // The cause is passed by address, and a text is printed for it below the error that refers to
  // it.
  Error unsupported(UtilError::GetCategory(), 14, Any(), &nodata, "sub", 7);
  EXPECT_EQ(unsupported.ToString(),
            "Util:UNSUPPORTED(14) : Operation not supported : (sub:7)\n\tCause: Util:NODATA(3) : No data available\n");
  Error top(UtilError::GetCategory(), 1, Any(), &unsupported, "top", 1);
  // Each nested cause is indented one tab deeper and closes with its own line break, so two levels
  // of cause end in two breaks.
  EXPECT_EQ(top.ToString(),
            "Util:UNDEFINED(1) : Undefined util error : (top:1)\n\tCause: Util:UNSUPPORTED(14) : Operation not "
            "supported : (sub:7)\n\t\tCause: Util:NODATA(3) : No data available\n\n");
  // The one-line form keeps the location of the outermost error, (top:1), but drops (sub:7) from
  // the cause.
  EXPECT_EQ(top.ToString(true, true),
            "Util:UNDEFINED(1) : Undefined util error : (top:1) Caused By: {Util:UNSUPPORTED(14) : Operation not "
            "supported Caused By: {Util:NODATA(3) : No data available}}");
}

TEST(Error, LocationForms) {
  struct Case {
    const char* file;
    uint32_t line;
    // A line of 0 counts as no line. A null file prints as an empty name when there is a line, and
    // the whole suffix disappears when both are absent.
    const char* suffix;
  } cases[] = {{"main", 12, " : (main:12)"}, {"main", 0, " : (main)"}, {nullptr, 12, " : (:12)"}, {nullptr, 0, ""}};
  for (const Case& c : cases) {
    Error error(UtilError::GetCategory(), 3, Any(), nullptr, c.file, c.line);
    EXPECT_EQ(error.ToString(true, false), std::string("Util:NODATA(3) : No data available") + c.suffix);
  }
}

TEST(Error, OneLineTextHasNoLineBreaks) {
  // The System text of code 1 ends with a line break before trimming; a cause adds more.
  Error cause = SystemError::Make(2);
  // The raw System texts of codes 5 and 2 end in "\r\n", so a result without either character
  // shows that both the error and its cause were trimmed.
  Error error(SystemError::GetCategory(), 5, Any(), &cause, "f", 1);
  std::string text = error.ToString(true, true);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("Caused By: {System:ERROR_FILE_NOT_FOUND(2)"), std::string::npos);
}

TEST(Error, EqualityIgnoresLocationAndCause) {
  Error cause = UtilError::NODATA;
  Error a(UtilError::GetCategory(), 14, Any(), &cause, "x", 1);
  Error b(UtilError::GetCategory(), 14, Any(), nullptr, "y", 2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(UtilError::UNSUPPORTED, a);
  EXPECT_NE(a, UtilError::NODATA);
  // Code 0 collapses to the success value and loses its location: no (here:5) appears in the text
  // below.
  EXPECT_EQ(SystemError::Make(0, "here", 5), kNoError);
  EXPECT_EQ(SystemError::Make(0, "here", 5).ToString(true, true), "NONE:NONE(0) : Success");
}

TEST(Error, CopyOfChainIsIndependent) {
  Error copy;
  {
    Error level3 = UtilError::NODATA;
    Error level2(UtilError::GetCategory(), 14, Any(), &level3);
    Error level1(UtilError::GetCategory(), 1, Any(), &level2);
    // The levels are destroyed at the end of this block, so the copy must own clones of the whole
    // chain and not pointers into it.
    copy = level1;
  }
  ASSERT_NE(copy.Cause(), nullptr);
  ASSERT_NE(copy.Cause()->Cause(), nullptr);
  EXPECT_EQ(copy.Cause()->Cause()->Code(), 3);
  const Error& same = copy;
  // Source and target are one object here; freeing the old causes before cloning would destroy
  // what is to be copied.
  copy = same;  // self-assignment keeps the chain
  EXPECT_EQ(copy.Cause()->Code(), 14);
}

TEST(ErrorCategory, RegisteredCodesAndUnknowns) {
  Error unknown = UtilError::Make(99);
  EXPECT_EQ(unknown.Message(), "Unknown Util error (99)");
  EXPECT_EQ(unknown.CodeText(false), "Unknown(99)");
  // The number appears twice, once within the made-up name Unknown(-4) and once as the appended
  // code.
  EXPECT_EQ(UtilError::Make(-4).CodeText(true), "Unknown(-4)(-4)");
  EXPECT_EQ(UtilError::NODATA.Message(), "No data available");
  EXPECT_EQ(UtilError::PIDFILE.CodeText(true), "PIDFILE(26)");

  testing::internal::CaptureStderr();
  Error again = UtilError::Register(3, "OTHER", "Other text");
  std::string diagnostic = testing::internal::GetCapturedStderr();
  // This equality holds for anything with category Util and code 3, so the next line checks that
  // the first name was kept.
  EXPECT_EQ(again, UtilError::NODATA);
  EXPECT_EQ(UtilError::Make(3).CodeText(false), "NODATA");
  EXPECT_EQ(diagnostic,
            "Failed to register new error code on category: Util with code: 3, symbol: OTHER and description: "
            "Other text\nIt is already registered with  symbol: NODATA and description: No data available\n\n");
}

// Covers plain system codes, socket and DNS codes and HRESULT-style values in one category. An
// empty name in the table means that the code has none; row 0 is the exception and prints as NONE.
TEST(ErrorCategory, SystemNamesAndTexts) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {{0, ""},
               {1, "ERROR_INVALID_FUNCTION"},
               {13, "ERROR_INVALID_DATA"},
               {87, "ERROR_INVALID_PARAMETER"},
               {258, "WAIT_TIMEOUT"},
               {1460, "ERROR_TIMEOUT"},
               {9018, "DNS_ERROR_RCODE_BADTIME"},
               {10035, "WSAEWOULDBLOCK"},
               {11001, "WSAHOST_NOT_FOUND"},
               {0x10000000, "FACILITY_NT_BIT"},
               {0x80004005, "E_FAIL"},
               {0x80040000, "OLE_E_FIRST"},
               {0x80040154, "REGDB_E_CLASSNOTREG"},
               {0x80070005, ""},
               {0x8000FFFF, ""},
               {0x12345678, ""}};
  for (const Case& c : cases) {
    // Values from 0x80000000 up become negative as int32_t, so the name lookup has to work on the
    // same signed form.
    Error error(SystemError::GetCategory(), static_cast<int32_t>(c.code));
    EXPECT_EQ(error.CodeText(false), c.code == 0 ? "NONE" : c.name) << c.code;
  }
  EXPECT_EQ(kErrorTimeout.ToString(), "System:ERROR_TIMEOUT(1460) : This operation returned because the timeout "
                                      "period expired.");
  // No text: the code's bytes in memory order.
  EXPECT_EQ(Error(SystemError::GetCategory(), 0x12345678).Message(), "78563412");
}

TEST(ErrorCategory, SocketAddrInfoErrno) {
  // Socket codes carry no symbol, which leaves just the number in brackets.
  EXPECT_EQ(SocketError::WOULDBLOCK.CodeText(true), "(10035)");
  EXPECT_EQ(SocketError::Make(0), kNoError);
  EXPECT_EQ(AddrInfoError::NONAME.CodeText(true), "NONAME(11001)");
  EXPECT_EQ(AddrInfoError::NONAME.Message(), "No such host is known.");
  EXPECT_EQ(AddrInfoError::Make(0), kNoError);
  EXPECT_EQ(Win32ErrnoError::Make(15).CodeText(false), "");
  EXPECT_EQ(Win32ErrnoError::Make(140).CodeText(false), "EWOULDBLOCK");
  EXPECT_EQ(Error(Win32ErrnoError::GetCategory(), 0).CodeText(false), "NONE");
  EXPECT_EQ(Win32ErrnoError::Make(2).Message(), strerror(ENOENT));
  // The codes of this category are not the host's errno numbers; the host's EADDRINUSE is
  // translated to 100.
  EXPECT_EQ(Win32ErrnoError::FromErrno(EADDRINUSE), 100);
  Error cause = SocketError::CONNREFUSED;
  Error wrapped = AddrInfoError::WithCause(AddrInfoError::FAIL, cause);
  // Equality ignores the cause, so this does not show that one was attached; the lines below do.
  EXPECT_EQ(wrapped, AddrInfoError::FAIL);
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(*wrapped.Cause(), SocketError::CONNREFUSED);
}

namespace {

// Error-info object that counts its references instead of freeing itself. The tests keep it on the
// stack, so Release must not delete it.
class FakeErrorInfo : public Win32::ErrorInfo {
 public:
  explicit FakeErrorInfo(std::u16string description) : description_(std::move(description)) {}
  void AddRef() override { ++refs; }
  void Release() override { --refs; }
  bool GetDescription(std::u16string* out) override {
    *out = description_;
    return true;
  }
  // Leaves the output untouched and reports no value, as GetSource does, so the detail texts below
  // come from the help context and the GUID.
  bool GetHelpFile(std::u16string* out) override { return false; }
  bool GetSource(std::u16string* out) override { return false; }
  bool GetHelpContext(uint32_t* out) override {
    *out = helpContext;
    return true;
  }
  bool GetGUID(Win32::Guid* out) override {
    *out = guid;
    return true;
  }
  // Starts at 1 for the reference held by the test itself.
  int refs = 1;
  uint32_t helpContext = 0;
  Win32::Guid guid;

 private:
  std::u16string description_;
};

}  // namespace

TEST(ErrorCategory, ComErrors) {
  using Win32::COMError;
  EXPECT_EQ(COMError::S_OK.Category()->CodeString(COMError::S_OK), "0x00000000");
  // Success of a COM call is a COM error with code 0 and is not folded into kNoError, unlike code
  // 0 of the System category.
  EXPECT_NE(COMError::S_OK, kNoError);
  EXPECT_EQ(COMError::E_ACCESSDENIED.CodeText(true), "E_ACCESSDENIED(0x80070005)");

  FakeErrorInfo first(u"bad thing"), second(u"bad thing"), empty(u"");
  {
    // With true as the last argument the error takes a reference of its own, raising the count
    // from 1 to 2; the copy below raises it to 3.
    Error a = COMError::Make(static_cast<int32_t>(0x80004005u), &first, true);
    Error b = COMError::Make(static_cast<int32_t>(0x80004005u), &second, true);
    EXPECT_EQ(first.refs, 2);
    EXPECT_EQ(a, b);                  // equal descriptions, different objects
    EXPECT_NE(a, COMError::E_FAIL);   // only one has an error-info object
    EXPECT_EQ(a.Message(), "bad thing");
    Error copy = a;
    EXPECT_EQ(first.refs, 3);
    // An empty description is used as it stands and is not replaced by a text for the code.
    EXPECT_EQ(COMError::Make(1, &empty, true).Message(), "");
  }
  // The errors are gone and have given back their references, leaving that of the test.
  EXPECT_EQ(first.refs, 1);

  FakeErrorInfo detailed(u"x");
  detailed.helpContext = 5;
  // While the help context is 5 it forms the detail; once it is 0 and a GUID is set, the GUID is
  // printed as zero-padded hex.
  EXPECT_EQ(COMError::Make(1, &detailed, true).Category()->Detail(COMError::Make(1, &detailed, true)), " : 5");
  detailed.helpContext = 0;
  detailed.guid = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  Error withGuid = COMError::Make(1, &detailed, true);
  EXPECT_EQ(withGuid.Category()->Detail(withGuid), "01234567:89ab:cdef:0123456789abcdef");

  int32_t hr = 0;
  Win32::ErrorInfo* info = nullptr;
  EXPECT_TRUE(COMError::GetInfo(withGuid, &hr, &info));
  EXPECT_EQ(info, &detailed);
  // An error of another category has no COM info to hand out.
  EXPECT_FALSE(COMError::GetInfo(UtilError::NODATA, &hr, &info));
}

TEST(ThreadError, PerThreadValue) {
  ASSERT_TRUE(SetThreadError(UtilError::NODATA));
  Error mine;
  ASSERT_TRUE(GetThreadError(mine));
  EXPECT_EQ(mine, UtilError::NODATA);
  std::thread([] {
    // Starts as UNDEFINED so that reading kNoError shows the call really overwrote it in a thread
    // that never set an error.
    Error other = UtilError::UNDEFINED;
    EXPECT_TRUE(GetThreadError(other));
    EXPECT_EQ(other, kNoError);
  }).join();
  EXPECT_EQ(Error::FromThreadError(), UtilError::NODATA);
}

TEST(ThreadError, Reports) {
  testing::internal::CaptureStderr();
  ReportUnexpectedSystemError(5, nullptr, 0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected system error: 5 : Access is denied.\n");
  testing::internal::CaptureStderr();
  ReportUnexpectedError(UtilError::NODATA, nullptr, 0, "while closing");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Unexpected error: Util:NODATA(3) : No data available\nwhile closing\n");
}

TEST(StaticInit, CountsAndLastReleaseRemovesTheLastErrorSlot) {
  // Other objects may already hold the initialisation, so counts are compared with the value found
  // on entry.
  int32_t before = StaticInit::Count();
  {
    StaticInit a("a", 1), b("b", 2), c("c", 3);
    EXPECT_EQ(StaticInit::Count(), before + 3);
  }
  EXPECT_EQ(StaticInit::Count(), before);
  // The statement runs in a child process, because dropping the count to zero removes the error
  // storage that later tests need. After that, storing fails and reading gives a null category
  // with code 1. _Exit skips the destructors of static objects, which must not run after the
  // forced releases.
  EXPECT_EXIT(
      {
        while (StaticInit::Count() > 0) StaticInit::Release();
        bool stored = SetThreadError(UtilError::NODATA);
        Error after = Error::FromThreadError();
        bool ok = !stored && after.Category() == nullptr && after.Code() == 1 && after.CodeText(true) == "NONE(0)";
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
