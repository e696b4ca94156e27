/*
 * Ties a selectable to at most one selector at a time and turns readiness into result entries.
 * Attaching stores the selector and its node and hands out the native data; detaching or reading
 * the node needs the same selector pointer. When a back-end finds a node ready, MarkReady merges
 * the event into a single entry for the node's root. NativeHandle adds a direct wait on one
 * descriptor.
 */
#include "Filum/Util/Selectable.h"

#include <poll.h>

#include <cerrno>
#include <ostream>
#include <typeinfo>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Selectable";
const char kNativeHandleSource[] = "FilumUtil/src/NativeHandle";

void SetUtilError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

}  // namespace

std::ostream& SelectorNode::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  out << prefix << "selector: " << static_cast<const void*>(selector) << "\n";
  out << prefix << "selectable: \n";
  if (selectable != nullptr) selectable->Dump(out, prefix, indent);
  out << prefix << "backend: " << static_cast<const void*>(backend) << "\n";
  out << prefix << "internal_selectable: " << static_cast<const void*>(internal_selectable) << "\n";
  out << prefix << "parent: " << static_cast<const void*>(parent) << "\n";
  out << prefix << "internal_handle: " << internal_handle << "\n";
  return out;
}

// Takes the front back-end, which Selector fills with its poll back-end. Null tells Selector::Add
// to fail with UNSUPPORTED.
SelectorBackend* Selectable::ChooseBackend(Selector*, const std::vector<SelectorBackend*>& backends) {
  return backends.empty() ? nullptr : backends.front();
}

void Selectable::MarkReady(SelectResults& results, SelectorNode* node, uint32_t ready, uint32_t marker) {
  // Events the node did not ask for are dropped.
  uint32_t r = ready & node->params.events;
  SelectorNode* root = node;
  while (root->parent != nullptr) root = root->parent;
  // The stored index counts only if it was set in this pass and still lies inside the list; one
  // from an earlier pass could point at another selectable's entry. If a node's read and write
  // descriptors are both ready, the first call adds the entry and the second adds its bit here.
  if (root->result_marker == marker && root->result_index >= 0 &&
      static_cast<size_t>(root->result_index) < results.size()) {
    results[static_cast<size_t>(root->result_index)].ready |= r;
    return;
  }
  // The entry carries the root's selectable, user_data and handler, so a child node's readiness is
  // delivered as its root's.
  results.push_back({root->selectable, 0, root->params.user_data, root->params.handler});
  root->result_index = static_cast<int32_t>(results.size() - 1);
  root->result_marker = marker;
  results.back().ready |= r;
}

void* Selectable::AttachToSelector(SelectorService* selector, SelectorNode* node) {
  if (selectable_owning_selector != nullptr || node == nullptr) {
    SetUtilError(UtilError::RESOURCE_IN_USE, __LINE__);
    return nullptr;
  }
  // Fetched before the fields are written, so a failure leaves the selectable unattached.
  void* native = GetNativeData();
  if (native == nullptr) {
    SetUtilError(UtilError::UNSUPPORTED, __LINE__);
    return nullptr;
  }
  selectable_owning_selector = selector;
  selectable_owning_selector_data = node;
  return native;
}

// Hands the node back without freeing it; Selector deletes it afterwards.
SelectorNode* Selectable::DetachFromSelector(SelectorService* selector) {
  if (selector == nullptr || selector != selectable_owning_selector) {
    SetUtilError(UtilError::NO_ENTRY, __LINE__);
    return nullptr;
  }
  SelectorNode* node = selectable_owning_selector_data;
  selectable_owning_selector = nullptr;
  selectable_owning_selector_data = nullptr;
  return node;
}

// Doubles as the ownership test: a null result means this selector does not hold the selectable,
// and the error is already set.
SelectorNode* Selectable::GetSelectorData(SelectorService* selector) {
  if (selector == nullptr || selector != selectable_owning_selector) {
    SetUtilError(UtilError::NO_ENTRY, __LINE__);
    return nullptr;
  }
  return selectable_owning_selector_data;
}

bool Selectable::RemoveFromSelector() {
  // Having no owner is a success, so the destructor below can call this in any state.
  if (selectable_owning_selector == nullptr) return true;
  return selectable_owning_selector->Remove(this);
}

std::ostream& Selectable::Dump(std::ostream& out, const std::string& prefix, const std::string&) {
  out << prefix << "Selectable: " << static_cast<const void*>(this) << "\n";
  out << prefix << "Type: " << typeid(*this).name() << "\n";
  out << prefix << "selectable_owning_selector: " << static_cast<const void*>(selectable_owning_selector) << "\n";
  out << prefix << "selectable_owning_selector_data: " << static_cast<const void*>(selectable_owning_selector_data)
      << "\n";
  return out;
}

// Without this the selector would keep a pointer to a destroyed object.
NativeHandle::~NativeHandle() { RemoveFromSelector(); }

bool NativeHandle::SetHandle(NativeHandleValue handle) {
  // The poll back-end copies the descriptor when an event is added, so a change made while
  // attached would not reach it.
  if (HasOwner()) return false;
  handle_ = handle;
  return true;
}

// Returns 0 on timeout, 2 when the descriptor is ready and 1 on failure, with the thread's error
// set.
int NativeHandle::Wait(int64_t timeoutMs) {
  uint32_t wait = ToWin32Timeout(timeoutMs);
  pollfd descriptor{handle_, POLLIN, 0};
  timespec limit{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000L};
  int result;
  do {
    result = ppoll(&descriptor, 1, wait == 0xFFFFFFFFu ? nullptr : &limit, nullptr);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return 0;
  // poll counts a bad descriptor as ready, so a positive result must still be checked for
  // POLLNVAL.
  if (result > 0 && (descriptor.revents & POLLNVAL) == 0) return 2;
  int32_t code = result < 0 ? Posix::SystemCodeFromErrno(errno) : 6;  // ERROR_INVALID_HANDLE
  SetThreadError(SystemError::Make(code, kNativeHandleSource, __LINE__));
  ReportUnexpectedSystemError(static_cast<uint32_t>(code), nullptr, 0, "WaitForSingleObject");
  return 1;
}

}  // namespace Filum::Util
