/*
 * Tests Dir against a real scratch directory: listing, creating and removing, links, temporary
 * paths and special folders. Many calls return 1 for done, 0 for nothing to do and -1 for failure,
 * with the reason left in the thread error, so that error is checked right after the call it
 * belongs to. Tests that change the current directory or HOME put the old value back, since both
 * belong to the whole process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Filum/Util/Dir.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/File.h"
#include "Filum/Util/ThreadError.h"
#include "ScratchDir.h"

using namespace Filum::Util;

namespace {

using DirTest = ScratchDirTest;
// Seen in two roles below: as the cause inside a NO_EFFECT error, and as the error itself.
const Error kSystemAlreadyExists = SystemError::Make(183);

std::vector<std::string> Names(const std::vector<Dir::Entry>& entries) {
  std::vector<std::string> names;
  for (const Dir::Entry& e : entries) names.push_back(e.name);
  return names;
}

}  // namespace

// Walks a Dir through its states: unopened, opened but before the first Next, on an entry, past
// the end, and closed. An entry can be read only after a Next that returned 1.
TEST_F(DirTest, ListingStates) {
  MakeDir("d/sub");
  Write("d/f", "x");
  Dir dir;
  Dir::Entry entry;
  EXPECT_EQ(dir.Next(), -1);
  EXPECT_EQ(Error::FromThreadError(), UtilError::UNINITIALIZED);
  EXPECT_FALSE(dir.GetEntry(entry));
  EXPECT_EQ(Error::FromThreadError(), UtilError::UNINITIALIZED);
  EXPECT_EQ(dir.Close(), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_EFFECT);

  // Runs of separators are shortened before listing.
  ASSERT_TRUE(dir.Open(dir_ + "/d//"));
  EXPECT_FALSE(dir.GetEntry(entry));
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_ENTRY);
  std::vector<std::pair<std::string, int32_t>> seen;
  while (dir.Next() == 1) {
    ASSERT_TRUE(dir.GetEntry(entry));
    seen.emplace_back(entry.name, entry.kind);
  }
  EXPECT_EQ(Error::FromThreadError(), UtilError::END_OF_FILE);
  EXPECT_FALSE(dir.GetEntry(entry));
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_ENTRY);
  // The file system gives entries in no fixed order, so they are sorted before comparing.
  // Directory names carry a trailing slash.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{
                      {"../", Dir::DIRECTORY}, {"./", Dir::DIRECTORY}, {"f", Dir::FILE}, {"sub/", Dir::DIRECTORY}}));
  EXPECT_EQ(dir.Close(), 1);

  EXPECT_FALSE(dir.Open(At("missing")));
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);
}

TEST_F(DirTest, ExistsCreateRemove) {
  Write("file", "x");
  EXPECT_EQ(Dir::Exists(dir_), 1);
  EXPECT_EQ(Dir::Exists(At("file")), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_DIR);
  EXPECT_EQ(Dir::Exists(At("missing")), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_DIR);
  // Only a missing last component counts as a missing directory.
  EXPECT_EQ(Dir::Exists(At("missing/deeper")), -1);
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);

  EXPECT_EQ(Dir::Create(At("d")), 1);
  // The directory is already there, so the result is 0, with the system's reason kept as the
  // cause.
  EXPECT_EQ(Dir::Create(At("d")), 0);
  Error error = Error::FromThreadError();
  EXPECT_EQ(error, UtilError::NO_EFFECT);
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(*error.Cause(), kSystemAlreadyExists);
  // The name is taken by a file, so the wanted directory doesn't exist and the same system code is
  // now a failure.
  EXPECT_EQ(Dir::Create(At("file")), -1);
  EXPECT_EQ(Error::FromThreadError(), kSystemAlreadyExists);
  EXPECT_EQ(Dir::Create(At("missing/deeper")), -1);
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);

  Write("d/inside", "x");
  EXPECT_EQ(Dir::Remove(At("d")), -1);
  EXPECT_EQ(Error::FromThreadError(), SystemError::Make(145));  // not empty
  // Remove takes only an empty directory, so the file inside has to go first.
  ASSERT_EQ(File::Remove(At("d/inside")), 1);
  EXPECT_EQ(Dir::Remove(At("d")), 1);
  EXPECT_EQ(Dir::Remove(At("d")), 0);
  error = Error::FromThreadError();
  EXPECT_EQ(error, UtilError::NO_EFFECT);
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(*error.Cause(), SystemError::Make(2));
  EXPECT_EQ(Dir::Remove(At("file")), -1);
  EXPECT_TRUE(Present("file"));
}

TEST_F(DirTest, CreateTree) {
  MakeDir("a");
  // "a" exists already, and 1 means that at least one level was new. The next call finds the full
  // path present and returns 0, trailing slash or not.
  EXPECT_EQ(Dir::CreateTree(At("a/b/c")), 1);
  EXPECT_EQ(Dir::Exists(At("a/b/c")), 1);
  EXPECT_EQ(Dir::CreateTree(At("a/b/c/")), 0);

  Write("a/file", "x");
  // A file in the middle of the path stops the walk, and nothing is created below it.
  EXPECT_EQ(Dir::CreateTree(At("a/file/c")), -1);
  EXPECT_EQ(Error::FromThreadError(), kSystemAlreadyExists);
  EXPECT_FALSE(Present("a/file/c"));

  // Relative paths work from the current directory.
  std::string before = Dir::GetCurrent();
  ASSERT_TRUE(Dir::SetCurrent(dir_));
  EXPECT_EQ(Dir::CreateTree("rel/x/"), 1);
  // Going back before the check lets the absolute path prove where the relative one was created.
  ASSERT_TRUE(Dir::SetCurrent(before));
  EXPECT_EQ(Dir::Exists(At("rel/x")), 1);
}

TEST_F(DirTest, RemoveTree) {
  MakeDir("t/d1/d2");
  Write("t/f", "1");
  Write("t/d1/g", "2");
  Write("t/d1/d2/h", "3");
  Write("lone", "x");
  EXPECT_EQ(Dir::RemoveTree(At("t"), false), 1);
  EXPECT_FALSE(Present("t"));

  EXPECT_EQ(Dir::RemoveTree(At("t"), false), 0);
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_EFFECT);
  // Without force a plain file is refused and kept; with force the same call deletes it.
  EXPECT_EQ(Dir::RemoveTree(At("lone"), false), -1);
  EXPECT_EQ(Error::FromThreadError(), UtilError::IS_FILE);
  EXPECT_TRUE(Present("lone"));
  EXPECT_EQ(Dir::RemoveTree(At("lone"), true), 1);
  EXPECT_FALSE(Present("lone"));
}

// The tree holds a link to an outside directory, one to an outside file, one back to its own root
// and one to nothing. Each must be unlinked as a name: following the first two would destroy
// outside data, and following the cycle would lead back into the tree.
TEST_F(DirTest, RemoveTreeNeverFollowsLinksOutOfTheTree) {
  MakeDir("outside/deep");
  Write("outside/keep", "precious");
  Write("outside/deep/keep2", "precious");
  MakeDir("tree/sub");
  Write("tree/sub/f", "x");
  std::filesystem::create_directory_symlink(At("outside"), At("tree/sub/link"));
  std::filesystem::create_symlink(At("outside/keep"), At("tree/filelink"));
  std::filesystem::create_directory_symlink(At("tree"), At("tree/sub/cycle"));
  std::filesystem::create_symlink(At("nowhere"), At("tree/dangling"));

  EXPECT_EQ(Dir::RemoveTree(At("tree"), false), 1);
  EXPECT_FALSE(Present("tree"));
  EXPECT_EQ(File::ReadAll(At("outside/keep")), "precious");
  EXPECT_EQ(File::ReadAll(At("outside/deep/keep2")), "precious");

  // A link given as the tree itself is a name like a file: only force removes it, and only it.
  std::filesystem::create_directory_symlink(At("outside"), At("rootlink"));
  // A trailing slash normally makes the system resolve a link to its target, so these spellings
  // check that the link is still recognised as one.
  for (const char* spelling : {"rootlink", "rootlink/", "rootlink//"}) {
    EXPECT_EQ(Dir::RemoveTree(At(spelling), false), -1) << spelling;
    EXPECT_EQ(Error::FromThreadError(), UtilError::IS_FILE) << spelling;
  }
  EXPECT_TRUE(Present("outside/deep/keep2"));
  EXPECT_EQ(Dir::RemoveTree(At("rootlink/"), true), 1);
  EXPECT_FALSE(Present("rootlink"));
  EXPECT_TRUE(Present("outside/deep/keep2"));
}

TEST_F(DirTest, ListPathRecursiveOrderAndFailures) {
  MakeDir("top/d");
  Write("top/f", "x");
  Write("top/d/g", "y");
  // Points back to the directory being listed, so a walk that followed it would go round in
  // circles.
  std::filesystem::create_directory_symlink(At("top"), At("top/d/loop"));

  std::vector<Dir::Entry> all = Dir::ListPath(At("top"), true);
  std::vector<std::string> names = Names(all);
  // Gives the position in the unsorted list, or the list's size if the name is absent.
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // The link is listed as a directory but not walked into.
  EXPECT_EQ(sorted, (std::vector<std::string>{"../", "./", "d/", "d/g", "d/loop/", "f"}));
  // Each subdirectory's entries follow right after the subdirectory itself.
  const long d = at("d/");
  // The two entries of "d/" may come in either order but must fill the two places right after it.
  EXPECT_TRUE((at("d/g") == d + 1 || at("d/g") == d + 2) && (at("d/loop/") == d + 1 || at("d/loop/") == d + 2));
  for (const Dir::Entry& e : all) EXPECT_EQ(e.kind, e.name.back() == '/' ? Dir::DIRECTORY : Dir::FILE) << e.name;

  std::vector<std::string> flat = Names(Dir::ListPath(At("top"), false));
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<std::string>{"../", "./", "d/", "f"}));

  EXPECT_TRUE(Dir::ListPath(At("missing"), true).empty());
  // An empty list alone is ambiguous, so the thread error is what marks the failure.
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);
}

// The name is made of prefix, tick and a counter: the second call with the same tick finds _0
// taken and gets _1. An empty prefix becomes "quv", and another prefix starts again at _0.
TEST_F(DirTest, MakeTempPathCountsUpWithinOneTick) {
  std::string first = Dir::MakeTempPath("", 123456);
  std::string second = Dir::MakeTempPath("", 123456);
  EXPECT_EQ(first, dir_ + "quv123456_0/");
  EXPECT_EQ(second, dir_ + "quv123456_1/");
  EXPECT_EQ(Dir::Exists(first), 1);
  EXPECT_EQ(Dir::Exists(second), 1);
  EXPECT_EQ(Dir::MakeTempPath("dump", 7), dir_ + "dump7_0/");
  std::string clocked = Dir::MakeTempPath("");
  // This overload picks its own tick, so only the start of the path can be checked; rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(clocked.rfind(dir_ + "quv", 0), 0u);
  EXPECT_EQ(Dir::RemoveTree(clocked, false), 1);

  ::setenv("TMPDIR", At("missing").c_str(), 1);
  EXPECT_EQ(Dir::MakeTempPath("x", 1), "");
  EXPECT_EQ(Error::FromThreadError(), kErrorPathNotFound);
}

TEST_F(DirTest, SystemDirectories) {
  ::setenv("TMPDIR", (dir_ + "//").c_str(), 1);
  // However many slashes TMPDIR ends in, the result has one; without TMPDIR it falls back to
  // /tmp/.
  EXPECT_EQ(Dir::GetTempDirectory(), dir_);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(Dir::GetTempDirectory(), "/tmp/");

  std::string before = Dir::GetCurrent();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), '/');
  ASSERT_TRUE(Dir::SetCurrent(dir_));
  // The system reports the current directory with links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(Dir::GetCurrent(), std::filesystem::canonical(dir_).string() + "/");
  EXPECT_FALSE(Dir::SetCurrent(At("missing")));
  EXPECT_EQ(Error::FromThreadError(), SystemError::Make(2));
  ASSERT_TRUE(Dir::SetCurrent(before));
}

TEST_F(DirTest, SpecialFolders) {
  const char* oldHome = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string savedHome = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", At("home").c_str(), 1);
  ::unsetenv("XDG_DOCUMENTS_DIR");

  std::string path;
  // Must run before GetDocumentsFolder: the folder doesn't exist yet, so this lookup fails with
  // NODATA and a COM cause, while the later call creates it.
  EXPECT_FALSE(Dir::GetSpecialFolder(Dir::CSIDL_PERSONAL, nullptr, Dir::SHGFP_TYPE_CURRENT, path));
  Error error = Error::FromThreadError();
  EXPECT_EQ(error, UtilError::NODATA);
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(error.Cause()->CategoryName(), "COM");

  EXPECT_EQ(Dir::GetDocumentsFolder(), At("home/Documents/"));
  EXPECT_EQ(Dir::Exists(At("home/Documents")), 1);
  // An unknown folder id is reported as a bad parameter, unlike a known folder that is merely
  // absent.
  EXPECT_FALSE(Dir::GetSpecialFolder(0x7777, nullptr, 0, path));
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);

  ::setenv("HOME", savedHome.c_str(), 1);
}
