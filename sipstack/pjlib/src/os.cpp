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

pj_status_t pj_thread_register(const char *name, pj_thread_desc desc, pj_thread_t **thread) {
    if (!desc || !thread) return PJ_EINVAL;
    std::memset(desc, 0, sizeof(pj_thread_desc));
    auto *record = new (desc) pj_thread_t{};
    if (name) std::strncpy(record->name, name, sizeof(record->name) - 1);
    currentThread = record;
    *thread = record;
    return PJ_SUCCESS;
}

pj_bool_t pj_thread_is_registered() { return currentThread ? PJ_TRUE : PJ_FALSE; }

pj_thread_t *pj_thread_this() { return currentThread; }

const char *pj_thread_get_name(pj_thread_t *thread) { return thread ? thread->name : ""; }
