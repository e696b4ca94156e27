/*
 * Lets threads change the set of a selector while another waits in Select, which releases the
 * lock, waits in the base class and takes the lock back before it returns. A changing thread sets
 * wake_event, itself part of the selected set, makes its change while TakeChange parks the
 * selecting thread, then passes on a SelectorChange so that results already gathered can be
 * corrected. ack_event answers each of the two signals. To get the lock back from competitors,
 * Select raises reclaiming, and Lock and TryLock give way to it.
 */
#include "Filum/Util/ThreadSafeSelector.h"

#include "Filum/Util/Impl/Posix/ThreadLocalStorage_Posix.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {
const char kSource[] = "FilumUtil/src/ThreadSafeSelector";
}  // namespace

ThreadSafeSelector::ThreadSafeSelector(SelectResults* pendingResults) : Selector(pendingResults) {
  lock_free_event.Set();
  if (!Selector::Add(&wake_event, {SELECT_READ, 0, nullptr})) init_error = Error::FromThreadError();
}

// Uses the base Remove, with no hand-over, so no thread may still be in Select.
ThreadSafeSelector::~ThreadSafeSelector() { Selector::Remove(&wake_event); }

void ThreadSafeSelector::Lock(uint64_t context) {
  inner_.Lock(context);
  // Depth 0 limits this to outermost calls: a nested Lock that waited here would wait for a claim
  // its own outer lock holds up.
  while (lock_depth == 0 && reclaiming) {
    if (CurrentThreadId() == selecting_thread) {
      lock_free_event.Set();
      reclaiming = false;
      break;
    }
    // The selecting thread is claiming the lock back: step aside until it has it.
    inner_.Unlock(context);
    lock_free_event.Wait(kTimeInfinite);
    inner_.Lock(context);
  }
  ++lock_depth;
}

bool ThreadSafeSelector::TryLock(uint64_t context) {
  if (!inner_.TryLock(context)) return false;
  if (lock_depth == 0 && reclaiming) {
    if (CurrentThreadId() != selecting_thread) {
      inner_.Unlock(context);
      SetThreadError(kErrorTimeout);
      return false;
    }
    lock_free_event.Set();
    reclaiming = false;
  }
  ++lock_depth;
  return true;
}

void ThreadSafeSelector::Unlock(uint64_t context) {
  --lock_depth;
  inner_.Unlock(context);
}

void ThreadSafeSelector::WakeSelectingThread() {
  // Outside Select there is nobody to answer, and the wait below would not end.
  if (!in_select) return;
  wake_event.Set();
  ack_event.Wait(kTimeInfinite);
  ack_event.Reset();
}

void ThreadSafeSelector::NotifySelectingThread(const SelectorChange& change) {
  if (!in_select) return;
  pending_change = change;
  wake_event.Set();
  ack_event.Wait(kTimeInfinite);
  ack_event.Reset();
}

template <typename Operation>
bool ThreadSafeSelector::HandOver(int32_t kind, Selectable* selectable, const SelectParams& params,
                                  Operation operation) {
  // The first signal parks the selecting thread, the second delivers the outcome and lets it go
  // on; the operation runs between them.
  WakeSelectingThread();
  bool result;
  try {
    result = operation();
  } catch (...) {
    NotifySelectingThread({});  // never leave the selecting thread parked
    throw;
  }
  NotifySelectingThread({kind, result, selectable, params});
  return result;
}

bool ThreadSafeSelector::Add(Selectable* selectable, const SelectParams& params) {
  return HandOver(1, selectable, params, [&] { return Selector::Add(selectable, params); });
}

bool ThreadSafeSelector::Modify(Selectable* selectable, const SelectParams& params) {
  return HandOver(2, selectable, params, [&] { return Selector::Modify(selectable, params); });
}

bool ThreadSafeSelector::Remove(Selectable* selectable) {
  return HandOver(3, selectable, {}, [&] { return Selector::Remove(selectable); });
}

bool ThreadSafeSelector::RemoveAll() {
  WakeSelectingThread();
  // Walks a copy, so removals cannot disturb the iteration.
  SelectableMap copy = selectables;
  bool result = true;
  bool first = true;
  bool failed = false;
  for (auto& [selectable, node] : copy) {
    // wake_event stays in, or a later change could not wake Select.
    if (selectable == &wake_event) continue;
    if (!Selector::Remove(selectable)) {
      if (!failed && !first)
        ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__,
                              "Failed removing all selectables from selector but did remove some. Unable to undo");
      failed = true;
      result = false;
    }
    first = false;
  }
  NotifySelectingThread({4, result, nullptr, {}});
  return result;
}

// A constructor cannot return a failure, so those of wake_event and of adding it come out here.
bool ThreadSafeSelector::BackendsReady() {
  if (wake_event.ConstructionError() != kNoError) {
    SetThreadError(wake_event.ConstructionError());
    return false;
  }
  if (!Selector::BackendsReady()) return false;
  if (init_error != kNoError) {
    SetThreadError(init_error);
    return false;
  }
  return true;
}

ThreadSafeSelector::SelectorChange ThreadSafeSelector::TakeChange() {
  wake_event.Reset();
  ack_event.Set();  // the changing thread now changes the set while this thread waits here
  wake_event.Wait(kTimeInfinite);
  wake_event.Reset();
  SelectorChange change = pending_change;
  ack_event.Set();
  return change;
}

void ThreadSafeSelector::CorrectResults(SelectResults& results, const SelectorChange& change) {
  if (!change.result) return;
  if (change.kind == 4) {
    results.clear();
    return;
  }
  if (change.kind != 2 && change.kind != 3) return;
  for (size_t i = 0; i < results.size();) {
    SelectResult& entry = results[i];
    if (entry.selectable == change.selectable) {
      // A modified selectable keeps only events still asked for: ready 1 with new events 2 leaves
      // 0, and the entry goes.
      if (change.kind == 2) entry.ready &= change.params.events;
      if (change.kind == 3 || entry.ready == 0) {
        results.erase(results.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
    }
    ++i;
  }
}

bool ThreadSafeSelector::Select(SelectResults& results, int64_t timeoutMs) {
  enum class Mode { kNone, kSelect, kReclaim };
  in_select = true;
  // Gives up one level only, so the caller must hold the lock exactly once.
  Unlock();
  bool ok = true;
  Error failure;
  int64_t start = GetMonotonicMs();
  int64_t remaining = timeoutMs;
  Mode mode = Mode::kSelect;
  for (;;) {
    bool woken;
    if (mode == Mode::kSelect) {
      ok = Selector::Select(results, remaining);
      // Kept now, because later steps may set a thread error of their own.
      if (!ok) failure = Error::FromThreadError();
      woken = Selector::FindResult(results, &wake_event, 1, true);
    } else if (mode == Mode::kReclaim) {
      // Keeps answering changes while the lock is out of reach: its holder may be waiting for
      // ack_event and would never unlock.
      woken = wake_event.Wait(0);
    } else {
      break;
    }
    if (woken) CorrectResults(results, TakeChange());
    if (ok) {
      if (remaining != 0 && results.empty() && mode == Mode::kSelect && remaining != kTimeInfinite) {
        int64_t elapsed = GetMonotonicMs() - start;
        if (elapsed < 0) elapsed = 0;
        // Time is counted from the first start: 500 ms with 120 elapsed leaves 380.
        remaining = elapsed <= timeoutMs ? timeoutMs - elapsed : 0;
      }
      if (remaining != 0 && results.empty()) {
        mode = Mode::kSelect;
        if (reclaiming) {
          reclaiming = false;
          lock_free_event.Set();
        }
        continue;
      }
    }
    mode = Mode::kNone;
    if (TryLock()) continue;
    if (!reclaiming) {
      selecting_thread = CurrentThreadId();
      // Reset before the flag goes up; a thread that saw the flag with the event still set would
      // not wait.
      lock_free_event.Reset();
      reclaiming = true;
    }
    mode = Mode::kReclaim;
    Thread::YieldThread();
  }
  in_select = false;
  if (!ok) SetThreadError(failure);
  return ok;
}

bool ThreadSafeSelector::SelectBlocking(SelectResults& results) { return Select(results, kTimeInfinite); }

}  // namespace Filum::Util
