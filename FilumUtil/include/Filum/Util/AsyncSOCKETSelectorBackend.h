// The socket back-end every selector gets at construction. All its sockets share one epoll
// set, which polls readable while any of them has an event; two more events carry the
// levels the platform signals only once: a socket that wants to write and is writable, and
// one that wants its connect result and has it. The three sit in the HANDLE back-end's wait.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Filum/Util/Error.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/SelectorBackend.h"

namespace Filum::Util {

class Socket;

class AsyncSOCKETSelectorBackend : public AsyncSelectorBackend {
 public:
  AsyncSOCKETSelectorBackend();
  ~AsyncSOCKETSelectorBackend() override;

  bool Add(SelectorNode* node, const SelectParams& params) override;
  bool Modify(SelectorNode* node, const SelectParams& params) override;
  bool Remove(SelectorNode* node) override;
  bool Wait(SelectResults& results, int64_t timeoutMs, uint32_t marker) override;
  bool IsHealthy() override;
  bool VerifyNode(SelectorNode* node) override;
  std::vector<SelectorNode*> GetNodes() override;
  bool ResetReady() override { return true; }
  bool CollectResults(SelectResults& results, uint32_t marker) override;

  // Called by a Socket whenever its writable or connect-result flag changes: with the socket
  // and its node when the flag became true, with two nulls when it became false.
  void OnWritable(Socket* socket, SelectorNode* node);
  void OnConnectResult(Socket* socket, SelectorNode* node);

 private:
  struct Entry {
    SelectorNode* node;
    uint32_t registered;  // the epoll events asked for now; 0 when out of the set
  };
  bool SelectEvents(int socket, SelectorNode* node, const SelectParams& params, uint32_t line);
  bool UpdateInterest(int socket, Entry& entry);
  void RecomputeLevels();
  void UpdateLevelEvents();

  Mutex lock_;  // guards everything below, which sockets change from their own threads
  std::map<int, Entry> sockets_;
  std::map<SelectorNode*, int> socket_of_;
  std::map<int, SelectorNode*> writable_nodes_;   // want SELECT_WRITE and are writable
  std::map<int, SelectorNode*> connected_nodes_;  // want SELECT_CONNECT and have a result

  int socket_event_ = -1;  // the epoll set
  EventHandle socket_writable_event_;
  EventHandle socket_have_connected_result_event_;
  NativeHandle socket_event_handle_;
  NativeHandle writable_handle_;
  NativeHandle connected_handle_;
  Error stored_error_;
};

}  // namespace Filum::Util
