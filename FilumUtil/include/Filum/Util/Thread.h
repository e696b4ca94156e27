// The library's only way to start a thread. Starting is a handshake through a start event
// so that Run never begins before Start has recorded the thread; the exit path destroys
// the thread's thread-local values (its last error included).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Filum/Util/Event.h"
#include "Filum/Util/Lock.h"

namespace Filum::Util {

class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run() = 0;
};

enum ThreadPriority : int32_t {
  kPriorityLowest = 0,
  kPriorityBelowNormal = 1,
  kPriorityNormal = 2,
  kPriorityAboveNormal = 3,
  kPriorityHighest = 4,
  kPriorityRealtime = 5,
  kPriorityTimeCritical = 6,
};

class Thread : public Runnable {
 public:
  using Function = void (*)(Thread*);

  explicit Thread(Function runFunction = nullptr);
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Run() override;
  virtual bool Start(void* argument = nullptr);
  virtual void RequestStop() { stopRequested_ = true; }
  // Refuses (false) a join of the calling thread itself and of a detached thread.
  virtual bool Join();
  virtual void OnExit();
  virtual void SetName(const std::string& name) { name_ = name; }
  virtual std::string GetName() const { return name_; }

  Function SetRunFunction(Function function);
  void SetExitFunction(Function function) { exitFunction_ = function; }
  // Meant for the thread itself: Start clears the flags.
  bool Detach(bool deleteOnExit);
  bool SetPriority(int32_t priority);

  bool IsStarted() const { return started_; }
  bool StopRequested() const { return stopRequested_; }
  void* Argument() const { return argument_; }
  uint32_t ThreadId() const { return threadId_; }

  static uint32_t GetProcessorCount();
  static void YieldThread();

 private:
  static void* Entry(void* self);
  void ExitPath();

  Function runFunction_;
  Function exitFunction_ = nullptr;
  void* argument_ = nullptr;
  std::atomic<bool> stopRequested_{false};
  bool detached_ = false;
  bool deleteOnExit_ = false;
  std::atomic<uint32_t> threadId_{0xFFFFFFFFu};
  std::string name_;
  Event startEvent_{false, false};
  std::atomic<bool> started_{false};  // the platform handle is held (not yet joined or detached)
  pthread_t handle_{};
  Mutex mutex_;
};

}  // namespace Filum::Util
