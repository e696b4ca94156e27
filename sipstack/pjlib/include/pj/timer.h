// Timer heap: one-shot timers ordered by due time on an injected clock. Not
// thread-safe by itself; the event loop that owns it runs it on one thread.
#pragma once

#include <pj/clock.h>
#include <pj/types.h>

#include <cstdint>
#include <functional>
#include <map>

struct pj_timer_heap_t;
struct pj_timer_entry;

using pj_timer_heap_callback = void (*)(pj_timer_heap_t *heap, pj_timer_entry *entry);

// A timer owned by its user; the heap only points at it while it is scheduled.
struct pj_timer_entry {
    void *user_data = nullptr;
    int id = 0;
    pj_timer_heap_callback cb = nullptr;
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
    std::size_t count() const { return timers_.size(); }
    const pj::Clock &clock() const { return clock_; }

private:
    // Key: due time, then a sequence number so equal times keep their order.
    using Key = std::pair<std::int64_t, std::uint64_t>;
    const pj::Clock &clock_;
    std::map<Key, pj_timer_entry *> timers_;
    std::map<std::uint64_t, std::int64_t> dueBySeq_;
    std::uint64_t nextSeq_ = 1;
};
