// Group lock: one recursive lock shared by several objects that call into each other
// (a TURN socket, its session, its transactions), with a reference count that keeps
// them alive while a callback still runs and destroy handlers that run when the last
// reference goes.
#pragma once

#include <pj/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct pj_grp_lock_t;

// Called once, in the order added, when the count reaches 0; `member` is the object
// that registered it.
using pj_grp_lock_handler = std::function<void(void *member)>;

// Creates a lock holding one reference (the creator's).
pj_status_t pj_grp_lock_create(pj_grp_lock_t **lock);
// Takes the lock; recursive on one thread.
pj_status_t pj_grp_lock_acquire(pj_grp_lock_t *lock);
// PJ_EBUSY when another thread holds it.
pj_status_t pj_grp_lock_tryacquire(pj_grp_lock_t *lock);
// Releasing the last hold after the last reference went destroys the lock.
pj_status_t pj_grp_lock_release(pj_grp_lock_t *lock);
pj_status_t pj_grp_lock_add_ref(pj_grp_lock_t *lock);
// At 0 the handlers run and the lock is freed, at once or when its holder releases it.
pj_status_t pj_grp_lock_dec_ref(pj_grp_lock_t *lock);
int pj_grp_lock_get_ref(pj_grp_lock_t *lock);
// One handler per member; adding it again replaces it.
pj_status_t pj_grp_lock_add_handler(pj_grp_lock_t *lock, void *member, pj_grp_lock_handler handler);
// PJ_ENOTFOUND when the member has none.
pj_status_t pj_grp_lock_del_handler(pj_grp_lock_t *lock, void *member);
// Drops the creator's reference.
pj_status_t pj_grp_lock_destroy(pj_grp_lock_t *lock);

namespace pj {
// Holds a group lock for a scope.
class GrpLockGuard {
public:
    explicit GrpLockGuard(pj_grp_lock_t *lock) : lock_(lock) { pj_grp_lock_acquire(lock_); }
    ~GrpLockGuard() { pj_grp_lock_release(lock_); }
    GrpLockGuard(const GrpLockGuard &) = delete;
    GrpLockGuard &operator=(const GrpLockGuard &) = delete;

private:
    pj_grp_lock_t *lock_;
};

// A recursive lock that knows how deep its holder holds it, so that a thread waiting for
// work done under the lock elsewhere can let go of every hold and take them back after.
class RecursiveLock {
public:
    void lock() {
        mutex_.lock();
        noteHeld();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        noteHeld();
        return true;
    }
    void unlock() {
        if (--holds_ == 0) owner_.store(std::thread::id{}, std::memory_order_relaxed);
        mutex_.unlock();
    }
    // The calling thread's holds (0 when it holds none).
    unsigned holdsOfCaller() const {
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? holds_ : 0;
    }
    // Lets go of every hold of the calling thread; reacquire() takes the count back.
    unsigned releaseAll() {
        const unsigned n = holdsOfCaller();
        for (unsigned i = 0; i < n; ++i) unlock();
        return n;
    }
    void reacquire(unsigned holds) {
        for (unsigned i = 0; i < holds; ++i) lock();
    }

private:
    void noteHeld() {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++holds_;
    }
    std::recursive_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    unsigned holds_ = 0;  // written by the holder only
};

// Lets go of every hold the calling thread has on a lock for a scope.
class ReleasedLock {
public:
    explicit ReleasedLock(RecursiveLock &lock) : lock_(lock), holds_(lock.releaseAll()) {}
    ~ReleasedLock() { lock_.reacquire(holds_); }
    ReleasedLock(const ReleasedLock &) = delete;
    ReleasedLock &operator=(const ReleasedLock &) = delete;

private:
    RecursiveLock &lock_;
    unsigned holds_;
};
}  // namespace pj
