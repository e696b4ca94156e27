/*
 * Exercises a pool of fixed slots and the read/write locks under it: first the slot bookkeeping on
 * one thread, then removals that meet holders on other threads. The concurrent tests put Tracked
 * objects into the fixture engine's pools; the remover marks each one dead and deletes it straight
 * after removal, so a hold that failed to delay the removal would show up as kDead or as a touch
 * of freed memory. Promises step the threads through a fixed order, and blocking removals run
 * under std::async so that a test can see them still waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "voice/engine/engine_objects.h"
#include "voice/engine/pool.h"
#include "voice/engine/rwlock.h"
#include "voice/engine/tests/EngineFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAlive = 0xA11CE;
constexpr uint32_t kDead = 0xDEAD;

// An object that lives in a slot; it is marked dead and freed right after its removal.
struct Tracked {
  // Atomic because holders read it on their own threads while a remover may write kDead.
  std::atomic<uint32_t> magic{kAlive};
  std::atomic<uint64_t> uses{0};
};

// Blocks until the future is ready; a wait that cannot finish shows as a test time-out.
template <class T>
bool StillWaiting(std::future<T>& future) {
  // A remove that is late to start also counts as waiting, so a slow machine can hide an early
  // return but cannot fail a correct pool.
  return future.wait_for(20ms) == std::future_status::timeout;
}

struct OneHolder {
  std::promise<void> holding, release;
};

TEST(SlotPool, InsertFillsTheLowestFreeSlot) {
  cdsp_pool* pool = nullptr;
  ASSERT_EQ(cdsp_pool_create(&pool, 5, sizeof(int)), 0);
  // Slot i gets the value 100 + i, which is why the removal of slot 2 further down gives back 102.
  for (int i = 0; i < 5; ++i) {
    int32_t index = -1;
    const int value = 100 + i;
    ASSERT_EQ(cdsp_pool_insert(pool, &value, &index), 0);
    EXPECT_EQ(index, i);
  }
  const int extra = 7;
  int32_t index = -1;
  // A full pool refuses with -3 and its count stays at 5.
  EXPECT_EQ(cdsp_pool_insert(pool, &extra, &index), -3);
  EXPECT_EQ(cdsp_pool_count(pool), 5u);

  int removed = 0;
  ASSERT_EQ(cdsp_pool_remove(pool, 2, &removed), 0);
  EXPECT_EQ(removed, 102);
  // An emptied slot and an index outside 0 to 4 give the same result, -2.
  EXPECT_EQ(cdsp_pool_remove(pool, 2, &removed), -2);
  EXPECT_EQ(cdsp_pool_remove(pool, 5, &removed), -2);
  EXPECT_EQ(cdsp_pool_remove(pool, -1, &removed), -2);
  EXPECT_EQ(cdsp_pool_acquire(pool, 2, true), nullptr);
  EXPECT_EQ(cdsp_pool_count(pool), 4u);
  // Slot 2 is the only hole among five, so the insert has to return it.
  ASSERT_EQ(cdsp_pool_insert(pool, &extra, &index), 0);
  EXPECT_EQ(index, 2);
  auto* element = static_cast<int*>(cdsp_pool_acquire(pool, 2, false));
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(*element, 7);
  cdsp_pool_release(pool, 2);
  EXPECT_EQ(cdsp_pool_acquire(pool, 5, true), nullptr);
  cdsp_pool_destroy(pool);

  // A pool of capacity 0 is valid and is full and empty at once: the insert reports -3 and the
  // count is 0.
  ASSERT_EQ(cdsp_pool_create(&pool, 0, sizeof(int)), 0);
  EXPECT_EQ(cdsp_pool_insert(pool, &extra, &index), -3);
  EXPECT_EQ(cdsp_pool_acquire(pool, 0, true), nullptr);
  EXPECT_EQ(cdsp_pool_count(pool), 0u);
  cdsp_pool_destroy(pool);
}

TEST(SlotPool, FailedAcquireLeavesNoHold) {
  cdsp_pool* pool = nullptr;
  ASSERT_EQ(cdsp_pool_create(&pool, 2, sizeof(int)), 0);
  const int value = 1;
  int32_t index = -1;
  ASSERT_EQ(cdsp_pool_insert(pool, &value, &index), 0);
  EXPECT_EQ(cdsp_pool_acquire(pool, 1, true), nullptr);  // empty slot
  // Reads the lock's hold count straight from the slot. A hold left behind by the failed acquire
  // would block the remove below, which runs on another thread.
  EXPECT_EQ(cdsp_rwlock_held_reads(&pool->slots[1].lock), 0);
  ASSERT_EQ(cdsp_pool_insert(pool, &value, &index), 0);
  // A remove from another thread is not delayed by the failed acquire.
  auto removed = std::async(std::launch::async, [pool] { return cdsp_pool_remove(pool, 1, nullptr); });
  EXPECT_EQ(removed.get(), 0);
  cdsp_pool_remove(pool, 0, nullptr);
  cdsp_pool_destroy(pool);
}

class SlotHolds : public cdsp_test::EngineFixture {};

TEST_F(SlotHolds, RemoveWaitsForEveryHoldIncludingNestedOnes) {
  auto* object = new Tracked;
  // The Tracked sits where the lane pointer goes. Once the record is in the pool, whoever removes
  // it owns the object and deletes it.
  cdsp_lane_record record{object, 0, 0, nullptr};
  int32_t lane = -1;
  ASSERT_EQ(cdsp_pool_insert(engine_->input_lanes, &record, &lane), 0);

  // The holder reports through holding once it has both holds; the two release promises then let
  // it drop them one at a time, so that the remove can be checked in between.
  std::promise<void> holding, release_once, release_twice;
  std::thread holder([&] {
    auto* held = static_cast<cdsp_lane_record*>(cdsp_pool_acquire(engine_->input_lanes, lane, true));
    auto* again = static_cast<cdsp_lane_record*>(cdsp_pool_acquire(engine_->input_lanes, lane, true));
    EXPECT_EQ(held, again);
    holding.set_value();
    release_once.get_future().wait();
    // Nested holds never wait, even while a remove waits for the slot.
    EXPECT_NE(cdsp_pool_acquire(engine_->input_lanes, lane, true), nullptr);
    // Drops only the third, extra hold. Two are still out, so the object must be alive on the next
    // line.
    cdsp_pool_release(engine_->input_lanes, lane);
    EXPECT_EQ(static_cast<Tracked*>(held->lane)->magic.load(), kAlive);
    cdsp_pool_release(engine_->input_lanes, lane);
    release_twice.get_future().wait();
    EXPECT_EQ(static_cast<Tracked*>(held->lane)->magic.load(), kAlive);
    cdsp_pool_release(engine_->input_lanes, lane);
  });
  holding.get_future().wait();
  auto removed = std::async(std::launch::async, [&] {
    cdsp_lane_record out{};
    // Returns only after the last hold is gone. That makes it correct to mark and delete the
    // object at once, while the holder thread is still running.
    const int result = cdsp_pool_remove(engine_->input_lanes, lane, &out);
    auto* gone = static_cast<Tracked*>(out.lane);
    gone->magic = kDead;
    delete gone;
    return result;
  });
  EXPECT_TRUE(StillWaiting(removed));
  release_once.set_value();
  EXPECT_TRUE(StillWaiting(removed)) << "one of two holds is still out";
  release_twice.set_value();
  EXPECT_EQ(removed.get(), 0);
  holder.join();
  EXPECT_EQ(cdsp_pool_acquire(engine_->input_lanes, lane, true), nullptr);
}

TEST_F(SlotHolds, TryWriteAgainstAReaderAnswersAtOnce) {
  std::promise<void> holding, done;
  std::thread reader([&] {
    // The read hold belongs to a second thread and lasts until done is set, so the try_write below
    // is certain to meet a reader.
    cdsp_rwlock_read(&engine_->input_list_lock);
    holding.set_value();
    done.get_future().wait();
    cdsp_rwlock_read_done(&engine_->input_list_lock);
  });
  holding.get_future().wait();
  EXPECT_EQ(cdsp_rwlock_try_write(&engine_->input_list_lock), -1);
  done.set_value();
  // The join guarantees that read_done has run; try_write does not wait and could otherwise still
  // find the reader.
  reader.join();
  ASSERT_EQ(cdsp_rwlock_try_write(&engine_->input_list_lock), 0);
  // The writer may also read the lock it holds, and another thread's try_read fails.
  cdsp_rwlock_read(&engine_->input_list_lock);
  cdsp_rwlock_read_done(&engine_->input_list_lock);
  // Needs a thread of its own, since the writer's thread may read. It is joined before write_done
  // so that the lock is surely still held during the attempt.
  std::thread([&] { EXPECT_EQ(cdsp_rwlock_try_read(&engine_->input_list_lock), -1); }).join();
  cdsp_rwlock_write_done(&engine_->input_list_lock);
  std::thread([&] {
    EXPECT_EQ(cdsp_rwlock_try_read(&engine_->input_list_lock), 0);
    cdsp_rwlock_read_done(&engine_->input_list_lock);
  }).join();
}

TEST_F(SlotHolds, RemovalsWaitWhileFourThreadsHoldLanesAndConferences) {
  constexpr int kLanes = 4, kConferences = 3;
  // Blocks that each device thread must finish before the first removal, so that the removals
  // start with all four loops running.
  constexpr uint64_t kWarmUp = 200;
  for (int i = 0; i < kLanes; ++i) {
    cdsp_lane_record record{new Tracked, 0, 0, nullptr};
    int32_t id = -1;
    ASSERT_EQ(cdsp_pool_insert(engine_->input_lanes, &record, &id), 0);
    ASSERT_EQ(id, i);
  }
  for (int i = 0; i < kConferences; ++i) {
    // The conference pool's element is the pointer itself, hence the &conf here and the
    // cdsp_conf** from acquire. The Tracked is cast only for storage and cast back before use.
    auto* conf = reinterpret_cast<cdsp_conf*>(new Tracked);
    int32_t id = -1;
    ASSERT_EQ(cdsp_pool_insert(engine_->conferences, &conf, &id), 0);
  }
  // Kept outside the Tracked objects, so the counts can still be read after the lanes are gone.
  std::atomic<uint64_t> blocks[kLanes] = {};
  std::atomic<int> used_after_removal{0};

  // Each device thread: its own lane for the block, then every conference in id order,
  // one of them twice (a nested hold).
  auto device_thread = [&](int lane) {
    // The loop ends only when the thread's own lane can no longer be acquired, so the closer must
    // remove each lane or the joins would hang.
    for (;;) {
      auto* record = static_cast<cdsp_lane_record*>(cdsp_pool_acquire(engine_->input_lanes, lane, true));
      if (!record) return;
      auto* own = static_cast<Tracked*>(record->lane);
      if (own->magic != kAlive) ++used_after_removal;
      for (int conf = 0; conf < kConferences; ++conf) {
        auto* slot = static_cast<cdsp_conf**>(cdsp_pool_acquire(engine_->conferences, conf, true));
        // Conferences are removed before the lanes, so a thread runs on for a while with some or
        // all of them missing.
        if (!slot) continue;
        auto* tracked = reinterpret_cast<Tracked*>(*slot);
        // The release is tied to a successful inner acquire, which keeps holds and releases in
        // balance.
        if (cdsp_pool_acquire(engine_->conferences, conf, true)) cdsp_pool_release(engine_->conferences, conf);
        if (tracked->magic != kAlive) ++used_after_removal;
        tracked->uses++;
        cdsp_pool_release(engine_->conferences, conf);
      }
      own->uses++;
      cdsp_pool_release(engine_->input_lanes, lane);
      blocks[lane]++;
    }
  };
  std::vector<std::thread> devices;
  for (int lane = 0; lane < kLanes; ++lane) devices.emplace_back(device_thread, lane);

  std::thread closer([&] {
    for (auto& count : blocks)
      while (count < kWarmUp) std::this_thread::yield();
    // The closer holds no slot while it waits for the device threads, so the two sides cannot wait
    // on each other in a circle.
    for (int conf = 0; conf < kConferences; ++conf) {
      cdsp_conf* out = nullptr;
      EXPECT_EQ(cdsp_pool_remove(engine_->conferences, conf, &out), 0);
      auto* tracked = reinterpret_cast<Tracked*>(out);
      tracked->magic = kDead;
      delete tracked;
    }
    for (int lane = 0; lane < kLanes; ++lane) {
      cdsp_lane_record out{};
      EXPECT_EQ(cdsp_pool_remove(engine_->input_lanes, lane, &out), 0);
      auto* tracked = static_cast<Tracked*>(out.lane);
      tracked->magic = kDead;
      delete tracked;
    }
  });
  closer.join();
  for (auto& device : devices) device.join();
  EXPECT_EQ(used_after_removal.load(), 0);
  EXPECT_EQ(cdsp_pool_count(engine_->conferences), 0u);
  EXPECT_EQ(cdsp_pool_count(engine_->input_lanes), 0u);
  for (auto& count : blocks) EXPECT_GE(count.load(), kWarmUp);
}

}  // namespace
