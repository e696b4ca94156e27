// A selector that is also a lock, for one thread selecting in a loop while any thread changes
// the set. The selecting thread holds the lock except while it waits; a change made during a
// wait meets the selecting thread in a hand-shake through an internal wake-up event, so the
// gathered results are corrected and the wait goes on with the time that is left.
#pragma once

#include <atomic>
#include <cstdint>

#include "Filum/Util/Error.h"
#include "Filum/Util/Event.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Selector.h"

namespace Filum::Util {

class ThreadSafeSelector : public Lockable, public Selector {
 public:
  explicit ThreadSafeSelector(SelectResults* pendingResults = nullptr);
  ~ThreadSafeSelector() override;

  void Lock(uint64_t context = 0) override;
  void Unlock(uint64_t context = 0) override;
  bool TryLock(uint64_t context = 0) override;

  // Callers hold the selector lock around changes; the operations do not lock by themselves.
  bool Add(Selectable* selectable, const SelectParams& params) override;
  bool Modify(Selectable* selectable, const SelectParams& params) override;
  bool Remove(Selectable* selectable) override;
  bool RemoveAll() override;
  bool BackendsReady() override;
  // The caller holds the selector lock exactly once; it is given up during the wait and held
  // again on return.
  bool Select(SelectResults& results, int64_t timeoutMs) override;
  bool SelectBlocking(SelectResults& results) override;
  // The wake-up event is not counted.
  uint32_t Count() override { return Selector::Count() - 1; }
  // The selecting thread has results and waits for the lock back.
  bool IsReclaiming() const { return reclaiming; }

 private:
  struct SelectorChange {
    int32_t kind = 0;  // 0 none, 1 add, 2 modify, 3 remove, 4 remove-all
    bool result = false;
    Selectable* selectable = nullptr;
    SelectParams params{SELECT_READ, 0, nullptr};
  };
  template <typename Operation>
  bool HandOver(int32_t kind, Selectable* selectable, const SelectParams& params, Operation operation);
  void WakeSelectingThread();
  void NotifySelectingThread(const SelectorChange& change);
  SelectorChange TakeChange();
  static void CorrectResults(SelectResults& results, const SelectorChange& change);

  std::atomic<uint32_t> selecting_thread{0xFFFFFFFFu};
  int32_t lock_depth = 0;  // guarded by inner_
  Event lock_free_event{true, false};
  std::atomic<bool> reclaiming{false};
  Mutex inner_;
  EventHandle wake_event;
  Event ack_event{false, false};
  std::atomic<bool> in_select{false};
  SelectorChange pending_change;  // handed over through wake_event and ack_event
  Error init_error;
};

}  // namespace Filum::Util
