// The socket back-end that waits in a thread of its own: one poll per selector pass over the
// added sockets and a cancel socket, released before the selector's wait and interrupted
// after it. It serves the socket-pair wake-up event, and sockets of a selector that has no
// event back-end.
#pragma once

#include <poll.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Filum/Util/Error.h"
#include "Filum/Util/Event.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/SelectorBackend.h"
#include "Filum/Util/SocketEventHandle.h"
#include "Filum/Util/Thread.h"

namespace Filum::Util {

class AsyncThreadedSOCKETSelectorBackend : public AsyncSelectorBackend, public Thread {
 public:
  AsyncThreadedSOCKETSelectorBackend();
  ~AsyncThreadedSOCKETSelectorBackend() override;

  bool Add(SelectorNode* node, const SelectParams& params) override;
  bool Modify(SelectorNode* node, const SelectParams& params) override;
  bool Remove(SelectorNode* node) override;
  // A poll on the calling thread, without the select thread.
  bool Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) override;
  // The selector's start; the thread's own start stays reachable as Thread::Start.
  using Thread::Start;
  void Start(Selector* selector) override;
  void Stop(Selector* selector) override;
  std::vector<SelectorNode*> GetNodes() override { return {nodes_.begin(), nodes_.end()}; }
  bool ResetReady() override;
  bool CollectResults(SelectResults& results, uint32_t marker) override;

  void Run() override;

 private:
  struct SelectSignal {
    EventHandle done_event;
    SocketEventHandle thread_cancel_select_event{false, false, SocketEventHandle::kReadMode};
    Event thread_start_wait_event{false, false};
    Error select_error;
  };
  struct Interest {
    int32_t reads = 0;
    int32_t writes = 0;
  };
  void UpdateSets(int socket, SelectorNode* node, const SelectParams& params);
  std::vector<pollfd> CopySets();
  bool ReadOutcome(SelectResults& results, uint32_t marker, int result, const Error& failure,
                   const std::vector<pollfd>& polled);

  SelectSignal* signal_;
  Mutex sets_lock_;                   // guards interest_ against the select thread's copy
  std::map<int, Interest> interest_;  // per socket: how many nodes want it readable, writable
  std::vector<pollfd> result_sets_;   // what the thread's last poll left; read after done_event
  int select_result_ = 0;
  std::set<SelectorNode*> nodes_;
  Selector* selector_ = nullptr;
};

// Gives the selector a threaded socket back-end in place of its event back-end.
bool UseThreadedSocketBackend(Selector* selector);

}  // namespace Filum::Util
