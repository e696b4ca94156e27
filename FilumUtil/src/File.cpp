/*
 * Wraps a POSIX descriptor with its path and mode, and offers helpers on whole files such as
 * copying, renaming and making temporary ones. Open, Attach and Detach move a descriptor into or
 * out of the object, and Read, Write and Seek work on it directly. A write may take fewer bytes
 * than asked, so Copy and WriteAll loop over Write. Reasons for failure go to the thread error,
 * which is saved where cleaning up could overwrite it.
 */
#include "Filum/Util/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "Filum/Util/Dir.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PathErrors.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/SystemHelpers.h"
#include "Filum/Util/Time.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/File", __LINE__);
const char kSource[] = "FilumUtil/src/File";
constexpr size_t kReadChunk = 1024;
constexpr int kNewFileMode = 0666;

using namespace Posix;

void SetSystemError(int32_t code, uint32_t line) { SetThreadError(SystemError::Make(code, kSource, line)); }
void SetPathError(const std::string& path, int errnoValue, uint32_t line) {
  SetSystemError(PathErrorCode(path, errnoValue), line);
}
void SetError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

// The open(2) flags of a flag byte, or -1 for a combination the table refuses.
int OpenFlagsOf(uint8_t flags) {
  const bool read = flags & File::READ, write = flags & File::WRITE;
  const bool create = flags & File::CREATE, exclusive = flags & File::EXCLUSIVE;
  const bool truncate = flags & File::TRUNCATE, append = flags & File::APPEND;
  int access = read && write ? O_RDWR : read ? O_RDONLY : write ? O_WRONLY : -1;
  if (access < 0) return -1;
  if (!create && !exclusive && !truncate && !append) return access;
  // CREATE, EXCLUSIVE, TRUNCATE and APPEND need WRITE: READ with APPEND is refused, while WRITE
  // with CREATE and TRUNCATE gives O_WRONLY | O_CREAT | O_TRUNC. APPEND is not turned into
  // O_APPEND; Open moves to the end once instead, so a later Seek changes where writes land.
  if (!write || (truncate && append) || (exclusive && !create)) return -1;
  if (!create) return truncate ? access | O_TRUNC : access;  // open existing, maybe cut
  if (exclusive) return access | O_CREAT | O_EXCL;           // truncation is moot
  return truncate ? access | O_CREAT | O_TRUNC : access | O_CREAT;
}

}  // namespace

std::u16string ToWide(const std::string& text) { return Utf8ToWide(text); }
std::string ToNarrow(const std::u16string& text) { return WideToUtf8(text); }

File::~File() {
  if (IsOpen() && Close() == -1)
    ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__, "");
}

// The new file is fully open before the old one is closed, so a failed Open leaves the object on
// its old file.
bool File::Open(const std::string& path, uint8_t flags) {
  int openFlags = OpenFlagsOf(flags);
  if (openFlags < 0) {
    SetThreadError(kErrorInvalidParameter);
    return false;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), openFlags | O_CLOEXEC, kNewFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    SetSystemError(err == EEXIST ? kCodeFileExists : PathErrorCode(path, err), __LINE__);
    return false;
  }
  // A directory is not a file to read or write here, as on the original platform.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    SetSystemError(kCodeAccessDenied, __LINE__);
    return false;
  }
  if ((flags & APPEND) && ::lseek(fd, 0, SEEK_END) < 0) {
    // The error is made before Remove and close can change errno. The file is deleted only where
    // CREATE and EXCLUSIVE together prove that this call created it.
    Error seekError = SystemError::Make(PathErrorCode(path, errno), kSource, __LINE__);
    if ((flags & CREATE) && (flags & EXCLUSIVE)) Remove(path);
    ::close(fd);
    SetThreadError(seekError);
    return false;
  }
  if (IsOpen() && Close() == -1) ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__, "");
  handle_ = fd;
  name_ = path;
  mode_ = flags;
  return true;
}

// Returns the number of bytes read, END_OF_FILE at the end or -1 on failure. ReadAll relies on
// END_OF_FILE being negative and different from -1. A request for zero bytes gives 0, not
// END_OF_FILE.
int32_t File::Read(void* buffer, size_t count) {
  if (count > INT32_MAX) count = INT32_MAX;
  ssize_t got;
  do {
    got = ::read(handle_, buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetSystemError(SystemCodeFromErrno(errno), __LINE__);
    return -1;
  }
  if (got == 0 && count > 0) return END_OF_FILE;
  return static_cast<int32_t>(got);
}

int32_t File::Write(const void* buffer, size_t count) {
  // The count comes back as an int32_t, so a larger request is cut to what that can hold and the
  // caller goes on with the rest.
  if (count > INT32_MAX) count = INT32_MAX;
  ssize_t put;
  do {
    put = ::write(handle_, buffer, count);
  } while (put < 0 && errno == EINTR);
  if (put < 0) {
    SetSystemError(SystemCodeFromErrno(errno), __LINE__);
    return -1;
  }
  return static_cast<int32_t>(put);
}

int64_t File::Seek(int64_t offset, int origin) {
  int whence;
  switch (origin) {
    case BEGIN: whence = SEEK_SET; break;
    case END: whence = SEEK_END; break;
    case CURRENT: whence = SEEK_CUR; break;
    default:
      SetThreadError(kErrorInvalidParameter);
      return 0;
  }
  off_t position = ::lseek(handle_, static_cast<off_t>(offset), whence);
  if (position < 0) {
    // whence is valid by now, so EINVAL is taken as a position before the start of the file.
    SetSystemError(errno == EINVAL ? kCodeNegativeSeek : SystemCodeFromErrno(errno), __LINE__);
    return -1;
  }
  return position;
}

int File::Close() {
  if (!IsOpen()) {
    SetError(UtilError::NO_EFFECT, __LINE__);
    return 0;
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  int result = ::close(handle_);
  handle_ = kInvalidHandle;
  mode_ = 0;
  name_.clear();
  // errno still comes from close, since resetting the fields makes no system call. EINTR counts as
  // closed.
  if (result != 0 && errno != EINTR) {
    SetSystemError(SystemCodeFromErrno(errno), __LINE__);
    return -1;
  }
  return 1;
}

// The object now owns handle and will close it. The flags are stored without being checked against
// the handle.
bool File::Attach(Handle handle, const std::string& path, uint8_t flags) {
  if (IsOpen()) Close();
  handle_ = handle;
  name_ = path;
  mode_ = flags;
  return true;
}

// Gives up ownership without closing, so the caller must close the handle. Each pointer may be
// null; when nothing is open, path and flags are left untouched.
bool File::Detach(Handle* handle, std::string* path, uint8_t* flags) {
  if (!IsOpen()) {
    if (handle != nullptr) *handle = kInvalidHandle;
    return false;
  }
  if (handle != nullptr) *handle = handle_;
  if (path != nullptr) *path = name_;
  if (flags != nullptr) *flags = mode_;
  handle_ = kInvalidHandle;
  name_.clear();
  mode_ = 0;
  return true;
}

// Returns 0 for a directory as well as for a missing path, and 1 for anything else that stat finds
// after following links. kCodePathNotFound is a plain 0 here, unlike in Dir::Exists.
int File::Exists(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : 1;
  int32_t code = PathErrorCode(path, errno);
  if (code == kCodeFileNotFound || code == kCodePathNotFound) return 0;
  SetSystemError(code, __LINE__);
  return -1;
}

int64_t File::GetSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    SetPathError(path, errno, __LINE__);
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    SetSystemError(kCodeAccessDenied, __LINE__);
    return -1;
  }
  return info.st_size;
}

bool File::Copy(const std::string& from, const std::string& to) {
  File source;
  if (!source.Open(from, READ)) return false;
  struct stat info {};
  // The mask drops the file type: 0100644 becomes 0644. The process umask still applies to the new
  // file.
  int mode = ::fstat(source.handle_, &info) == 0 ? static_cast<int>(info.st_mode & 07777) : kNewFileMode;
  // O_EXCL refuses a target that exists, so a failed copy neither overwrites nor unlinks an older
  // file.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    SetSystemError(err == EEXIST ? kCodeFileExists : PathErrorCode(to, err), __LINE__);
    return false;
  }
  File target;
  target.Attach(fd, to, WRITE | CREATE | EXCLUSIVE);
  char buffer[16 * 1024];
  bool ok = true;
  for (;;) {
    int32_t got = source.Read(buffer, sizeof buffer);
    if (got == END_OF_FILE) break;
    if (got < 0) {
      ok = false;
      break;
    }
    // Goes on after a short write: if 10000 of 16384 bytes are taken, the next round sends the
    // other 6384. A write that takes nothing is an error, since repeating it might not end.
    for (int32_t done = 0; ok && done < got;) {
      int32_t put = target.Write(buffer + done, static_cast<size_t>(got - done));
      if (put <= 0) {
        if (put == 0) SetError(UtilError::UNREACHABLE, __LINE__);
        ok = false;
      }
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
  }
  Error kept = Error::FromThreadError();
  // A write can fail as late as the close, so that counts too, unless an earlier error is already
  // kept.
  if (target.Close() == -1 && ok) {
    ok = false;
    kept = Error::FromThreadError();
  }
  // Half a copy is no copy.
  if (!ok) {
    ::unlink(to.c_str());
    SetThreadError(kept);
  }
  return ok;
}

bool File::Rename(const std::string& from, const std::string& to) {
  if (Dir::Exists(from) == 1) {
    SetError(UtilError::IS_DIR, __LINE__);
    return false;
  }
  // An existing target is refused inside the call itself, so no other process can slip one in
  // between a check and the rename.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL) {
    // A file system without no-replace renames: a hard link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    err = errno;
  }
  SetSystemError(err == EEXIST ? kCodeAlreadyExists : PathErrorCode(from, err), __LINE__);
  return false;
}

int File::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 1;
  int32_t code = PathErrorCode(path, errno);
  if (code == kCodeFileNotFound || code == kCodePathNotFound) {
    SetError(UtilError::NO_EFFECT, __LINE__);
    return 0;
  }
  SetSystemError(code, __LINE__);
  return -1;
}

// Creates an empty file; one that exists is left alone, its times included.
int File::Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
  if (fd >= 0) {
    ::close(fd);
    return 1;
  }
  if (errno == EEXIST) {
    SetError(UtilError::NO_EFFECT, __LINE__);
    return 0;
  }
  SetPathError(path, errno, __LINE__);
  return -1;
}

std::string File::MakeTemp(const std::string& prefix) {
  std::string directory = Dir::GetTempDirectory();
  if (directory.empty()) return {};
  std::string stem = prefix.empty() ? "quv" : prefix;
  // Three characters, not three bytes: never cut a UTF-8 sequence.
  size_t end = 0;
  // With a two-byte second character between one-byte neighbours, 4 bytes are kept.
  for (int characters = 0; end < stem.size() && characters < 3; ++characters) {
    ++end;
    while (end < stem.size() && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) ++end;
  }
  stem.resize(end);
  // Unique numbers 1..FFFF from a clock-chosen start; O_EXCL makes taking a name atomic.
  const uint32_t start = static_cast<uint32_t>(GetMonotonicUs());
  for (uint32_t step = 0; step < 0xFFFF; ++step) {
    // The remainder runs from 0 to 0xFFFE, so adding 1 leaves out 0: a sum of 65534 gives FFFF,
    // and the next one starts again at 1.
    uint32_t number = (start + step) % 0xFFFF + 1;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", number);
    std::string candidate = directory + stem + hex + ".TMP";
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The empty file stays on disk, because it is what holds the name for the caller.
      return candidate;
    }
    if (errno != EEXIST) {
      SetPathError(candidate, errno, __LINE__);
      return {};
    }
  }
  SetSystemError(kCodeFileExists, __LINE__);
  return {};
}

// Returns 1 if access is allowed, 0 if it is refused and -1 if the check itself failed. Asking for
// no right at all tests existence alone. AT_EACCESS makes the check use the effective ids, as open
// does.
int File::CheckAccess(const std::u16string& path, uint32_t desiredAccess) {
  int mode = 0;
  if (desiredAccess & (GENERIC_READ | GENERIC_ALL)) mode |= R_OK;
  if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) mode |= W_OK;
  if (desiredAccess & (GENERIC_EXECUTE | GENERIC_ALL)) mode |= X_OK;
  std::string narrow = ToNarrow(path);
  if (::faccessat(AT_FDCWD, narrow.c_str(), mode == 0 ? F_OK : mode, AT_EACCESS) == 0) return 1;
  if (errno == EACCES || errno == EROFS || errno == ETXTBSY) return 0;
  SetPathError(narrow, errno, __LINE__);
  return -1;
}

int File::IsReadable(const std::string& path) { return CheckAccess(ToWide(path), GENERIC_READ); }
int File::IsWritable(const std::string& path) { return CheckAccess(ToWide(path), GENERIC_WRITE); }

int File::IsExecutable(const std::string& path) {
  int readable = IsReadable(path);
  if (readable < 1) return readable;
  // Directories carry the execute bit for searching, so they are ruled out before it is tested.
  if (Exists(path) != 1) return 0;
  return CheckAccess(ToWide(path), GENERIC_EXECUTE);
}

std::string File::NullDevice() { return "/dev/null"; }

// Appends to text, and after a failed read leaves there what had been read so far.
bool File::ReadAll(std::string& text, const std::string& path) {
  File file;
  if (!file.Open(path, READ)) return false;
  char buffer[kReadChunk];
  int32_t got;
  while ((got = file.Read(buffer, sizeof buffer)) >= 0) text.append(buffer, static_cast<size_t>(got));
  return got == END_OF_FILE;
}

std::string File::ReadAll(const std::string& path) {
  std::string text;
  if (!ReadAll(text, path)) return {};
  // An empty result can also come from an empty file. Setting a success value here lets the caller
  // tell that from a failure.
  SetThreadError(Error(nullptr, 0, Any(), nullptr, kSource, __LINE__));
  return text;
}

// extraFlags decides about creating and truncating. Without them an existing file is overwritten
// from its start, so 3 bytes written over 10 leave the last 7 in place.
bool File::WriteAll(const std::string& text, const std::string& path, uint8_t extraFlags) {
  File file;
  if (!file.Open(path, extraFlags | WRITE)) return false;
  size_t written = 0;
  bool failed = false;
  while (written < text.size()) {
    int32_t put = file.Write(text.data() + written, text.size() - written);
    if (put < 0) {
      failed = true;
      break;
    }
    if (put == 0) break;  // a write that makes no progress is not repeated
    written += static_cast<size_t>(put);
  }
  // Close may set an error of its own, so the one from a failed write is kept across it.
  Error kept = Error::FromThreadError();
  file.Close();
  SetThreadError(kept);
  if (failed) return false;
  if (written == text.size()) return true;
  SetError(UtilError::UNREACHABLE, __LINE__);
  return false;
}

}  // namespace Filum::Util
