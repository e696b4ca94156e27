#include <pj/errno.h>
#include <pj/timer.h>

pj_status_t pj_timer_heap_t::schedule(pj_timer_entry *entry, std::int64_t delayMs) {
    if (!entry || delayMs < 0) return PJ_EINVAL;
    bool earliest;
    {
        std::lock_guard guard(mutex_);
        if (entry->_key != 0) return PJ_EINVALIDOP;
        std::int64_t due = clock_.nowMs() + delayMs;
        std::uint64_t seq = nextSeq_++;
        auto it = timers_.emplace(Key{due, seq}, entry).first;
        dueBySeq_.emplace(seq, due);
        entry->_key = seq;
        earliest = it == timers_.begin();
    }
    if (earliest && onEarlier_) onEarlier_();
    return PJ_SUCCESS;
}

int pj_timer_heap_t::cancel(pj_timer_entry *entry) {
    if (!entry) return 0;
    std::lock_guard guard(mutex_);
    if (entry->_key == 0) return 0;
    auto it = dueBySeq_.find(entry->_key);
    if (it == dueBySeq_.end()) {
        entry->_key = 0;
        return 0;
    }
    timers_.erase(Key{it->second, it->first});
    dueBySeq_.erase(it);
    entry->_key = 0;
    return 1;
}

pj_timer_entry *pj_timer_heap_t::takeDue(std::int64_t now, pj_grp_lock_t **held) {
    *held = nullptr;
    for (;;) {
        Key key;
        pj_grp_lock_t *lock;
        {
            std::lock_guard guard(mutex_);
            if (timers_.empty() || timers_.begin()->first.first > now) return nullptr;
            auto it = timers_.begin();
            key = it->first;
            lock = it->second->grp_lock;
            if (!lock || pj_grp_lock_add_ref(lock) != PJ_SUCCESS) {
                pj_timer_entry *entry = it->second;
                dueBySeq_.erase(key.second);
                timers_.erase(it);
                entry->_key = 0;
                if (lock) continue;  // its owner is gone: nothing to run it for
                return entry;
            }
        }
        // The owner's lock comes first, the heap's after it, as for a cancel under the
        // owner's lock; the timer may have been cancelled or moved meanwhile.
        pj_grp_lock_acquire(lock);
        {
            std::lock_guard guard(mutex_);
            auto it = timers_.find(key);
            if (it != timers_.end()) {
                pj_timer_entry *entry = it->second;
                dueBySeq_.erase(key.second);
                timers_.erase(it);
                entry->_key = 0;
                *held = lock;
                return entry;
            }
        }
        pj_grp_lock_release(lock);
        pj_grp_lock_dec_ref(lock);
    }
}

unsigned pj_timer_heap_t::poll() {
    unsigned ran = 0;
    const std::int64_t now = clock_.nowMs();
    pj_grp_lock_t *held = nullptr;
    while (pj_timer_entry *entry = takeDue(now, &held)) {
        ++ran;
        if (entry->cb) entry->cb(this, entry);
        if (held) {
            pj_grp_lock_release(held);
            pj_grp_lock_dec_ref(held);
        }
    }
    return ran;
}

std::int64_t pj_timer_heap_t::nextDelayMs() const {
    std::lock_guard guard(mutex_);
    if (timers_.empty()) return -1;
    std::int64_t d = timers_.begin()->first.first - clock_.nowMs();
    return d < 0 ? 0 : d;
}

std::size_t pj_timer_heap_t::count() const {
    std::lock_guard guard(mutex_);
    return timers_.size();
}
