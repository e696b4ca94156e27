/*
 * Implements a recursive lock that is also reference counted and runs registered handlers when the
 * last reference goes. The recursive mutex serialises the users, while stateLock covers the
 * bookkeeping for short moments and is not held while waiting for the mutex or running handlers.
 * Dropping the last reference runs the handlers under the mutex; the object is then deleted at
 * once, or by the final release if the same thread still holds it.
 */
#include <pj/errno.h>
#include <pj/lock.h>

#include <thread>
#include <utility>

struct pj_grp_lock_t {
    std::recursive_mutex mutex;
    std::mutex stateLock;  // guards the fields below
    // Starts at the creator's own reference.
    int refs = 1;
    int holds = 0;  // recursive holds of the owner
    std::thread::id owner;
    bool dead = false;  // handlers ran; freed by the last release
    std::vector<std::pair<void *, pj_grp_lock_handler>> handlers;
};

namespace {

void runHandlers(pj_grp_lock_t *lock) {
    std::vector<std::pair<void *, pj_grp_lock_handler>> handlers;
    {
        std::lock_guard g(lock->stateLock);
        // Taking the list out first lets a handler call back into functions that need stateLock
        // without deadlocking.
        handlers.swap(lock->handlers);
    }
    for (auto &[member, handler] : handlers)
        if (handler) handler(member);
}

}  // namespace

pj_status_t pj_grp_lock_create(pj_grp_lock_t **lock) {
    if (!lock) return PJ_EINVAL;
    *lock = new pj_grp_lock_t;
    return PJ_SUCCESS;
}

namespace {
// Records the calling thread as the holder once it has the mutex.
pj_status_t noteHeld(pj_grp_lock_t *lock) {
    std::lock_guard g(lock->stateLock);
    lock->owner = std::this_thread::get_id();
    ++lock->holds;
    return PJ_SUCCESS;
}
}  // namespace

pj_status_t pj_grp_lock_acquire(pj_grp_lock_t *lock) {
    if (!lock) return PJ_EINVAL;
    lock->mutex.lock();
    return noteHeld(lock);
}

pj_status_t pj_grp_lock_tryacquire(pj_grp_lock_t *lock) {
    if (!lock) return PJ_EINVAL;
    if (!lock->mutex.try_lock()) return PJ_EBUSY;
    return noteHeld(lock);
}

pj_status_t pj_grp_lock_release(pj_grp_lock_t *lock) {
    if (!lock) return PJ_EINVAL;
    bool free = false;
    {
        std::lock_guard g(lock->stateLock);
        // Checked before unlocking, because unlocking a recursive mutex from a thread that does
        // not own it is undefined.
        if (lock->holds == 0 || lock->owner != std::this_thread::get_id()) return PJ_EINVALIDOP;
        if (--lock->holds == 0) {
            lock->owner = {};
            // Read under stateLock but acted on after the mutex is unlocked, since a held mutex
            // must not be destroyed.
            free = lock->dead;
        }
    }
    lock->mutex.unlock();
    if (free) delete lock;
    return PJ_SUCCESS;
}

pj_status_t pj_grp_lock_add_ref(pj_grp_lock_t *lock) {
    if (!lock) return PJ_EINVAL;
    std::lock_guard g(lock->stateLock);
    if (lock->refs <= 0) return PJ_EGONE;
    ++lock->refs;
    return PJ_SUCCESS;
}

pj_status_t pj_grp_lock_dec_ref(pj_grp_lock_t *lock) {
    if (!lock) return PJ_EINVAL;
    {
        std::lock_guard g(lock->stateLock);
        if (lock->refs <= 0) return PJ_EGONE;
        // Once the count is 0, add_ref answers PJ_EGONE, so a handler cannot revive the object.
        if (--lock->refs > 0) return PJ_SUCCESS;
    }
    // Handlers run with the lock held so that no other thread enters the dying objects.
    lock->mutex.lock();
    runHandlers(lock);
    bool free;
    {
        std::lock_guard g(lock->stateLock);
        lock->dead = true;
        // The direct mutex lock above is not counted in holds, which therefore shows only this
        // thread's outer acquisitions. If it acquired twice before dropping the last reference,
        // holds is 2 here and the second release deletes the object.
        free = lock->holds == 0;
    }
    lock->mutex.unlock();
    if (free) delete lock;
    return PJ_SUCCESS;
}

int pj_grp_lock_get_ref(pj_grp_lock_t *lock) {
    if (!lock) return 0;
    std::lock_guard g(lock->stateLock);
    return lock->refs;
}

pj_status_t pj_grp_lock_add_handler(pj_grp_lock_t *lock, void *member, pj_grp_lock_handler handler) {
    if (!lock || !handler) return PJ_EINVAL;
    std::lock_guard g(lock->stateLock);
    for (auto &h : lock->handlers)
        if (h.first == member) {
            // There is one handler per member; adding again replaces the old one and keeps its
            // place in the order.
            h.second = std::move(handler);
            return PJ_SUCCESS;
        }
    lock->handlers.emplace_back(member, std::move(handler));
    return PJ_SUCCESS;
}

pj_status_t pj_grp_lock_del_handler(pj_grp_lock_t *lock, void *member) {
    if (!lock) return PJ_EINVAL;
    std::lock_guard g(lock->stateLock);
    for (auto it = lock->handlers.begin(); it != lock->handlers.end(); ++it)
        if (it->first == member) {
            lock->handlers.erase(it);
            return PJ_SUCCESS;
        }
    return PJ_ENOTFOUND;
}

// Gives up one reference only, so the lock lives on while others remain.
pj_status_t pj_grp_lock_destroy(pj_grp_lock_t *lock) { return pj_grp_lock_dec_ref(lock); }
