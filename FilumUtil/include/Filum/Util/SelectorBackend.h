// The wait back-ends a selector drives: the back-end interface, the base of the asynchronous
// back-ends (which never block on their own and surface their readiness through internal
// selectables in the primary back-end's wait), and the primary HANDLE back-end, which polls
// a list of descriptors and is the only back-end that blocks.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "Filum/Util/Selectable.h"

namespace Filum::Util {

class SelectorBackend {
 public:
  virtual ~SelectorBackend() = default;
  virtual bool Add(SelectorNode* node, const SelectParams& params) = 0;
  virtual bool Modify(SelectorNode* node, const SelectParams& params) = 0;
  virtual bool Remove(SelectorNode* node) = 0;
  virtual bool Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) = 0;
  virtual void Start(Selector* selector) {}
  virtual void Stop(Selector* selector) {}
  virtual bool IsHealthy() { return true; }
  virtual SelectorNode* CreateNode(Selector* selector, Selectable* selectable, SelectorBackend* backend,
                                   Selectable* internalSelectable, SelectorNode* parent, void* nativeData) {
    return new SelectorNode(selector, selectable, backend, internalSelectable, parent, nativeData);
  }
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent) { return out; }
  virtual bool VerifyNode(SelectorNode* node) = 0;
  virtual std::vector<SelectorNode*> GetNodes() = 0;
};

class AsyncSelectorBackend : public SelectorBackend, public Selectable {
 public:
  bool VerifyNode(SelectorNode* node) override { return true; }
  // Called before each wait pass.
  virtual bool ResetReady() = 0;
  // Called after each wait pass: appends this back-end's ready selectables.
  virtual bool CollectResults(SelectResults& results, uint32_t marker) = 0;

  // The native data of the back-end's own selectable part is its list of internal selectables.
  void* GetNativeData() override { return &internal_selectables; }
  // A signalled internal event never becomes a result entry by itself.
  void MarkReady(SelectResults& results, SelectorNode* node, uint32_t ready, uint32_t marker) override {}

  const std::vector<Selectable*>& InternalSelectables() const { return internal_selectables; }

 protected:
  std::vector<Selectable*> internal_selectables;
};

class HANDLESelectorNode : public SelectorNode {
 public:
  using SelectorNode::SelectorNode;
  int32_t read_index = -1;
  int32_t write_index = -1;
};

class HANDLESelectorBackend : public SelectorBackend {
 public:
  // At most this many handle pointers in all, as on the platform the library came from.
  static constexpr int32_t kMaxHandles = 61;

  bool Add(SelectorNode* node, const SelectParams& params) override;
  bool Modify(SelectorNode* node, const SelectParams& params) override;
  bool Remove(SelectorNode* node) override;
  bool Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) override;
  SelectorNode* CreateNode(Selector* selector, Selectable* selectable, SelectorBackend* backend,
                           Selectable* internalSelectable, SelectorNode* parent, void* nativeData) override {
    return new HANDLESelectorNode(selector, selectable, backend, internalSelectable, parent, nativeData);
  }
  bool VerifyNode(SelectorNode* node) override { return true; }
  std::vector<SelectorNode*> GetNodes() override { return {nodes_.begin(), nodes_.end()}; }

  int32_t HandleCount() const { return handleCount_; }

 private:
  struct Entry {
    HANDLESelectorNode* node;
    int32_t kind;  // SELECT_READ or SELECT_WRITE
  };
  void UpdateHandles(HANDLESelectorNode* node, const SelectParams& params);

  std::vector<NativeHandleValue> handles_;
  std::vector<Entry> entries_;
  std::set<SelectorNode*> nodes_;
  int32_t handleCount_ = 0;
};

}  // namespace Filum::Util
