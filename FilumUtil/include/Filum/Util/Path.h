// Path text operations, the search of a name along a list of directories, normalisation,
// comparison and pattern search. Paths are UTF-8 with '/' as separator; search lists are
// separated by ':' as in PATH. Only Exists, GetSearchPath, SearchPath, MakeAbsolute,
// IsSameFile, Find and FindFirst look at the file system or the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Filum::Util {

class Path {
 public:
  static constexpr char kSeparator = '/';
  static constexpr char kSeparators[] = "/";
  static constexpr char kListSeparator = ':';
  static constexpr char kCurrentDirEntry[] = "./";
  static constexpr char kParentDirEntry[] = "../";

  // 1 anything (a dangling link too) exists there; 0 with UtilError::NODATA when nothing.
  static int Exists(const std::string& path);
  static bool IsAbsolute(const std::string& path);
  static bool EndsWithSeparator(const std::string& path);
  static bool HasFileName(const std::string& path);
  static std::string WithTrailingSeparator(const std::string& path);
  // Trailing separators and white space go; a text made only of them stays as it is.
  static std::string StripTrailingSeparators(const std::string& path);
  static std::string ToBackslashes(const std::string& path);
  static std::string ToForwardSlashes(const std::string& path);
  // Pieces between delimiters; with keep each piece but the last ends with its delimiter.
  static std::vector<std::string> Tokenize(const std::string& text, const std::string& delimiters, bool keep);
  static std::vector<std::string> SplitPath(const std::string& path);
  static std::pair<std::string, std::string> SplitDirFile(const std::string& path);
  static std::string DirName(const std::string& path);
  static std::string FileName(const std::string& path);
  // "d/a.tar.gz" gives "d/a", ".tar", ".gz".
  static std::vector<std::string> SplitExtensions(const std::string& path);
  static std::string Extension(const std::string& path);
  static std::string ReplaceExtension(const std::string& path, const std::string& extension);
  static std::vector<std::string> SplitPathList(const std::string& list);
  static std::string JoinPathList(const std::vector<std::string>& paths);
  static std::string Concatenate(const std::vector<std::string>& parts);
  static std::string GetSearchPath();
  // The first directory of list holding name; rest gets the directories after it.
  static std::string SearchPath(const std::string& name, const std::string& list, std::string* rest);

  // Resolves "." and ".." and repeated separators without looking at the file system.
  // ".." never climbs above the root of an absolute path.
  static std::string Normalize(const std::string& path);
  // Normalize without a trailing separator (names are case-sensitive here).
  static std::string NormalizeForCompare(const std::string& path);
  // path relative to base (the current directory when empty); UtilError::UNDEFINED for a
  // relative base.
  static std::string MakeAbsolute(const std::string& path, const std::string& base);
  static std::string Absolute(const std::string& path, const std::string& base);
  static int CompareNoCase(const std::string& a, const std::string& b);
  // 1 the same file or directory; 0 different or only one exists; -1 neither exists.
  static int IsSameFile(const std::string& a, const std::string& b);

  // (pattern component, entry name) -> 0 on a match, as fnmatch answers.
  using Matcher = std::function<int32_t(const std::string&, const std::string&)>;
  // Walks pattern component by component from base (or from the root or "./").
  static bool Find(std::vector<std::string>& matches, const std::string& pattern, const std::string& base,
                   const Matcher& matcher);
  static int32_t FindFirst(std::string& first, const std::string& pattern, const std::string& base,
                           const Matcher& matcher);
};

}  // namespace Filum::Util
