/*
 * Lets a selectable made of several internal ones join a selector as a single node. Each internal
 * selectable gets a child node in a back-end it chooses itself, and modify and remove are passed
 * on to those children. The composite's internal_handle points to the live list of internals,
 * which is read again on every operation. Adding is all or nothing: a failure takes back the
 * children already added.
 */
#include "Filum/Util/AsyncProxySelectorBackend.h"

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

const char kSource[] = "FilumUtil/src/AsyncProxySelectorBackend";

void SetUtilError(const Error& constant, uint32_t line) {
  SetThreadError(Error(constant.Category(), constant.Code(), Any(), nullptr, kSource, line));
}

const std::vector<Selectable*>& InternalsOf(SelectorNode* node) {
  static const std::vector<Selectable*> kNone;
  // The cast relies on the composite's native data being exactly this vector type; a null handle
  // reads as an empty list.
  auto* list = static_cast<const std::vector<Selectable*>*>(node->internal_handle);
  return list != nullptr ? *list : kNone;
}

void ReportUndoFailure(uint32_t line) {
  ReportUnexpectedError(Error::FromThreadError(), kSource, line, "Failed to undo state");
}

}  // namespace

bool AsyncProxySelectorBackend::Add(SelectorNode* node, const SelectParams& params) {
  Selector* selector = node->selector;
  for (Selectable* internal : InternalsOf(node)) {
    SelectorBackend* backend = internal->ChooseBackend(selector, selector->GetBackends());
    if (backend == nullptr) {
      // Cleaning up comes before setting the error, so that the clean-up cannot overwrite what the
      // caller will read.
      RemoveInternal(node);
      SetUtilError(UtilError::UNSUPPORTED, __LINE__);
      return false;
    }
    SelectorNode* child = backend->CreateNode(selector, node->selectable, backend, internal, node, nullptr);
    void* native = internal->AttachToSelector(selector, child);
    bool added = false;
    if (native != nullptr) {
      child->internal_handle = native;
      added = backend->Add(child, params);
      // Only a successful attach has to be undone. Detaching comes before the delete below, so the
      // internal selectable does not keep a pointer to a dead child.
      if (!added && internal->DetachFromSelector(selector) == nullptr) ReportUndoFailure(__LINE__);
    }
    if (!added) {
      // The back-end's error is saved because RemoveInternal may replace the thread error.
      Error saved = Error::FromThreadError();
      delete child;
      RemoveInternal(node);
      SetThreadError(saved);
      return false;
    }
  }
  node->params = params;
  proxied_nodes.insert(node);
  return true;
}

bool AsyncProxySelectorBackend::Modify(SelectorNode* node, const SelectParams& params) {
  const std::vector<Selectable*>& internals = InternalsOf(node);
  if (internals.empty()) {
    SetUtilError(UtilError::UNDEFINED, __LINE__);
    ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__,
                          "UDPSocket already added to Selector no longer has internal sockets. Possibly called "
                          "Close() without removing from selector");
    return false;
  }
  for (size_t i = 0; i < internals.size(); ++i) {
    SelectorNode* child = internals[i]->GetSelectorData(node->selector);
    bool modified = child != nullptr && internals[i]->GetNativeData() != nullptr &&
                    child->backend->Modify(child, params);
    if (!modified) {
      SetUtilError(UtilError::UNDEFINED, __LINE__);
      // From the second internal on, earlier children already have the new params while
      // node->params keeps the old ones, so this failure is also reported.
      if (i > 0) ReportUnexpectedError(Error::FromThreadError(), kSource, __LINE__, "Failed obtaining internal selectable");
      return false;
    }
  }
  node->params = params;
  return true;
}

bool AsyncProxySelectorBackend::RemoveInternal(SelectorNode* node) {
  for (Selectable* internal : InternalsOf(node)) {
    SelectorNode* child = internal->GetSelectorData(node->selector);
    // Internals without a child are normal here: when Add fails at the second of three, the second
    // and third have none.
    if (child == nullptr) continue;
    // The back-end lets go of the child first, then the selectable, and only then is it deleted.
    // Failures are reported but do not stop the loop, so the remaining children are still
    // released.
    if (!child->backend->Remove(child)) ReportUndoFailure(__LINE__);
    if (internal->DetachFromSelector(node->selector) == nullptr) ReportUndoFailure(__LINE__);
    delete child;
  }
  proxied_nodes.erase(node);
  return true;
}

bool AsyncProxySelectorBackend::VerifyNode(SelectorNode* node) {
  auto ask = [](SelectorNode* composite) {
    for (Selectable* internal : InternalsOf(composite)) internal->GetSelectorData(composite->selector);
  };
  ask(node);
  for (SelectorNode* proxied : proxied_nodes) ask(proxied);
  return true;
}

}  // namespace Filum::Util
