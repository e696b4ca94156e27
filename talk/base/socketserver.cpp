/*
 * Blocks a message loop until its time runs out or another thread wakes it, either on a condition
 * variable or in poll(). A wake-up is remembered in a flag or an eventfd counter, so one that
 * comes before the wait still ends it. The poll version copies its dispatcher list under the lock,
 * polls without the lock, then takes it again to dispatch.
 */
#include "talk/base/socketserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace talk_base {

bool NullSocketServer::Wait(int cms, bool) {
  std::unique_lock lock(mutex_);
  if (cms < 0) {
    cv_.wait(lock, [this] { return signaled_; });
  } else {
    cv_.wait_for(lock, std::chrono::milliseconds(cms), [this] { return signaled_; });
  }
  // Cleared after a timeout too; several wake-ups before this point count as one.
  signaled_ = false;
  return true;
}

void NullSocketServer::WakeUp() {
  {
    std::lock_guard lock(mutex_);
    signaled_ = true;
  }
  cv_.notify_all();
}

PollSocketServer::PollSocketServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

PollSocketServer::~PollSocketServer() {
  ::close(wake_fd_);
}

void PollSocketServer::WakeUp() {
  std::uint64_t one = 1;
  // A full counter already means "wake up", so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void PollSocketServer::Add(Dispatcher* dispatcher) {
  {
    std::lock_guard lock(crit_);
    if (std::find(dispatchers_.begin(), dispatchers_.end(), dispatcher) == dispatchers_.end())
      dispatchers_.push_back(dispatcher);
  }
  WakeUp();  // a Wait in progress must start watching the new descriptor
}

// No wake-up is needed: a poll in progress may still report the descriptor, but Wait looks the
// dispatcher up again before calling it.
void PollSocketServer::Remove(Dispatcher* dispatcher) {
  std::lock_guard lock(crit_);
  dispatchers_.erase(std::remove(dispatchers_.begin(), dispatchers_.end(), dispatcher), dispatchers_.end());
}

bool PollSocketServer::Wait(int cms, bool process_io) {
  std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
  // watched[i] belongs to fds[i + 1], because slot 0 is the wake descriptor.
  std::vector<Dispatcher*> watched;
  if (process_io) {
    std::lock_guard lock(crit_);
    for (Dispatcher* d : dispatchers_) {
      fds.push_back({d->GetDescriptor(), d->GetRequestedEvents(), 0});
      watched.push_back(d);
    }
  }
  int n = ::poll(fds.data(), fds.size(), cms < 0 ? -1 : cms);
  if (n < 0) return errno == EINTR;
  if (fds[0].revents & POLLIN) {
    // Reading resets the counter: after three WakeUp calls count is 3, and the next poll blocks
    // again.
    std::uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
  }
  if (n > 0 && process_io) {
    // The lock is recursive so that OnEvent can call Add or Remove; the loop runs over the copy,
    // which such calls leave unchanged.
    std::lock_guard lock(crit_);
    for (size_t i = 0; i < watched.size(); ++i) {
      short events = fds[i + 1].revents;
      if (events == 0) continue;
      // Skip a dispatcher removed while we were polling.
      if (std::find(dispatchers_.begin(), dispatchers_.end(), watched[i]) == dispatchers_.end()) continue;
      watched[i]->OnEvent(events);
    }
  }
  return true;
}

}  // namespace talk_base
