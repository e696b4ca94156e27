/*
 * Lists, creates and removes directories through POSIX calls, and works out the temporary, current
 * and per-user folders. Open reads the first entry ahead, Next steps onto it and then onward, and
 * GetEntry copies out the entry Next stands on, so Next has to come before GetEntry. CreateTree
 * builds on Create, RemoveTree on Remove, and List on a Dir of its own. Reasons for failure go to
 * the thread error, which a later call may overwrite, so code here saves it where it still
 * matters.
 */
#include "Filum/Util/Dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Filum/Util/DecimalText.h"
#include "Filum/Util/Env.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/File.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PathErrors.h"
#include "Filum/Util/Path.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/Dir", __LINE__);
const char kSource[] = "FilumUtil/src/Dir";
constexpr int32_t kHresultFalse = 1;
constexpr int32_t kHresultFail = static_cast<int32_t>(0x80004005u);
constexpr int32_t kHresultInvalidArg = static_cast<int32_t>(0x80070057u);

using namespace Posix;

void SetSystemError(int32_t code, uint32_t line) { SetThreadError(SystemError::Make(code, kSource, line)); }
void SetError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}
Error ErrorAt(const Error& constant, uint32_t line, const Error* cause = nullptr) {
  return Error(constant.Category(), constant.Code(), Any(), cause, kSource, line);
}

bool IsDotEntry(const std::string& name) { return name == Path::kCurrentDirEntry || name == Path::kParentDirEntry; }

// Every run of separators becomes one, so "a//b" lists the same directory as "a/b".
std::string CollapseSeparators(const std::string& path) {
  std::string out;
  // Comparing with the last character kept leaves one slash of a run, even at the start:
  // "//a///b/" becomes "/a/b/".
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

// A directory name as this layer returns it: no trailing separators or blanks, then one '/'.
std::string AsDirectoryName(const std::string& path) {
  std::string stripped = Path::StripTrailingSeparators(path);
  return Path::EndsWithSeparator(stripped) ? stripped : stripped + '/';
}

// Removes the contents of the directory open as fd, never following a link: links are
// removed as names, so nothing outside the tree is reached and cycles cannot occur.
void RemoveContentsAt(int fd) {
  // On success the stream owns fd and closedir closes it; on failure fd is still open and has to
  // be closed here. Either way the caller must not use fd again.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat info {};
    // Failures in this walk are passed over. What could not be removed keeps its directory from
    // being empty, so the rmdir of that directory fails too, up to the one in RemoveTree that
    // reports it.
    if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      ::unlinkat(fd, name, 0);
      continue;
    }
    // O_NOFOLLOW makes the open fail if the name has been replaced by a link since fstatat looked
    // at it. The recursive call closes child, and one descriptor stays open for each level of
    // depth.
    int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) RemoveContentsAt(child);
    ::unlinkat(fd, name, AT_REMOVEDIR);
  }
  ::closedir(listing);
}

}  // namespace

Dir::~Dir() {
  if (IsOpen() && Close() == -1)
    ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__, "Dir::Close() in destructor");
}

// readdir returns null both at the end and on failure. Clearing errno first lets Open and Next
// tell the two apart after a false return: zero means the end.
bool Dir::ReadEntry() {
  errno = 0;
  dirent* entry = ::readdir(handle_);
  if (entry == nullptr) return false;
  const char* name = entry->d_name;
  current_.name = name;
  currentIsLink_ = false;
  // The entry's own type spares the file system a look unless it is a link or unknown.
  if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
    // What is not a directory counts as FILE here, sockets and devices included. The slash added
    // to directory names is what List needs to join paths.
    current_.kind = entry->d_type == DT_DIR ? DIRECTORY : FILE;
    if (current_.kind == DIRECTORY) current_.name += '/';
    return true;
  }
  int fd = ::dirfd(handle_);
  struct stat linkInfo {};
  struct stat info {};
  // The first look describes the name itself, the second what it leads to. For a link to a
  // directory both succeed, giving DIRECTORY with a slash and currentIsLink_ true; for a dangling
  // link only the first does, giving FILE.
  const bool haveLink = ::fstatat(fd, name, &linkInfo, AT_SYMLINK_NOFOLLOW) == 0;
  const bool haveTarget = ::fstatat(fd, name, &info, 0) == 0;
  currentIsLink_ = haveLink && S_ISLNK(linkInfo.st_mode);
  // A link takes its target's kind; a dangling link is still a name that can be removed.
  if (haveTarget && S_ISDIR(info.st_mode)) {
    current_.kind = DIRECTORY;
    current_.name += '/';
  } else if (haveTarget || haveLink) {
    current_.kind = FILE;
  } else {
    current_.kind = OTHER;
  }
  return true;
}

bool Dir::Open(const std::string& directory) {
  // The old listing is closed before the new one is tried, so a failed Open leaves the object
  // closed.
  if (IsOpen()) Close();
  std::string listed = CollapseSeparators(directory.empty() ? "." : directory);
  DIR* handle = ::opendir(listed.c_str());
  if (handle == nullptr) {
    // Listing a missing directory is a missing path, as the original platform reports it.
    int32_t code = PathErrorCode(listed, errno);
    SetSystemError(code == kCodeFileNotFound ? kCodePathNotFound : code, __LINE__);
    return false;
  }
  handle_ = handle;
  if (!ReadEntry()) {
    // errno is read before closedir can change it. Zero means that the directory gave no entry at
    // all.
    int32_t code = errno != 0 ? SystemCodeFromErrno(errno) : kCodeFileNotFound;
    ::closedir(handle_);
    handle_ = nullptr;
    SetSystemError(code, __LINE__);
    return false;
  }
  pending_ = true;
  ended_ = false;
  path_ = directory;
  return true;
}

// Returns 1 when there is an entry, 0 at the end and -1 on failure. The first call hands out the
// entry that Open read. The end also sets END_OF_FILE as the thread error, which List uses to tell
// a full listing from a broken one.
int Dir::Next() {
  if (!IsOpen()) {
    SetError(UtilError::UNINITIALIZED, __LINE__);
    return -1;
  }
  if (pending_) {
    pending_ = false;
    return 1;
  }
  if (ReadEntry()) return 1;
  if (errno != 0) {
    SetSystemError(SystemCodeFromErrno(errno), __LINE__);
    return -1;
  }
  ended_ = true;
  SetError(UtilError::END_OF_FILE, __LINE__);
  return 0;
}

bool Dir::GetEntry(Entry& entry) const {
  if (!IsOpen()) {
    SetError(UtilError::UNINITIALIZED, __LINE__);
    return false;
  }
  if (pending_ || ended_) {
    SetError(UtilError::NO_ENTRY, __LINE__);
    return false;
  }
  if (!current_.IsValid()) {
    SetError(UtilError::UNDEFINED, __LINE__);
    return false;
  }
  entry = current_;
  return true;
}

int Dir::Close() {
  if (!IsOpen()) {
    SetError(UtilError::NO_EFFECT, __LINE__);
    return 0;
  }
  int result = ::closedir(handle_);
  // The handle is forgotten even when closedir fails, so it is not closed twice.
  handle_ = nullptr;
  pending_ = true;
  ended_ = false;
  if (result != 0) {
    SetSystemError(SystemCodeFromErrno(errno), __LINE__);
    return -1;
  }
  return 1;
}

// Returns 1 for a directory or a link to one, 0 for a missing name or something else, and -1 when
// it cannot tell. Only kCodeFileNotFound counts as missing; kCodePathNotFound gives -1.
int Dir::Exists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return 1;
    SetError(UtilError::NO_DIR, __LINE__);
    return 0;
  }
  int32_t code = PathErrorCode(path, errno);
  if (code == kCodeFileNotFound) {
    SetError(UtilError::NO_DIR, __LINE__);
    return 0;
  }
  SetSystemError(code, __LINE__);
  return -1;
}

int Dir::Create(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 1;
  // mkdir's ENOENT always means a missing parent.
  const int32_t code = errno == ENOENT ? kCodePathNotFound : SystemCodeFromErrno(errno);
  // Made before Exists runs, since Exists sets errors of its own. It becomes the cause if the
  // directory was already there, and the error itself if the name belongs to something else.
  const Error failure = SystemError::Make(code, kSource, __LINE__);
  if (code == kCodeAlreadyExists) {
    int exists = Exists(path);
    if (exists == 1) {
      SetThreadError(ErrorAt(UtilError::NO_EFFECT, __LINE__, &failure));
      return 0;
    }
    // The name is taken but may not be looked at, which counts as already there. Comparing errors
    // leaves out file and line, so one made here can match one raised in Exists.
    if (exists == -1 && Error::FromThreadError() == SystemError::Make(kCodeAccessDenied)) return 0;
  }
  SetThreadError(failure);
  return -1;
}

int Dir::Remove(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return 1;
  int err = errno;
  int32_t code = PathErrorCode(path, err);
  // rmdir of something that is not a directory: the original platform's "directory name is invalid".
  struct stat info {};
  // ENOTDIR can be about path itself or a component above it. lstat succeeding points to path
  // itself.
  if (err == ENOTDIR && ::lstat(path.c_str(), &info) == 0) code = kCodeDirectory;
  const Error failure = SystemError::Make(code, kSource, __LINE__);
  if (code == kCodeFileNotFound || code == kCodePathNotFound) {
    SetThreadError(ErrorAt(UtilError::NO_EFFECT, __LINE__, &failure));
    return 0;
  }
  SetThreadError(failure);
  return -1;
}

// Creates the levels of path from the top down. Returns 1 if at least one was made, 0 if none had
// to be, and -1 on failure. The components are joined as they are, so they must bring their own
// separators.
int Dir::CreateTree(const std::string& path) {
  const std::vector<std::string> components = Path::SplitPath(path);
  std::vector<std::string> created;
  Error status;
  std::string prefix;
  const Error accessDenied = SystemError::Make(kCodeAccessDenied);
  for (const std::string& component : components) {
    prefix += component;
    int result = Create(prefix);
    if (result == 1) {
      created.push_back(prefix);
      status = kNoError;
    } else if (result == 0) {
      status = kNoError;
    } else {
      status = Error::FromThreadError();
      // Access denied on an upper level is not final, since a level below it may still exist or be
      // creatable, and a later success resets status. So the last level decides.
      if (status != accessDenied) return -1;
    }
  }
  if (status != kNoError) {
    // Undone deepest first, because rmdir needs an empty directory. Remove may overwrite the
    // thread error, so status is set again afterwards.
    for (auto it = created.rbegin(); it != created.rend(); ++it) Remove(*it);
    SetThreadError(status);
    return -1;
  }
  return created.empty() ? 0 : 1;
}

// Returns 1 when removed, 0 when nothing was there and -1 on failure. A file or a link is refused
// with IS_FILE unless force is set.
int Dir::RemoveTree(const std::string& path, bool force) {
  // "link/" would resolve the link: look at the name itself.
  const std::string name = Path::StripTrailingSeparators(path);
  struct stat linkInfo {};
  const bool isLink = ::lstat(name.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode);
  // A link, even one to a directory, is removed as a name: its target is outside the tree.
  if (isLink || File::Exists(path) == 1) {
    if (force) return File::Remove(name);
    SetError(UtilError::IS_FILE, __LINE__);
    return -1;
  }
  if (Path::Exists(path) == 0) {
    SetError(UtilError::NO_EFFECT, __LINE__);
    return 0;
  }
  int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetSystemError(PathErrorCode(path, errno), __LINE__);
    return -1;
  }
  RemoveContentsAt(fd);
  return Remove(path);
}

// Names are joined without a separator, so directory must end in one. Listing "a/" with the entry
// "b/" recurses into "a/b/" with prefix "b/", and a file c in there comes back as "b/c".
std::vector<Dir::Entry> Dir::List(const std::string& directory, const std::string& prefix, bool recursive) {
  Dir listing;
  if (!listing.Open(directory)) return {};
  std::vector<Entry> result;
  while (listing.Next() == 1) {
    Entry entry;
    if (!listing.GetEntry(entry)) break;
    const std::string own = entry.name;
    entry.name = prefix + own;
    const int32_t kind = entry.kind;
    result.push_back(std::move(entry));
    // Links are listed but not entered, which keeps cycles out. currentIsLink_ still belongs to
    // this entry, because Next has not been called since.
    if (!recursive || kind != DIRECTORY || IsDotEntry(own) || listing.currentIsLink_) continue;
    std::vector<Entry> sub = List(directory + own, prefix + own, true);
    // Open fails on a directory without entries, so an empty result means failure. The thread
    // error of the inner call is still set then and is picked up below.
    if (sub.empty()) {
      result.clear();
      break;
    }
    for (Entry& child : sub)
      if (child.name != prefix + own + Path::kCurrentDirEntry && child.name != prefix + own + Path::kParentDirEntry)
        result.push_back(std::move(child));
  }
  Error status = Error::FromThreadError();
  if (listing.Close() == -1) ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__, "");
  if (status == UtilError::END_OF_FILE) return result;
  SetThreadError(status);
  return {};
}

std::vector<Dir::Entry> Dir::ListPath(const std::string& directory, bool recursive) {
  return List(Path::WithTrailingSeparator(directory), "", recursive);
}

std::string Dir::MakeTempPath(const std::string& prefix) {
  return MakeTempPath(prefix, static_cast<uint32_t>(GetMonotonicMs()));
}

// Create makes the directory and claims the name in one step; 0 means that the name is taken, so n
// moves on. The directory returned already exists and was made by this call.
std::string Dir::MakeTempPath(const std::string& prefix, uint32_t tick) {
  const std::string base = GetTempDirectory();
  if (base.empty()) return {};
  const std::string stem = base + (prefix.empty() ? "quv" : prefix) + FormatDecimal(tick, 1) + "_";
  for (uint32_t n = 0;; ++n) {
    std::string candidate = stem + FormatDecimal(n, 1) + "/";
    int result = Create(candidate);
    if (result == 1) return candidate;
    if (result == -1) return {};
  }
}

bool Dir::GetSpecialFolder(int32_t folder, void* /*token*/, uint32_t /*flags*/, std::string& path) {
  auto fail = [](const Error& constant, int32_t hresult, uint32_t line) {
    Error cause = Win32::COMError::Make(hresult);
    SetThreadError(ErrorAt(constant, line, &cause));
    return false;
  };
  std::string home;
  const bool haveHome = Env::Get("HOME", home) == 1 && !home.empty();
  // The XDG variable when it holds an absolute path, else its default below the home folder.
  auto xdg = [&](const char* variable, const char* fallback) -> std::string {
    std::string value;
    if (Env::Get(variable, value) == 1 && Path::IsAbsolute(value)) return value;
    return haveHome ? Path::WithTrailingSeparator(home) + fallback : std::string();
  };
  std::string found;
  // The create flag is a request and not part of the folder number, so it is masked out for the
  // choice and tested later.
  switch (folder & ~CSIDL_FLAG_CREATE) {
    case CSIDL_PERSONAL: found = xdg("XDG_DOCUMENTS_DIR", "Documents"); break;
    case CSIDL_APPDATA: found = xdg("XDG_CONFIG_HOME", ".config"); break;
    case CSIDL_LOCAL_APPDATA: found = xdg("XDG_DATA_HOME", ".local/share"); break;
    default: {
      Error cause = Win32::COMError::Make(kHresultInvalidArg);
      SetThreadError(Error(SystemError::GetCategory(), kCodeInvalidParameter, Any(), &cause, kSource, __LINE__));
      return false;
    }
  }
  if (found.empty()) return fail(UtilError::NODATA, kHresultFail, __LINE__);
  if (Exists(found) != 1) {
    if (!(folder & CSIDL_FLAG_CREATE)) return fail(UtilError::NODATA, kHresultFalse, __LINE__);
    if (CreateTree(found) == -1) return fail(UtilError::NODATA, kHresultFail, __LINE__);
  }
  path = AsDirectoryName(found);
  return true;
}

std::string Dir::GetDocumentsFolder() {
  std::string path;
  if (!GetSpecialFolder(CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path)) return {};
  return path;
}

std::string Dir::GetTempDirectory() {
  std::string directory;
  if (Env::Get("TMPDIR", directory) != 1 || directory.empty()) directory = "/tmp";
  return AsDirectoryName(directory);
}

std::string Dir::GetCurrent() {
  std::string buffer(512, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      SetSystemError(SystemCodeFromErrno(errno), __LINE__);
      return {};
    }
    // ERANGE means that the buffer is too short, so it grows from 512 to 1024 and on until the
    // path fits.
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return AsDirectoryName(buffer);
}

// The current directory belongs to the whole process, so this changes what relative paths mean in
// other threads as well.
bool Dir::SetCurrent(const std::string& path) {
  if (::chdir(path.c_str()) == 0) return true;
  SetSystemError(PathErrorCode(path, errno), __LINE__);
  return false;
}

}  // namespace Filum::Util
