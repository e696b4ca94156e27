/*
 * Exercises the synchronous and the asynchronous device task queue: when the event is signalled,
 * what happens to tasks popped while the executor is not initialised, a capacity of zero, and
 * stopping with work queued. The synchronous queue is driven by calling ProcessOne on the test's
 * own thread, so those results need no waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Filum/Util/Event.h"
#include "voice/devices/TaskQueue.h"

namespace OVCL {
namespace {

class Executor : public DMTaskExecutor {
 protected:
  DeviceManager* Manager() override { return nullptr; }
};

class CountingTask : public DMTask::Task {
 public:
  // Keeps a reference, so the counter has to outlive the queue that holds the task.
  explicit CountingTask(std::atomic<int>& runs) : runs_(runs) {}
  void Run(DeviceManager*) override { ++runs_; }

 private:
  std::atomic<int>& runs_;
};

// Blocks the serving thread until released, so a stop can be requested with tasks still queued.
class GateTask : public DMTask::Task {
 public:
  void Run(DeviceManager*) override {
    entered.Set();
    release.Wait();
  }
  Filum::Util::Event entered, release;
};

TEST(DeviceTaskQueueTest, EventsFollowTheCountAndEmptyPopsDoNotWait) {
  Executor exec;
  exec.initialized = true;
  std::atomic<int> runs{0};
  DMSyncTaskQueue q(0xffffffffu, &exec);

  EXPECT_FALSE(q.ProcessOne());
  // A zero timeout only polls: the event is unset while the queue is empty and set while something
  // is pending.
  EXPECT_FALSE(q.GetEvent().Wait(0));
  EXPECT_TRUE(q.Push(std::make_shared<CountingTask>(runs)));
  EXPECT_TRUE(q.Push(nullptr));  // popped and ignored
  EXPECT_EQ(q.PendingCount(), 2u);
  EXPECT_TRUE(q.GetEvent().Wait(0));
  EXPECT_TRUE(q.ProcessOne());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(q.ProcessOne());
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_FALSE(q.GetEvent().Wait(0));
  EXPECT_FALSE(q.ProcessOne());
}

TEST(DeviceTaskQueueTest, TasksPoppedWhileNotInitialisedAreDropped) {
  Executor exec;
  std::atomic<int> runs{0};
  DMSyncTaskQueue q(0xffffffffu, &exec);
  q.Push(std::make_shared<CountingTask>(runs));
  // True means that a task was popped, not that it ran.
  EXPECT_TRUE(q.ProcessOne());
  exec.initialized = true;
  q.Push(std::make_shared<CountingTask>(runs));
  // The flag counts at the pop: this task was pushed while it was still true and is dropped all
  // the same.
  exec.initialized = false;  // shut down
  EXPECT_TRUE(q.ProcessOne());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(DeviceTaskQueueTest, CapacityZeroRefusesEveryPush) {
  Executor exec;
  std::atomic<int> runs{0};
  DMSyncTaskQueue q(0, &exec);
  EXPECT_FALSE(q.Push(std::make_shared<CountingTask>(runs)));
  EXPECT_FALSE(q.Push(nullptr));
  EXPECT_EQ(q.PendingCount(), 0u);
}

TEST(DeviceTaskQueueTest, AStopLetsTheThreadRunWhatIsQueued) {
  Executor exec;
  exec.initialized = true;
  std::atomic<int> runs{0};
  DMAsyncTaskQueue q(0xffffffffu, &exec);
  auto gate = std::make_shared<GateTask>();
  q.Push(gate);
  ASSERT_TRUE(q.Start());
  // Once the gate is entered the thread is busy, so both counting tasks are still queued when the
  // stop is requested.
  ASSERT_TRUE(gate->entered.Wait());
  q.Push(std::make_shared<CountingTask>(runs));
  q.Push(std::make_shared<CountingTask>(runs));
  q.GetThread().RequestStop();
  gate->release.Set();
  ASSERT_TRUE(q.GetThread().Join());
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(q.IsEmpty());
}

}  // namespace
}  // namespace OVCL
