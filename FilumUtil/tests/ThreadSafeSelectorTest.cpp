#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Filum/Util/Event.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/ThreadSafeSelector.h"

using namespace Filum::Util;

namespace {

// Runs one Select on its own thread, holding the selector lock as the selecting thread does.
class SelectingThread {
 public:
  SelectingThread(ThreadSafeSelector& selector, int64_t timeoutMs) : selector_(selector) {
    thread_ = std::thread([this, timeoutMs] {
      selector_.Lock();
      selecting_.Set();
      ok_ = selector_.Select(results_, timeoutMs);
      done_ = true;
      selector_.Unlock();
    });
    selecting_.Wait(kTimeInfinite);
  }
  ~SelectingThread() {
    if (thread_.joinable()) thread_.join();
  }
  const SelectResults& Join() {
    thread_.join();
    return results_;
  }
  bool Ok() const { return ok_; }
  bool Done() const { return done_; }

 private:
  ThreadSafeSelector& selector_;
  std::thread thread_;
  Event selecting_;
  SelectResults results_;
  bool ok_ = false;
  std::atomic<bool> done_{false};
};

void AwaitReclaim(const ThreadSafeSelector& selector) {
  while (!selector.IsReclaiming()) std::this_thread::yield();
}

}  // namespace

TEST(ThreadSafeSelector, CountsAndPollsWithoutItsWakeEvent) {
  ThreadSafeSelector selector;
  ASSERT_TRUE(selector.BackendsReady());
  EXPECT_EQ(selector.Count(), 0u);
  EventHandle event(true);
  ScopedLock hold(&selector);
  ASSERT_TRUE(selector.Add(&event, {SELECT_READ, 5, nullptr}));
  EXPECT_EQ(selector.Count(), 1u);
  SelectResults results;
  ASSERT_TRUE(selector.Select(results, 0));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].selectable, &event);
  event.Reset();
  ASSERT_TRUE(selector.Select(results, 0));
  EXPECT_TRUE(results.empty());
  // The hold is back with the caller: another thread cannot take the lock.
  std::thread([&] { EXPECT_FALSE(selector.TryLock()); }).join();
}

TEST(ThreadSafeSelector, AddDuringAnInfiniteSelect) {
  ThreadSafeSelector selector;
  EventHandle added;
  SelectingThread selecting(selector, kTimeInfinite);
  {
    // Granted only once the selecting thread has given the lock up inside Select.
    ScopedLock hold(&selector);
    ASSERT_TRUE(selector.Add(&added, {SELECT_READ, 7, nullptr}));
  }
  EXPECT_FALSE(selecting.Done());  // a change alone never ends the select
  added.Set();
  const SelectResults& results = selecting.Join();
  EXPECT_TRUE(selecting.Ok());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].selectable, &added);
  EXPECT_EQ(results[0].user_data, 7u);
}

TEST(ThreadSafeSelector, ChangesCorrectGatheredResults) {
  struct Case {
    const char* name;
    bool remove;  // else modify to a mask without the ready kind
  };
  for (Case c : {Case{"remove", true}, Case{"modify", false}}) {
    SCOPED_TRACE(c.name);
    ThreadSafeSelector selector;
    EventHandle gathered, later;
    {
      ScopedLock hold(&selector);
      ASSERT_TRUE(selector.Add(&gathered, {SELECT_READ, 1, nullptr}));
      ASSERT_TRUE(selector.Add(&later, {SELECT_READ, 2, nullptr}));
    }
    SelectingThread selecting(selector, kTimeInfinite);
    {
      ScopedLock hold(&selector);
      // Ready while this thread holds the lock: the selecting thread gathers it and then
      // has to claim the lock back, during which the change reaches it.
      gathered.Set();
      AwaitReclaim(selector);
      if (c.remove)
        ASSERT_TRUE(selector.Remove(&gathered));
      else
        ASSERT_TRUE(selector.Modify(&gathered, {0, 1, nullptr}));
    }
    later.Set();
    const SelectResults& results = selecting.Join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].selectable, &later);
  }
}

TEST(ThreadSafeSelector, RemoveAllDuringSelectEmptiesTheSet) {
  ThreadSafeSelector selector;
  EventHandle a, b;
  {
    ScopedLock hold(&selector);
    ASSERT_TRUE(selector.Add(&a, {SELECT_READ, 1, nullptr}));
    ASSERT_TRUE(selector.Add(&b, {SELECT_READ, 2, nullptr}));
  }
  SelectingThread selecting(selector, 20);
  {
    ScopedLock hold(&selector);
    a.Set();
    ASSERT_TRUE(selector.RemoveAll());
    EXPECT_EQ(selector.Count(), 0u);
  }
  EXPECT_TRUE(selecting.Join().empty());
  EXPECT_FALSE(a.HasOwner());
}

TEST(ThreadSafeSelector, LockersStepAsideWhileTheSelectingThreadReclaims) {
  ThreadSafeSelector selector;
  EventHandle ready;
  {
    ScopedLock hold(&selector);
    ASSERT_TRUE(selector.Add(&ready, {SELECT_READ, 1, nullptr}));
  }
  for (int round = 0; round < 20; ++round) {
    ready.Reset();
    SelectingThread selecting(selector, kTimeInfinite);
    std::atomic<int> lockedWhileSelectingOwned{0};
    std::thread rival;
    {
      ScopedLock hold(&selector);
      ready.Set();
      AwaitReclaim(selector);
      rival = std::thread([&] {
        selector.Lock();
        // The selecting thread had the lock first and released it, so its select is over.
        if (!selecting.Done()) lockedWhileSelectingOwned++;
        selector.Unlock();
      });
    }
    const SelectResults& results = selecting.Join();
    rival.join();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(lockedWhileSelectingOwned.load(), 0) << round;
  }
}
