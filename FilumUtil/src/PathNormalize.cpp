/*
 * Brings paths into a normal form, makes them absolute, compares them and finds files by a
 * pattern. Normalizing works on the text alone, while IsSameFile asks the system which file a path
 * leads to. Find goes through the pattern one component at a time and keeps a list of the paths
 * matched so far, which the next component extends.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "Filum/Util/Dir.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/PathErrors.h"
#include "Filum/Util/Path.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/PathNormalize", __LINE__);
const char kSource[] = "FilumUtil/src/PathNormalize";

bool IsDot(const std::string& c) { return c == "./" || c == "."; }
bool IsDotDot(const std::string& c) { return c == "../" || c == ".."; }

// The identity of what a path names (following links), or the reason it has none.
struct FileIdentity {
  bool opened = false;
  dev_t device = 0;
  ino_t inode = 0;
  Error error;
};

FileIdentity Identify(const std::string& path, uint32_t line) {
  FileIdentity identity;
  struct stat info {};
  // Normalize turns "a/.." into an empty string, which means the current directory, but stat would
  // reject an empty path.
  if (::stat(path.empty() ? "." : path.c_str(), &info) == 0) {
    identity.opened = true;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
  } else {
    identity.error = SystemError::Make(Posix::PathErrorCode(path, errno), kSource, line);
  }
  return identity;
}

}  // namespace

// Works on text only, so ".." after a symbolic link removes the link's name and doesn't go to its
// target's parent. "a//b/../c" becomes "a/c", "./a" becomes "a", and "./" alone stays "./".
std::string Path::Normalize(const std::string& path) {
  std::string collapsed;
  for (char c : path)
    if (c != kSeparator || collapsed.empty() || collapsed.back() != kSeparator) collapsed += c;
  std::vector<std::string> out;
  bool sawDot = false;
  for (const std::string& c : Tokenize(collapsed, kSeparators, true)) {
    if (IsDot(c)) {
      if (out.empty()) sawDot = true;
    } else if (IsDotDot(c)) {
      // The root has no parent: "/.." is "/", and an absolute path never turns relative.
      if (out.size() == 1 && out[0] == "/") continue;
      // A kept "../" can't be cancelled by another one, so "../../a" keeps both steps.
      if (!out.empty() && out.back() != "../") {
        out.pop_back();
      } else {
        out.push_back("../");
      }
    } else {
      out.push_back(c);
    }
  }
  if (out.empty() && sawDot) out.push_back("./");
  return Concatenate(out);
}

std::string Path::NormalizeForCompare(const std::string& path) {
  std::string normal = Normalize(path);
  // The root keeps its separator; without it the path would become empty.
  if (normal.size() > 1 && EndsWithSeparator(normal)) normal.pop_back();
  return normal;
}

// Puts path below base even if it starts with a separator: "/x" with base "/b" gives "/b/x", as
// Normalize merges the doubled separator. Absolute is the variant that returns an absolute path
// untouched.
std::string Path::MakeAbsolute(const std::string& path, const std::string& base) {
  std::string b = base.empty() ? Dir::GetCurrent() : base;
  if (b.empty()) return {};
  if (!IsAbsolute(b)) {
    SetThreadError(Error(UtilError::GetCategory(), UtilError::UNDEFINED.Code(), Any(), nullptr, kSource, __LINE__));
    return {};
  }
  return Normalize(b + kSeparator + path);
}

std::string Path::Absolute(const std::string& path, const std::string& base) {
  return IsAbsolute(path) ? path : MakeAbsolute(path, base);
}

// Folds ASCII letters only, whatever the locale, and compares other bytes as unsigned values. If
// one text is the start of the other, the shorter comes first: "ab" against "ABC" gives -1.
int Path::CompareNoCase(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
    if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
    if (ca != cb) return ca - cb;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

int Path::IsSameFile(const std::string& a, const std::string& b) {
  const FileIdentity first = Identify(NormalizeForCompare(a), __LINE__);
  const FileIdentity second = Identify(NormalizeForCompare(b), __LINE__);
  // Only when neither path can be read is the answer -1, with the first error kept as the cause of
  // the second. If just one fails, the files count as different.
  if (!first.opened && !second.opened) {
    SetThreadError(Error(second.error.Category(), second.error.Code(), Any(), &first.error, second.error.File(),
                         second.error.Line()));
    return -1;
  }
  if (!first.opened || !second.opened) return 0;
  return first.device == second.device && first.inode == second.inode ? 1 : 0;
}

bool Path::Find(std::vector<std::string>& matches, const std::string& pattern, const std::string& base,
                const Matcher& matcher) {
  if (pattern.empty()) {
    SetThreadError(kErrorInvalidParameter);
    return false;
  }
  std::vector<std::string> components = SplitPath(pattern);
  // A base without its separator would run into the names found below it.
  std::string start = WithTrailingSeparator(base);
  // strip is the prefix cut off the results. With an absolute pattern and no base it stays empty,
  // so those matches keep their full path.
  std::string strip = start;
  if (base.empty()) {
    if (IsAbsolute(pattern)) {
      start = components.front();
      components.erase(components.begin());
    } else {
      start = strip = kCurrentDirEntry;
    }
  }
  if (Dir::Exists(start) != 1) return false;
  std::vector<std::string> current{start};
  for (const std::string& written : components) {
    std::string c = written;
    bool dirOnly = false;
    if (EndsWithSeparator(c)) {
      c.pop_back();
      // Each component but the last ends with a separator, so only directories are carried on and
      // opened in the next round.
      dirOnly = true;
    }
    std::vector<std::string> next;
    for (const std::string& d : current) {
      // A doubled separator in the pattern leaves a component that is only a separator. It matches
      // no entry and is just appended.
      if (written == std::string(1, kSeparator)) {
        next.push_back(d + kSeparator);
        continue;
      }
      Dir listing;
      if (!listing.Open(d)) return false;
      while (listing.Next() == 1) {
        Dir::Entry entry;
        if (!listing.GetEntry(entry)) return false;
        const bool isDir = EndsWithSeparator(entry.name);
        const std::string name = isDir ? entry.name.substr(0, entry.name.size() - 1) : entry.name;
        // Directory names arrive with their separator, so the joined path is ready for the next
        // component. With base "/etc" and a wildcard matcher, "*.d/x" goes from "/etc/" to
        // "/etc/rc.d/" and "/etc/rc.d/x", reported as "rc.d/x".
        if ((!dirOnly || isDir) && matcher(c, name) == 0) next.push_back(d + entry.name);
      }
      listing.Close();
    }
    current = std::move(next);
  }
  // Cleared only here, so a failed search leaves the caller's list as it was.
  matches.clear();
  for (const std::string& found : current)
    if (found.size() > strip.size()) matches.push_back(found.substr(strip.size()));
  return true;
}

int32_t Path::FindFirst(std::string& first, const std::string& pattern, const std::string& base,
                        const Matcher& matcher) {
  std::vector<std::string> matches;
  if (!Find(matches, pattern, base, matcher)) return -1;
  // The first match in listing order, as nothing is sorted. If there is none, first keeps its
  // value and the result is 0.
  if (!matches.empty()) first = matches.front();
  return static_cast<int32_t>(matches.size());
}

}  // namespace Filum::Util
