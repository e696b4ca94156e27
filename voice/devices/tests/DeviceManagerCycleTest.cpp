/*
 * Takes one rig through a hundred rounds and checks that nothing piles up. Each round initialises
 * the manager, selects a wav input and a wav output, attaches two clients and shuts down while the
 * queue is being served. The thread and descriptor counts after the first round are the ceiling
 * for those after the last, so one leaked per round shows as growth.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <memory>

#include "Filum/Util/Timer.h"
#include "ManagerRig.h"
#include "voice/client/Client.h"
#include "voice/client/NetworkThread.h"
#include "voice/engine/wav_file.h"

namespace OVCL::testing {
namespace {

// The number includes "." and "..", and for /proc/self/fd the descriptor opendir itself holds.
// These extras are the same at every call, so comparing two counts is still exact. A directory
// that cannot be opened gives 0.
size_t count(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Initialise, attach two clients on file devices, shut down: a hundred times, leaving no
// thread, lane or open file behind (ASan reports what leaks).
TEST(DeviceManagerCycles, HundredInitializeShutdownRounds) {
  char pattern[] = "/tmp/dmcycleXXXXXX";
  std::string dir = mkdtemp(pattern);
  {
    std::vector<float> samples(3200, 0.1f);
    void* ptrs[1] = {samples.data()};
    cdsp_channel_buffers d{1, 1, CDSP_SAMPLE_FLOAT32_RAW, ptrs};
    wav_file f;
    ASSERT_EQ(wav_open_write_file(&f, (dir + "/in.wav").c_str(), WAV_FLAG_FLOAT, 32000, 1, 0, 32), 0);
    ASSERT_EQ(wav_begin_data(&f), 0);
    ASSERT_EQ(wav_write_frames(&f, &d, 3200), 0);
    ASSERT_EQ(wav_finish(&f), 0);
    wav_close(&f);
  }
  Filum::Util::TimerDriver timers;
  Filum::Util::NullLogFrontend clientLog, apiLog;
  NetworkThread network;
  ManagerRig rig;
  rig.CaptureChainSwitches();
  size_t threads = 0, files = 0;
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(rig.Init(), 0);
    OVCL_DeviceId in{}, out{};
    ASSERT_EQ(rig.manager.AddFileInputDevice(&in, "in", dir + "/in.wav", 1), 0);
    ASSERT_EQ(rig.manager.AddFileOutputDevice(&out, "out", dir + "/out.wav"), 0);
    // Declared outside the served block so that the clients outlive Shutdown and their conference
    // ids can still be read.
    std::vector<std::unique_ptr<Client>> clients;
    {
      ManagerRig::Served running(rig);
      ASSERT_EQ(rig.manager.SetDevice(in, out, nullptr, nullptr), 0);
      for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<Client>(&rig.manager, &timers, &network, &clientLog, &apiLog));
        OVCL_ClientConfig config{};
        config.codec = 4;
        config.output_gain = 1.0f;
        config.rtp_payload_type = 100;
        config.dtmf_payload_type = 101;
        config.callback = [](const void*, uint32_t, void*) {};
        ASSERT_EQ(clients.back()->Configure(&config), 0);
        ASSERT_EQ(rig.manager.AddClient(clients.back().get()), 0);
      }
      rig.manager.Shutdown();  // removes both clients first
    }
    EXPECT_EQ(clients[0]->conferenceId(), -1);
    EXPECT_EQ(rig.manager.GetEngine(), nullptr);
    EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
    // Taken after a whole round, so threads and files made once and then kept do not count as
    // growth.
    if (round == 0) {
      threads = count("/proc/self/task");
      files = count("/proc/self/fd");
    }
  }
  EXPECT_LE(count("/proc/self/task"), threads);
  EXPECT_LE(count("/proc/self/fd"), files);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace OVCL::testing
