// Members of a selector's wait set and the records that cross between selectables,
// selectors and wait back-ends. On this platform a waitable handle is a file descriptor
// that polls readable while it is signalled (an eventfd, a pipe, a socket).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Filum::Util {

using NativeHandleValue = int;

inline constexpr uint32_t SELECT_READ = 2;
inline constexpr uint32_t SELECT_WRITE = 4;
inline constexpr uint32_t SELECT_CONNECT = 8;

class Selectable;
class Selector;
class SelectorBackend;
class SelectHandler;

// user_data holds a pointer in practice, so it takes the pointer's width here.
struct SelectParams {
  uint32_t events = 0;
  uintptr_t user_data = 0;
  SelectHandler* handler = nullptr;
};

struct SelectResult {
  Selectable* selectable = nullptr;
  uint32_t ready = 0;
  uintptr_t user_data = 0;
  SelectHandler* handler = nullptr;
};

using SelectResults = std::vector<SelectResult>;

// The native data of handle-based selectables: the handles that signal each kind.
struct HandlePair {
  const NativeHandleValue* readable = nullptr;
  const NativeHandleValue* writable = nullptr;
};

class SelectorNode {
 public:
  SelectorNode(Selector* selector, Selectable* selectable, SelectorBackend* backend, Selectable* internalSelectable,
               SelectorNode* parent, void* internalHandle)
      : selector(selector), selectable(selectable), backend(backend), internal_selectable(internalSelectable),
        parent(parent), internal_handle(internalHandle) {}
  virtual ~SelectorNode() = default;
  virtual bool Verify() { return true; }
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);

  Selector* selector;
  Selectable* selectable;
  SelectorBackend* backend;
  Selectable* internal_selectable;
  SelectorNode* parent;
  void* internal_handle;
  SelectParams params;
  int32_t result_index = -1;
  uint32_t result_marker = 0;
};

class SelectHandler {
 public:
  virtual ~SelectHandler() = default;
  virtual void OnSelect(Selector* selector, const SelectResult& result) = 0;
};

class SelectorService {
 public:
  virtual ~SelectorService() = default;
  virtual bool Add(Selectable* selectable, const SelectParams& params) = 0;
  virtual bool Modify(Selectable* selectable, const SelectParams& params) = 0;
  virtual bool Remove(Selectable* selectable) = 0;
};

class Selectable {
 public:
  Selectable() = default;
  virtual ~Selectable() = default;
  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;

  virtual SelectorBackend* ChooseBackend(Selector* selector, const std::vector<SelectorBackend*>& backends);
  // Records readiness into the result list; one entry per root selectable and wait.
  virtual void MarkReady(SelectResults& results, SelectorNode* node, uint32_t ready, uint32_t marker);
  virtual bool CanAdd(Selector* selector, const SelectParams& params) { return true; }
  virtual void* GetNativeData() = 0;
  virtual void* AttachToSelector(SelectorService* selector, SelectorNode* node);
  virtual SelectorNode* DetachFromSelector(SelectorService* selector);
  virtual std::ostream& Dump(std::ostream& out, const std::string& prefix, const std::string& indent);

  SelectorNode* GetSelectorData(SelectorService* selector);
  bool RemoveFromSelector();
  SelectorService* Owner() const { return selectable_owning_selector; }
  SelectorNode* Node() const { return selectable_owning_selector_data; }
  bool HasOwner() const { return selectable_owning_selector != nullptr; }

 private:
  SelectorService* selectable_owning_selector = nullptr;
  SelectorNode* selectable_owning_selector_data = nullptr;
};

// A selectable over one waitable handle, which it does not close.
class NativeHandle : public Selectable {
 public:
  static constexpr NativeHandleValue kInvalid = -1;

  explicit NativeHandle(NativeHandleValue handle = kInvalid) : handle_(handle) { pair_.readable = &handle_; }
  ~NativeHandle() override;
  void* GetNativeData() override { return &pair_; }
  bool SetHandle(NativeHandleValue handle);
  bool Reset() { return SetHandle(kInvalid); }
  NativeHandleValue Handle() const { return handle_; }
  // 0 on time-out, 2 when the handle is signalled, 1 on failure.
  int Wait(int64_t timeoutMs);

 private:
  NativeHandleValue handle_;
  HandlePair pair_;
};

}  // namespace Filum::Util
