// What a message queue waits on. The default server only waits and wakes; PollSocketServer
// also watches file descriptors and calls their dispatchers from the waiting thread, which
// gives a thread one loop for both its messages and its sockets.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace talk_base {

class SocketServer {
 public:
  virtual ~SocketServer() = default;
  // Waits up to cms ms (-1: without limit) or until WakeUp; handles I/O while waiting when
  // process_io is set. Returns false on a failure of the wait itself.
  virtual bool Wait(int cms, bool process_io) = 0;
  // Ends a Wait in progress, or the next one, at once. Safe from any thread.
  virtual void WakeUp() = 0;
};

// Waits on a condition variable; no I/O. The server of a queue given none.
class NullSocketServer : public SocketServer {
 public:
  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_ = false;  // guarded by mutex_
};

// Something with a file descriptor to watch.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual int GetDescriptor() = 0;
  // poll() event bits wanted (POLLIN, POLLOUT).
  virtual short GetRequestedEvents() = 0;
  // Called from Wait on the waiting thread with the poll() event bits that occurred.
  virtual void OnEvent(short events) = 0;
};

class PollSocketServer : public SocketServer {
 public:
  PollSocketServer();
  ~PollSocketServer() override;

  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  // Dispatchers are added and removed from any thread; a removed one is not called again
  // once Remove returns, unless Remove runs inside its own OnEvent.
  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);

 private:
  int wake_fd_;
  std::recursive_mutex crit_;  // guards dispatchers_; held while dispatching
  std::vector<Dispatcher*> dispatchers_;
};

}  // namespace talk_base
