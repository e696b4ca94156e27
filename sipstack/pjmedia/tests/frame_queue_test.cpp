/*
 * Pushes reference-counted images through a bounded, mutex-protected frame queue and counts how
 * many stay alive. The queue holds its own reference to each stored frame, and a frame handed out
 * carries another for the caller. The tests therefore check both the timestamps returned and the
 * number of living images, which shows a lost or surplus release. The last test does the same with
 * a producer and a consumer on separate threads.
 */
#include "pjmedia/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class CountedImage : public RefCountedVideoImage {
 public:
  explicit CountedImage(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  int AddRef() override { return ++refs_; }
  int Release() override {
    // Kept in a local because the object, and refs_ with it, is gone after the delete.
    int left = --refs_;
    if (left == 0) {
      --*alive_;
      delete this;
    }
    return left;
  }

 private:
  std::atomic<int>* alive_;
  std::atomic<int> refs_{1};
};

class FrameQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    q.mutex = &mutex;
  }
  // Drops the queue's references while the counter that the images decrement still exists.
  void TearDown() override { frame_queue_clear(&q); }
  // Pushes a frame and lets go of the producer's own reference.
  void push(uint64_t ts) {
    pjmedia_frame f;
    f.timestamp = ts;
    f.image = new CountedImage(&alive);
    ASSERT_EQ(frame_queue_push_back(&q, &f), PJ_SUCCESS);
    ref_frame_dec_ref(&f);
  }
  // Returns the timestamp of the first frame later than the given one and releases the reference
  // that came with it, so looking doesn't change the living count.
  std::optional<uint64_t> next(uint64_t after) {
    auto f = frame_queue_first_greater(&q, &after);
    if (!f) return std::nullopt;
    uint64_t ts = f->timestamp;
    ref_frame_dec_ref(&*f);
    return ts;
  }
  std::mutex mutex;
  frame_queue q;
  std::atomic<int> alive{0};  // images are freed on either thread
};

TEST_F(FrameQueue, KeepsTheNewestFrames) {
  ASSERT_EQ(frame_queue_init(&q, 2), PJ_SUCCESS);
  for (uint64_t ts : {10, 20, 30}) push(ts);
  // The push of 30 released the oldest frame, 10, to stay within two.
  EXPECT_EQ(alive, 2);
  EXPECT_EQ(next(0), 20u);
  EXPECT_EQ(next(20), 30u);
  // The comparison is strict: the newest timestamp itself finds nothing.
  EXPECT_EQ(next(30), std::nullopt);
}

TEST_F(FrameQueue, CapacityOneReplacesEveryFrame) {
  ASSERT_EQ(frame_queue_init(&q, 1), PJ_SUCCESS);
  for (uint64_t ts : {5, 6, 7}) {
    push(ts);
    EXPECT_EQ(q.count, 1u);
    EXPECT_EQ(next(0), ts);
  }
  EXPECT_EQ(alive, 1);
}

TEST_F(FrameQueue, HandedOutFrameOutlivesTheQueue) {
  ASSERT_EQ(frame_queue_init(&q, 1), PJ_SUCCESS);
  push(1);
  uint64_t zero = 0;
  auto held = frame_queue_first_greater(&q, &zero);
  ASSERT_TRUE(held);
  push(2);
  EXPECT_EQ(alive, 2);  // the first image is still ours
  ref_frame_dec_ref(&*held);
  EXPECT_EQ(alive, 1);
}

TEST_F(FrameQueue, ClearDropsEveryReference) {
  ASSERT_EQ(frame_queue_init(&q, 5), PJ_SUCCESS);
  for (uint64_t ts : {1, 2, 3}) push(ts);
  EXPECT_EQ(alive, 3);
  EXPECT_EQ(frame_queue_clear(&q), PJ_SUCCESS);
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(q.count, 0u);
}

TEST_F(FrameQueue, ArgumentChecks) {
  pjmedia_frame plain;
  frame_queue no_mutex;
  EXPECT_EQ(frame_queue_init(&no_mutex, 2), PJ_EINVAL);
  EXPECT_EQ(frame_queue_init(nullptr, 2), PJ_EINVAL);
  ASSERT_EQ(frame_queue_init(&q, 2), PJ_SUCCESS);
  EXPECT_EQ(frame_queue_push_back(&q, &plain), PJ_EINVAL);
  EXPECT_EQ(frame_queue_push_back(&q, nullptr), PJ_EINVAL);
  EXPECT_EQ(frame_queue_first_greater(&q, nullptr), std::nullopt);
  EXPECT_EQ(frame_queue_clear(&no_mutex), PJ_EINVAL);
}

TEST_F(FrameQueue, ProducerAndConsumerThreads) {
  ASSERT_EQ(frame_queue_init(&q, 3), PJ_SUCCESS);
  std::thread producer([&] {
    for (uint64_t ts = 1; ts <= 2000; ++ts) push(ts);
  });
  uint64_t last = 0;
  // The consumer may miss frames when the producer overtakes it, but 2000 is pushed last and stays
  // in the queue, so the loop ends.
  while (last < 2000) {
    if (auto ts = next(last)) {
      EXPECT_GT(*ts, last);
      last = *ts;
    }
  }
  producer.join();
  frame_queue_clear(&q);
  EXPECT_EQ(alive, 0);
}

}  // namespace
