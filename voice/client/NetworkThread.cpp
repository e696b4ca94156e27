/*
 * Runs one loop that waits on the registered selectables and dispatches the ready ones to their
 * modules. AddModule stores an entry per selectable in the registry and gives the selector that
 * entry's address, which OnSelect turns back into a module and a direction. Modules are held as
 * plain pointers, so one must be removed while it is still alive. Back-end changes are posted by
 * other threads and served between dispatches. Code that needs both locks takes registryLock_
 * before selector_.
 */
#include "voice/client/NetworkThread.h"

namespace OVCL {

NetworkThread::NetworkThread() : thread_(&NetworkThread::ThreadMain), backendRequest_(selector_) {
  {
    // No handler: dispatch passes it by, and the loop sees the stop request.
    Filum::Util::ScopedLock selector(&selector_);
    selector_.Add(&stopEvent_, {Filum::Util::SELECT_READ, 0, nullptr});
  }
  thread_.SetName("OVCL network");
  // Started from the body, not the initialiser list, since Run uses members declared after
  // thread_, such as backendRequest_.
  thread_.Start(this);
}

NetworkThread::~NetworkThread() {
  // The request comes before the event, so that the woken loop finds it when it tests
  // StopRequested. The selector and registry are dismantled only after the join.
  thread_.RequestStop();
  stopEvent_.Set();
  thread_.Join();
  {
    Filum::Util::ScopedLock selector(&selector_);
    selector_.Remove(&stopEvent_);
  }
  Filum::Util::ScopedLock registry(&registryLock_);
  registry_.clear();
}

void NetworkThread::ThreadMain(Filum::Util::Thread* thread) {
  // Time-critical becomes a nice value here; without the right to raise it the thread runs on.
  thread->SetPriority(Filum::Util::kPriorityTimeCritical);
  static_cast<NetworkThread*>(thread->Argument())->Run();
}

void NetworkThread::Run() {
  Filum::Util::ScopedLock guard(&selector_);
  Filum::Util::SelectResults results;
  while (!thread_.StopRequested()) {
    results.clear();
    selector_.Select(results, kSelectTimeoutMs);
    selector_.DispatchResults(results, true);
    backendRequest_.Serve();
  }
}

void NetworkThread::OnSelect(Filum::Util::Selector*, const Filum::Util::SelectResult& result) {
  const auto* entry = reinterpret_cast<const RegistryEntry*>(result.user_data);
  if (entry == nullptr || entry->module == nullptr) return;
  if (entry->isSendEvent) {
    entry->module->ProcessSend();
  } else {
    entry->module->ProcessReceive();
  }
}

bool NetworkThread::AddModule(NetworkModule* module) {
  if (module == nullptr) return false;
  Filum::Util::Selectable* send = module->GetSendEvent();
  Filum::Util::Selectable* receive = module->GetReceiveEvent();
  if (send == nullptr || receive == nullptr || send == receive) return false;
  Filum::Util::ScopedLock registry(&registryLock_);
  Filum::Util::ScopedLock selector(&selector_);
  // A selectable another module registered stays that module's.
  if (registry_.count(send) != 0 || registry_.count(receive) != 0) return false;
  // References to map nodes stay valid while other entries come and go, so their addresses can
  // serve as user data until the entry is erased.
  RegistryEntry& sendEntry = registry_[send] = RegistryEntry{module, true};
  RegistryEntry& receiveEntry = registry_[receive] = RegistryEntry{module, false};
  const Filum::Util::SelectParams sendParams{Filum::Util::SELECT_READ, reinterpret_cast<uintptr_t>(&sendEntry), this};
  const Filum::Util::SelectParams receiveParams{Filum::Util::SELECT_READ, reinterpret_cast<uintptr_t>(&receiveEntry),
                                                this};
  if (selector_.Add(send, sendParams)) {
    if (selector_.Add(receive, receiveParams)) return true;
    // Undoes the first Add, so a module is never left half registered. The selector lets go before
    // the entry its user data points to is erased.
    selector_.Remove(send);
  }
  registry_.erase(send);
  registry_.erase(receive);
  return false;
}

void NetworkThread::RemoveModule(NetworkModule* module) {
  if (module == nullptr) return;
  Filum::Util::Selectable* send = module->GetSendEvent();
  Filum::Util::Selectable* receive = module->GetReceiveEvent();
  Filum::Util::ScopedLock registry(&registryLock_);
  Filum::Util::ScopedLock selector(&selector_);
  for (Filum::Util::Selectable* selectable : {send, receive}) {
    auto it = registry_.find(selectable);
    // An entry owned by another module is left alone, so removing a module that was never
    // registered changes nothing.
    if (it == registry_.end() || it->second.module != module) continue;
    selector_.Remove(selectable);
    registry_.erase(it);
  }
}

void NetworkThread::AddRtcpHandler(SelectorRegistrant* handler) {
  if (handler != nullptr) handler->Register(selector_, selector_);
}

void NetworkThread::RemoveRtcpHandler(SelectorRegistrant* handler) {
  if (handler != nullptr) handler->Unregister(selector_, selector_);
}

void NetworkThread::AddSelectorBackend(Filum::Util::AsyncSelectorBackend* backend) {
  if (backend != nullptr) backendRequest_.Post(backend, 1);
}

void NetworkThread::RemoveSelectorBackend(Filum::Util::AsyncSelectorBackend* backend) {
  if (backend != nullptr) backendRequest_.Post(backend, 2);
}

void NetworkThread::BackendRequest::Post(Filum::Util::AsyncSelectorBackend* backend, int32_t kind) {
  Filum::Util::ScopedLock requester(&requesters_);
  {
    Filum::Util::ScopedLock state(&state_);
    backend_ = backend;
    kind_ = kind;
  }
  // state_ is free again by now, since Serve needs it to pick up the request. Nothing here wakes
  // the selector, so the request may sit until the current Select ends by readiness or timeout.
  done_.Wait(Filum::Util::kTimeInfinite);
}

void NetworkThread::BackendRequest::Serve() {
  Filum::Util::ScopedLock state(&state_);
  if (kind_ == 0) return;
  if (kind_ == 1) {
    selector_.AddBackend(backend_);
  } else if (kind_ == 2) {
    selector_.RemoveBackend(backend_);
  }
  backend_ = nullptr;
  kind_ = 0;
  done_.Set();
}

}  // namespace OVCL
