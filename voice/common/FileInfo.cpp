/*
 * Reads file status, makes unique temporary files and takes paths apart. A temporary path comes
 * from a name generator whose candidates are tried with an exclusive create until one succeeds.
 * The generator's letters, counter and engine are shared state, changed under a spin lock. Failed
 * system calls throw with the errno they left.
 */
#include "voice/common/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "voice/common/CheckedNarrow.h"
#include "voice/common/Exception.h"

namespace OVC {
namespace {

constexpr char kTemplate[] = "XXXXXX";
constexpr int kMaxAttempts = 512;

// The release store in the destructor pairs with the acquire in the constructor, so the next
// holder sees the letters, counter and engine as the last one left them.
class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~SpinGuard() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag& flag_;
};

// Throws after saving errno, so that building the message cannot change the code reported.
[[noreturn]] void ThrowSystemFailure(const std::string& message, int savedErrno) {
  errno = savedErrno;
  throw ExceptionWithErrorCode(message);
}

}  // namespace

FileInfo::FileInfo(const std::string& path) : FileInfo(path.c_str()) {}

FileInfo::FileInfo(const char* path) {
  struct stat status {};
  if (stat(path, &status) != 0) {
    // Joining the message text below may allocate and so change errno.
    int saved = errno;
    ThrowSystemFailure("Can not get information about file: \"" + std::string(path) + "\".", saved);
  }
  size = OVCL::checkedNarrow(static_cast<int64_t>(status.st_size));
  modified = static_cast<int64_t>(status.st_mtime);
  type = S_ISDIR(status.st_mode) ? kDirectory : kFile;
}

TempNameGenerator::TempNameGenerator() : engine_(std::random_device{}()) {}

TempNameGenerator::TempNameGenerator(uint64_t seed) : engine_(seed) {}

void TempNameGenerator::Draw() {
  for (char& letter : letters_) letter = static_cast<char>(letter_(engine_));
  counter_ = 0;
}

TempNameGenerator::Name TempNameGenerator::Next(bool fresh) {
  SpinGuard guard(lock_);
  // A draw sets the counter to 0, the next 127 sequential requests find 0 to 126 and step, and the
  // one after finds 127 and draws again.
  if (fresh || counter_++ >= kSequentialRun - 1) {
    Draw();
  } else {
    // Steps from the last letter leftwards: "abcdzz" becomes "abceaa", and "zzzzzz" wraps to
    // "aaaaaa".
    for (size_t i = letters_.size(); i-- > 0;) {
      if (letters_[i] != 'z') {
        ++letters_[i];
        break;
      }
      letters_[i] = 'a';
    }
  }
  return letters_;
}

TempNameGenerator& TempNameGenerator::Shared() {
  static TempNameGenerator generator;
  return generator;
}

const std::string& GetTempDirectory() {
  static const std::string directory = [] {
    const char* configured = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, which also keeps path.back() below off an empty string.
    std::string path = configured != nullptr && configured[0] != '\0' ? configured : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
  }();
  return directory;
}

std::string MakeTempFilePath(const std::string& prefix) {
  return MakeTempFilePath(prefix, TempNameGenerator::Shared());
}

std::string MakeTempFilePath(const std::string& prefix, TempNameGenerator& generator) {
  std::string path = prefix + kTemplate;
  size_t at = path.find(kTemplate);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The first try takes the next name in sequence; after a collision fresh letters are drawn,
    // since the neighbours of a taken name may be taken too.
    TempNameGenerator::Name name = generator.Next(attempt > 0);
    path.replace(at, name.size(), name.data(), name.size());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    // Another name helps only against a collision. Other errors, such as a missing folder, end the
    // loop with errno still set for the throw.
    if (errno != EEXIST) break;
  }
  ThrowSystemFailure("Can not create temporary file path.", errno);
}

std::string GetFileName(const std::string& path) {
  size_t last = path.find_last_of("/\\");
  return last == std::string::npos ? path : path.substr(last + 1);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

}  // namespace OVC
