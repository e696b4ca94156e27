// The back-end of composite selectables (the asynchronous back-ends themselves, the UDP
// socket): it waits on nothing and places each internal selectable into the back-end that
// selectable chooses, under a child node whose readiness is reported for the composite.
#pragma once

#include <set>

#include "Filum/Util/SelectorBackend.h"

namespace Filum::Util {

class AsyncProxySelectorBackend : public AsyncSelectorBackend {
 public:
  ~AsyncProxySelectorBackend() override { proxied_nodes.clear(); }

  bool Add(SelectorNode* node, const SelectParams& params) override;
  bool Modify(SelectorNode* node, const SelectParams& params) override;
  bool Remove(SelectorNode* node) override {
    RemoveInternal(node);
    return true;
  }
  // Nothing to wait on.
  bool Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) override { return false; }
  bool VerifyNode(SelectorNode* node) override;
  std::vector<SelectorNode*> GetNodes() override { return {proxied_nodes.begin(), proxied_nodes.end()}; }
  bool ResetReady() override { return true; }
  // The internal selectables' own back-ends report.
  bool CollectResults(SelectResults& results, uint32_t marker) override { return true; }

  bool RemoveInternal(SelectorNode* node);

 private:
  std::set<SelectorNode*> proxied_nodes;
};

}  // namespace Filum::Util
