/*
 * Implements a reader/writer lock from a writer mutex, a guarded reader count and an event that is
 * set while the count is 0. A thread's first read passes briefly through the writer mutex to join
 * the count; deeper reads touch only a thread-local hold list. A writer waits for the event, then
 * keeps the mutex so that no new thread can join. Init must come before use, and a read must be
 * released on the thread that took it.
 */
#include "voice/engine/rwlock.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Per-thread, per-lock hold counts. Entries whose count drops to 0 are removed, so the list
// stays as short as the number of locks the thread holds at once.
struct HoldCount {
  uint64_t lock;
  int count;
};

thread_local std::vector<HoldCount> t_holds;

// Starts at 1, so the key 0 left by destroy matches no initialised lock.
std::atomic<uint64_t> g_next_lock_key{1};

int HeldReads(uint64_t key) {
  for (const auto& hold : t_holds)
    if (hold.lock == key) return hold.count;
  return 0;
}

// Removal moves the last entry into the gap, so the order of the list means nothing.
void SetHeldReads(uint64_t key, int count) {
  auto it = std::find_if(t_holds.begin(), t_holds.end(), [key](const HoldCount& h) { return h.lock == key; });
  if (it != t_holds.end()) {
    if (count == 0) {
      *it = t_holds.back();
      t_holds.pop_back();
    } else {
      it->count = count;
    }
    return;
  }
  if (count == 0) return;
  if (t_holds.capacity() == 0) t_holds.reserve(16);
  t_holds.push_back({key, count});
}

// The caller holds the writer mutex. Count and event change under one guard, or a late Set could
// mark the lock idle with a reader inside.
void JoinReaders(cdsp_rwlock* lock) {
  std::lock_guard<cdsp::CriticalSection> guard(lock->count_guard);
  if (lock->readers == 0) lock->idle.Reset();
  ++lock->readers;
}

}  // namespace

void cdsp_rwlock_init(cdsp_rwlock* lock) {
  lock->readers = 0;
  lock->nesting_slot = g_next_lock_key.fetch_add(1, std::memory_order_relaxed);
  lock->idle.Set();
}

void cdsp_rwlock_destroy(cdsp_rwlock* lock) { lock->nesting_slot = 0; }

int cdsp_rwlock_held_reads(const cdsp_rwlock* lock) { return HeldReads(lock->nesting_slot); }

void cdsp_rwlock_read(cdsp_rwlock* lock) {
  const int n = HeldReads(lock->nesting_slot);
  if (n == 0) {
    std::lock_guard<cdsp::RecursiveCriticalSection> writer(lock->writer);
    JoinReaders(lock);
  }
  SetHeldReads(lock->nesting_slot, n + 1);
}

int cdsp_rwlock_try_read(cdsp_rwlock* lock) {
  const int n = HeldReads(lock->nesting_slot);
  if (n == 0) {
    if (!lock->writer.try_lock()) return -1;
    JoinReaders(lock);
    lock->writer.unlock();
  }
  SetHeldReads(lock->nesting_slot, n + 1);
  return 0;
}

// Only the outermost release leaves the shared count; a release without a hold does nothing.
void cdsp_rwlock_read_done(cdsp_rwlock* lock) {
  const int n = HeldReads(lock->nesting_slot);
  if (n == 0) return;
  if (n == 1) {
    std::lock_guard<cdsp::CriticalSection> guard(lock->count_guard);
    if (--lock->readers == 0) lock->idle.Set();
  }
  SetHeldReads(lock->nesting_slot, n - 1);
}

void cdsp_rwlock_write(cdsp_rwlock* lock) {
  for (;;) {
    // Let a writer that is finishing go first.
    lock->writer.lock();
    lock->writer.unlock();
    lock->idle.Wait();
    lock->writer.lock();
    int readers;
    {
      std::lock_guard<cdsp::CriticalSection> guard(lock->count_guard);
      readers = lock->readers;
    }
    // A reader may have joined between the event and the lock, so the count decides. Returning
    // keeps the mutex locked until cdsp_rwlock_write_done.
    if (readers == 0) return;
    lock->writer.unlock();
  }
}

int cdsp_rwlock_try_write(cdsp_rwlock* lock) {
  if (!lock->writer.try_lock()) return -1;
  int readers;
  {
    std::lock_guard<cdsp::CriticalSection> guard(lock->count_guard);
    readers = lock->readers;
  }
  if (readers == 0) return 0;
  lock->writer.unlock();
  return -1;
}

void cdsp_rwlock_write_done(cdsp_rwlock* lock) { lock->writer.unlock(); }
