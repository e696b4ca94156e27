/*
 * Splits, joins and searches path strings, mostly by plain text work without touching the file
 * system. Tokenize does the cutting for paths, extensions and directory lists, and its pieces are
 * made so that Concatenate can rebuild a path from them. Only Exists asks the system, and
 * SearchPath uses it to try a name in one directory after another.
 */
#include "Filum/Util/Path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "Filum/Util/Env.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/PathErrors.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/Path", __LINE__);
const char kSource[] = "FilumUtil/src/Path";

bool IsSeparator(char c) { return c == Path::kSeparator; }

}  // namespace

// Returns 1 if the path exists, 0 if it doesn't and -1 if that can't be told. lstat looks at a
// link itself, so a dangling link counts as existing. A 0 also sets the thread error to NODATA,
// with the system error as its cause.
int Path::Exists(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return 1;
  const int32_t code = Posix::PathErrorCode(path, errno);
  const Error failure = SystemError::Make(code, kSource, __LINE__);
  if (code == Posix::kCodeFileNotFound || code == Posix::kCodePathNotFound) {
    SetThreadError(Error(UtilError::GetCategory(), UtilError::NODATA.Code(), Any(), &failure, kSource, __LINE__));
    return 0;
  }
  SetThreadError(failure);
  return -1;
}

bool Path::IsAbsolute(const std::string& path) { return !path.empty() && IsSeparator(path[0]); }

bool Path::EndsWithSeparator(const std::string& path) { return !path.empty() && IsSeparator(path.back()); }

bool Path::HasFileName(const std::string& path) { return !path.empty() && !EndsWithSeparator(path); }

std::string Path::WithTrailingSeparator(const std::string& path) {
  // An empty path stays empty; a separator added to it would turn it into the root.
  if (path.empty() || EndsWithSeparator(path)) return path;
  return path + kSeparator;
}

// Trailing white space goes along with the separators, so "a/ /" becomes "a". If nothing would be
// left, the path comes back unchanged, which keeps "/" intact.
std::string Path::StripTrailingSeparators(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && (IsSeparator(path[end - 1]) || std::isspace(static_cast<unsigned char>(path[end - 1])))) --end;
  return end == 0 ? path : path.substr(0, end);
}

std::string Path::ToBackslashes(const std::string& path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string Path::ToForwardSlashes(const std::string& path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// With keep, each delimiter stays at the end of its piece and no empty piece follows the last one:
// "a/b/" gives "a/" and "b/". Without keep the same text gives "a", "b" and "". Empty text gives
// no pieces either way.
std::vector<std::string> Path::Tokenize(const std::string& text, const std::string& delimiters, bool keep) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (delimiters.find(text[i]) == std::string::npos) continue;
    pieces.push_back(text.substr(start, i - start + (keep ? 1 : 0)));
    start = i + 1;
  }
  if (!keep || start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string> Path::SplitPath(const std::string& path) { return Tokenize(path, kSeparators, true); }

// The directory keeps its separator, so joining both parts gives the path again: "a/b.c" splits
// into "a/" and "b.c".
std::pair<std::string, std::string> Path::SplitDirFile(const std::string& path) {
  if (path.empty()) return {};
  if (EndsWithSeparator(path)) return {path, ""};
  size_t last = path.find_last_of(kSeparators);
  if (last == std::string::npos) return {"", path};
  return {path.substr(0, last + 1), path.substr(last + 1)};
}

std::string Path::DirName(const std::string& path) { return SplitDirFile(path).first; }

std::string Path::FileName(const std::string& path) { return SplitDirFile(path).second; }

// The first part holds the directory and the name up to its first dot, and each later part starts
// with its dot: "d/a.tar.gz" gives "d/a", ".tar" and ".gz". A name such as ".rc" has an empty
// stem, so all of it counts as extension.
std::vector<std::string> Path::SplitExtensions(const std::string& path) {
  if (path.empty()) return {};
  auto [directory, name] = SplitDirFile(path);
  std::vector<std::string> pieces = Tokenize(name, ".", false);
  if (pieces.empty()) return {directory};
  std::vector<std::string> out{directory + pieces[0]};
  for (size_t i = 1; i < pieces.size(); ++i) out.push_back("." + pieces[i]);
  return out;
}

std::string Path::Extension(const std::string& path) {
  std::vector<std::string> parts = SplitExtensions(path);
  return parts.size() > 1 ? parts.back() : std::string();
}

// Replaces only the last extension: "a.tar.gz" with ".zip" becomes "a.tar.zip". The new extension
// must bring its own dot, and a path without one just gets it appended.
std::string Path::ReplaceExtension(const std::string& path, const std::string& extension) {
  std::vector<std::string> parts = SplitExtensions(path);
  if (parts.size() <= 1) return path + extension;
  parts.pop_back();
  return Concatenate(parts) + extension;
}

std::vector<std::string> Path::SplitPathList(const std::string& list) {
  std::vector<std::string> directories = Tokenize(list, std::string(1, kListSeparator), false);
  for (std::string& directory : directories) directory = WithTrailingSeparator(directory);
  return directories;
}

std::string Path::JoinPathList(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i != 0) out += kListSeparator;
    out += paths[i];
  }
  return out;
}

std::string Path::Concatenate(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += part;
  return out;
}

std::string Path::GetSearchPath() {
  std::string value;
  if (Env::Get("PATH", value) != 1) return {};
  return value;
}

// Returns the first candidate that exists, of whatever file type, or an empty string. Misses along
// the way set the thread error, so it may be set even after a hit.
std::string Path::SearchPath(const std::string& name, const std::string& list, std::string* rest) {
  const std::vector<std::string> directories = SplitPathList(list);
  for (size_t i = 0; i < directories.size(); ++i) {
    // An empty element gives the root, as the list's original platform reads it.
    std::string directory = StripTrailingSeparators(directories[i]);
    std::string candidate = (EndsWithSeparator(directory) ? directory : directory + kSeparator) + name;
    if (Exists(candidate) != 1) continue;
    // Gives the caller the directories after the hit, so that the search can go on from there.
    // Without a hit, rest isn't changed.
    if (rest != nullptr) rest->assign(JoinPathList({directories.begin() + static_cast<long>(i) + 1, directories.end()}));
    return candidate;
  }
  return {};
}

}  // namespace Filum::Util
