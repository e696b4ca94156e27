// A server setting's own thread: what a real-time step reads while the server answers late.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "audio/audio_device/linux/server_setting.h"

namespace webrtc {
namespace {

// A server whose answers the test releases one by one; it records what was written.
struct SlowServer {
  std::optional<std::uint32_t> read() {
    std::unique_lock lock(mutex);
    ++reads;
    changed.notify_all();
    changed.wait(lock, [&] { return released > 0 || reads == 1; });
    if (reads > 1) --released;
    return level;
  }
  bool write(std::uint32_t value) {
    std::lock_guard lock(mutex);
    written.push_back(value);
    changed.notify_all();
    if (!writable) return false;
    level = value;
    return true;
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
  // Bounded wait for a state of the server.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t level = 100;
  bool writable = true;
  int reads = 0;
  int released = 0;
  std::vector<std::uint32_t> written;
};

TEST(ServerSettingThread, ALevelSetWhileAReadWaitsIsNotUndoneByItsAnswer) {
  SlowServer server;
  ServerSetting level("test_setting", [&] { return server.read(); }, [&](std::uint32_t v) { return server.write(v); }, true);
  EXPECT_EQ(level.value(), 100u);  // read in place at the start
  level.refresh();
  ASSERT_TRUE(server.waitFor([&] { return server.reads == 2; }));
  level.set(150);  // the engine's level while the server still answers the read with 100
  EXPECT_EQ(level.value(), 150u);
  server.release();
  ASSERT_TRUE(server.waitFor([&] { return server.written.size() == 1; }));
  EXPECT_EQ(server.written[0], 150u);
  EXPECT_EQ(level.value(), 150u);
}

TEST(ServerSettingThread, AFailedWriteReadsTheServersLevelBack) {
  SlowServer server;
  server.writable = false;
  ServerSetting level("test_setting", [&] { return server.read(); }, [&](std::uint32_t v) { return server.write(v); }, true);
  level.set(150);
  ASSERT_TRUE(server.waitFor([&] { return server.reads == 2; }));
  server.release();
  // The read's answer is the level again; a destruction meanwhile would join the thread.
  for (int i = 0; i < 1000 && level.value() != 100u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(level.value(), 100u);
}

}  // namespace
}  // namespace webrtc
