// Threads known to the stack. A thread that calls into the stack must be registered first;
// threads the stack starts itself are registered when they start. A registration records
// the thread's name in a descriptor that the caller keeps for the thread's lifetime.
#pragma once

#include "pj/types.h"

// Storage for one thread's registration: 256 bytes, owned by the caller.
using pj_thread_desc = long[256 / sizeof(long)];
struct pj_thread_t;

// Registers the calling thread under `name` (first 31 characters kept) using `desc`, and
// stores the thread's handle in *thread. PJ_EINVAL for a null descriptor or handle place.
pj_status_t pj_thread_register(const char *name, pj_thread_desc desc, pj_thread_t **thread);
// Whether the calling thread is registered.
pj_bool_t pj_thread_is_registered();
// The calling thread's handle, null when it is not registered.
pj_thread_t *pj_thread_this();
const char *pj_thread_get_name(pj_thread_t *thread);

// Sleeps `usec` microseconds. From 1000 on (and for 0) the whole milliseconds are slept;
// below a millisecond the time slice is yielded until the time has passed, which the
// video pacer needs. 0, or the failure of the time-stamp source.
pj_status_t pj_thread_sleep_paced(unsigned usec);
