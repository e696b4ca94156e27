/*
 * Checks window calls across a process boundary, against a peer program running on a private X
 * server. The test starts the peer with the names of two events, waits for the first, then runs
 * talkToPeer on a GUI thread. There the peer is found, sent and posted messages, stopped, resumed
 * and finally made to exit, each stage relying on the one before.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/LastError.h"
#include "platform/fake/FakeClock.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Processes.h"
#include "platform/window/Window.h"
#include "platform/window/tests/GuiThread.h"
#include "tests/peers/XvfbDisplay.h"
#include "BuildPath.h"

namespace kst::platform {
namespace {

constexpr const char* kQuitMessageName = "134505AC-74D9-479B-8636-E3AF6EBDFE5B";

// Moves a fake clock on in large steps while a call waits on it.
class ClockDriver {
 public:
  explicit ClockDriver(FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_) {
            // A 2000 ms timeout passes in 20 steps, roughly 40 ms of real time.
            clock.advanceMs(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialized in order, and the thread reads the
  // flag as soon as it starts.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void talkToPeer(Process& child, SharedEvent& posted);

TEST(CrossProcessWindows, FoundByClassAndTitleAnsweredUntilStoppedAndDroppedOnceGone) {
  testing::XvfbDisplay xvfb;
  ASSERT_TRUE(xvfb.ready());
  auto ready = namedObjects().createEvent(newGuidName(), false);
  auto posted = namedObjects().createEvent(newGuidName(), false);
  ASSERT_TRUE(ready && posted);
  auto child = processes().start(std::string("\"") + kst::testing::BuildPath(KST_WINDOW_PEER) + "\" " + ready->name() + " " + posted->name());
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(ready->wait(10000), WaitResult::signaled);
  onGuiThread([&] { talkToPeer(*child, *posted); });
  // A failed ASSERT in talkToPeer leaves only that function, so control still gets here, perhaps
  // with the peer stopped; SIGKILL ends a stopped process too.
  if (child->isAlive()) {  // a failed run must not leave it stopped
    ::kill(static_cast<pid_t>(child->id()), SIGKILL);
    child->wait(10000);
  }
}

void talkToPeer(Process& child, SharedEvent& posted) {
  const HWND window = FindWindow("4242", "4242");
  ASSERT_NE(window, 0u);
  EXPECT_EQ(FindWindow("4242", "4243"), 0u);
  EXPECT_EQ(GetClassName(window), "4242");
  EXPECT_FALSE(IsWindowVisible(window));
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  EXPECT_EQ(pid, child.id());
  bool listed = false;
  // Returning false on the match ends the enumeration; going on would let the next window
  // overwrite listed with false.
  EnumWindows([&](HWND w) { return !(listed = w == window); });
  EXPECT_TRUE(listed);

  const UINT quit = RegisterWindowMessage(kQuitMessageName);
  // Registered messages are numbered from 0xC000 up, and 0 would mean failure.
  ASSERT_GE(quit, 0xC000u);
  std::uintptr_t result = 0;
  EXPECT_NE(SendMessageTimeout(window, quit, 0, 0, SMTO_ABORTIFHUNG, 2000, &result), 0);
  EXPECT_EQ(result, 77u);
  // Posting does not wait for the peer, so the event is what proves the message arrived.
  EXPECT_TRUE(PostMessage(window, WM_APP + 7, 7, -3));
  EXPECT_EQ(posted.wait(10000), WaitResult::signaled);

  // A stopped process keeps its connection and its window but answers nothing, which is the hung
  // peer the next call needs.
  ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), SIGSTOP), 0);
  {
    FakeClock clock;
    const std::int64_t start = clock.monotonicMs();
    // Declared after the clock, so its thread is joined before the clock is destroyed.
    ClockDriver driver(clock);
    EXPECT_EQ(SendMessageTimeout(window, quit, 0, 0, SMTO_ABORTIFHUNG, 2000, &result), 0);
    EXPECT_EQ(lastError(), kErrorTimeout);
    EXPECT_GE(clock.monotonicMs() - start, 2000);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), SIGCONT), 0);
  // Cleared so that the 77 below can only come from the new reply, not from the earlier one.
  result = 0;
  EXPECT_NE(SendMessageTimeout(window, quit, 0, 0, SMTO_ABORTIFHUNG, 2000, &result), 0);
  EXPECT_EQ(result, 77u);

  EXPECT_TRUE(PostMessage(window, WM_APP + 8, 0, 0));
  ASSERT_TRUE(child.wait(10000));
  EXPECT_EQ(child.exitCode(), 0);
  // The server takes a client's windows away once it has seen the connection close.
  for (int i = 0; i < 500 && IsWindow(window); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With the window gone, posting and sending must both fail on the stale handle.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(PostMessage(window, WM_APP + 7, 7, -3));
  EXPECT_EQ(SendMessageTimeout(window, quit, 0, 0, SMTO_ABORTIFHUNG, 2000, &result), 0);
}

}  // namespace
}  // namespace kst::platform
