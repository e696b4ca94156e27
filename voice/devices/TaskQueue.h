// Device work packaged as tasks and handed to one serving thread: the synchronous queue is
// served by whoever selects on its event, the asynchronous one by a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Thread.h"
#include "voice/client/BlockingQueue.h"

namespace OVCL {

class DeviceManager;

namespace DMTask {
class Task {
 public:
  virtual ~Task() = default;
  virtual void Run(DeviceManager* manager) = 0;
  // Called instead of Run for a task dropped unrun.
  virtual void Dropped() {}
};
}  // namespace DMTask

// Runs tasks for a queue. A task popped while the executor is not initialised is dropped unrun,
// so nothing starts before initialisation or after shutdown has cleared the flag.
class DMTaskExecutor {
 public:
  virtual ~DMTaskExecutor() = default;
  void ExecuteTask(std::shared_ptr<DMTask::Task> task) {
    if (!task) return;
    if (initialized.load(std::memory_order_acquire)) {
      task->Run(Manager());
    } else {
      task->Dropped();
    }
  }
  std::atomic<bool> initialized{false};

 protected:
  virtual DeviceManager* Manager() = 0;
};

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;
  virtual Filum::Util::EventHandle& GetEvent() = 0;
  virtual bool ProcessOne() = 0;
  virtual bool IsEmpty() = 0;
  virtual uint32_t PendingCount() = 0;
};

template <typename T>
class RealtimeTaskQueue : public TaskQueue {
 public:
  explicit RealtimeTaskQueue(uint32_t capacity) : queue_(capacity) {}

  Filum::Util::EventHandle& GetEvent() override { return queue_.NotEmptyEvent(); }
  bool IsEmpty() override { return queue_.IsEmpty(); }
  uint32_t PendingCount() override { return queue_.Count(); }
  // Never blocks; false (thread error kErrorTimeout) when full.
  virtual bool Push(T task) { return queue_.Push(task, 0); }

 protected:
  bool TryPop(T& out, int64_t timeoutMs) { return queue_.Pop(out, timeoutMs); }

 private:
  BlockingQueue<T> queue_;
};

template <typename T>
class AsyncRealtimeTaskQueue : public RealtimeTaskQueue<T> {
 public:
  explicit AsyncRealtimeTaskQueue(uint32_t capacity) : RealtimeTaskQueue<T>(capacity), thread_(&Serve) {}
  // The owner stops and joins the thread before destroying the queue.
  ~AsyncRealtimeTaskQueue() override = default;

  Filum::Util::Thread& GetThread() { return thread_; }
  bool Start() { return thread_.Start(this); }

 private:
  // A stop request ends the thread only once everything queued has been popped.
  static void Serve(Filum::Util::Thread* thread) {
    auto* self = static_cast<AsyncRealtimeTaskQueue*>(thread->Argument());
    while (!(thread->StopRequested() && self->IsEmpty())) {
      if (self->GetEvent().Wait(100)) self->ProcessOne();
    }
  }

  Filum::Util::Thread thread_;
};

template <typename Q>
class DMTaskQueue : public Q {
 public:
  DMTaskQueue(uint32_t capacity, DMTaskExecutor* manager) : Q(capacity), manager_(manager) {}

  bool ProcessOne() override {
    std::shared_ptr<DMTask::Task> task;
    if (!this->TryPop(task, 0)) return false;
    manager_->ExecuteTask(std::move(task));
    return true;
  }

 private:
  DMTaskExecutor* manager_;
};

using DMSyncTaskQueue = DMTaskQueue<RealtimeTaskQueue<std::shared_ptr<DMTask::Task>>>;
using DMAsyncTaskQueue = DMTaskQueue<AsyncRealtimeTaskQueue<std::shared_ptr<DMTask::Task>>>;

}  // namespace OVCL
