/*
 * Exercises a bounded queue whose pops can wait, take batches and report a timeout, and whose
 * event tells a consumer that items are waiting. Single-threaded cases pin the limits and the
 * event's state; threaded ones check that a full queue admits a producer after a pop, and that
 * each producer's items arrive in order.
 */
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "Filum/Util/Error.h"
#include "Filum/Util/ThreadError.h"
#include "voice/client/BlockingQueue.h"

namespace OVCL {
namespace {

using Queue = BlockingQueue<int>;
constexpr int64_t kForever = Queue::kNoTimeLimit;

bool IsSet(Filum::Util::EventHandle& event) { return event.Wait(0); }

TEST(OvclBlockingQueue, PollsEventsAndPartialPops) {
  Queue queue;
  // The stray 99 shows that a pop which times out still empties the output list.
  std::list<int> out{99};
  // Clears the thread's error first, so the timeout read below must come from this pop.
  Filum::Util::SetThreadError(Filum::Util::kNoError);
  EXPECT_EQ(queue.PopUpTo(out, 0, -1), 0);
  EXPECT_TRUE(out.empty());
  Filum::Util::Error error;
  Filum::Util::GetThreadError(error);
  EXPECT_TRUE(error == Filum::Util::kErrorTimeout);
  EXPECT_FALSE(IsSet(queue.NotEmptyEvent()));

  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(queue.Push(i, 0));
  EXPECT_TRUE(IsSet(queue.NotEmptyEvent()));
  EXPECT_EQ(queue.PopUpTo(out, 0, 0), 0);  // n = 0 takes nothing, even with items waiting
  EXPECT_EQ(queue.PopUpTo(out, 0, 3), 3);
  EXPECT_EQ(out, (std::list<int>{1, 2, 3}));
  // One item is still queued, so the event stays set; only the pop that takes the last item clears
  // it.
  EXPECT_TRUE(IsSet(queue.NotEmptyEvent()));
  EXPECT_EQ(queue.Count(), 1u);
  EXPECT_EQ(queue.PopUpTo(out, 0, 10), 1);
  EXPECT_EQ(out, (std::list<int>{4}));
  EXPECT_FALSE(IsSet(queue.NotEmptyEvent()));
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(OvclBlockingQueue, CapacityLimitsPushes) {
  Queue none(0);
  EXPECT_FALSE(none.Push(1, kForever));  // could never succeed: fails rather than hangs
  EXPECT_FALSE(none.Push(1, 0));

  Queue one(1);
  ASSERT_TRUE(one.Push(1, 0));
  EXPECT_FALSE(one.Push(2, 0));
  // A producer blocked on a full queue gets in once the consumer takes the item.
  std::thread producer([&one] { EXPECT_TRUE(one.Push(3, kForever)); });
  int value = 0;
  ASSERT_TRUE(one.Pop(value, kForever));
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(one.Pop(value, kForever));
  EXPECT_EQ(value, 3);
  producer.join();
  EXPECT_TRUE(one.IsEmpty());
}

TEST(OvclBlockingQueue, OwnsMoveOnlyItemsUntilPopped) {
  BlockingQueue<std::unique_ptr<int>> queue;
  auto item = std::make_unique<int>(7);
  ASSERT_TRUE(queue.Push(item, 0));
  // Pushing a named item moves from it, so the caller's pointer is left null.
  EXPECT_EQ(item, nullptr);
  queue.Push(std::make_unique<int>(8), 0);  // left queued: freed with the queue
  std::unique_ptr<int> out;
  ASSERT_TRUE(queue.Pop(out, 0));
  EXPECT_EQ(*out, 7);
}

TEST(OvclBlockingQueue, FourProducersOneWaitingConsumer) {
  Queue queue;
  constexpr int kThreads = 4, kEach = 2500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, t] {
      // The value encodes its producer: 5003 is item 3 of thread 2, since 5003 / 2500 is 2 with 3
      // left over.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue.Push(t * kEach + i, 0));
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  std::list<int> batch;
  while (received < kThreads * kEach) {
    // With a single consumer, nobody else can take the items between this wait and the pop.
    ASSERT_TRUE(queue.NotEmptyEvent().Wait());
    queue.PopUpTo(batch, kForever, -1);
    for (int value : batch) {
      int t = value / kEach;
      EXPECT_EQ(value % kEach, next[t]++);
      ++received;
    }
  }
  for (auto& p : producers) p.join();
  EXPECT_FALSE(IsSet(queue.NotEmptyEvent()));
}

}  // namespace
}  // namespace OVCL
