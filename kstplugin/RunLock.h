// The one-meeting-per-login lock: an exclusive advisory lock on a file in the user's data
// folder. Taking it is one atomic step (no check-then-create race); the system releases it
// when the holder closes it or its process ends, so a crash never leaves it stuck.
#pragma once

#include <optional>
#include <string>

namespace KST {

class RunLock {
 public:
  enum class Result { Taken, HeldElsewhere, Failed };

  // Tries to take the lock named `name`; `error` receives errno on Failed.
  static Result tryTake(const std::string& name, std::optional<RunLock>& lock, int& error);

  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file of a lock name: the part after a "Local\" prefix, in the user's data folder.
std::string runLockPath(const std::string& name);

}  // namespace KST
