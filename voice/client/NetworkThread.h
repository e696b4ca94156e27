// The one time-critical thread that services every network module of a library object: it
// waits on each module's send event and receive selectable and runs ProcessSend or
// ProcessReceive when one is ready, so all packet delivery happens on this thread.
#pragma once

#include <cstdint>
#include <map>

#include "Filum/Util/Event.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Selectable.h"
#include "Filum/Util/SelectorBackend.h"
#include "Filum/Util/Thread.h"
#include "Filum/Util/ThreadSafeSelector.h"
#include "voice/client/NetworkModule.h"

namespace OVCL {

// A party with a selectable of its own on the network thread (the RTCP handler): it adds and
// removes it itself, under the lock it is given.
class SelectorRegistrant {
 public:
  virtual ~SelectorRegistrant() = default;
  virtual void Register(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) = 0;
  virtual void Unregister(Filum::Util::Selector& selector, Filum::Util::Lockable& lock) = 0;
};

class NetworkThread : public Filum::Util::SelectHandler {
 public:
  static constexpr int64_t kSelectTimeoutMs = 100;

  // Starts the thread.
  NetworkThread();
  // Stops and joins the thread.
  ~NetworkThread() override;
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // Registers both selectables of the module, or neither.
  bool AddModule(NetworkModule* module);
  void RemoveModule(NetworkModule* module);

  // Null: nothing.
  void AddRtcpHandler(SelectorRegistrant* handler);
  void RemoveRtcpHandler(SelectorRegistrant* handler);

  // Block until the network thread has made the change; never call them on that thread.
  void AddSelectorBackend(Filum::Util::AsyncSelectorBackend* backend);
  void RemoveSelectorBackend(Filum::Util::AsyncSelectorBackend* backend);

  void OnSelect(Filum::Util::Selector* selector, const Filum::Util::SelectResult& result) override;

  // The selector is also its own lock.
  Filum::Util::ThreadSafeSelector& Selector() { return selector_; }

 private:
  struct RegistryEntry {
    NetworkModule* module = nullptr;
    bool isSendEvent = false;
  };
  using Registry = std::map<Filum::Util::Selectable*, RegistryEntry>;

  // One pending change of the selector's back-ends at a time.
  class BackendRequest {
   public:
    explicit BackendRequest(Filum::Util::ThreadSafeSelector& selector) : selector_(selector) {}
    void Post(Filum::Util::AsyncSelectorBackend* backend, int32_t kind);
    // On the network thread after each dispatch.
    void Serve();

   private:
    Filum::Util::ThreadSafeSelector& selector_;
    Filum::Util::Mutex requesters_;  // held by a requester for its whole wait
    Filum::Util::Mutex state_;       // guards backend_ and kind_
    Filum::Util::AsyncSelectorBackend* backend_ = nullptr;
    int32_t kind_ = 0;  // 0 none, 1 add, 2 remove
    Filum::Util::Event done_{false, true};
  };

  static void ThreadMain(Filum::Util::Thread* thread);
  void Run();

  Filum::Util::ThreadSafeSelector selector_;
  // Set to stop: ends the thread's current wait instead of letting it run out.
  Filum::Util::EventHandle stopEvent_;
  Filum::Util::Thread thread_;
  BackendRequest backendRequest_;
  Filum::Util::Mutex registryLock_;
  Registry registry_;
};

}  // namespace OVCL
