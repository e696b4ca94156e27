// Threads and queues across threads: run under ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "CountedPayload.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

using testing::CountedPayload;
using testing::PayloadCounter;

// Payload of one post: sender is the posting thread's index, sequence its own count from 0, so
// thread 3 sends {3, 0}, {3, 1} and so on.
struct Item {
  int sender;
  int sequence;
};

// Runs on the receiving thread only; the test reads its record after the thread stopped.
class OrderRecorder : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    if (msg->message_id == 1) {
      auto* data = static_cast<TypedMessageData<Item>*>(msg->pdata);
      received[data->data().sender].push_back(data->data().sequence);
    }
    // The handler owns a delivered payload, so it is freed whatever the id; deleting a null
    // pointer does nothing.
    delete msg->pdata;
  }
  std::map<int, std::vector<int>> received;
};

TEST(ThreadConcurrency, PostsFromManyThreadsArriveOnceInOrderPerSender) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 2000;
  OrderRecorder recorder;
  Thread receiver;
  ASSERT_TRUE(receiver.Start());
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // s is captured by value because the loop goes on changing it while the threads start.
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) receiver.Post(&recorder, 1, new TypedMessageData<Item>({s, i}));
    });
  }
  // All 16000 posts must be queued before the quit message, or the receiver could stop with some
  // of them unhandled.
  for (auto& t : senders) t.join();
  // A last message lets the receiver quit once everything before it has been handled.
  class Quitter : public MessageHandler {
   public:
    void OnMessage(Message* msg) override { Thread::Current()->Quit(); }
  } quitter;
  receiver.Post(&quitter, 2);
  receiver.Join();

  ASSERT_EQ(recorder.received.size(), static_cast<size_t>(kSenders));
  for (auto& [sender, sequence] : recorder.received) {
    // The size is asserted before the loop indexes the vector. Together with sequence[i] == i it
    // rules out lost, repeated and swapped messages.
    ASSERT_EQ(sequence.size(), static_cast<size_t>(kPerSender)) << sender;
    for (int i = 0; i < kPerSender; ++i) ASSERT_EQ(sequence[i], i) << sender;
  }
}

class Deleter : public MessageHandler {
 public:
  void OnMessage(Message* msg) override {
    ++handled;
    delete msg->pdata;
  }
  std::atomic<int> handled{0};
};

TEST(ThreadConcurrency, ClearRemovesDelayedMessagesWhileOthersPost) {
  PayloadCounter counter;
  Deleter cleared, kept;
  Thread receiver;
  ASSERT_TRUE(receiver.Start());
  std::vector<std::thread> posters;
  for (int s = 0; s < 4; ++s) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        // The long delay keeps these from coming due during the test, so only a clear can remove
        // them; the zero expected in cleared.handled rests on that.
        receiver.PostDelayed(60000, &cleared, 7, new CountedPayload(counter, i));
        receiver.Post(&kept, 1, new CountedPayload(counter, i));
      }
    });
  }
  std::thread clearer([&] {
    for (int i = 0; i < 200; ++i) receiver.Clear(&cleared, 7);
  });
  for (auto& t : posters) t.join();
  clearer.join();
  // The racing clears may have ended before the last posts. With the posters joined, this one
  // meets a queue that gains no more messages for cleared.
  receiver.Clear(&cleared);
  receiver.Stop();
  receiver.Clear(nullptr);
  EXPECT_EQ(cleared.handled, 0);
  // Stop may end the thread before all 4 * 500 immediate messages are handled, so only the upper
  // bound is certain.
  EXPECT_LE(kept.handled, 2000);
  EXPECT_EQ(counter.deleted.load(), counter.created.load());
  EXPECT_EQ(counter.created.load(), 4000);
}

TEST(ThreadConcurrency, PayloadsFreedOnceWhenHandlersDieAndQueuesQuit) {
  PayloadCounter counter;
  {
    // The inner scope destroys the receiver before the counters are compared, while counter itself
    // outlives every payload.
    Thread receiver;
    ASSERT_TRUE(receiver.Start());
    auto handler = std::make_unique<Deleter>();
    std::vector<std::thread> posters;
    for (int s = 0; s < 4; ++s) {
      posters.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          receiver.Post(handler.get(), 1, new CountedPayload(counter, i));
          // i % 3 cycles the delays through 0, 1 and 2, mixing delayed messages with the immediate
          // ones while other threads still post.
          receiver.PostDelayed(i % 3, handler.get(), 2, new CountedPayload(counter, i));
        }
      });
    }
    for (auto& t : posters) t.join();
    receiver.Stop();  // quits with messages still queued
    handler.reset();  // takes its queued messages along
  }
  EXPECT_EQ(counter.deleted.load(), counter.created.load());
}

}  // namespace
}  // namespace talk_base
