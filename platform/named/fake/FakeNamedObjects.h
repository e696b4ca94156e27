// Named objects for tests: the real ones, except that a test can make the next creation or
// opening of a kind fail with a chosen error number. Installs itself while it lives.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/named/NamedObjects.h"

namespace kst::platform {

// Stands in front of the named objects installed before it and passes each call on to them, unless
// a failure was scripted for that kind of operation. All six overrides go through take, which
// first uses up a scripted failure, then calls the backend and records the name of a successful
// creation. The objects handed out are the backend's own, so waits and shared memory behave as
// they do there.
class FakeNamedObjects final : public NamedObjects {
 public:
  enum class Operation { createMapping, openMapping, createMutex, openMutex, createEvent, openEvent };

  // The backend is fetched before this object installs itself; the other way round it would
  // forward to itself.
  FakeNamedObjects() : backend_(namedObjects()) { setNamedObjects(this); }
  ~FakeNamedObjects() override { setNamedObjects(nullptr); }

  // One failure is held per operation: a second call before it is used replaces the error.
  void failNext(Operation operation, unsigned error) {
    std::lock_guard lock(mutex_);
    failures_[operation] = error;
  }
  // Names created so far, in order.
  std::vector<std::string> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }

  std::unique_ptr<SharedMapping> createMapping(const std::string& name, std::size_t size) override {
    return take(Operation::createMapping, name, [&] { return backend_.createMapping(name, size); });
  }
  std::unique_ptr<SharedMapping> openMapping(const std::string& name, MappingAccess access) override {
    return take(Operation::openMapping, name, [&] { return backend_.openMapping(name, access); });
  }
  std::unique_ptr<SharedMutex> createMutex(const std::string& name) override {
    return take(Operation::createMutex, name, [&] { return backend_.createMutex(name); });
  }
  std::unique_ptr<SharedMutex> openMutex(const std::string& name) override {
    return take(Operation::openMutex, name, [&] { return backend_.openMutex(name); });
  }
  std::unique_ptr<SharedEvent> createEvent(const std::string& name, bool signaled) override {
    return take(Operation::createEvent, name, [&] { return backend_.createEvent(name, signaled); });
  }
  std::unique_ptr<SharedEvent> openEvent(const std::string& name) override {
    return take(Operation::openEvent, name, [&] { return backend_.openEvent(name); });
  }

 private:
  // The return type is spelled out because nullptr and the made pointer would deduce different
  // types.
  template <class Make>
  auto take(Operation operation, const std::string& name, Make make) -> decltype(make()) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = failures_.find(operation); it != failures_.end()) {
        setLastError(it->second);
        // Erased on use, so the following call of this kind reaches the backend.
        failures_.erase(it);
        return nullptr;
      }
    }
    // Runs outside the lock, which guards only the bookkeeping.
    auto object = make();
    const bool creation = operation == Operation::createMapping || operation == Operation::createMutex ||
                          operation == Operation::createEvent;
    // Openings and failed creations leave no entry in created_.
    if (object && creation) {
      std::lock_guard lock(mutex_);
      created_.push_back(name);
    }
    return object;
  }

  NamedObjects& backend_;
  mutable std::mutex mutex_;  // guards failures_ and created_
  std::map<Operation, unsigned> failures_;
  std::vector<std::string> created_;
};

}  // namespace kst::platform
