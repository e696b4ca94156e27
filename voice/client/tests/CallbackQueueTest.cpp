/*
 * Checks a queue that collects callbacks from other threads and runs them on the thread that calls
 * runAll. Posting sets an event on which the host waits, and a run takes only what was queued when
 * it began. Callbacks can also be dropped unrun, by owner or all at once. The helper callbacks
 * write to shared string lists, so the tests can compare which ran, which were deleted and in what
 * order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "voice/client/CallbackQueue.h"

namespace OVCL {
namespace {

bool IsSet(CallbackQueue& queue) { return queue.event().Wait(0); }

// Records its name when run and when deleted, so unrun deletions show.
class Recorder : public DeferredCallback {
 public:
  // A null deleted list turns off the recording of deletions. The lists are borrowed and must
  // outlive the callback, since the destructor may write to one.
  Recorder(const void* owner, std::string name, std::vector<std::string>* ran, std::vector<std::string>* deleted)
      : DeferredCallback(owner), name_(std::move(name)), ran_(ran), deleted_(deleted) {}
  ~Recorder() override {
    if (deleted_ != nullptr) deleted_->push_back(name_);
  }
  void Run() override { ran_->push_back(name_); }

 private:
  std::string name_;
  std::vector<std::string>* ran_;
  std::vector<std::string>* deleted_;
};

// Posts a new callback to the queue that is running it, so post must work on the same thread in
// the middle of runAll.
class Reposter : public DeferredCallback {
 public:
  Reposter(CallbackQueue* queue, std::vector<std::string>* ran) : DeferredCallback(nullptr), queue_(queue), ran_(ran) {}
  void Run() override {
    ran_->push_back("reposter");
    queue_->post(new Recorder(nullptr, "late", ran_, nullptr));
  }

 private:
  CallbackQueue* queue_;
  std::vector<std::string>* ran_;
};

TEST(OvclCallbackQueue, NullPostAndEmptyRunAll) {
  CallbackQueue queue;
  EXPECT_FALSE(queue.post(nullptr));
  EXPECT_FALSE(IsSet(queue));
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.post(new Recorder(nullptr, "a", &ran, nullptr)));
  EXPECT_FALSE(queue.post(nullptr));
  EXPECT_TRUE(IsSet(queue));  // a null post leaves a set event set
  queue.runAll();
  EXPECT_FALSE(IsSet(queue));
  // Sets the event by hand with nothing queued, as a spurious wake-up would find it.
  ASSERT_TRUE(queue.event().Set());
  queue.runAll();  // nothing queued: only the event is reset
  EXPECT_FALSE(IsSet(queue));
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
}

TEST(OvclCallbackQueue, CallbackPostedWhileRunningWaitsForNextRun) {
  CallbackQueue queue;
  std::vector<std::string> ran;
  queue.post(new Reposter(&queue, &ran));
  queue.post(new Recorder(nullptr, "after", &ran, nullptr));
  queue.runAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"reposter", "after"}));
  // The late callback has to leave the event set, or a host that sleeps on it would not wake to
  // run it.
  EXPECT_TRUE(IsSet(queue));
  EXPECT_EQ(queue.size(), 1u);
  queue.runAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"reposter", "after", "late"}));
  EXPECT_FALSE(IsSet(queue));
}

TEST(OvclCallbackQueue, RemoveOwnerAndResetDropUnrun) {
  CallbackQueue queue;
  // Only the addresses of these variables matter: they serve as owner tags and their values are
  // not read.
  int client = 0, other = 0, manager = 0;
  std::vector<std::string> ran, deleted;
  const char* names[] = {"c1", "o1", "c2", "m1", "o2", "c3"};
  const void* owners[] = {&client, &other, &client, &manager, &other, &client};
  for (int i = 0; i < 6; ++i) queue.post(new Recorder(owners[i], names[i], &ran, &deleted));
  // Deletes c1, c2 and c3 without running them and leaves the others in their posting order.
  queue.removeOwner(&client);
  EXPECT_EQ(deleted, (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(queue.size(), 3u);
  queue.runAll();
  EXPECT_EQ(ran, (std::vector<std::string>{"o1", "m1", "o2"}));

  ran.clear();
  deleted.clear();
  queue.post(new Recorder(&other, "x", &ran, &deleted));
  queue.post(new Recorder(&manager, "y", &ran, &deleted));
  queue.reset();
  EXPECT_FALSE(IsSet(queue));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(deleted, (std::vector<std::string>{"x", "y"}));
}

TEST(OvclCallbackQueue, AsyncResultCallsFunctionWhenThere) {
  CallbackQueue queue;
  // Static, because a lambda passed as a plain function pointer cannot capture a local. It is
  // cleared below so that a repeated run in one process starts empty.
  static std::vector<std::pair<int32_t, void*>> calls;
  calls.clear();
  int context = 0;
  queue.post(new AsyncResultCallback(nullptr, [](int32_t r, void* c) { calls.emplace_back(r, c); }, 13, &context));
  queue.post(new AsyncResultCallback(nullptr, nullptr, 0, nullptr));
  queue.runAll();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 13);
  EXPECT_EQ(calls[0].second, &context);
}

// Producers on library threads, the host draining on its own: each producer's order holds
// and nothing is lost.
TEST(OvclCallbackQueue, ConcurrentProducersKeepTheirOrder) {
  CallbackQueue queue;
  constexpr int kThreads = 4, kEach = 500;
  // Needs no lock: producers only pass its address along, and the one thread that calls runAll
  // does the writing.
  std::vector<std::string> ran;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, &ran, t] {
      for (int i = 0; i < kEach; ++i) queue.post(new Recorder(nullptr, std::to_string(t) + ":" + std::to_string(i), &ran, nullptr));
    });
  }
  std::atomic<bool> done{false};
  std::thread joiner([&] {
    for (auto& p : producers) p.join();
    // The flag must be set before the event. The draining thread may already be asleep on an empty
    // queue, and this last wake-up lets it see the flag and leave the loop.
    done = true;
    queue.event().Set();
  });
  while (!done || queue.size() > 0) {
    queue.event().Wait();
    queue.runAll();
  }
  // The joiner may still be inside Set when the loop ends, so it has to finish before the queue is
  // destroyed.
  joiner.join();
  queue.runAll();
  ASSERT_EQ(ran.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const std::string& name : ran) {
    // A name such as "2:37" is thread 2's callback 37. Reading one digit and skipping two
    // characters works for at most ten threads.
    int t = name[0] - '0';
    EXPECT_EQ(name.substr(2), std::to_string(next[t]++));
  }
}

}  // namespace
}  // namespace OVCL
