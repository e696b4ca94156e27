/*
 * Registers foreign threads with PJSIP and keeps their descriptors in one mutex-guarded list
 * shared by the whole process. The cached form stores the descriptor first and then registers with
 * it, so the memory outlives the calling function.
 */
#include "marrow/clientcore/callmanager/PjThreadRegister.h"

#include <deque>
#include <memory>
#include <mutex>

#include "talk/base/logging.h"

namespace kst_loft {
namespace {

struct DescriptorList {
  std::mutex lock;  // guards descriptors
  std::deque<std::unique_ptr<ThreadRegistration>> descriptors;
};

DescriptorList& descriptorList() {
  static DescriptorList* list = new DescriptorList;  // outlives every thread that registers
  return *list;
}

}  // namespace

void pjThreadRegister(const char* name, ThreadRegistration& registration) {
  if (pj_thread_is_registered()) return;
  if (pj_thread_register(name, registration.descriptor, &registration.handle) == PJ_SUCCESS) {
    LOG(LS_INFO) << "Thread is registered with PJSIP " << name;
  } else {
    LOG(LS_INFO) << "Thread is not registered with PJSIP";
  }
}

void PjThreadHandle::pjThreadRegisterCached(const char* name) {
  // Checked before allocating, so repeated calls from a registered thread add nothing to the list
  // and leave handle_ as it was.
  if (pj_thread_is_registered()) return;
  auto registration = std::make_unique<ThreadRegistration>();
  // The reference stays valid after the move, because the list takes over the pointer while the
  // object itself stays in place on the heap.
  ThreadRegistration& kept = *registration;
  {
    DescriptorList& list = descriptorList();
    std::lock_guard<std::mutex> lock(list.lock);
    list.descriptors.push_back(std::move(registration));
  }
  pjThreadRegister(name, kept);
  handle_ = kept.handle;
}

void freeThreadDescriptors() {
  DescriptorList& list = descriptorList();
  std::lock_guard<std::mutex> lock(list.lock);
  list.descriptors.clear();
}

std::size_t cachedThreadDescriptorCount() {
  DescriptorList& list = descriptorList();
  std::lock_guard<std::mutex> lock(list.lock);
  return list.descriptors.size();
}

}  // namespace kst_loft
