// A thread that only runs a window message loop, for windows whose owner runs another kind of
// loop (a talk_base::Thread, say) and still needs their messages and timers dispatched.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace kst::platform {

class MessageLoopThread {
 public:
  MessageLoopThread() = default;
  ~MessageLoopThread() { stop(); }
  MessageLoopThread(const MessageLoopThread&) = delete;
  MessageLoopThread& operator=(const MessageLoopThread&) = delete;

  // Starts the thread, runs setUp on it (its windows belong to that thread) and returns once
  // setUp returned, with its answer. False also when the thread runs already.
  bool start(std::function<bool()> setUp, std::function<void()> tearDown);
  // Ends the loop, runs tearDown on the thread and joins it. Nothing when it is not running.
  void stop();
  bool running() const { return thread_.joinable(); }
  std::uint32_t threadId() const { return threadId_; }

 private:
  std::thread thread_;
  std::uint32_t threadId_ = 0;  // written before start returns, read by stop on the same caller
};

}  // namespace kst::platform
