#include "kstAppCapture/dll/SharedSection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kst::appcapture {
namespace {

class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

void initialise(HookSharedData* data) {
  std::memset(static_cast<void*>(data), 0, sizeof(HookSharedData));
  data->pingAcknowledged = 1;
}

// Each live mapper holds a shared flock on the mapping's descriptor for as long as it maps it;
// the kernel drops it when the process ends however it ends. Whoever can take it exclusively
// under the init lock is alone and starts the record afresh.
class Section {
 public:
  Section() { open(); }
  ~Section() { close(); }
  HookSharedData* data() const { return data_; }

 private:
  void open() {
    const std::string name = sharedSectionName();
    ScopedFd init(::open(initLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (init.get() < 0 || ::flock(init.get(), LOCK_EX) != 0) return;
    ScopedFd fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
    const bool alone = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (alone && ::ftruncate(fd.get(), 0) != 0) return;
    if (::ftruncate(fd.get(), sizeof(HookSharedData)) != 0) return;
    void* view = ::mmap(nullptr, sizeof(HookSharedData), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (view == MAP_FAILED) return;
    auto* data = static_cast<HookSharedData*>(view);
    if (alone) initialise(data);
    // Held exclusively by us, this converts under the init lock, so nobody sees a gap.
    if (::flock(fd.get(), LOCK_SH) != 0) {
      ::munmap(view, sizeof(HookSharedData));
      return;
    }
    data_ = data;
    fd_ = fd.release();
  }

  // The last mapper out removes the name, so that normal ends leave nothing behind.
  void close() {
    if (!data_) return;
    ::munmap(data_, sizeof(HookSharedData));
    data_ = nullptr;
    const std::string name = sharedSectionName();
    ScopedFd init(::open(initLockPath(name).c_str(), O_RDWR | O_CLOEXEC));
    ScopedFd fd(fd_);
    if (init.get() < 0 || ::flock(init.get(), LOCK_EX) != 0) return;
    ::flock(fd.get(), LOCK_UN);
    ScopedFd current(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0600));
    if (current.get() >= 0 && ::flock(current.get(), LOCK_EX | LOCK_NB) == 0) {
      ::shm_unlink(name.c_str());
      ::unlink(initLockPath(name).c_str());
    }
  }

  static std::string initLockPath(const std::string& name) { return "/dev/shm" + name + ".lock"; }

  HookSharedData* data_ = nullptr;
  int fd_ = -1;
};

}  // namespace

std::string sharedSectionName() {
  const char* display = std::getenv("DISPLAY");
  std::string tail = display ? display : "";
  for (char& c : tail) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) c = '_';
  }
  return "/kstAppCaptureDll64_" + std::to_string(::geteuid()) + "_" + tail;
}

HookSharedData* sharedData() {
  // Kept for the process's life; the destructor runs at exit and may remove the name.
  static Section section;
  return section.data();
}

}  // namespace kst::appcapture
