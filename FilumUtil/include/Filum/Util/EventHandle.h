// A manual-reset event that is also a selectable, so that a selector can wait for it
// beside sockets. Its native handle is a descriptor that polls readable while it is set.
#pragma once

#include <vector>

#include "Filum/Util/Error.h"
#include "Filum/Util/Event.h"
#include "Filum/Util/Selectable.h"

namespace Filum::Util {

class EventHandle : public Event, public Selectable {
 public:
  explicit EventHandle(bool initiallySet = false);
  ~EventHandle() override;

  // An event only ever becomes readable.
  bool CanAdd(Selector* selector, const SelectParams& params) override {
    return (params.events & SELECT_WRITE) == 0;
  }
  void* GetNativeData() override { return &nativeData_; }

  Event& GetEvent() { return *this; }
  const Error& ConstructionError() const { return constructionError_; }
  NativeHandleValue PollHandle() const { return pollHandle_; }

  static int32_t WaitAny(const std::vector<EventHandle*>& handles, bool waitAll, int64_t timeoutMs);

 private:
  NativeHandleValue pollHandle_;
  Error constructionError_;
  HandlePair nativeData_;
};

}  // namespace Filum::Util
