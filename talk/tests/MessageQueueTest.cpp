/*
 * Checks the order, timing, clearing and ownership of queued messages, first on a bare
 * MessageQueue and then on threads. Tests post to a Recorder, fetch with Get and hand over with
 * Dispatch, which calls the message's handler. A payload belongs to the queue until it is handed
 * out, and a counter of created and deleted payloads shows whether it was freed. Where delays must
 * elapse, a fake clock is advanced instead of waiting.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CountedPayload.h"
#include "platform/fake/FakeClock.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

using testing::CountedPayload;
using testing::PayloadCounter;

// Records the ids it receives and deletes payloads, as a handler must.
class Recorder : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    ids.push_back(msg->message_id);
    if (auto* p = dynamic_cast<CountedPayload*>(msg->pdata)) values.push_back(p->value);
    delete msg->pdata;
  }
  std::vector<std::uint32_t> ids;
  std::vector<int> values;
};

// A timeout of 0 makes Get return false as soon as nothing is due, so delayed messages whose time
// has not come stay queued.
void drain(MessageQueue& q, Recorder& r) {
  Message msg;
  while (q.Get(&msg, 0)) q.Dispatch(&msg);
}

TEST(MessageQueue, PostedThenDelayedInTimeOrder) {
  kst::platform::FakeClock clock;
  MessageQueue q;
  Recorder r;
  q.PostDelayed(300, &r, 30);
  q.PostDelayed(100, &r, 10);
  q.PostDelayed(100, &r, 11);  // same time: posting order
  q.Post(&r, 1);
  q.Post(&r, 2);
  drain(q, r);
  EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{1, 2}));
  // One millisecond short of the 100 ms delay nothing may come out; the next step lands exactly on
  // it, and 10 and 11 are due.
  clock.advanceMs(99);
  drain(q, r);
  EXPECT_EQ(r.ids.size(), 2u);
  clock.advanceMs(1);
  drain(q, r);
  EXPECT_EQ(r.ids, (std::vector<std::uint32_t>{1, 2, 10, 11}));
  clock.advanceMs(1000);
  drain(q, r);
  EXPECT_EQ(r.ids.back(), 30u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(MessageQueue, ClearByHandlerAndIdIncludingDelayedFreesPayloads) {
  kst::platform::FakeClock clock;
  PayloadCounter counter;
  Recorder a, b;
  {
    MessageQueue q;
    q.Post(&a, 1, new CountedPayload(counter, 1));
    q.Post(&a, 2, new CountedPayload(counter, 2));
    q.PostDelayed(50, &a, 1, new CountedPayload(counter, 3));
    q.PostDelayed(50, &a, 2, new CountedPayload(counter, 4));
    q.Post(&b, 1, new CountedPayload(counter, 5));
    q.PostDelayed(10, &b, 2, new CountedPayload(counter, 6));

    // Payloads 1 and 3 go here. The next call takes 2, 4 and 6, which leaves 5 alone.
    q.Clear(&a, 1);  // by handler and id, posted and delayed
    EXPECT_EQ(counter.deleted, 2);
    MessageList removed;
    q.Clear(nullptr, 2, &removed);  // any handler, id 2: handed back, not freed
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_EQ(counter.deleted, 2);
    for (auto& m : removed) delete m.pdata;

    clock.advanceMs(100);
    drain(q, b);
    EXPECT_EQ(b.values, (std::vector<int>{5}));
    q.PostDelayed(10, &a, 9, new CountedPayload(counter, 7));
    q.Post(&b, 9, new CountedPayload(counter, 8));
    q.Clear(&a);  // every id of a handler
    EXPECT_EQ(q.size(), 1u);
  }  // the queue's destructor frees what is left
  EXPECT_EQ(counter.deleted.load(), counter.created.load());
}

TEST(MessageQueue, QuitStopsGetAndLaterPostsAreFreed) {
  PayloadCounter counter;
  MessageQueue q;
  Recorder r;
  q.Post(&r, 1, new CountedPayload(counter, 1));
  // Message 1 stays queued through Quit, but Get refuses to hand it out until Restart. The two
  // posts after Quit are dropped and their payloads freed at once, which accounts for the count of
  // 2.
  q.Quit();
  Message msg;
  EXPECT_FALSE(q.Get(&msg, 0));
  q.Post(&r, 2, new CountedPayload(counter, 2));
  q.PostDelayed(5, &r, 3, new CountedPayload(counter, 3));
  EXPECT_EQ(counter.deleted, 2);
  q.Restart();
  ASSERT_TRUE(q.Get(&msg, 0));
  EXPECT_EQ(msg.message_id, 1u);
  delete msg.pdata;
}

// The handler named gone is destroyed with a posted and a delayed message outstanding; had they
// stayed, the queue would later call a dead object.
TEST(MessageQueue, DestroyedHandlerTakesItsMessagesAlong) {
  PayloadCounter counter;
  MessageQueue q;
  Recorder keep;
  {
    Recorder gone;
    q.Post(&gone, 1, new CountedPayload(counter, 1));
    q.PostDelayed(1000, &gone, 2, new CountedPayload(counter, 2));
    q.Post(&keep, 3);
  }
  EXPECT_EQ(counter.deleted, 2);
  drain(q, keep);
  EXPECT_EQ(keep.ids, (std::vector<std::uint32_t>{3}));
}

TEST(MessageQueue, PeekLeavesTheMessageForGet) {
  MessageQueue q;
  Recorder r;
  Message msg;
  EXPECT_FALSE(q.Peek(&msg, 0));
  q.Post(&r, 7);
  q.Post(&r, 8);
  ASSERT_TRUE(q.Peek(&msg, 0));
  EXPECT_EQ(msg.message_id, 7u);
  ASSERT_TRUE(q.Get(&msg, 0));
  EXPECT_EQ(msg.message_id, 7u);
  ASSERT_TRUE(q.Get(&msg, 0));
  EXPECT_EQ(msg.message_id, 8u);
}

TEST(Thread, CurrentThreadAndAutoThread) {
  EXPECT_EQ(Thread::Current(), nullptr);
  {
    AutoThread main;
    EXPECT_EQ(Thread::Current(), &main);
    EXPECT_TRUE(main.IsCurrent());
    {
      // The inner object neither takes over as current nor clears the current thread when it goes;
      // main does that at the end of its own block.
      AutoThread second;  // the thread already has one
      EXPECT_EQ(Thread::Current(), &main);
    }
    EXPECT_EQ(Thread::Current(), &main);
  }
  EXPECT_EQ(Thread::Current(), nullptr);
}

// A handler that answers on the thread it runs on and reports which thread that was.
class WhereAmI : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    // Set before the reply is posted, so the test may read it once the reply has arrived.
    current = Thread::Current();
    delete msg->pdata;
    reply->Post(replyTo, msg->message_id);
  }
  Thread* current = nullptr;
  Thread* reply = nullptr;
  MessageHandler* replyTo = nullptr;
};

TEST(Thread, StartedThreadRunsItsMessagesUntilStopped) {
  AutoThread main;
  Recorder replies;
  Thread worker;
  worker.SetName("Worker", nullptr);
  WhereAmI handler;
  handler.reply = &main;
  handler.replyTo = &replies;
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start());
  worker.Post(&handler, 5);
  Message msg;
  // Waits up to ten seconds, but returns when the worker's reply arrives in main's queue; main
  // then delivers it to replies.
  ASSERT_TRUE(main.Get(&msg, 10000));
  main.Dispatch(&msg);
  EXPECT_EQ(replies.ids, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(handler.current, &worker);
  worker.Stop();
  EXPECT_FALSE(worker.started());
}

}  // namespace
}  // namespace talk_base
