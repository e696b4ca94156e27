/*
 * Turns a lock name into a file path and holds an exclusive flock on that file for as long as a
 * RunLock owns the descriptor. Closing the descriptor is the release; the file itself stays on
 * disk.
 */
#include "RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/ksthelpers.h"

namespace KST {

std::string runLockPath(const std::string& name) {
  constexpr std::string_view kSessionPrefix = "Local\\";
  std::string base = name.starts_with(kSessionPrefix) ? name.substr(kSessionPrefix.size()) : name;
  return getDataFolder() + "/" + base + ".lock";
}

RunLock::Result RunLock::tryTake(const std::string& name, std::optional<RunLock>& lock, int& error) {
  const std::string path = runLockPath(name);
  std::error_code ec;
  // An error here is ignored because the open below then fails and reports its own errno.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return Result::Failed;
  }
  // The lock belongs to this open file description: another open, in this process or
  // another, is refused while it is held.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Result::HeldElsewhere : Result::Failed;
  }
  lock.emplace(RunLock(fd));
  return Result::Taken;
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace KST
