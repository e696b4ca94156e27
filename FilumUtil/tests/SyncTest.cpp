/*
 * Exercises the locking, thread-local, thread, event and semaphore wrappers with real threads and
 * waits. A refused call is often checked twice: by its return value, then by the calling thread's
 * last error, which has to be read on that same thread before another call replaces it. Callbacks
 * record what they saw in the globals gDestroyed and gSteps, which tests clear before counting
 * entries. Events, spins on shared values and joins put the threads in a known order, so no test
 * sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Event.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Semaphore.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/ThreadLocalStorage.h"

using namespace Filum::Util;

namespace {

// Stands in for a lock without ever blocking. Only successful acquisitions are counted, so locks
// minus unlocks is the number of holds outstanding. The counters are plain ints, so one instance
// belongs to one thread.
class CountingLock : public Lockable {
 public:
  void Lock(uint64_t) override { ++locks; }
  void Unlock(uint64_t) override { ++unlocks; }
  bool TryLock(uint64_t) override {
    if (!tryResult) return false;
    ++locks;
    return true;
  }
  int locks = 0, unlocks = 0;
  bool tryResult = true;
};

// The error is per thread: called inside a thread's lambda, this reports that thread's error and
// not the test's.
Error LastError() { return Error::FromThreadError(); }

}  // namespace

TEST(Locks, TimeoutConversion) {
  // Finite waits are capped at 0xFFFFFFFE because 0xFFFFFFFF means an endless wait to Win32. An
  // input of 0xFFFFFFFF milliseconds therefore loses one, negative inputs become 0, and only
  // kTimeInfinite maps to 0xFFFFFFFF.
  struct Case {
    int64_t in;
    uint32_t out;
  } cases[] = {{-5, 0},           {0, 0}, {1, 1}, {0xFFFFFFFE, 0xFFFFFFFE}, {0xFFFFFFFF, 0xFFFFFFFE},
               {5000000000, 0xFFFFFFFE}, {kTimeInfinite, 0xFFFFFFFF}};
  for (const Case& c : cases) EXPECT_EQ(ToWin32Timeout(c.in), c.out) << c.in;
}

TEST(Locks, ScopedLockReleasesExactlyItsHolds) {
  CountingLock target;
  {
    // The constructor takes the first hold; two Lock calls and one TryLock make four, and the
    // destructor has to give back all four.
    ScopedLock scope(&target);
    scope.Lock();
    scope.Lock();
    EXPECT_TRUE(scope.TryLock());
  }
  EXPECT_EQ(target.locks, 4);
  EXPECT_EQ(target.unlocks, 4);

  CountingLock refusing;
  refusing.tryResult = false;
  {
    // NoHold starts at zero holds and the refused TryLock adds none, so neither the explicit
    // Unlock nor the destructor may reach the target.
    ScopedLock scope(&refusing, ScopedLock::NoHold{});
    EXPECT_FALSE(scope.TryLock());
    scope.Unlock();
  }
  EXPECT_EQ(refusing.unlocks, 0);

  // With a null target Lock and Unlock do nothing, and TryLock reports false because nothing was
  // locked.
  ScopedLock none(nullptr);
  none.Lock();
  none.Unlock();
  EXPECT_FALSE(none.TryLock());

  CountingLock untouched;
  // This lock refuses three holds at once without taking even one, while asking for zero holds
  // succeeds trivially.
  EXPECT_FALSE(untouched.Acquire(3));
  EXPECT_TRUE(untouched.Acquire(0));
  EXPECT_EQ(untouched.locks, 0);
}

TEST(Locks, MutexIsRecursiveAndTryLockFailsAcrossThreads) {
  Mutex mutex;
  mutex.Lock();
  EXPECT_TRUE(mutex.TryLock());
  // The attempt has to come from another thread, since the owner's own TryLock succeeds by
  // recursion.
  std::thread([&] {
    SetThreadError(kNoError);
    EXPECT_FALSE(mutex.TryLock());
    EXPECT_EQ(LastError(), kErrorTimeout);
  }).join();
  mutex.Unlock();
  mutex.Unlock();
  // Two holds were taken, so the mutex is free for others only after both Unlock calls.
  std::thread([&] {
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
  }).join();
}

TEST(Locks, ConditionTimesOutHoldingTheMutex) {
  VistaCondition::Mutex mutex;
  VistaCondition condition(&mutex);
  mutex.Lock();
  EXPECT_FALSE(condition.Wait(0));
  EXPECT_EQ(LastError(), kErrorTimeout);
  // The refusal seen from a second thread shows that the timed-out wait took the mutex back before
  // returning, so the caller still owes the Unlock.
  std::thread([&] { EXPECT_FALSE(mutex.TryLock()); }).join();
  mutex.Unlock();

  // Written and read only under the mutex. If the signaller runs first, the loop below finds ready
  // already true and never waits, so a signal sent before the wait cannot hang the test.
  bool ready = false;
  std::thread signaller([&] {
    ScopedLock guard(&mutex);
    ready = true;
    condition.Signal();
  });
  {
    ScopedLock guard(&mutex);
    while (!ready) condition.Wait(kTimeInfinite);
  }
  signaller.join();
}

namespace {
std::vector<int*> gDestroyed;
// Records the address and frees nothing, because the tests pass addresses of local variables.
void RecordDestroy(void* value) { gDestroyed.push_back(static_cast<int*>(value)); }
}  // namespace

TEST(ThreadLocal, OwnedValuesAreDestroyedOnce) {
  gDestroyed.clear();
  int a = 1, b = 2;
  {
    ThreadLocalSlot slot(&RecordDestroy);
    ASSERT_TRUE(slot.Set(&a, true));
    // The flag decides the fate of the value being replaced: true destroys a here, while false
    // below drops b unrecorded. It does not mark the new value, so a, set with false, is still
    // destroyed by Free.
    ASSERT_TRUE(slot.Set(&b, true));
    ASSERT_EQ(gDestroyed.size(), 1u);
    EXPECT_EQ(gDestroyed[0], &a);
    ASSERT_TRUE(slot.Set(&a, false));  // forgets b without destroying it
    EXPECT_EQ(gDestroyed.size(), 1u);
    EXPECT_FALSE(slot.Allocate(&RecordDestroy));
    int c = 3;
    std::thread([&] { slot.Set(&c, true); }).join();  // a thread that leaves no exit path
    // Drops the earlier record of a, so the two entries counted next come from Free alone.
    gDestroyed.clear();
    EXPECT_TRUE(slot.Free());
    ASSERT_EQ(gDestroyed.size(), 2u);  // a and c, in pointer order
    // The relative addresses of two locals are unspecified, so the test checks the order without
    // naming which comes first.
    EXPECT_LT(gDestroyed[0], gDestroyed[1]);
  }

  ThreadLocalSlot unowned(nullptr);
  ASSERT_TRUE(unowned.Set(&a, true));
  // Without a destroy function ClearCurrent still succeeds but leaves the stored pointer in place.
  EXPECT_TRUE(unowned.ClearCurrent());
  EXPECT_EQ(unowned.Get(), &a);
  bool arranged = false;
  EXPECT_TRUE(unowned.IsCleanupArranged(&arranged));
  EXPECT_TRUE(arranged);
}

TEST(ThreadLocal, TypedValuesAndNullRecords) {
  // The flag makes Get supply a zero value before any Set. Starting value at 7 shows that the
  // eager Get really wrote the 0.
  ThreadLocal<int> lazy(false), eager(true);
  int value = 7;
  EXPECT_FALSE(lazy.Get(value));
  EXPECT_TRUE(eager.Get(value));
  EXPECT_EQ(value, 0);
  bool arranged = false;
  ASSERT_TRUE(eager.IsCleanupArranged(&arranged));
  EXPECT_TRUE(arranged);
  EXPECT_TRUE(lazy.Set(5));
  EXPECT_TRUE(lazy.Get(value));
  EXPECT_EQ(value, 5);

  gDestroyed.clear();
  ThreadLocalSlot slot(&RecordDestroy);
  // A stored null still counts as a value: the destroy function is called once, with nullptr.
  ASSERT_TRUE(slot.Set(nullptr, true));
  EXPECT_TRUE(slot.ClearCurrent());
  ASSERT_EQ(gDestroyed.size(), 1u);
  EXPECT_EQ(gDestroyed[0], nullptr);
}

namespace {
std::vector<std::string> gSteps;
// Steps are appended on the ending thread while the test polls the vector, so both sides take this
// lock.
Mutex gStepsLock;
void Step(const std::string& step) {
  ScopedLock guard(&gStepsLock);
  gSteps.push_back(step);
}

struct ProbeSlot {
  static void Destroy(void* value) {
    delete static_cast<int*>(value);
    Step("tls");
  }
  ThreadLocalSlot slot{&Destroy};
};
// Lets the captureless run function reach a probe on the test's stack. The test waits for the
// "tls" step before that probe goes out of scope.
ProbeSlot* gProbe = nullptr;

class DetachingThread : public Thread {
 public:
  ~DetachingThread() override { Step("delete"); }
};
}  // namespace

TEST(Thread, StartJoinResults) {
  Thread thread([](Thread* self) { *static_cast<std::atomic<int>*>(self->Argument()) += 1; });
  EXPECT_FALSE(thread.Join());
  EXPECT_EQ(LastError(), UtilError::NO_EFFECT);
  EXPECT_FALSE(thread.SetPriority(kPriorityNormal));
  EXPECT_EQ(LastError().Code(), 13);

  std::atomic<int> counter{0};
  ASSERT_TRUE(thread.Start(&counter));
  EXPECT_NE(thread.ThreadId(), 0xFFFFFFFFu);
  EXPECT_TRUE(thread.SetPriority(9));
  // The run function ignores the request and finishes normally. What matters is that the next
  // Start clears it, as StopRequested shows below.
  thread.RequestStop();
  while (counter == 0) Thread::YieldThread();
  EXPECT_FALSE(thread.Start(&counter));  // finished but not joined
  EXPECT_EQ(LastError().Code(), 13);
  EXPECT_TRUE(thread.Join());
  EXPECT_FALSE(thread.Join());
  EXPECT_EQ(LastError(), UtilError::NO_EFFECT);
  ASSERT_TRUE(thread.Start(&counter));
  EXPECT_FALSE(thread.StopRequested());
  EXPECT_TRUE(thread.Join());
  EXPECT_EQ(counter, 2);
}

TEST(Thread, RefusesToJoinItselfOrADetachedThread) {
  struct SelfJoin {
    Error result;
    Event go, done;
  } selfJoin;
  Thread self([](Thread* t) {
    auto* s = static_cast<SelfJoin*>(t->Argument());
    s->go.Wait();  // Start holds the thread's lock until it returns
    t->Join();
    // Captured here because the failed Join left its error on this thread, where the test's thread
    // cannot read it.
    s->result = Error::FromThreadError();
    s->done.Set();
  });
  ASSERT_TRUE(self.Start(&selfJoin));
  selfJoin.go.Set();
  ASSERT_TRUE(selfJoin.done.Wait());
  ASSERT_TRUE(self.Join());
  EXPECT_EQ(selfJoin.result.Code(), 1131);

  struct Handshake {
    Event detached, release, exited;
  } handshake;
  Thread detached([](Thread* t) {
    auto* h = static_cast<Handshake*>(t->Argument());
    // False keeps the ending thread from deleting the object, which lives on the test's stack.
    t->Detach(false);
    h->detached.Set();
    h->release.Wait();
  });
  detached.SetExitFunction([](Thread* t) { static_cast<Handshake*>(t->Argument())->exited.Set(); });
  ASSERT_TRUE(detached.Start(&handshake));
  ASSERT_TRUE(handshake.detached.Wait());
  EXPECT_FALSE(detached.Join());
  EXPECT_EQ(LastError(), UtilError::NO_EFFECT);
  // The wait for exited that follows keeps handshake alive until the exit function has used it.
  handshake.release.Set();
  ASSERT_TRUE(handshake.exited.Wait());
}

TEST(Thread, DetachedExitPathOrder) {
  gSteps.clear();
  ProbeSlot probe;
  gProbe = &probe;
  // There is no matching delete here: Detach(true) hands the object to the ending thread. After
  // Start the pointer may already dangle, so the test does not touch it again.
  auto* thread = new DetachingThread();
  thread->SetRunFunction([](Thread* t) {
    gProbe->slot.Set(new int(1), true);
    t->Detach(true);
  });
  thread->SetExitFunction([](Thread* t) { Step("exit"); });
  ASSERT_TRUE(thread->Start());
  // The last step runs on the ending thread after the object is gone; wait for it.
  for (;;) {
    {
      ScopedLock guard(&gStepsLock);
      if (gSteps.size() == 3) break;
    }
    Thread::YieldThread();
  }
  EXPECT_EQ(gSteps, (std::vector<std::string>{"exit", "delete", "tls"}));
}

TEST(Events, WaitSemantics) {
  // The arguments are the initial state and whether a successful wait clears the event.
  Event manual(false, false);
  SetThreadError(kNoError);
  EXPECT_FALSE(manual.Wait(0));
  EXPECT_EQ(LastError(), kErrorTimeout);
  // A negative timeout acts as zero, so this polls and does not wait forever.
  EXPECT_FALSE(manual.Wait(-1));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));  // stays set
  Event automatic(true, true);
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));  // cleared by the wait

  SetThreadError(kNoError);
  EXPECT_EQ(Event::WaitAny({}, false, 0), -1);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);

  Event e0, e1, e2;
  e1.Set();
  EXPECT_EQ(Event::WaitAny({&e0, &e1, &e2}, false, 0), 1);
  // -1 stands for both a timeout and a refused call; the thread error tells them apart. Only e1 is
  // set here, so waiting for all three runs out after 10 ms.
  EXPECT_EQ(Event::WaitAny({&e0, &e1, &e2}, true, 10), -1);
  EXPECT_EQ(LastError(), kErrorTimeout);
  e0.Set();
  e2.Set();
  // Needs e1 to be set still: default events are not cleared by the earlier WaitAny. A completed
  // wait for all returns 0.
  EXPECT_EQ(Event::WaitAny({&e0, &e1, &e2}, true, 0), 0);

  std::vector<std::unique_ptr<Event>> many;
  std::vector<Event*> pointers;
  // Win32 waits on at most 64 handles at once, so 65 is the first count refused. Every event is
  // already set, so the -1 cannot be a timeout.
  for (int i = 0; i < 65; ++i) {
    many.push_back(std::make_unique<Event>(true, false));
    pointers.push_back(many.back().get());
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Event::WaitAny(pointers, false, 0), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("WaitForMultipleObjects"), std::string::npos);
}

TEST(Events, CrossThreadWakeUps) {
  // An auto-reset event releases one waiter per Set; all producers' sets are consumed.
  Event automatic(false, true);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      ASSERT_TRUE(automatic.Wait(kTimeInfinite));
      ++woken;
    });
  for (int i = 0; i < 4; ++i) {
    // Setting an auto-reset event that is still set has no further effect, so each Set must be
    // consumed before the next. The spin holds round i until woken moves past i.
    automatic.Set();
    while (woken.load() == i) Thread::YieldThread();
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);

  Event a, b;
  std::thread setter([&] {
    a.Set();
    b.Set();
  });
  EXPECT_EQ(Event::WaitAny({&a, &b}, true, kTimeInfinite), 0);
  setter.join();
}

TEST(Semaphores, CountsAndLimits) {
  Semaphore semaphore(0);
  SetThreadError(kNoError);
  EXPECT_FALSE(semaphore.TimedWait(0));
  EXPECT_EQ(LastError(), kErrorTimeout);
  std::thread releaser([&] { semaphore.Release(1); });
  EXPECT_TRUE(semaphore.Wait());
  releaser.join();

  // The count is back at 0 here, so this release fills it exactly to the maximum and one more must
  // be refused.
  ASSERT_TRUE(semaphore.Release(0x7FFFFFFF));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(semaphore.Release(1));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ReleaseSemaphore"), std::string::npos);
  EXPECT_EQ(LastError().Code(), 298);
  EXPECT_TRUE(semaphore.TimedWait(0));

  Semaphore many(0);
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i)
    producers.emplace_back([&] {
      for (int k = 0; k < 250; ++k) many.Release(1);
    });
  // Four producers release 250 each, which gives 1000 waits and then an empty semaphore. The
  // 10-second limit turns a lost release into a failure and not a hang.
  for (int k = 0; k < 1000; ++k) ASSERT_TRUE(many.TimedWait(10000));
  for (auto& t : producers) t.join();
  EXPECT_FALSE(many.TimedWait(0));
}
