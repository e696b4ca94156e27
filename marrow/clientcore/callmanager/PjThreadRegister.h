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

// A registration whose descriptor lives in the process-wide list until freeThreadDescriptors,
// for threads the plug-in does not own (the voice engine's and the media transport's).
class PjThreadHandle {
 public:
  // Allocates a descriptor and registers, unless the thread is registered already.
  void pjThreadRegisterCached(const char* name);
  pj_thread_t* handle() const { return handle_; }

 private:
  pj_thread_t* handle_ = nullptr;
};

// Frees every descriptor that pjThreadRegisterCached allocated; threads registered with them
// must not call the stack afterwards.
void freeThreadDescriptors();
// Descriptors held in the list (for tests).
std::size_t cachedThreadDescriptorCount();

}  // namespace kst_loft
