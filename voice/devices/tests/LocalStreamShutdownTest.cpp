// The device manager's threads meeting in the gaps where a task lets go of the manager lock:
// shutdown and a close task still under way, two closes of one stream, a pause and an unplug.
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

// Two callers close the same stream before its close task runs: both return once it has run.
TEST(DeviceManagerThreads, EveryCallerOfASecondCloseOfTheSameStreamReturns) {
  ManagerRig rig;
  OVCL_DeviceId speaker = rig.subsystem->AddDevice(1, 2, {32000});
  ASSERT_EQ(rig.Init(), 0);
  StreamCalls calls;
  int32_t key = -1;
  ASSERT_EQ(rig.manager.OpenOutputStream(speaker, 0, &StreamCalls::On, &calls, &key), 0);
  rig.Serve();
  int32_t first = -1, second = -1;
  std::thread one([&] { first = rig.manager.CloseOutputStream(key); });
  while (rig.manager.OutputStreamCloseWaiters(key) < 1) std::this_thread::yield();
  std::thread two([&] { second = rig.manager.CloseOutputStream(key); });
  while (rig.manager.OutputStreamCloseWaiters(key) < 2) std::this_thread::yield();
  rig.Serve();
  one.join();
  two.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(calls.finals.load(), 1);
}

// A close task dropped unrun (the manager is not initialised) still lets its caller go.
TEST(DeviceManagerThreads, ACloseDroppedUnrunLetsItsCallerGo) {
  ManagerRig rig;
  StreamCalls calls;
  int32_t key = -1;
  ASSERT_EQ(rig.manager.OpenOutputStream(OVCL_NO_DEVICE, 0, &StreamCalls::On, &calls, &key), 0);
  rig.Serve();
  int32_t closed = -1;
  std::thread closer([&] { closed = rig.manager.CloseOutputStream(key); });
  while (rig.manager.OutputStreamCloseWaiters(key) < 1) std::this_thread::yield();
  rig.Serve();
  closer.join();
  EXPECT_EQ(closed, 0);
}

// A pause stopping one device waits for its lanes with the lock let go; the other device of
// its list is unplugged in that window and destroyed by the removal path. The pause then goes
// on without touching it.
TEST(DeviceManagerThreads, PauseSkipsADeviceRemovedWhileItWaits) {
  ManagerRig rig;
  OVCL_DeviceId mic = rig.subsystem->AddDevice(1, 1, {48000});
  OVCL_DeviceId speaker = rig.subsystem->AddDevice(2, 2, {48000});
  rig.subsystem->managesDefaults = false;
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.SetInputDevice(mic, nullptr, nullptr);
  rig.manager.SetOutputDevice(speaker, nullptr, nullptr);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  ASSERT_EQ(rig.manager.OpenDeviceCount(), 2u);
  rig.Lines();

  DMSyncTaskQueue* queue = rig.manager.GetTaskQueue();
  std::atomic<bool> done{false}, pumping{false};
  std::thread server([&] {
    while (!done.load()) {
      if (queue->GetEvent().Wait(5)) queue->ProcessOne();
    }
  });
  // The devices run only once the removal is through, so the first stop waits until then.
  std::thread pump([&] {
    while (!done.load()) {
      if (pumping.load()) rig.subsystem->PumpOnce();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  rig.manager.PauseAudio(false);
  std::string waiting;
  while (waiting.empty()) {
    for (const std::string& line : rig.Lines())
      if (line.find("Preparing to close CDSP") != std::string::npos) waiting = line;
    std::this_thread::yield();
  }
  const bool inputFirst = waiting.find("input lane") != std::string::npos;
  const OVCL_DeviceId gone = inputFirst ? speaker : mic;
  rig.subsystem->Remove(gone);
  rig.subsystem->Notify(OVCL_DEVICE_CHANGE_REMOVED, gone, inputFirst ? 2 : 1);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 1u);
  pumping = true;
  auto barrier = std::make_shared<DMTask::DMShutdown>(false);
  rig.manager.postTask(barrier);
  barrier->done_event.Wait();
  done = true;
  server.join();
  pump.join();
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 1u);
  EXPECT_FALSE(rig.manager.AudioEnabled());
}

}  // namespace
}  // namespace OVCL::testing
