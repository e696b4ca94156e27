#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>

#include "platform/LastError.h"
#include "platform/ServiceSlot.h"
#include "platform/named/NamedObjects.h"

namespace kst::platform {
namespace {

// Marks a segment as a mutex or an event: mappings share the namespace, so opening one kind as
// the other must fail rather than read foreign bytes as a lock.
constexpr std::uint32_t kMutexMagic = 0x4d75744b;  // "KtuM"
constexpr std::uint32_t kEventMagic = 0x7645744b;  // "KtEv"
constexpr std::size_t kMaxNameLength = 200;

// A released mutex goes to a thread already waiting for it, as the Windows mutex this stands in
// for does: a pthread mutex lets the releasing thread take it straight back, and a peer that
// re-locks at once (the capture program between its frames) kept the waiting plug-in out for
// whole calls. `waiting` counts the threads blocked in a wait; a release that frees the lock
// while one waits raises `owed`, and a thread arriving afresh lets the waiter go first.
struct MutexBlock {
  std::atomic<std::uint32_t> magic;
  pthread_mutex_t mutex;
  std::atomic<std::uint32_t> waiting;
  std::atomic<std::uint32_t> owed;  // futex word: 1 while a waiter is owed the lock
};

// A waiter that died while owed the lock would hold new arrivals back for ever; they wait at
// most this long for it.
constexpr int kOwedWaitBoundMs = 1000;

long futexOn(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* deadline) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

struct EventBlock {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> signaled;  // futex word: 1 set, 0 clear
};

bool fail(unsigned error) {
  setLastError(error);
  return false;
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail(kErrorInvalidName);
  return true;
}

std::string shmName(const std::string& name) {
  return "/" + name;
}

timespec deadlineAfter(int timeoutMs) {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += timeoutMs / 1000;
  t.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// One mapped shared-memory segment; the creator removes the name when it closes.
class Segment {
 public:
  Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    if (base_ && !keepMapped_) ::munmap(base_, size_);
    if (owner_) ::shm_unlink(shmName(name_).c_str());
  }

  bool create(const std::string& name, std::size_t size) {
    if (!validName(name)) return false;
    if (size == 0) return fail(kErrorInvalidParameter);
    const int fd = ::shm_open(shmName(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errorFromErrno(errno));
    name_ = name;
    owner_ = true;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    const int error = errno;
    if (sized) map(fd, size, true);
    ::close(fd);
    if (!sized) return fail(errorFromErrno(error));
    return base_ != nullptr;
  }

  bool open(const std::string& name, bool writable) {
    if (!validName(name)) return false;
    const int fd = ::shm_open(shmName(name).c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return fail(errorFromErrno(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
      ::close(fd);
      return fail(kErrorFileNotFound);
    }
    name_ = name;
    map(fd, static_cast<std::size_t>(st.st_size), writable);
    ::close(fd);
    return base_ != nullptr;
  }

  std::byte* base() const { return static_cast<std::byte*>(base_); }
  std::size_t size() const { return size_; }
  const std::string& name() const { return name_; }
  // A lock still held lives on its owner's robust list, which the kernel walks when that thread
  // ends: its memory has to stay.
  void keepMapped() { keepMapped_ = true; }

 private:
  void map(int fd, std::size_t size, bool writable) {
    void* p = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      setLastError(errorFromErrno(errno));
      return;
    }
    base_ = p;
    size_ = size;
  }

  std::string name_;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  bool owner_ = false;
  bool keepMapped_ = false;
};

class LinuxMapping final : public SharedMapping {
 public:
  LinuxMapping(std::unique_ptr<Segment> segment, bool writable) : segment_(std::move(segment)), writable_(writable) {}
  std::span<std::byte> bytes() override { return {segment_->base(), segment_->size()}; }
  bool writable() const override { return writable_; }
  const std::string& name() const override { return segment_->name(); }

 private:
  std::unique_ptr<Segment> segment_;
  bool writable_;
};

class LinuxMutex final : public SharedMutex {
 public:
  explicit LinuxMutex(std::unique_ptr<Segment> segment)
      : segment_(std::move(segment)), block_(reinterpret_cast<MutexBlock*>(segment_->base())) {}
  ~LinuxMutex() override {
    if (__atomic_load_n(&block_->mutex.__data.__owner, __ATOMIC_ACQUIRE) != 0) segment_->keepMapped();
  }

  WaitResult wait(int timeoutMs) override {
    letOwedWaiterFirst(timeoutMs);
    block_->waiting.fetch_add(1, std::memory_order_acq_rel);
    int rc;
    if (timeoutMs < 0) {
      rc = ::pthread_mutex_lock(&block_->mutex);
    } else {
      const timespec deadline = deadlineAfter(timeoutMs);
      rc = ::pthread_mutex_clocklock(&block_->mutex, CLOCK_MONOTONIC, &deadline);
    }
    const std::uint32_t stillWaiting = block_->waiting.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // Taken, or given up with nobody left to owe it to: new arrivals may go on.
    if (rc == 0 || rc == EOWNERDEAD || stillWaiting == 0) settleOwed(false);
    switch (rc) {
      case 0: return WaitResult::signaled;
      case EOWNERDEAD:
        // The owner died inside its critical section; the waiter takes over and the lock
        // becomes usable for everyone again.
        ::pthread_mutex_consistent(&block_->mutex);
        return WaitResult::abandoned;
      case ETIMEDOUT: setLastError(kErrorTimeout); return WaitResult::timeout;
      default: setLastError(errorFromErrno(rc)); return WaitResult::failed;
    }
  }

  bool release() override {
    const int rc = ::pthread_mutex_unlock(&block_->mutex);
    if (rc != 0) return fail(rc == EPERM ? kErrorNotOwner : errorFromErrno(rc));
    // Only the release that frees the lock (not an inner one of a recursive hold) owes it.
    if (__atomic_load_n(&block_->mutex.__data.__owner, __ATOMIC_ACQUIRE) == 0)
      settleOwed(block_->waiting.load(std::memory_order_acquire) > 0);
    return true;
  }

  const std::string& name() const override { return segment_->name(); }

 private:
  void settleOwed(bool owed) {
    block_->owed.store(owed ? 1 : 0, std::memory_order_release);
    if (!owed) futexOn(block_->owed, FUTEX_WAKE, INT_MAX, nullptr);
  }

  // Waits while a waiter is owed the lock, within the caller's time-out and the bound above.
  void letOwedWaiterFirst(int timeoutMs) {
    // A holder taking it again (recursively) owes nobody.
    if (timeoutMs == 0 || __atomic_load_n(&block_->mutex.__data.__owner, __ATOMIC_ACQUIRE) == ::gettid()) return;
    const timespec deadline = deadlineAfter(timeoutMs < 0 ? kOwedWaitBoundMs : std::min(timeoutMs, kOwedWaitBoundMs));
    while (block_->owed.load(std::memory_order_acquire) != 0) {
      // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
      if (futexOn(block_->owed, FUTEX_WAIT_BITSET, 1, &deadline) != 0 && errno == ETIMEDOUT) return;
    }
  }

  std::unique_ptr<Segment> segment_;
  MutexBlock* block_;
};

class LinuxEvent final : public SharedEvent {
 public:
  explicit LinuxEvent(std::unique_ptr<Segment> segment)
      : segment_(std::move(segment)), block_(reinterpret_cast<EventBlock*>(segment_->base())) {}

  bool set() override {
    block_->signaled.store(1, std::memory_order_release);
    futex(FUTEX_WAKE, 1, nullptr);
    return true;
  }

  WaitResult wait(int timeoutMs) override {
    const timespec deadline = timeoutMs < 0 ? timespec{} : deadlineAfter(timeoutMs);
    for (;;) {
      std::uint32_t expected = 1;
      if (block_->signaled.compare_exchange_strong(expected, 0, std::memory_order_acquire))
        return WaitResult::signaled;
      // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
      const long rc = futex(FUTEX_WAIT_BITSET, 0, timeoutMs < 0 ? nullptr : &deadline);
      if (rc != 0 && errno == ETIMEDOUT) {
        expected = 1;
        if (block_->signaled.compare_exchange_strong(expected, 0, std::memory_order_acquire))
          return WaitResult::signaled;
        setLastError(kErrorTimeout);
        return WaitResult::timeout;
      }
      if (rc != 0 && errno != EAGAIN && errno != EINTR) {
        setLastError(errorFromErrno(errno));
        return WaitResult::failed;
      }
    }
  }

  const std::string& name() const override { return segment_->name(); }

 private:
  long futex(int op, std::uint32_t value, const timespec* deadline) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&block_->signaled), op, value, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
  }

  std::unique_ptr<Segment> segment_;
  EventBlock* block_;
};

template <class Block>
Block* openBlock(Segment& segment, std::uint32_t magic) {
  if (segment.size() != sizeof(Block)) return fail(kErrorInvalidHandle), nullptr;
  auto* block = reinterpret_cast<Block*>(segment.base());
  if (block->magic.load(std::memory_order_acquire) != magic) return fail(kErrorInvalidHandle), nullptr;
  return block;
}

class LinuxNamedObjects final : public NamedObjects {
 public:
  std::unique_ptr<SharedMapping> createMapping(const std::string& name, std::size_t size) override {
    auto segment = std::make_unique<Segment>();
    if (!segment->create(name, size)) return nullptr;
    return std::make_unique<LinuxMapping>(std::move(segment), true);
  }

  std::unique_ptr<SharedMapping> openMapping(const std::string& name, MappingAccess access) override {
    const bool writable = access == MappingAccess::readWrite;
    auto segment = std::make_unique<Segment>();
    if (!segment->open(name, writable)) return nullptr;
    return std::make_unique<LinuxMapping>(std::move(segment), writable);
  }

  std::unique_ptr<SharedMutex> createMutex(const std::string& name) override {
    auto segment = std::make_unique<Segment>();
    if (!segment->create(name, sizeof(MutexBlock))) return nullptr;
    auto* block = reinterpret_cast<MutexBlock*>(segment->base());
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = ::pthread_mutex_init(&block->mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
    if (rc != 0) return fail(errorFromErrno(rc)), nullptr;
    block->magic.store(kMutexMagic, std::memory_order_release);
    return std::make_unique<LinuxMutex>(std::move(segment));
  }

  std::unique_ptr<SharedMutex> openMutex(const std::string& name) override {
    auto segment = std::make_unique<Segment>();
    if (!segment->open(name, true) || !openBlock<MutexBlock>(*segment, kMutexMagic)) return nullptr;
    return std::make_unique<LinuxMutex>(std::move(segment));
  }

  std::unique_ptr<SharedEvent> createEvent(const std::string& name, bool signaled) override {
    auto segment = std::make_unique<Segment>();
    if (!segment->create(name, sizeof(EventBlock))) return nullptr;
    auto* block = reinterpret_cast<EventBlock*>(segment->base());
    block->signaled.store(signaled ? 1 : 0, std::memory_order_relaxed);
    block->magic.store(kEventMagic, std::memory_order_release);
    return std::make_unique<LinuxEvent>(std::move(segment));
  }

  std::unique_ptr<SharedEvent> openEvent(const std::string& name) override {
    auto segment = std::make_unique<Segment>();
    if (!segment->open(name, true) || !openBlock<EventBlock>(*segment, kEventMagic)) return nullptr;
    return std::make_unique<LinuxEvent>(std::move(segment));
  }
};

ServiceSlot<NamedObjects>& slot() {
  static auto* s = new ServiceSlot<NamedObjects>(*new LinuxNamedObjects);
  return *s;
}

}  // namespace

std::string newGuidName() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      setLastError(errorFromErrno(errno));
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4, as the system's generator
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[39];
  std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool isGuidName(std::string_view text) {
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    const char c = text[i];
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

NamedObjects& namedObjects() {
  return slot().get();
}
void setNamedObjects(NamedObjects* replacement) {
  slot().set(replacement);
}

}  // namespace kst::platform
