#include <gtest/gtest.h>

#include <thread>

#include "Filum/Util/Timer.h"
#include "ManagerRig.h"
#include "voice/client/Client.h"
#include "voice/client/NetworkThread.h"

namespace OVCL::testing {
namespace {

// Clients and audio references come and go on four threads while the selection changes, the audio pauses and
// resumes and the sub-system reports device events: every count returns to zero and every device closes.
TEST(DeviceManagerThreads, UsersSelectionAndPauseTogether) {
  ManagerRig rig;
  OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
  OVCL_DeviceId b = rig.subsystem->AddDevice(2, 3, {32000});
  rig.subsystem->managesDefaults = false;
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  Filum::Util::TimerDriver timers;
  Filum::Util::NullLogFrontend clientLog, apiLog;
  NetworkThread network;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<Client>(&rig.manager, &timers, &network, &clientLog, &apiLog));
    OVCL_ClientConfig config{};
    config.codec = 4;
    config.output_gain = 1.0f;
    config.rtp_payload_type = 100;
    config.dtmf_payload_type = 101;
    config.callback = [](const void*, uint32_t, void*) {};
    ASSERT_EQ(clients.back()->Configure(&config), 0);
  }
  {
    ManagerRig::Served running(rig);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if (t < 2) {
            EXPECT_EQ(rig.manager.AddClient(clients[t].get()), 0);
            rig.manager.RemoveClient(clients[t].get());
          } else {
            rig.manager.AddAudioRef();
            rig.manager.RemAudioRef();
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) rig.manager.SetInputDevice(i % 2 ? a : b, nullptr, nullptr);
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        rig.manager.PauseAudio(i % 2 == 0);
        rig.manager.ResumeAudio();
      }
    });
    // The sub-system's notification thread: property changes, volume reports and the removal
    // of a device nobody uses, whose bookkeeping runs on this thread.
    threads.emplace_back([&] {
      OVCL_DeviceId gone = a;
      gone.bytes[23] = 77;
      for (int i = 0; i < 10; ++i) {
        rig.subsystem->Notify(OVCL_DEVICE_CHANGE_PROPERTIES, i % 2 ? a : b, 3);
        rig.subsystem->Volume(i % 3, 0.5f, i % 2 == 0);
        rig.subsystem->Notify(OVCL_DEVICE_CHANGE_REMOVED, gone, 1);
      }
    });
    for (auto& t : threads) t.join();
    auto barrier = std::make_shared<DMTask::DMShutdown>(false);
    rig.manager.postTask(barrier);
    barrier->done_event.Wait();
  }
  EXPECT_EQ(rig.manager.DeviceRefcount(), 0u);
  EXPECT_EQ(rig.manager.RemAudioRef(), 28);
  EXPECT_EQ(rig.manager.CurrentInput(), nullptr);
  EXPECT_EQ(rig.manager.CurrentOutput(), nullptr);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
}

}  // namespace
}  // namespace OVCL::testing
