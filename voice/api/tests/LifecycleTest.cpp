// The exports over the real inner library (on a scripted audio sub-system): the holder's life
// across initialise and shutdown, and repeated cycles that must leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ConfLibFakes.h"
#include "PrivateTempDir.h"
#include "ScriptedSubSystem.h"
#include "voice/api/LibraryHolder.h"
#include "voice/api/OVCCL.h"
#include "voice/client/LibraryAPI.h"

namespace {

using OVConferenceClient::LibraryHolder;

struct AudioStandIn {
  OVCL::testing::ScriptedSubSystem subsystem;
  AudioStandIn() {
    ovcl_test::PrivateTempDir();
    OVCL::SetSubSystemOverride(&subsystem);
  }
  ~AudioStandIn() { OVCL::SetSubSystemOverride(nullptr); }
};

size_t Entries(const char* folder) {
  size_t count = 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

TEST(Lifecycle, AWrongVersionKeepsTheObjectUntilShutdown) {
  AudioStandIn audio;
  OVCCL_Config config{};
  EXPECT_EQ(OVCCL_Initialize(&config, "2.8.0"), 4);
  EXPECT_NE(LibraryHolder::Instance().Library(), nullptr);
  void* event = nullptr;
  EXPECT_EQ(OVCCL_GetEventHandle(&event), 2);
  EXPECT_EQ(OVCCL_DoCallbacks(), 0);  // the pump has no state test
  EXPECT_EQ(OVCCL_Shutdown(), 1);
  EXPECT_EQ(LibraryHolder::Instance().Library(), nullptr);
  EXPECT_EQ(OVCCL_Shutdown(), 1);
  EXPECT_EQ(OVCCL_DoCallbacks(), 2);
}

// A host that exits with the library still initialised: the holder shuts it down at process
// exit, after the statics made later than the holder are gone.
TEST(LifecycleDeathTest, ExitWithTheLibraryInitialisedEndsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto* subsystem = new OVCL::testing::ScriptedSubSystem;
        ovcl_test::PrivateTempDir();
        OVCL::SetSubSystemOverride(subsystem);
        OVCCL_Config config{};
        if (OVCCL_Initialize(&config, "2.8.1") != 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Lifecycle, TwoInitialisesAndOneShutdown) {
  AudioStandIn audio;
  OVCCL_Config config{};
  ASSERT_EQ(OVCCL_Initialize(&config, "2.8.1"), 0);
  EXPECT_EQ(OVCCL_Initialize(&config, "2.8.1"), 1);
  EXPECT_EQ(LibraryHolder::Instance().Count(), 2);
  EXPECT_STREQ(OVCCL_GetVersion(), "2.8.1");
  EXPECT_STREQ(OVCCL_GetBuildNumber(), "4275939");
  void* event = nullptr;
  EXPECT_EQ(OVCCL_GetEventHandle(&event), 0);
  EXPECT_NE(event, nullptr);
  EXPECT_EQ(OVCCL_Shutdown(), 0);
  EXPECT_EQ(LibraryHolder::Instance().Library(), nullptr);
  EXPECT_EQ(OVCCL_GetEventHandle(&event), 2);
  EXPECT_EQ(OVCCL_DoCallbacks(), 2);
  EXPECT_EQ(OVCCL_Shutdown(), 1);
}

struct LogCount {
  std::atomic<int> records{0};
  static void On(void*, OVCCL_LogLevel, int64_t, uint32_t, const char*, const char*, const char*, void* context) {
    ++static_cast<LogCount*>(context)->records;
  }
};

// Initialise-shutdown cycles while another thread pumps the callbacks: every cycle succeeds, the
// host gets log records, and no thread, descriptor or open file is left afterwards.
void Cycles(int count) {
  const std::string logFile = ovcl_test::PrivateTempDir() + "ovccl_cycles.log";
  std::remove(logFile.c_str());
  // A sanitizer's runtime may start a thread of its own with the first thread of the process.
  std::thread([] {}).join();
  const size_t threads = Entries("/proc/self/task");
  const size_t descriptors = Entries("/proc/self/fd");

  LogCount log;
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    while (!stop) {
      int32_t result = OVCCL_DoCallbacks();
      EXPECT_TRUE(result == 0 || result == 2) << result;
      std::this_thread::yield();
    }
  });
  for (int cycle = 0; cycle < count; ++cycle) {
    OVCCL_Config config{};
    config.logging.level = 512;
    config.logging.file = logFile.c_str();
    config.logging.callback = &LogCount::On;
    config.logging.callback_context = &log;
    ASSERT_EQ(OVCCL_Initialize(&config, "2.8.1"), 0) << cycle;
    ASSERT_EQ(OVCCL_Shutdown(), 0) << cycle;
  }
  stop = true;
  pump.join();

  EXPECT_GT(log.records.load(), 0);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
  FILE* file = std::fopen(logFile.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::fseek(file, 0, SEEK_END);
  EXPECT_GT(std::ftell(file), 0);
  std::fclose(file);
}

TEST(Lifecycle, HundredCyclesWithAPumpLeaveNothingBehind) {
  ovccl_test::FakeInner inner;
  ovccl_test::FakeSip sip;
  LibraryHolder::Instance().SetFactory([&] {
    OVConferenceClient::ConfLib::Parts parts;
    parts.inner = &inner;
    parts.sip = &sip;
    parts.calls = OVConferenceClient::CreateNotBuiltClientCalls();
    return new OVConferenceClient::ConfLib(std::move(parts));
  });
  Cycles(100);
  LibraryHolder::Instance().SetFactory(nullptr);
  EXPECT_EQ(inner.initCalls, 100);
  EXPECT_EQ(inner.shutdownCalls, 100);
}

TEST(Lifecycle, HundredCyclesOverTheRealInnerLibrary) {
  AudioStandIn audio;
  Cycles(100);
}

}  // namespace
