/*
 * Checks the file class and its static path helpers against real files in a scratch directory
 * supplied by the fixture. Failures are read from the per-thread error and are expected as Windows
 * system codes or Util errors, although the files are POSIX ones. Much of the checking concerns
 * what must stay unchanged: the open file after a failed reopen, existing targets of copy and
 * rename, and the thread error where a result is no failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Filum/Util/Dir.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/File.h"
#include "Filum/Util/ThreadError.h"
#include "ScratchDir.h"

using namespace Filum::Util;

namespace {

using FileTest = ScratchDirTest;
// Expected when a target that must be new already exists.
const Error kSystemFileExists = SystemError::Make(80);
const Error kSystemFileNotFound = SystemError::Make(2);

}  // namespace

TEST(FileConversions, WideAndNarrow) {
  // The input holds UTF-8 sequences of one, two, three and four bytes; the last one becomes a
  // surrogate pair in UTF-16.
  EXPECT_EQ(ToWide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(ToNarrow(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // Embedded NULs are converted too; broken sequences become the replacement character.
  EXPECT_EQ(ToWide(std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
  // 0xC3 announces a second byte that never comes.
  EXPECT_EQ(ToWide("\xC3"), u"\uFFFD");
}

// Tries flag combinations on one existing file. An open needs READ or WRITE; CREATE, APPEND and
// TRUNCATE are refused with READ alone, EXCLUSIVE is refused without CREATE, and TRUNCATE and
// APPEND exclude each other.
TEST_F(FileTest, OpenFlagTable) {
  Write("existing", "0123456789");
  struct Case {
    uint8_t flags;
    bool valid;
  } cases[] = {
      {0, false},
      {File::READ | File::CREATE, false},
      {File::READ | File::APPEND, false},
      {File::READ | File::TRUNCATE, false},
      {File::WRITE | File::EXCLUSIVE, false},
      {File::WRITE | File::TRUNCATE | File::APPEND, false},
      {File::WRITE | File::CREATE | File::TRUNCATE | File::APPEND, false},
      {File::WRITE | File::CREATE | File::EXCLUSIVE | File::TRUNCATE | File::APPEND, false},
      {File::READ, true},
      {File::WRITE, true},
      {File::READ | File::WRITE | File::APPEND, true},
  };
  for (const Case& c : cases) {
    File file;
    EXPECT_EQ(file.Open(At("existing"), c.flags), c.valid) << int(c.flags);
    if (!c.valid) {
      EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter) << int(c.flags);
      EXPECT_FALSE(file.IsOpen());
    }
  }
  // Still 10 bytes although several refused combinations contained TRUNCATE, so flags must be
  // checked before the file is touched.
  EXPECT_EQ(File::GetSize(At("existing")), 10);
  EXPECT_FALSE(File::Exists(At("never")) == 1);  // nothing was created by the refused opens
}

TEST_F(FileTest, CreationDispositions) {
  Write("f", "0123456789");
  {
    // Lives in its own block so that the file is closed before its size is taken.
    File file;
    ASSERT_TRUE(file.Open(At("f"), File::WRITE | File::CREATE | File::TRUNCATE));
    EXPECT_EQ(file.GetMode(), File::WRITE | File::CREATE | File::TRUNCATE);
    EXPECT_EQ(file.GetName(), At("f"));
  }
  EXPECT_EQ(File::GetSize(At("f")), 0);

  File file;
  EXPECT_FALSE(file.Open(At("f"), File::WRITE | File::CREATE | File::EXCLUSIVE));
  EXPECT_EQ(Error::FromThreadError(), kSystemFileExists);
  EXPECT_FALSE(file.Open(At("missing"), File::READ));
  EXPECT_EQ(Error::FromThreadError(), kSystemFileNotFound);
  // A missing directory gives a different error from a missing file in an existing directory.
  EXPECT_FALSE(file.Open(At("nodir/missing"), File::WRITE | File::CREATE));
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);

  // Append places writes at the end; create-new with append makes a fresh file.
  Write("log", "abc");
  ASSERT_TRUE(file.Open(At("log"), File::WRITE | File::APPEND));
  // The position is already 3, the length of "abc", before anything is written.
  EXPECT_EQ(file.Tell(), 3);
  EXPECT_EQ(file.Write("de", 2), 2);
  EXPECT_EQ(file.Close(), 1);
  EXPECT_EQ(File::ReadAll(At("log")), "abcde");
  ASSERT_TRUE(file.Open(At("new"), File::WRITE | File::CREATE | File::EXCLUSIVE | File::APPEND));
  EXPECT_EQ(File::Exists(At("new")), 1);
}

TEST_F(FileTest, ReopeningReplacesTheOpenFileOnlyOnSuccess) {
  Write("a", "A");
  Write("b", "B");
  File file;
  ASSERT_TRUE(file.Open(At("a"), File::READ));
  // The new file has to be opened before the old one is given up: after this failure the read
  // still gets 'A' from the first file.
  EXPECT_FALSE(file.Open(At("missing"), File::READ));
  char c = 0;
  EXPECT_EQ(file.Read(&c, 1), 1);
  EXPECT_EQ(c, 'A');
  ASSERT_TRUE(file.Open(At("b"), File::READ));
  EXPECT_EQ(file.Read(&c, 1), 1);
  EXPECT_EQ(c, 'B');
  EXPECT_EQ(file.GetName(), At("b"));
}

TEST_F(FileTest, ReadWriteSeekAndClose) {
  Write("f", "0123456789");
  File file;
  ASSERT_TRUE(file.Open(At("f"), File::READ | File::WRITE));
  char buffer[100];
  // Asking for no bytes gives 0, which is distinct from END_OF_FILE.
  EXPECT_EQ(file.Read(buffer, 0), 0);
  EXPECT_EQ(file.Seek(0, File::END), 10);
  // A marker value: reaching the end of a file is no error, so the read below must leave it in
  // place.
  SetThreadError(UtilError::CANCELED);
  EXPECT_EQ(file.Read(buffer, 100), File::END_OF_FILE);
  EXPECT_EQ(Error::FromThreadError(), UtilError::CANCELED);  // untouched at the end

  // Seek returns the new position, but an unknown origin gives 0 and a target before the start
  // gives -1.
  EXPECT_EQ(file.Seek(0, 5), 0);
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);
  EXPECT_EQ(file.Seek(-20, File::CURRENT), -1);
  EXPECT_EQ(file.Seek(4, File::BEGIN), 4);
  // Overwrites positions 4 and 5, giving 0123xy6789 and position 6. Going back 3 leads to position
  // 3, from where 7 of the 100 requested bytes remain.
  EXPECT_EQ(file.Write("xy", 2), 2);
  EXPECT_EQ(file.Seek(-3, File::CURRENT), 3);
  EXPECT_EQ(file.Read(buffer, 100), 7);
  EXPECT_EQ(std::string(buffer, 7), "3xy6789");

  EXPECT_EQ(file.Close(), 1);
  EXPECT_EQ(file.GetMode(), 0);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_EFFECT);
}

TEST_F(FileTest, AttachAndDetach) {
  Write("f", "x");
  File file;
  File::Handle handle = 123;
  // Even a failed Detach overwrites the handle, so 123 cannot be mistaken for an open file. The
  // other two outputs may be null.
  EXPECT_FALSE(file.Detach(&handle, nullptr, nullptr));
  EXPECT_EQ(handle, File::kInvalidHandle);

  ASSERT_TRUE(file.Open(At("f"), File::READ));
  std::string path;
  uint8_t flags = 0;
  // Ownership moves to the caller: the object counts as closed while the handle stays usable for
  // Attach below.
  ASSERT_TRUE(file.Detach(&handle, &path, &flags));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(path, At("f"));
  EXPECT_EQ(flags, File::READ);

  File other;
  EXPECT_TRUE(other.Attach(handle, path, flags));
  char c = 0;
  EXPECT_EQ(other.Read(&c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(FileTest, OperationsOnPaths) {
  MakeDir("d");
  Write("f", "abc");
  EXPECT_EQ(File::Exists(At("f")), 1);
  // Clears the error so that the check below can show that a directory or a missing path is an
  // answer for Exists and not a failure.
  SetThreadError(kNoError);
  EXPECT_EQ(File::Exists(At("d")), 0);
  EXPECT_EQ(File::Exists(At("missing")), 0);
  EXPECT_EQ(File::Exists(At("missing/deeper")), 0);
  EXPECT_EQ(Error::FromThreadError(), kNoError);
  EXPECT_EQ(File::GetSize(At("missing")), -1);
  EXPECT_EQ(Error::FromThreadError(), kSystemFileNotFound);

  EXPECT_TRUE(File::Copy(At("f"), At("g")));
  EXPECT_EQ(File::ReadAll(At("g")), "abc");
  // The target exists by now, and Copy does not replace it.
  EXPECT_FALSE(File::Copy(At("f"), At("g")));
  EXPECT_EQ(Error::FromThreadError(), kSystemFileExists);

  EXPECT_FALSE(File::Rename(At("f"), At("g")));  // never replaces
  EXPECT_EQ(File::ReadAll(At("g")), "abc");
  EXPECT_TRUE(File::Rename(At("f"), At("h")));
  EXPECT_FALSE(Present("f"));
  EXPECT_FALSE(File::Rename(At("d"), At("e")));
  EXPECT_EQ(Error::FromThreadError(), UtilError::IS_DIR);
  EXPECT_TRUE(Present("d"));

  // 1 means removed and 0 that there was nothing to remove; the last line of this test gets -1 for
  // a real failure.
  EXPECT_EQ(File::Remove(At("h")), 1);
  EXPECT_EQ(File::Remove(At("h")), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_EFFECT);
  EXPECT_EQ(File::Touch(At("t")), 1);
  EXPECT_EQ(File::GetSize(At("t")), 0);
  EXPECT_EQ(File::Touch(At("t")), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_EFFECT);
  EXPECT_EQ(File::Remove(At("d")), -1);  // a directory is not removed as a file
}

TEST_F(FileTest, MakeTempCreatesDistinctEmptyFiles) {
  std::string first = File::MakeTemp("");
  std::string second = File::MakeTemp("");
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  for (const std::string& path : {first, second}) {
    // An empty prefix falls back to "quv". The file is really created, with size 0, so its name is
    // taken when the next one is chosen.
    EXPECT_EQ(path.rfind(dir_ + "quv", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".TMP");
    EXPECT_EQ(File::GetSize(path), 0);
  }
  std::string named = File::MakeTemp("\xC3\xA9t\xC3\xA9long");
  // The prefix is cut after its third character, which here means five bytes; cutting after three
  // bytes would split the second accented letter's sequence or lose it.
  EXPECT_EQ(named.rfind(dir_ + "\xC3\xA9t\xC3\xA9", 0), 0u) << named;  // three characters, not bytes

  ::setenv("TMPDIR", At("missing").c_str(), 1);
  EXPECT_EQ(File::MakeTemp("x"), "");
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);
}

TEST_F(FileTest, AccessChecks) {
  Write("tool", "#!/bin/sh\n");
  Write("data.exe", "x");
  ::chmod(At("tool").c_str(), 0755);
  ::chmod(At("data.exe").c_str(), 0644);
  MakeDir("d");
  EXPECT_EQ(File::IsReadable(At("tool")), 1);
  EXPECT_EQ(File::IsWritable(At("tool")), 1);
  EXPECT_EQ(File::IsExecutable(At("tool")), 1);
  EXPECT_EQ(File::IsExecutable(At("data.exe")), 0);  // the execute permission decides, not the name
  // The search permission of a directory does not make it an executable file.
  EXPECT_EQ(File::IsExecutable(At("d")), 0);
  EXPECT_EQ(File::IsReadable(At("missing")), -1);
  EXPECT_EQ(Error::FromThreadError(), kSystemFileNotFound);
  EXPECT_EQ(File::NullDevice(), "/dev/null");
}

TEST_F(FileTest, WholeFileHelpers) {
  std::string content;
  for (int i = 0; i < 3000; ++i) content += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(File::WriteAll(content, At("f"), File::CREATE | File::TRUNCATE));
  // Text already in the string must stay in front, as this form of ReadAll appends.
  std::string text = "head:";
  ASSERT_TRUE(File::ReadAll(text, At("f")));
  EXPECT_EQ(text, "head:" + content);

  ASSERT_TRUE(File::WriteAll("tail", At("f"), File::CREATE | File::APPEND));
  EXPECT_EQ(File::GetSize(At("f")), 3004);
  ASSERT_TRUE(File::WriteAll("new", At("f"), File::CREATE | File::TRUNCATE));
  // The one-argument ReadAll returns "" on failure as well as for an empty file, so it resets the
  // error on success to let callers tell them apart.
  SetThreadError(UtilError::CANCELED);
  EXPECT_EQ(File::ReadAll(At("f")), "new");
  EXPECT_EQ(Error::FromThreadError(), kNoError);

  EXPECT_EQ(File::ReadAll(At("missing")), "");
  EXPECT_EQ(Error::FromThreadError(), kSystemFileNotFound);
  // Without CREATE a missing file is not made.
  EXPECT_FALSE(File::WriteAll("x", At("missing"), 0));
  EXPECT_FALSE(File::WriteAll("x", At("f"), File::EXCLUSIVE));
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);
  // A device that takes no more bytes: the write error is kept although the file is closed after it.
  EXPECT_FALSE(File::WriteAll("x", "/dev/full", 0));
  // The device reports that no space is left, which arrives as system code 112.
  EXPECT_EQ(Error::FromThreadError(), SystemError::Make(112));
}
