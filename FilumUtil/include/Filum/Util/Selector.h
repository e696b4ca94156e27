// The wait set every event loop of the library runs on. The selector owns its nodes and an
// ordered list of back-ends: index 0 the HANDLE back-end (the only one that blocks), index 1
// the proxy back-end, then asynchronous back-ends in the order added. Not thread-safe.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "Filum/Util/Selectable.h"
#include "Filum/Util/SelectorBackend.h"

namespace Filum::Util {

class AsyncProxySelectorBackend;

class Selector : public SelectorService {
 public:
  using SelectableMap = std::map<Selectable*, SelectorNode*>;
  using BackendList = std::vector<SelectorBackend*>;

  explicit Selector(SelectResults* pendingResults = nullptr);
  ~Selector() override;
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  bool Add(Selectable* selectable, const SelectParams& params) override;
  bool Modify(Selectable* selectable, const SelectParams& params) override;
  bool Remove(Selectable* selectable) override;
  virtual bool BackendsReady();
  virtual bool RemoveAll();
  // True when the waits succeeded; the list may then be empty after the time-out.
  virtual bool Select(SelectResults& results, int64_t timeoutMs);
  // Returns only with at least one entry, or false when a wait failed.
  virtual bool SelectBlocking(SelectResults& results);
  // Hands the entries, last to first, to their handlers.
  virtual void DispatchResults(SelectResults& results, bool consume);
  // kinds 1 asks for readable or writable.
  virtual bool FindResult(SelectResults& results, Selectable* selectable, uint32_t kinds, bool consume);
  virtual void SetIgnoreEintr(bool ignore) { ignore_eintr = ignore; }
  virtual bool GetIgnoreEintr() const { return ignore_eintr; }
  virtual const bool* GetIgnoreEintrRef() const { return &ignore_eintr; }
  virtual uint32_t Count() { return static_cast<uint32_t>(selectables.size()); }
  virtual const SelectableMap& GetSelectables() const { return selectables; }
  // Takes ownership of the asynchronous back-end.
  virtual bool AddBackend(AsyncSelectorBackend* backend);
  // Gives ownership back to the caller.
  virtual bool RemoveBackend(AsyncSelectorBackend* backend);
  virtual const BackendList& GetBackends() const { return backends; }
  virtual bool VerifyState();
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);
  virtual SelectResults* GetPendingResults() const { return pending_results; }

  bool GetParams(Selectable* selectable, SelectParams& out);
  uint32_t SelectMarker() const { return select_marker; }

 protected:
  SelectableMap selectables;
  bool ignore_eintr = true;
  BackendList backends;
  uint32_t select_marker = 0;
  SelectResults* pending_results;
  uint32_t dispatch_position = 0;
};

}  // namespace Filum::Util
