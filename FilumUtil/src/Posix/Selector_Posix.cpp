// The primary back-end: one poll over the registered descriptors per pass.
#include <poll.h>

#include <cerrno>
#include <ctime>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Impl/Posix/PollWait.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/SelectorBackend.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Posix/Selector_Posix";
constexpr int32_t kErrorInvalidHandle = 6;

// The constant supplies category and code; a fresh error is built so that it carries this source
// name and the caller's line.
void SetUtilError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

const HandlePair* PairOf(SelectorNode* node) { return static_cast<const HandlePair*>(node->internal_handle); }

bool Usable(const NativeHandleValue* handle) { return handle != nullptr && *handle >= 0; }

// Counts pointers that are set, whatever descriptor they hold and whichever events are wanted, so
// a node weighs 0, 1 or 2 against kMaxHandles.
int32_t PointerCount(const HandlePair* pair) {
  if (pair == nullptr) return 0;
  return (pair->readable != nullptr ? 1 : 0) + (pair->writable != nullptr ? 1 : 0);
}

// Tests just the kinds named in params.events. A null pair passes when no event is wanted and
// fails with UNDEFINED as soon as one is.
bool CheckUsable(const HandlePair* pair, const SelectParams& params, uint32_t line) {
  const NativeHandleValue* readable = pair != nullptr ? pair->readable : nullptr;
  const NativeHandleValue* writable = pair != nullptr ? pair->writable : nullptr;
  if (((params.events & SELECT_READ) != 0 && !Usable(readable)) ||
      ((params.events & SELECT_WRITE) != 0 && !Usable(writable))) {
    SetUtilError(UtilError::UNDEFINED, line);
    return false;
  }
  return true;
}

}  // namespace

namespace Posix {

// Keeps one absolute monotonic deadline, so a retry after a signal waits for the rest and not for
// the full time again. A wait of 0xFFFFFFFF passes a null timeout and has no limit; a wait of 0
// leaves the timeout at zero and just looks.
int PollFor(pollfd* descriptors, size_t count, int64_t timeoutMs) {
  uint32_t wait = ToWin32Timeout(timeoutMs);
  timespec deadline = DeadlineAfterMs(wait == 0xFFFFFFFFu ? 0 : wait);
  for (;;) {
    timespec left{0, 0};
    if (wait != 0xFFFFFFFFu && wait != 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // With a deadline of 5 s + 100 ns and now at 4 s + 900000000 ns this gives 100000100 ns. A
      // deadline already passed is raised to 0, because ppoll rejects a negative time.
      int64_t ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns < 0) ns = 0;
      left = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    }
    int result = ppoll(descriptors, count, wait == 0xFFFFFFFFu ? nullptr : &left, nullptr);
    // The platform's waits are not alertable: a signal does not end them.
    if (result >= 0 || errno != EINTR) return result;
  }
}

}  // namespace Posix

// Moves a node from its stored events to the new ones. handles_ and entries_ run in parallel: slot
// i holds the descriptor and the node and kind it belongs to, and the node's read_index or
// write_index holds i, or -1 once removed. Callers that add events must run CheckUsable first,
// since the handle pointer is dereferenced here untested.
void HANDLESelectorBackend::UpdateHandles(HANDLESelectorNode* node, const SelectParams& params) {
  const HandlePair* pair = PairOf(node);
  struct Kind {
    uint32_t bit;
    int32_t* index;
    const NativeHandleValue* handle;
  };
  Kind kinds[2] = {{SELECT_READ, &node->read_index, pair != nullptr ? pair->readable : nullptr},
                   {SELECT_WRITE, &node->write_index, pair != nullptr ? pair->writable : nullptr}};
  for (const Kind& kind : kinds) {
    bool had = (node->params.events & kind.bit) != 0;
    bool wants = (params.events & kind.bit) != 0;
    if (had && !wants && *kind.index >= 0) {
      size_t at = static_cast<size_t>(*kind.index);
      handles_.erase(handles_.begin() + static_cast<ptrdiff_t>(at));
      entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(at));
      // Closing the gap moves later slots down by one, so their nodes' indexes must follow.
      // Removing slot 1 of 4 turns slots 2 and 3 into 1 and 2. The later slot may be this same
      // node's other kind, which is why the loop above works through pointers to the indexes.
      for (size_t j = at; j < entries_.size(); ++j) {
        HANDLESelectorNode* later = entries_[j].node;
        (entries_[j].kind == static_cast<int32_t>(SELECT_READ) ? later->read_index : later->write_index) -= 1;
      }
      *kind.index = -1;
    } else if (!had && wants) {
      handles_.push_back(*kind.handle);
      entries_.push_back({node, static_cast<int32_t>(kind.bit)});
      *kind.index = static_cast<int32_t>(handles_.size() - 1);
    }
  }
  // Stored last, because the loop compares the old events with the new.
  node->params = params;
}

bool HANDLESelectorBackend::Add(SelectorNode* node, const SelectParams& params) {
  const HandlePair* pair = PairOf(node);
  int32_t n = PointerCount(pair);
  // Both refusals come before any change, so a failed Add leaves the lists and the count as they
  // were.
  if (handleCount_ + n > kMaxHandles) {
    SetUtilError(UtilError::MAX_ENTRIES, __LINE__);
    return false;
  }
  if (!CheckUsable(pair, params, __LINE__)) return false;
  UpdateHandles(static_cast<HANDLESelectorNode*>(node), params);
  nodes_.insert(node);
  handleCount_ += n;
  return true;
}

bool HANDLESelectorBackend::Modify(SelectorNode* node, const SelectParams& params) {
  if (!CheckUsable(PairOf(node), params, __LINE__)) return false;
  UpdateHandles(static_cast<HANDLESelectorNode*>(node), params);
  return true;
}

bool HANDLESelectorBackend::Remove(SelectorNode* node) {
  // Zero events drop both kinds from the lists; user_data and handler are kept in the node.
  UpdateHandles(static_cast<HANDLESelectorNode*>(node), SelectParams{0, node->params.user_data, node->params.handler});
  // The count goes down only if the node was in the set, so removing it twice does not subtract
  // twice.
  if (nodes_.erase(node) > 0) handleCount_ -= PointerCount(PairOf(node));
  return true;
}

bool HANDLESelectorBackend::Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) {
  std::vector<pollfd> descriptors(handles_.size());
  // Both kinds wait for POLLIN; whether a slot means read or write comes from entries_.
  for (size_t i = 0; i < handles_.size(); ++i) descriptors[i] = {handles_[i], POLLIN, 0};
  int result = Posix::PollFor(descriptors.data(), descriptors.size(), timeoutMs);
  if (result < 0) {
    SetThreadError(SystemError::Make(Posix::SystemCodeFromErrno(errno), kSource, __LINE__));
    return false;
  }
  // All descriptors are checked before the first node is marked, so a pass that fails here adds no
  // results.
  for (const pollfd& descriptor : descriptors) {
    if ((descriptor.revents & POLLNVAL) != 0) {
      // A descriptor closed while it was registered, as a closed handle fails the wait.
      SetThreadError(SystemError::Make(kErrorInvalidHandle, kSource, __LINE__));
      return false;
    }
  }
  for (size_t i = 0; i < descriptors.size() && result > 0; ++i) {
    // Any bit counts as ready, including POLLERR and POLLHUP, which poll reports without being
    // asked.
    if (descriptors[i].revents == 0) continue;
    const Entry& entry = entries_[i];
    if (entry.node->selectable != nullptr)
      entry.node->selectable->MarkReady(results, entry.node, static_cast<uint32_t>(entry.kind), marker);
  }
  return true;
}

}  // namespace Filum::Util
