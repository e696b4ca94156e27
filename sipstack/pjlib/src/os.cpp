/*
 * Keeps a per-thread registration record in memory supplied by the caller, and offers a sleep for
 * pacing packets. The current record is found through a thread-local pointer, so each thread sees
 * its own registration only.
 */
#include "pj/os.h"

#include <cstring>
#include <new>

#include "pj/errno.h"

// The registration record laid into the caller's descriptor.
struct pj_thread_t {
    char name[32];
};
static_assert(sizeof(pj_thread_t) <= sizeof(pj_thread_desc));

namespace {
thread_local pj_thread_t *currentThread = nullptr;
}  // namespace

// The record lives inside desc, so desc must stay valid for as long as the thread may ask for its
// record. Registering again replaces the pointer.
pj_status_t pj_thread_register(const char *name, pj_thread_desc desc, pj_thread_t **thread) {
    if (!desc || !thread) return PJ_EINVAL;
    std::memset(desc, 0, sizeof(pj_thread_desc));
    auto *record = new (desc) pj_thread_t{};
    // Copies at most 31 characters; the zeroed record supplies the terminator.
    if (name) std::strncpy(record->name, name, sizeof(record->name) - 1);
    currentThread = record;
    *thread = record;
    return PJ_SUCCESS;
}

pj_bool_t pj_thread_is_registered() { return currentThread ? PJ_TRUE : PJ_FALSE; }

pj_thread_t *pj_thread_this() { return currentThread; }

const char *pj_thread_get_name(pj_thread_t *thread) { return thread ? thread->name : ""; }

#include "pj/log.h"

#include <sched.h>
#include <time.h>

#include <chrono>
#include <thread>

pj_status_t pj_thread_sleep_paced(unsigned usec) {
    if (usec == 0 || usec >= 1000) {
        // Whole milliseconds are slept and the rest is dropped: 2500 sleeps for 2 ms, while 0 just
        // yields.
        if (usec / 1000 == 0) sched_yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(usec / 1000));
        return PJ_SUCCESS;
    }
    auto stamp = [](std::int64_t *ns) {
        timespec ts{};
        if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return pj_get_os_error();
        *ns = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        return PJ_SUCCESS;
    };
    std::int64_t start = 0, now = 0;
    if (pj_status_t st = stamp(&start); st != PJ_SUCCESS) {
        sched_yield();
        return st;
    }
    unsigned yields = 0;
    // Below one millisecond the thread yields repeatedly until the monotonic clock has moved far
    // enough, at least once. This keeps a CPU busy but avoids the coarser timed sleep.
    do {
        sched_yield();
        ++yields;
        if (pj_status_t st = stamp(&now); st != PJ_SUCCESS) return st;
    } while (now - start < std::int64_t(usec) * 1000);
    PJ_LOG(5, ("os_core", "Packet Pacing: called pj_thread_sleep(0) %u times to sleep for %u usec", yields, usec));
    return PJ_SUCCESS;
}
