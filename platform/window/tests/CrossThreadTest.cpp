/*
 * Checks that window messages cross threads: sends that block for an answer, posts that are only
 * queued, and timer ticks. The tests share one window procedure, which answers the doubling and
 * relay messages and counts posts and ticks in two atomics that a test resets before relying on
 * them. Each window is created on the thread that then runs its messages, and other threads reach
 * it through its handle, published in an atomic. The last test replaces the usual message loop
 * with a task queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/LastError.h"
#include "platform/window/Window.h"
#include "tests/peers/XvfbDisplay.h"

namespace kst::platform {
namespace {

constexpr UINT kDouble = WM_APP + 1;    // answers wParam * 2
constexpr UINT kRelay = WM_APP + 2;     // sends kDouble to the window in lParam, answers that + 1
constexpr UINT kPosted = WM_APP + 3;

std::atomic<int> postedSeen{0};
std::atomic<int> ticksSeen{0};

LRESULT peerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kDouble) return static_cast<LRESULT>(wParam * 2);
  // Runs while the original sender is still blocked, so the nested send completes only if that
  // sender's thread handles messages as it waits.
  if (message == kRelay) return SendMessage(static_cast<HWND>(lParam), kDouble, wParam, 0) + 1;
  if (message == kPosted) ++postedSeen;
  if (message == WM_TIMER) ++ticksSeen;
  return DefWindowProc(window, message, wParam, lParam);
}

class CrossThread : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ready());
    WNDCLASS c;
    c.lpfnWndProc = peerProcedure;
    c.lpszClassName = "ThreadPeer";
    RegisterClass(c);
  }
  void TearDown() override { UnregisterClass("ThreadPeer"); }
  testing::XvfbDisplay xvfb_;
};

TEST_F(CrossThread, ThreadsSendingToEachOtherBothComplete) {
  std::atomic<HWND> windows[2] = {0, 0};
  LRESULT results[2] = {0, 0};
  std::atomic<int> finished{0};
  std::barrier meet(2);
  auto side = [&](int me) {
    windows[me] = CreateWindowEx(0, "ThreadPeer", "", WS_POPUP, 0, 0, 10, 10, 0, nullptr);
    // Both handles must be stored before either thread reads the other's.
    meet.arrive_and_wait();
    const HWND other = windows[1 - me];
    // Each relay runs on the other thread while that thread waits in its own send, and sends
    // back to this one while this one waits.
    results[me] = SendMessage(other, kRelay, static_cast<WPARAM>(10 * (me + 1)), static_cast<LPARAM>(windows[me].load()));
    ++finished;
    MSG m;
    // The other thread's relay may still have to run here after this side has its own answer, so
    // messages are served until both sends have returned.
    while (finished < 2) {
      while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    meet.arrive_and_wait();
  };
  std::thread a(side, 0), b(side, 1);
  a.join();
  b.join();
  // Side 0 sends 10, which is doubled to 20 and answered plus 1; side 1 sends 20 and gets 41.
  EXPECT_EQ(results[0], 21);
  EXPECT_EQ(results[1], 41);
}

TEST_F(CrossThread, PostsReachTheOwningThreadAndADeadThreadsWindowsAreGone) {
  postedSeen = 0;
  std::atomic<HWND> window{0};
  std::atomic<bool> created{false}, release{false};
  std::thread owner([&] {
    window = CreateWindowEx(0, "ThreadPeer", "", WS_POPUP, 0, 0, 10, 10, 0, nullptr);
    created = true;
    MSG m;
    // Keeps the window alive until the sending thread has been joined and the post has been
    // dispatched.
    while (!release || postedSeen == 0) {
      while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) DispatchMessage(&m);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!created) std::this_thread::yield();
  ASSERT_NE(window.load(), 0u);
  std::thread([&] {
    EXPECT_TRUE(PostMessage(window, kPosted, 0, 0));
    std::uintptr_t result = 0;
    EXPECT_NE(SendMessageTimeout(window, kDouble, 4, 0, SMTO_NORMAL, 5000, &result), 0);
    EXPECT_EQ(result, 8u);
  }).join();
  release = true;
  owner.join();
  EXPECT_EQ(postedSeen, 1);
  // The thread's end took its window along.
  std::thread([&] {
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessage(window, kPosted, 0, 0));
    EXPECT_EQ(SendMessage(window, kDouble, 4, 0), 0);
  }).join();
}

// A thread whose loop is another's, as a browser's: it runs only the tasks of its own queue and
// a pump turn when the pump's watcher asks for one.
TEST_F(CrossThread, AHostedPumpGetsPostsSendsAndTimersRunOnAThreadWithALoopOfItsOwn) {
  postedSeen = 0;
  ticksSeen = 0;
  std::mutex lock;
  std::condition_variable queued;
  std::deque<std::function<void()>> tasks;
  auto enqueue = [&](std::function<void()> task) {
    {
      std::lock_guard guard(lock);
      tasks.push_back(std::move(task));
    }
    queued.notify_one();
  };
  std::atomic<HWND> window{0};
  std::atomic<int> turns{0};
  std::atomic<bool> done{false};
  std::thread browser([&] {
    window = CreateWindowEx(0, "ThreadPeer", "", WS_POPUP, 0, 0, 10, 10, 0, nullptr);
    std::unique_ptr<HostedMessagePump> pump;
    // The callback only queues a turn, which then runs on the browser thread. It refers to the
    // variable, which is declared first so that the lambda can name it.
    pump = std::make_unique<HostedMessagePump>([&] { enqueue([&] { ++turns, pump->pump(); }); });
    while (!done) {
      std::function<void()> task;
      {
        // Released before the task runs, as a task may itself enqueue and take this lock.
        std::unique_lock guard(lock);
        queued.wait(guard, [&] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
    // Turns still queued are dropped unrun, so none of them touches the reset pointer.
    pump.reset();
    DestroyWindow(window);
  });
  while (!window) std::this_thread::yield();
  EXPECT_TRUE(PostMessage(window, kPosted, 0, 0));
  std::uintptr_t result = 0;
  EXPECT_NE(SendMessageTimeout(window, kDouble, 21, 0, SMTO_NORMAL, 5000, &result), 0);
  EXPECT_EQ(result, 42u);
  // Queued so that the timer is set on the window's own thread.
  enqueue([&] { SetTimer(window, 7, 20, nullptr); });
  // Waits up to about 5 s for the post and three 20 ms ticks.
  for (int i = 0; i < 1000 && (postedSeen == 0 || ticksSeen < 3); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(postedSeen, 1);
  EXPECT_GE(ticksSeen, 3);
  // Sent as a task because the loop sleeps while its queue is empty; setting the flag from here
  // would not wake it.
  enqueue([&] { done = true; });
  browser.join();
  EXPECT_GT(turns, 0);
}

}  // namespace
}  // namespace kst::platform
