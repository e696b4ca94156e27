// Shutdown meeting a local output stream whose close task is still under way: the close task
// lets go of the manager lock while it waits for the stream's last block, and its record still
// holds the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Filum/Util/Event.h"
#include "ManagerRig.h"

namespace OVCL::testing {
namespace {

// Holds the task queue until opened.
class Gate : public DMTask::Task {
 public:
  void Run(DeviceManager*) override {
    entered.Set();
    open.Wait();
  }
  Filum::Util::Event entered{false, false};
  Filum::Util::Event open{false, false};
};

struct StreamCalls {
  std::atomic<int> blocks{0}, finals{0};
  static bool On(OutputStreamFrame* frame, uint32_t, float*, float*, float*, float*, bool stop, void* context) {
    auto* self = static_cast<StreamCalls*>(context);
    if (frame == nullptr) {
      EXPECT_TRUE(stop);
      ++self->finals;
      return false;
    }
    ++self->blocks;
    return true;
  }
};

TEST(DeviceManagerThreads, ShutdownWaitsForAClosingLocalStream) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ManagerRig rig;
    OVCL_DeviceId speaker = rig.subsystem->AddDevice(1, 2, {32000});
    ASSERT_EQ(rig.Init(), 0);
    DMSyncTaskQueue* queue = rig.manager.GetTaskQueue();
    // Only the task queue is served: no device pumps, so the engine never hands the closing
    // stream its last block and the close task waits its full time with the lock let go.
    std::atomic<bool> done{false};
    std::thread server([&] {
      while (!done.load()) {
        if (queue->GetEvent().Wait(5)) queue->ProcessOne();
      }
    });
    StreamCalls calls;
    // Once the close task has let the device go and its stop prepares the lane's close, the
    // device runs again: the stop finds the lane drained instead of waiting out its bound.
    std::thread pump([&] {
      bool running = false;
      while (!done.load()) {
        running = running || rig.Logged("", "Preparing to close CDSP output lane");
        if (running) rig.subsystem->PumpOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    int32_t key = -1;
    ASSERT_EQ(rig.manager.OpenOutputStream(speaker, 0, &StreamCalls::On, &calls, &key), 0);
    for (int i = 0; i < 2000 && rig.manager.OpenDeviceCount() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rig.manager.OpenDeviceCount(), 1u);

    auto gate = std::make_shared<Gate>();
    rig.manager.postTask(gate);
    gate->entered.Wait();
    // Shutdown's first task goes in ahead of the close task.
    std::thread shutdown([&] { rig.manager.Shutdown(); });
    while (queue->PendingCount() < 1) std::this_thread::yield();
    int32_t closed = -1;
    std::thread closer([&] { closed = rig.manager.CloseOutputStream(key); });
    while (queue->PendingCount() < 2) std::this_thread::yield();
    gate->open.Set();
    shutdown.join();
    closer.join();
    done = true;
    server.join();
    pump.join();
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(calls.finals.load(), 1);
    EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  }
}

}  // namespace
}  // namespace OVCL::testing
