#include <pj/errno.h>
#include <pj/timer.h>

pj_status_t pj_timer_heap_t::schedule(pj_timer_entry *entry, std::int64_t delayMs) {
    if (!entry || delayMs < 0) return PJ_EINVAL;
    if (entry->_key != 0) return PJ_EINVALIDOP;
    std::int64_t due = clock_.nowMs() + delayMs;
    std::uint64_t seq = nextSeq_++;
    timers_.emplace(Key{due, seq}, entry);
    dueBySeq_.emplace(seq, due);
    entry->_key = seq;
    return PJ_SUCCESS;
}

int pj_timer_heap_t::cancel(pj_timer_entry *entry) {
    if (!entry || entry->_key == 0) return 0;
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

unsigned pj_timer_heap_t::poll() {
    unsigned ran = 0;
    std::int64_t now = clock_.nowMs();
    // A callback may schedule or cancel others, so re-read the front each time.
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto it = timers_.begin();
        pj_timer_entry *entry = it->second;
        dueBySeq_.erase(it->first.second);
        timers_.erase(it);
        entry->_key = 0;
        ++ran;
        if (entry->cb) entry->cb(this, entry);
    }
    return ran;
}

std::int64_t pj_timer_heap_t::nextDelayMs() const {
    if (timers_.empty()) return -1;
    std::int64_t d = timers_.begin()->first.first - clock_.nowMs();
    return d < 0 ? 0 : d;
}
