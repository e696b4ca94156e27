// Timer heap: one-shot timers ordered by due time on an injected clock. Any thread may
// schedule and cancel while one thread polls. A timer that names its owner's group lock
// runs with that lock held, taken before the timer leaves the heap: an owner that
// cancels under its lock either removes the timer or waits until its callback is done,
// so the callback never meets a destroyed owner.
#pragma once

#include <pj/clock.h>
#include <pj/lock.h>
#include <pj/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

struct pj_timer_heap_t;
struct pj_timer_entry;

using pj_timer_heap_callback = void (*)(pj_timer_heap_t *heap, pj_timer_entry *entry);

// A timer owned by its user; the heap only points at it while it is scheduled.
struct pj_timer_entry {
    void *user_data = nullptr;
    int id = 0;
    pj_timer_heap_callback cb = nullptr;
    // The owner's group lock, held while the callback runs; none: runs without a lock.
    pj_grp_lock_t *grp_lock = nullptr;
    // Set while scheduled: the key of the entry in the heap.
    std::uint64_t _key = 0;
};

inline void pj_timer_entry_init(pj_timer_entry *entry, int id, void *user_data, pj_timer_heap_callback cb) {
    entry->id = id;
    entry->user_data = user_data;
    entry->cb = cb;
    entry->_key = 0;
}

struct pj_timer_heap_t {
public:
    explicit pj_timer_heap_t(const pj::Clock &clock) : clock_(clock) {}
    // PJ_EINVALIDOP when the entry is already scheduled.
    pj_status_t schedule(pj_timer_entry *entry, std::int64_t delayMs);
    // Returns 1 when the entry was scheduled and is now cancelled, else 0.
    int cancel(pj_timer_entry *entry);
    // Runs every due timer (in due order); returns how many ran.
    unsigned poll();
    // Milliseconds until the earliest timer (0 when due), -1 when none is scheduled.
    std::int64_t nextDelayMs() const;
    std::size_t count() const;
    const pj::Clock &clock() const { return clock_; }
    // Called (outside the heap's lock) when a timer becomes the earliest, so that a
    // poller waiting for the old earliest can wake.
    void set_on_earlier(std::function<void()> notify) { onEarlier_ = std::move(notify); }

private:
    // Key: due time, then a sequence number so equal times keep their order.
    using Key = std::pair<std::int64_t, std::uint64_t>;
    // Takes the next timer due by `now` off the heap with its group lock held (the
    // caller releases it); null when none is due.
    pj_timer_entry *takeDue(std::int64_t now, pj_grp_lock_t **held);

    const pj::Clock &clock_;
    mutable std::mutex mutex_;  // guards the maps and the entries' keys
    std::function<void()> onEarlier_;
    std::map<Key, pj_timer_entry *> timers_;
    std::map<std::uint64_t, std::int64_t> dueBySeq_;
    std::uint64_t nextSeq_ = 1;
};
