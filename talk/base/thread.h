// A message queue with a thread to run it. Start() runs the loop on a new OS thread; Run()
// runs it on the calling thread until Quit. Each OS thread may have a current Thread
// (ThreadManager), which AutoThread sets for the thread that constructs it.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "talk/base/messagequeue.h"

namespace talk_base {

enum ThreadPriority {
  PRIORITY_IDLE = -1,
  PRIORITY_NORMAL = 0,
  PRIORITY_ABOVE_NORMAL = 1,
  PRIORITY_HIGH = 2,
};

class Thread;

class ThreadManager {
 public:
  // The calling OS thread's current Thread, or nullptr.
  static Thread* CurrentThread();
  static void SetCurrent(Thread* thread);
};

class Thread : public MessageQueue {
 public:
  explicit Thread(SocketServer* ss = nullptr);
  // Stops the thread (Quit, then Join) when it was started.
  ~Thread() override;

  static Thread* Current() { return ThreadManager::CurrentThread(); }
  bool IsCurrent() const { return ThreadManager::CurrentThread() == this; }

  // The name is given to the OS thread at Start (first 15 characters).
  bool SetName(const std::string& name, const void* obj);
  const std::string& name() const { return name_; }
  // Accepted for the interface; the OS default priority is kept.
  bool SetPriority(ThreadPriority priority);

  // Starts an OS thread that makes this its current Thread and runs Run(). False when the
  // thread is already running.
  bool Start();
  // Quit, then Join.
  void Stop();
  // Waits for the thread of Start to end; does nothing when it is not running or when
  // called on that thread.
  void Join();
  bool started() const { return started_; }

  // The loop: processes messages until the queue quits.
  virtual void Run();
  // Processes messages for cms ms (kForever: until the queue quits). False when it quit.
  bool ProcessMessages(int cms);

 private:
  std::string name_;
  std::thread thread_;
  std::atomic<bool> started_{false};
};

// A Thread object for an OS thread that already exists: it becomes the current Thread of
// the constructing thread when that has none, and stops being so when destroyed there.
class AutoThread : public Thread {
 public:
  explicit AutoThread(SocketServer* ss = nullptr);
  ~AutoThread() override;
};

}  // namespace talk_base
