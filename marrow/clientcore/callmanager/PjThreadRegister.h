// Registration of a thread the stack did not start, so that it may call into the stack.
#pragma once

#include "pj/os.h"

namespace kst_loft {

// Where one thread's registration lives; it must outlast the thread.
struct ThreadRegistration {
  pj_thread_desc descriptor{};
  pj_thread_t* handle = nullptr;
};

// Does nothing for a thread already registered; otherwise registers it under `name` and
// logs the outcome.
void pjThreadRegister(const char* name, ThreadRegistration& registration);

}  // namespace kst_loft
