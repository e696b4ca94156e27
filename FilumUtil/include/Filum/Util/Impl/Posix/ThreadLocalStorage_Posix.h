// Thin wrappers of the platform's thread-local keys. Each reports its failure on the
// standard error stream; none sets the thread's last error, which lives in such a key.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace Filum::Util {

inline constexpr char kThreadLocalSource[] = "FilumUtil/include/Filum/Util/Impl/Posix/ThreadLocalStorage_Posix";

bool ThreadLocalAlloc(uint32_t* key);
bool ThreadLocalFree(uint32_t key);
bool ThreadLocalSet(uint32_t key, void* data_in);
// Null both when the thread has no value and on failure (platform keys cannot fail to read).
inline void* ThreadLocalGet(uint32_t key) { return pthread_getspecific(static_cast<pthread_key_t>(key)); }

// Silent variants.
bool ThreadLocalAllocSilent(uint32_t* key);
bool ThreadLocalFreeSilent(uint32_t key);
bool ThreadLocalSetSilent(uint32_t key, void* data_in);

// The platform id of the calling thread.
uint32_t CurrentThreadId();

}  // namespace Filum::Util
