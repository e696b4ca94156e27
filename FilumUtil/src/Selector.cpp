/*
 * Registers selectables with back-ends, waits for them and passes the results to handlers.
 * backends[0] does the blocking wait; backends[1] is the proxy, with which further asynchronous
 * back-ends are registered as if they were selectables. Select waits on the first and then
 * collects from the others into the same list. The selectables map holds one node for each
 * registered selectable, owned by the selector. pending_results and dispatch_position let Remove
 * take entries out of a list that is being dispatched.
 */
#include "Filum/Util/Selector.h"

#include <ostream>
#include <typeinfo>

#include "Filum/Util/AsyncProxySelectorBackend.h"
#include "Filum/Util/AsyncSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/Time.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/Selector";

void SetUtilError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

// Reads the thread's current error, so it must be called before anything else overwrites it.
void Report(uint32_t line, const char* text) { ReportUnexpectedError(Error::FromThreadError(), kSource, line, text); }

}  // namespace

Selector::Selector(SelectResults* pendingResults) : pending_results(pendingResults) {
  // The order is fixed: Select waits on index 0, AddBackend takes the proxy from index 1, and
  // RemoveBackend searches from index 2.
  backends.push_back(new HANDLESelectorBackend);
  backends.back()->Start(this);
  backends.push_back(new AsyncProxySelectorBackend);
  backends.back()->Start(this);
  auto* sockets = new AsyncSOCKETSelectorBackend;
  // AddBackend takes ownership only when it succeeds.
  if (!AddBackend(sockets)) delete sockets;
}

Selector::~Selector() {
  // Selectables go first, then the added back-ends while the proxy they are registered with still
  // exists, and the two fixed back-ends last.
  if (!RemoveAll()) Report(__LINE__, "Failed cleanup on destruction");
  while (backends.size() > 2) {
    auto* backend = static_cast<AsyncSelectorBackend*>(backends.back());
    if (!RemoveBackend(backend)) {
      Report(__LINE__, "Failed cleanup on destruction");
      // RemoveBackend takes the back-end off the list before most of its failures. If it is still
      // there, it must go now, or the loop would meet it again after the delete.
      if (!backends.empty() && backends.back() == backend) backends.pop_back();
    }
    delete backend;
  }
  for (size_t i = backends.size(); i-- > 0;) {
    backends[i]->Stop(this);
    delete backends[i];
  }
  backends.clear();
}

// Goes through node, map, attachment and back-end in that order, and a failure undoes the steps
// already made, so a refused selectable is left unregistered.
bool Selector::Add(Selectable* selectable, const SelectParams& params) {
  if (!selectable->CanAdd(this, params)) {
    SetUtilError(UtilError::UNSUPPORTED, __LINE__);
    return false;
  }
  SelectorBackend* backend = selectable->ChooseBackend(this, backends);
  if (backend == nullptr) {
    SetUtilError(UtilError::UNSUPPORTED, __LINE__);
    return false;
  }
  SelectorNode* node = backend->CreateNode(this, selectable, backend, selectable, nullptr, nullptr);
  // The map decides about duplicates: a selectable already present keeps its old node and the new
  // one is freed.
  auto [position, inserted] = selectables.emplace(selectable, node);
  if (!inserted) {
    delete node;
    SetUtilError(UtilError::DUPLICATE_ENTRY, __LINE__);
    return false;
  }
  void* native = selectable->AttachToSelector(this, node);
  if (native == nullptr) {
    selectables.erase(position);
    delete node;
    return false;
  }
  // Must be set before the back-end's Add, which reads the descriptors through it.
  node->internal_handle = native;
  if (backend->Add(node, params)) return true;
  // The undo steps can set errors of their own; the caller should see the back-end's.
  Error saved = Error::FromThreadError();
  if (selectable->DetachFromSelector(this) == nullptr) Report(__LINE__, "Failed to undo state");
  selectables.erase(position);
  delete node;
  SetThreadError(saved);
  return false;
}

// Besides changing the node, drops pending entries that no longer match. A waiting entry with just
// the read bit goes when the new events are write only; one that shares a bit with the new events
// stays as it is.
bool Selector::Modify(Selectable* selectable, const SelectParams& params) {
  if (!selectable->CanAdd(this, params)) {
    SetUtilError(UtilError::UNSUPPORTED, __LINE__);
    return false;
  }
  SelectorNode* node = selectable->GetSelectorData(this);
  if (node == nullptr) return false;
  if (pending_results != nullptr) {
    SelectResults& list = *pending_results;
    // i moves on only when nothing was erased, since erasing brings the next entry to the same
    // index.
    for (size_t i = 0; i < list.size();) {
      if (list[i].selectable == selectable && (list[i].ready & params.events) == 0)
        list.erase(list.begin() + static_cast<ptrdiff_t>(i));
      else
        ++i;
    }
  }
  return node->backend->Modify(node, params);
}

bool Selector::Remove(Selectable* selectable) {
  SelectorNode* node = selectable->GetSelectorData(this);
  if (node == nullptr) return false;
  auto position = selectables.find(selectable);
  if (position == selectables.end()) {
    SetUtilError(UtilError::NO_ENTRY, __LINE__);
    Report(__LINE__, "Invalid internal state");
    return false;
  }
  if (pending_results != nullptr) {
    SelectResults& list = *pending_results;
    // Walks from the back, so erasing does not shift entries still to be visited. The last
    // dispatch_position entries are those already taken. With 5 entries and 2 taken, erasing index
    // 3 leaves 4 entries and 1 taken, and the dispatch goes on at index 2; without the decrement
    // it would skip to index 1.
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].selectable != selectable) continue;
      // An entry a running dispatch has already taken shrinks the taken tail.
      if (i >= list.size() - dispatch_position && dispatch_position > 0) --dispatch_position;
      list.erase(list.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  if (!node->backend->Remove(node)) {
    // The refusing back-end may still reach the node, so it is left alive.
    Error saved = Error::FromThreadError();
    selectables.erase(position);
    selectable->DetachFromSelector(this);
    SetThreadError(saved);
    Report(__LINE__, "Invalid internal state");
    return false;
  }
  selectables.erase(position);
  bool detached = selectable->DetachFromSelector(this) != nullptr;
  if (!detached) Report(__LINE__, "Selectable returned us internal data but wont allow removal");
  // Freed last, once the back-end, the map and the selectable have let go of it.
  delete node;
  return detached;
}

bool Selector::RemoveAll() {
  // Remove erases from selectables, which would break a loop over the map itself.
  SelectableMap copy = selectables;
  bool all = true;
  bool some = false;
  bool reported = false;
  for (auto& [selectable, node] : copy) {
    if (Remove(selectable)) {
      some = true;
      continue;
    }
    // Reported once at most, and only if an earlier removal succeeded; the loop goes on to the
    // remaining selectables either way.
    if (some && !reported) {
      Report(__LINE__, "Failed removing all selectables from selector but did remove some. Unable to undo");
      reported = true;
    }
    all = false;
  }
  return all;
}

bool Selector::BackendsReady() {
  for (SelectorBackend* backend : backends)
    if (!backend->IsHealthy()) return false;
  return true;
}

// Returns true with an empty list when the time runs out, and false only when the wait fails. The
// marker identifies the pass, so that MarkReady can tell whether a node already has an entry in
// this list.
bool Selector::Select(SelectResults& results, int64_t timeoutMs) {
  results.clear();
  // When the counter wraps, markers left from old passes could match again, so they are cleared
  // and counting restarts at 1.
  if (++select_marker == 0) {
    select_marker = 1;
    for (auto& [selectable, node] : selectables) node->result_marker = 0;
  }
  dispatch_position = 0;
  int64_t start = GetMonotonicMs();
  int64_t remaining = timeoutMs;
  for (;;) {
    // Starts at 1 because back-end 0 is not an AsyncSelectorBackend and the cast would be wrong
    // for it.
    for (size_t i = 1; i < backends.size(); ++i) static_cast<AsyncSelectorBackend*>(backends[i])->ResetReady();
    bool waited = backends[0]->Wait(results, remaining, select_marker);
    Error waitError;
    // Kept aside, since collecting from the other back-ends may set another error. They are asked
    // even after a failed wait.
    if (!waited) waitError = Error::FromThreadError();
    for (size_t i = 1; i < backends.size(); ++i)
      static_cast<AsyncSelectorBackend*>(backends[i])->CollectResults(results, select_marker);
    if (!waited) {
      SetThreadError(waitError);
      return false;
    }
    // The wait can end without any result, and then the loop waits for the rest: with a timeout of
    // 100 ms and 30 ms gone, another 70.
    if (!results.empty()) return true;
    if (timeoutMs == kTimeInfinite) continue;
    int64_t now = GetMonotonicMs();
    // A clock source that steps back counts as no time passed.
    int64_t elapsed = now > start ? now - start : 0;
    // A timeout of 0 ends here after one pass.
    if (elapsed >= timeoutMs) return true;
    remaining = timeoutMs - elapsed;
  }
}

bool Selector::SelectBlocking(SelectResults& results) {
  if (!Select(results, kTimeInfinite)) return false;
  if (!results.empty()) return true;
  SetThreadError(kErrorTimeout);
  return false;
}

// Works from the back of the list. dispatch_position counts the entries at the tail that are done
// but kept, so three kept entries are handled as 2, 1, 0. Entries without a handler stay in the
// list even when consume is set.
void Selector::DispatchResults(SelectResults& results, bool consume) {
  dispatch_position = 0;
  while (results.size() > dispatch_position) {
    // Worked out afresh each time, because a handler may have removed entries through Remove.
    size_t index = results.size() - dispatch_position - 1;
    // A copy, since the list can change before and during the handler call.
    SelectResult entry = results[index];
    if (entry.handler == nullptr) {
      ++dispatch_position;
      continue;
    }
    // The entry is erased or counted before the handler runs, so a Remove made inside it finds the
    // list and dispatch_position in step. The handler must not destroy the selector, whose
    // dispatch_position is read again afterwards.
    if (consume)
      results.erase(results.begin() + static_cast<ptrdiff_t>(index));
    else
      ++dispatch_position;
    entry.handler->OnSelect(this, entry);
  }
  dispatch_position = 0;
}

bool Selector::FindResult(SelectResults& results, Selectable* selectable, uint32_t kinds, bool consume) {
  // The value 1 asks for either kind.
  if (kinds == 1) kinds = SELECT_READ | SELECT_WRITE;
  for (size_t i = 0; i < results.size(); ++i) {
    SelectResult& entry = results[i];
    if (entry.selectable != selectable || (entry.ready & kinds) == 0) continue;
    if (consume) {
      // Clears just the kinds asked for. An entry ready for read and write stays with write after
      // read is consumed.
      entry.ready &= ~kinds;
      if (entry.ready == 0) {
        // Filling the gap with the last entry avoids shifting the rest, but does not keep the
        // list's order.
        std::swap(entry, results.back());
        results.pop_back();
      }
    }
    return true;
  }
  return false;
}

// Registers the back-end with the proxy as a selectable for read events. Its node is not put in
// the selectables map, so RemoveAll does not touch it. On failure the caller still owns the
// back-end.
bool Selector::AddBackend(AsyncSelectorBackend* backend) {
  SelectorBackend* proxy = backends[1];
  Selectable* part = backend;
  SelectorNode* node = proxy->CreateNode(this, part, proxy, part, nullptr, nullptr);
  void* native = part->AttachToSelector(this, node);
  if (native == nullptr) {
    delete node;
    return false;
  }
  node->internal_handle = native;
  if (proxy->Add(node, {SELECT_READ, 0, nullptr})) {
    // Joins the list only after the proxy has accepted it, so Select does not collect from a
    // back-end that failed to register.
    backends.push_back(backend);
    backend->Start(this);
    return true;
  }
  Error saved = Error::FromThreadError();
  if (part->DetachFromSelector(this) == nullptr) Report(__LINE__, "Failed to undo state");
  delete node;
  SetThreadError(saved);
  return false;
}

// Unregisters the back-end and frees its node, but not the back-end itself, which the caller must
// delete.
bool Selector::RemoveBackend(AsyncSelectorBackend* backend) {
  // The two fixed back-ends lie below this index and are never found.
  size_t index = 2;
  while (index < backends.size() && backends[index] != backend) ++index;
  if (index >= backends.size()) {
    SetUtilError(UtilError::NO_ENTRY, __LINE__);
    return false;
  }
  backends.erase(backends.begin() + static_cast<ptrdiff_t>(index));
  Selectable* part = backend;
  SelectorNode* node = part->GetSelectorData(this);
  if (node == nullptr) {
    Report(__LINE__, "Incorrect internal state. Existing backend does not have a node instance");
    return false;
  }
  if (node->backend == nullptr) {
    Report(__LINE__, "Incorrect internal state. Existing backend does not seem to be added to the proxy backend");
    return false;
  }
  backend->Stop(this);
  // From here a failure is reported and remembered, but the remaining steps still run.
  bool result = true;
  if (!node->backend->Remove(node)) {
    Report(__LINE__, "Incorrect internal state. Existing backend does not seem to be added to the proxy backend");
    result = false;
  }
  if (part->DetachFromSelector(this) == nullptr) {
    Report(__LINE__, "Selectable returned us internal data but wont allow removal");
    result = false;
  }
  delete node;
  return result;
}

bool Selector::VerifyState() {
  for (SelectorBackend* backend : backends)
    for (SelectorNode* node : backend->GetNodes()) node->Verify();
  return true;
}

// Looks in the map, so back-ends added through AddBackend are not found. On failure out is left
// unchanged.
bool Selector::GetParams(Selectable* selectable, SelectParams& out) {
  auto position = selectables.find(selectable);
  if (position == selectables.end()) {
    SetUtilError(UtilError::NO_ENTRY, __LINE__);
    return false;
  }
  out = position->second->params;
  return true;
}

// Nested dumps get a longer prefix: two indents for a back-end or selectable, three for a node.
std::ostream& Selector::Dump(std::ostream& out, const std::string& prefix, const std::string& indent) {
  out << prefix << "backends.size: " << backends.size() << "\n";
  for (SelectorBackend* backend : backends) {
    out << prefix << indent << "backend: " << static_cast<const void*>(backend) << "\n";
    out << prefix << indent << indent << "backend-type: " << typeid(*backend).name() << "\n";
    backend->Dump(out, prefix + indent + indent, indent);
  }
  out << prefix << "selectables.size: " << selectables.size() << "\n";
  for (auto& [selectable, node] : selectables) {
    out << prefix << indent << "selectable:" << static_cast<const void*>(selectable) << "\n";
    out << prefix << indent << indent << "selectable-type: " << typeid(*selectable).name() << "\n";
    selectable->Dump(out, prefix + indent + indent, indent);
    out << prefix << indent << indent << "select_node:" << static_cast<const void*>(node) << "\n";
    node->Dump(out, prefix + indent + indent + indent, indent);
  }
  return out;
}

}  // namespace Filum::Util
