// The list lock: a reader/writer lock whose read side nests per thread. A thread that
// already holds the read side never waits again, even while a writer waits, so per-block
// calls can take the same lock at several depths; new readers wait behind a writer, so a
// close is never starved. A thread holding the read side must not ask for the write side.
#pragma once

#include <cstdint>

#include "voice/engine/critical_section.h"

struct cdsp_rwlock {
  cdsp::RecursiveCriticalSection writer;  // held by a writer for its whole hold
  cdsp::CriticalSection count_guard;      // guards readers
  int32_t readers = 0;                    // threads that hold the read side
  uint64_t nesting_slot = 0;              // key of this lock's per-thread hold count
  cdsp::ManualResetEvent idle{true};      // signalled exactly when readers is 0
};

void cdsp_rwlock_init(cdsp_rwlock* lock);
void cdsp_rwlock_destroy(cdsp_rwlock* lock);
void cdsp_rwlock_read(cdsp_rwlock* lock);
int cdsp_rwlock_try_read(cdsp_rwlock* lock);  // 0, or -1 when it would wait
void cdsp_rwlock_read_done(cdsp_rwlock* lock);
void cdsp_rwlock_write(cdsp_rwlock* lock);
int cdsp_rwlock_try_write(cdsp_rwlock* lock);  // 0, or -1 when it would wait
void cdsp_rwlock_write_done(cdsp_rwlock* lock);

// How often the calling thread holds the read side of the lock.
int cdsp_rwlock_held_reads(const cdsp_rwlock* lock);
