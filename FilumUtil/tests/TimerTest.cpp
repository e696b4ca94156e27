#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Timer.h"

using namespace Filum::Util;
using Testing::FakeClock;

namespace {

constexpr int64_t kMs = 1000;

struct Counted {
  explicit Counted(TimerDriver* driver, int64_t first, int64_t period, uint32_t maxFires)
      : timer(driver, [this] { ++fires; }, first, period, maxFires, true) {}
  std::atomic<int> fires{0};
  TimerBase timer;
};

}  // namespace

TEST(Timer, FireCountsAndTheExhaustedState) {
  struct Case {
    const char* name;
    int64_t period;
    uint32_t maxFires;
    int expectedFires;
  };
  for (Case c : {Case{"three of a period", 10 * kMs, 3, 3}, Case{"period 0 fires once", 0, 0, 1},
                 Case{"one of a period", 10 * kMs, 1, 1}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TimerDriver driver;
    Counted counted(&driver, clock.us + 5 * kMs, c.period, c.maxFires);
    for (int step = 0; step < 10; ++step) {
      clock.AdvanceMs(10);
      driver.RunDueTimers();
    }
    EXPECT_EQ(counted.fires, c.expectedFires);
    bool isFiring = false;
    EXPECT_TRUE(counted.timer.IsRunning());
    EXPECT_EQ(counted.timer.GetNextFire(isFiring), kTimeInfinite);
    EXPECT_FALSE(counted.timer.Start());
    EXPECT_TRUE(counted.timer.Stop());
    EXPECT_FALSE(counted.timer.IsRunning());
    // max_fires is not reset by Stop and Start: a bounded timer that was used up fires once more at most.
    EXPECT_TRUE(counted.timer.Start());
  }
}

TEST(Timer, SameTimeFiresInSchedulingOrderAndLateTimersCatchUp) {
  FakeClock clock;
  TimerDriver driver;
  EXPECT_EQ(driver.GetEarliestFire(), kTimeInfinite);
  std::vector<std::pair<int, int64_t>> fires;
  int64_t start = clock.us;
  TimerBase* timers[3] = {};
  auto record = [&](int label) {
    return [&, label] {
      bool isFiring = false;
      fires.emplace_back(label, timers[label]->GetNextFire(isFiring));
      EXPECT_TRUE(isFiring);
    };
  };
  // Timer 1 is started before timer 2 for the same time; timer 0 is periodic.
  TimerBase periodic(&driver, record(0), start + 10 * kMs, 10 * kMs, 0, false);
  TimerBase first(&driver, record(1), start + 30 * kMs, 0, 0, false);
  TimerBase second(&driver, record(2), start + 30 * kMs, 0, 0, false);
  timers[0] = &periodic;
  timers[1] = &first;
  timers[2] = &second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(periodic.Start());
  EXPECT_EQ(driver.ScheduledCount(), 3);
  EXPECT_EQ(driver.TimerCount(), 3);

  // The periodic timer was due 3 whole periods before this pass: it fires 4 times, at its
  // scheduled times, interleaved with the others by time.
  clock.AdvanceMs(40);
  driver.RunDueTimers();
  // Equal keys keep insertion order: the periodic fire at 30 was queued (during the pass)
  // after the two one-shots.
  std::vector<std::pair<int, int64_t>> expected = {{0, start + 10 * kMs}, {0, start + 20 * kMs}, {1, start + 30 * kMs},
              {2, start + 30 * kMs}, {0, start + 30 * kMs}, {0, start + 40 * kMs}};
  EXPECT_EQ(fires, expected);
  bool isFiring = true;
  EXPECT_EQ(periodic.GetNextFire(isFiring), start + 50 * kMs);
  EXPECT_FALSE(isFiring);
  EXPECT_EQ(periodic.CurrentFires(), 4u);
}

TEST(Timer, OperationsFromInsideTheHandler) {
  FakeClock clock;
  TimerDriver driver;
  int fires = 0;
  TimerBase* self = nullptr;
  enum class Action { kStop, kStartAgain, kReconfigure } action = Action::kStop;
  bool startResult = true;
  TimerBase timer(
      &driver,
      [&] {
        ++fires;
        switch (action) {
          case Action::kStop: EXPECT_TRUE(self->Stop()); break;
          case Action::kStartAgain: startResult = self->Start(); break;
          case Action::kReconfigure: self->Configure(clock.us + 100 * kMs, 0, 0, true); break;
        }
      },
      clock.us + kMs, 10 * kMs, 0, false);
  self = &timer;

  ASSERT_TRUE(timer.Start());
  clock.AdvanceMs(50);
  driver.RunDueTimers();  // Stop from the handler returns at once; no further fires
  EXPECT_EQ(fires, 1);
  EXPECT_FALSE(timer.IsRunning());

  action = Action::kStartAgain;
  timer.Configure(0, 10 * kMs, 0, true);
  driver.RunDueTimers();
  EXPECT_FALSE(startResult);  // still running while its handler runs
  EXPECT_EQ(fires, 2);

  // Configure with start from the handler: its schedule stands instead of the period.
  action = Action::kReconfigure;
  clock.AdvanceMs(10);
  int64_t now = clock.us;
  driver.RunDueTimers();
  EXPECT_EQ(fires, 3);
  bool isFiring = false;
  EXPECT_EQ(timer.GetNextFire(isFiring), now + 100 * kMs);
}

TEST(Timer, FunctorYieldingATimeAndSetPeriod) {
  FakeClock clock;
  TimerDriver driver;
  int64_t asked = kTimeInfinite;
  TimerBase yielding(&driver, [&]() -> int64_t { return asked; }, clock.us, 10 * kMs, 0, true);
  asked = clock.us + 77 * kMs;
  driver.RunDueTimers();
  bool isFiring = false;
  EXPECT_EQ(yielding.GetNextFire(isFiring), clock.us + 77 * kMs);
  asked = kTimeInfinite;  // never: the periodic time stays
  clock.AdvanceMs(77);
  driver.RunDueTimers();
  EXPECT_EQ(yielding.GetNextFire(isFiring), clock.us + 10 * kMs);

  // A running timer keeps its phase and its count; a stopped one restarts its count.
  int64_t start = clock.us;
  TimerBase periodic(&driver, [] {}, start + 10 * kMs, 10 * kMs, 0, true);
  clock.AdvanceMs(10);
  driver.RunDueTimers();  // fired at +10, next at +20
  periodic.SetPeriod(4 * kMs, 0);
  EXPECT_EQ(periodic.GetNextFire(isFiring), start + 14 * kMs);
  EXPECT_EQ(periodic.CurrentFires(), 1u);
  ASSERT_TRUE(periodic.Stop());
  periodic.SetPeriod(5 * kMs, 0);
  EXPECT_EQ(periodic.CurrentFires(), 0u);
}

TEST(Timer, StopFromAnotherThreadWaitsForTheHandler) {
  TimerDriver driver;
  Event entered, release;
  std::atomic<bool> handlerReturned{false};
  TimerBase timer(
      &driver,
      [&] {
        entered.Set();
        release.Wait(kTimeInfinite);
        handlerReturned = true;
      },
      0, 0, 0, true);
  std::thread firing([&] { driver.RunDueTimers(); });
  entered.Wait(kTimeInfinite);
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    EXPECT_TRUE(timer.Stop());
    EXPECT_TRUE(handlerReturned);
    stopReturned = true;
  });
  // Stop cannot have returned while the handler is held.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(stopReturned);
  release.Set();
  stopper.join();
  firing.join();
  EXPECT_FALSE(timer.IsRunning());
}

// The driver runs the next due handler right after the one a stopper waits for; that handler
// needs a lock the stopper holds. The stopper must still see its timer's handler end.
TEST(Timer, StopUnderALockTheNextHandlerNeedsReturns) {
  TimerDriver driver;
  Event entered, release;
  std::mutex held;
  TimerBase first(
      &driver,
      [&] {
        entered.Set();
        release.Wait(kTimeInfinite);
      },
      0, 0, 0, true);
  TimerBase second(&driver, [&] { std::lock_guard<std::mutex> take(held); }, 0, 0, 0, true);
  std::thread firing([&] { driver.RunDueTimers(); });
  entered.Wait(kTimeInfinite);
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    std::lock_guard<std::mutex> hold(held);
    stopping = true;
    EXPECT_TRUE(first.Stop());
  });
  while (!stopping) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  release.Set();
  stopper.join();
  firing.join();
  EXPECT_FALSE(first.IsRunning());
}

TEST(Timer, EventBasedDriverNextWait) {
  FakeClock clock;
  EventBasedTimerDriver driver;
  EXPECT_EQ(driver.NextWait(500), 500);
  EXPECT_EQ(driver.NextWait(-3), 0);
  TimerBase timer(&driver, [] {}, clock.us + 2500, 0, 0, true);
  EXPECT_TRUE(driver.GetEvent().Wait(0));  // scheduling sets the event
  EXPECT_EQ(driver.NextWait(500), 3);      // one millisecond past the due time
  EXPECT_FALSE(driver.GetEvent().Wait(0));
  EXPECT_EQ(driver.NextWait(2), 2);
  clock.AdvanceUs(2501);
  EXPECT_EQ(driver.NextWait(500), 0);

  // The event sits in a selector beside other selectables.
  Selector selector;
  ASSERT_TRUE(selector.Add(&driver.GetEvent(), {SELECT_READ, 1, nullptr}));
  driver.RunDueTimers();
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 0));
  ASSERT_EQ(results.size(), 1u);
  std::ostringstream dump;
  driver.Dump(dump, "", "  ");
  EXPECT_NE(dump.str().find("RUNNING"), std::string::npos);
  EXPECT_NE(dump.str().find("event: SET"), std::string::npos);
}

TEST(Timer, ConditionDriverWaitsUntilDueOrInterrupted) {
  ConditionTimerDriver driver;
  SetThreadError(kNoError);
  EXPECT_FALSE(driver.WaitForDue(0));
  EXPECT_EQ(Error::FromThreadError(), kErrorTimeout);

  std::thread interrupter([&] { driver.Interrupt(); });
  EXPECT_TRUE(driver.WaitForDue(kTimeInfinite));
  interrupter.join();
  EXPECT_EQ(Error::FromThreadError(), kNoError);

  // A timer scheduled from another thread wakes an unlimited wait.
  std::atomic<int> fires{0};
  TimerBase timer(&driver, [&] { ++fires; }, 0, 0, 0, false);
  std::thread starter([&] { timer.Start(); });
  EXPECT_TRUE(driver.WaitForDue(kTimeInfinite));
  starter.join();
  driver.RunDueTimers();
  EXPECT_EQ(fires, 1);
}
