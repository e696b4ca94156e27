/*
 * Tests Path in two layers. The text functions run over tables of literal paths and mostly need no
 * disk, apart from an empty base, which stands for the current directory. The search functions run
 * against small trees made in the fixture's scratch directory, with fnmatch supplied as the
 * pattern matcher. Results separate "not found" from "failed", and outputs are seeded with old
 * values to show which calls overwrite them. PATH and the current directory belong to the whole
 * process, so the tests that change them restore them from a saved copy.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "Filum/Util/Dir.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Path.h"
#include "Filum/Util/ThreadError.h"
#include "ScratchDir.h"

using namespace Filum::Util;

namespace {

using Texts = std::vector<std::string>;
using PathSearchTest = ScratchDirTest;

// The matcher passed to Find, returning 0 for a match as fnmatch does. FNM_PERIOD makes a leading
// dot match only a written dot, so "*" does not pick up hidden names, "." or "..".
int32_t Wildcard(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD);
}

}  // namespace

TEST(PathText, SeparatorsAndAbsolute) {
  // Empty text gets no trailing separator, since that would turn it into the root. Stripping
  // leaves "//" alone for the same kind of reason: nothing would remain. A trailing space counts
  // as a file name, yet stripping removes it together with the separator before it, so "/tmp/ "
  // becomes "/tmp".
  struct Case {
    std::string path;
    bool absolute, endsWithSeparator, hasFileName;
    std::string withTrailing, stripped;
  } cases[] = {
      {"", false, false, false, "", ""},
      {"/x", true, false, true, "/x/", "/x"},
      {"x/y", false, false, true, "x/y/", "x/y"},
      {"a/", false, true, false, "a/", "a"},
      {"/tmp/ ", true, false, true, "/tmp/ /", "/tmp"},
      {"//", true, true, false, "//", "//"},
      {"a\\", false, false, true, "a\\/", "a\\"},  // a backslash is a name character here
      {"C:x", false, false, true, "C:x/", "C:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path::IsAbsolute(c.path), c.absolute) << c.path;
    EXPECT_EQ(Path::EndsWithSeparator(c.path), c.endsWithSeparator) << c.path;
    EXPECT_EQ(Path::HasFileName(c.path), c.hasFileName) << c.path;
    EXPECT_EQ(Path::WithTrailingSeparator(c.path), c.withTrailing) << c.path;
    EXPECT_EQ(Path::StripTrailingSeparators(c.path), c.stripped) << c.path;
  }
  EXPECT_EQ(Path::ToBackslashes("a/b\\c/"), "a\\b\\c\\");
  EXPECT_EQ(Path::ToForwardSlashes("a\\b/c\\"), "a/b/c/");
}

TEST(PathText, Tokenize) {
  // With keep set, each delimiter stays at the end of its token, so joining the tokens gives back
  // the text, and a final delimiter adds no empty token. Without it, delimiters are dropped and n
  // of them give n + 1 tokens: ";" yields two empty ones. Empty text yields none either way. The
  // delimiter string is a set of characters, as "a.b,c" shows.
  struct Case {
    std::string text, delimiters;
    bool keep;
    Texts expected;
  } cases[] = {
      {"", "/", true, {}},
      {"", ";", false, {}},
      {"/a/b.txt", "/", true, {"/", "a/", "b.txt"}},
      {"a//b", "/", true, {"a/", "/", "b"}},
      {"a/b/", "/", true, {"a/", "b/"}},
      {"a;;b;", ";", false, {"a", "", "b", ""}},
      {";", ";", false, {"", ""}},
      {"a.b,c", ".,", false, {"a", "b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Path::Tokenize(c.text, c.delimiters, c.keep), c.expected) << c.text;
  EXPECT_EQ(Path::SplitPath("/x//y/z"), (Texts{"/", "x/", "/", "y/", "z"}));
}

TEST(PathText, DirectoryFileAndExtensions) {
  // The extension pieces join back into the path, and the first piece keeps the directory. Dots in
  // directory names do not count, so "/x.d/file" stays whole. A name that starts with its only dot
  // is all extension, which is why replacing it in "d/.profile" leaves "d/.old". Only the last
  // extension is replaced, and a path without one has the new one appended.
  struct Case {
    std::string path, dir, file;
    Texts extensions;
    std::string extension, replaced;  // replaced: ReplaceExtension(path, ".old")
  } cases[] = {
      {"", "", "", {}, "", ".old"},
      {"d/a.tar.gz", "d/", "a.tar.gz", {"d/a", ".tar", ".gz"}, ".gz", "d/a.tar.old"},
      {"d/.profile", "d/", ".profile", {"d/", ".profile"}, ".profile", "d/.old"},
      {"a.", "", "a.", {"a", "."}, ".", "a.old"},
      {"log.txt", "", "log.txt", {"log", ".txt"}, ".txt", "log.old"},
      {"log", "", "log", {"log"}, "", "log.old"},
      {"dir/", "dir/", "", {"dir/"}, "", "dir/.old"},
      {"/x.d/file", "/x.d/", "file", {"/x.d/file"}, "", "/x.d/file.old"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Path::SplitDirFile(c.path), std::make_pair(c.dir, c.file)) << c.path;
    EXPECT_EQ(Path::DirName(c.path), c.dir) << c.path;
    EXPECT_EQ(Path::FileName(c.path), c.file) << c.path;
    EXPECT_EQ(Path::SplitExtensions(c.path), c.extensions) << c.path;
    EXPECT_EQ(Path::Extension(c.path), c.extension) << c.path;
    EXPECT_EQ(Path::ReplaceExtension(c.path, ".old"), c.replaced) << c.path;
  }
}

TEST(PathText, PathLists) {
  // Entries gain a trailing separator, except the empty one, which would otherwise become the
  // root.
  EXPECT_EQ(Path::SplitPathList("/a:/b/::c"), (Texts{"/a/", "/b/", "", "c/"}));
  EXPECT_EQ(Path::SplitPathList(""), Texts{});
  EXPECT_EQ(Path::JoinPathList({"/a/", "", "c/"}), "/a/::c/");
  EXPECT_EQ(Path::JoinPathList({}), "");
  // Joins the pieces as they are and adds no separators.
  EXPECT_EQ(Path::Concatenate({"/a/", "b", ".c"}), "/a/b.c");
}

TEST(PathNormalize, Table) {
  // A ".." removes the name before it and is kept when there is none: in "a/../../b" the first
  // cancels "a" and the second remains, giving "../b". A final "." or ".." names a directory, so
  // it ends with a separator. The backslash is not a separator, so "a\\..\\b" is a single name.
  struct Case {
    std::string path, normal;
  } cases[] = {
      {"", ""},
      {".", "./"},
      {"./", "./"},
      {"..", "../"},
      {"/a//b/./c/../d", "/a/b/d"},
      {"a/./b/../c", "a/c"},
      {"./a", "a"},
      {"../../x", "../../x"},
      {"a/..", ""},
      {"./a/..", "./"},
      {"a/../../b", "../b"},
      {"//x", "/x"},
      {"a/b/", "a/b/"},
      // The root has no parent: an absolute path stays absolute.
      {"/..", "/"},
      {"/../etc", "/etc"},
      {"/a/../../etc/./x", "/etc/x"},
      {"a\\..\\b", "a\\..\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Path::Normalize(c.path), c.normal) << c.path;

  // The trailing separator goes, so that both spellings of a directory compare equal, but the root
  // keeps its only character. Case is not changed.
  EXPECT_EQ(Path::NormalizeForCompare("/Temp/"), "/Temp");
  EXPECT_EQ(Path::NormalizeForCompare("/"), "/");
  EXPECT_EQ(Path::NormalizeForCompare("a/b/../"), "a");
}

TEST(PathNormalize, AbsoluteAndCompare) {
  EXPECT_EQ(Path::MakeAbsolute("x/y", "/base"), "/base/x/y");
  // Three steps up from a base one level deep stop at the root.
  EXPECT_EQ(Path::MakeAbsolute("../../../x", "/base/"), "/x");
  SetThreadError(kNoError);
  // A relative base cannot give an absolute path, so the result is empty and the thread error says
  // why.
  EXPECT_EQ(Path::MakeAbsolute("x/y", "rel"), "");
  EXPECT_EQ(Error::FromThreadError(), UtilError::UNDEFINED);
  // An empty base means the current directory. GetCurrent has to end with a separator for this sum
  // to be right.
  EXPECT_EQ(Path::MakeAbsolute("x", ""), Path::Normalize(Dir::GetCurrent() + "x"));
  // Absolute only puts the base in front when needed. Unlike MakeAbsolute it leaves ".." in place.
  EXPECT_EQ(Path::Absolute("/abs/../p", "/base"), "/abs/../p");
  EXPECT_EQ(Path::Absolute("p", "/base"), "/base/p");

  EXPECT_EQ(Path::CompareNoCase("ABC", "abc"), 0);
  EXPECT_LT(Path::CompareNoCase("abc", "ABD"), 0);
  EXPECT_GT(Path::CompareNoCase("abcd", "ABC"), 0);
  EXPECT_LT(Path::CompareNoCase("", "a"), 0);
  // This fixes the direction of folding: '_' is 95, below 'b' (98) but above 'B' (66), so folding
  // to upper case would reverse the result.
  EXPECT_LT(Path::CompareNoCase("a_", "Ab"), 0);  // ASCII order after folding: '_' < 'b'
}

TEST_F(PathSearchTest, ExistsAndSearchPath) {
  MakeDir("a");
  MakeDir("b");
  MakeDir("c");
  Write("b/tool", "x");
  Write("c/tool", "y");
  // The target does not exist, yet Exists reports 1 below: it is the link itself that counts.
  std::filesystem::create_symlink(At("nowhere"), At("dangling"));
  EXPECT_EQ(Path::Exists(At("b/tool")), 1);
  EXPECT_EQ(Path::Exists(At("a")), 1);
  EXPECT_EQ(Path::Exists(At("dangling")), 1);
  EXPECT_EQ(Path::Exists(At("missing")), 0);
  // A plain "no" also sets the thread error, with system error 2 (ENOENT) as its cause.
  Error error = Error::FromThreadError();
  EXPECT_EQ(error, UtilError::NODATA);
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(*error.Cause(), SystemError::Make(2));

  // Mixes entries with and without a trailing separator. The first directory has no "tool", so the
  // search has to move on to the second.
  const std::string list = At("a") + ":" + At("b") + "/:" + At("c");
  std::string rest = "unchanged";
  EXPECT_EQ(Path::SearchPath("tool", list, &rest), At("b/tool"));
  // The remainder starts after the entry that matched, so a caller can resume from there.
  EXPECT_EQ(rest, At("c/"));
  // The same string is both list and output here, which has to work for such a loop. A miss,
  // tested next, leaves the output untouched.
  EXPECT_EQ(Path::SearchPath("tool", rest, &rest), At("c/tool"));
  EXPECT_EQ(rest, "");
  rest = "unchanged";
  EXPECT_EQ(Path::SearchPath("tool", At("a"), &rest), "");
  EXPECT_EQ(rest, "unchanged");
  EXPECT_EQ(Error::FromThreadError(), UtilError::NODATA);
  EXPECT_EQ(Path::SearchPath("b", dir_, nullptr), At("b"));  // directories are found too

  const char* saved = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::string savedPath = saved != nullptr ? saved : "";
  ::setenv("PATH", list.c_str(), 1);
  EXPECT_EQ(Path::GetSearchPath(), list);
  ::unsetenv("PATH");
  EXPECT_EQ(Path::GetSearchPath(), "");
  ::setenv("PATH", savedPath.c_str(), 1);
}

TEST_F(PathSearchTest, IsSameFile) {
  MakeDir("Dir");
  // Two files whose names differ only in case, so this test needs a case-sensitive file system.
  Write("Dir/File.txt", "x");
  Write("Dir/file.txt", "y");
  std::filesystem::create_symlink(At("Dir/File.txt"), At("alias"));
  // Files are compared by identity, not by spelling: a detour through ".." and a symbolic link
  // both lead to the same file.
  EXPECT_EQ(Path::IsSameFile(At("Dir/File.txt"), At("Dir/./../Dir//File.txt")), 1);
  EXPECT_EQ(Path::IsSameFile(At("Dir/File.txt"), At("alias")), 1);
  EXPECT_EQ(Path::IsSameFile(At("Dir/"), At("Dir")), 1);
  EXPECT_EQ(Path::IsSameFile(At("Dir/File.txt"), At("Dir/file.txt")), 0);  // names keep their case
  EXPECT_EQ(Path::IsSameFile(At("Dir/File.txt"), At("missing")), 0);
  EXPECT_EQ(Path::IsSameFile(At("missing"), At("Dir/File.txt")), 0);
  // One missing side means "different" (0). Only when neither exists is the answer an error (-1).
  EXPECT_EQ(Path::IsSameFile(At("missing"), At("nodir/missing")), -1);
  Error error = Error::FromThreadError();
  EXPECT_EQ(error, kErrorPathNotFound);  // b's error, with a's as its cause
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(*error.Cause(), SystemError::Make(2));
}

TEST_F(PathSearchTest, Find) {
  MakeDir("a/w1");
  MakeDir("a/w2");
  MakeDir("wx");
  Write("a/x.txt", "1");
  Write("a/y.log", "2");
  Write("a/w1/z.txt", "3");
  Write("wfile", "4");
  // Seeded to show that a successful Find replaces the contents instead of adding to them.
  std::vector<std::string> matches{"old"};

  // Matches are given relative to the base directory, not as full paths.
  EXPECT_TRUE(Path::Find(matches, "a/*.txt", dir_, Wildcard));
  EXPECT_EQ(matches, Texts{"a/x.txt"});
  EXPECT_TRUE(Path::Find(matches, "a/", dir_, Wildcard));
  EXPECT_EQ(matches, Texts{"a/"});
  // A component written with a separator matches directories only.
  EXPECT_TRUE(Path::Find(matches, "w*/", dir_.substr(0, dir_.size() - 1), Wildcard));
  EXPECT_EQ(matches, Texts{"wx/"});
  // Without a separator both files and directories match, and directories are returned with one
  // added. The result is sorted because directory order is not fixed.
  EXPECT_TRUE(Path::Find(matches, "w*", dir_, Wildcard));
  std::sort(matches.begin(), matches.end());
  EXPECT_EQ(matches, (Texts{"wfile", "wx/"}));
  // Both a/w1 and a/w2 fit the middle component, but only a/w1 holds a .txt file.
  EXPECT_TRUE(Path::Find(matches, "a/w*/*.txt", dir_, Wildcard));
  EXPECT_EQ(matches, Texts{"a/w1/z.txt"});
  // The doubled separator is harmless to the lookup and is repeated in the result.
  EXPECT_TRUE(Path::Find(matches, "a//x.txt", dir_, Wildcard));
  EXPECT_EQ(matches, Texts{"a//x.txt"});

  // Relative patterns without base start in the current directory; absolute ones give full paths.
  std::string before = Dir::GetCurrent();
  ASSERT_TRUE(Dir::SetCurrent(dir_));
  EXPECT_TRUE(Path::Find(matches, "a/*.txt", "", Wildcard));
  EXPECT_EQ(matches, Texts{"a/x.txt"});
  // Restored before going on, because the setting affects the whole process.
  ASSERT_TRUE(Dir::SetCurrent(before));
  EXPECT_TRUE(Path::Find(matches, At("w*/"), "", Wildcard));
  EXPECT_EQ(matches, Texts{At("wx/")});

  std::string first = "unchanged";
  // No match returns 0 and leaves the output alone; a failed search returns -1, as shown below.
  EXPECT_EQ(Path::FindFirst(first, "*.none", dir_, Wildcard), 0);
  EXPECT_EQ(first, "unchanged");
  // Two directories fit and the result is 2. Which of them comes first depends on directory order,
  // so either is accepted.
  EXPECT_EQ(Path::FindFirst(first, "a/w*/", dir_, Wildcard), 2);
  EXPECT_TRUE(first == "a/w1/" || first == "a/w2/") << first;

  // Failures leave the matches as they were.
  matches = {"old"};
  // An empty pattern is an invalid parameter, whereas a missing base directory reports NO_DIR.
  EXPECT_FALSE(Path::Find(matches, "", dir_, Wildcard));
  EXPECT_EQ(Error::FromThreadError(), kErrorInvalidParameter);
  EXPECT_FALSE(Path::Find(matches, "*", At("missing"), Wildcard));
  EXPECT_EQ(Error::FromThreadError(), UtilError::NO_DIR);
  EXPECT_EQ(Path::FindFirst(first, "*", At("missing"), Wildcard), -1);
  EXPECT_EQ(matches, Texts{"old"});
}
