// While the SIP thread polls the SIP stack, the thread's idle wait is the stack's own wait: a
// message posted to the thread ends it at once (also inside a poll message's 10 ms), and the
// stack's sockets and timers are handled as they become ready rather than at the next poll.
// Installed on the thread with the stack's event loop and removed before the loop goes.
#pragma once

#include <mutex>

#include "talk/base/socketserver.h"

namespace pj {
class EventLoop;
}
namespace talk_base {
class MessageQueue;
}

namespace kst_loft {

class StackLoopSocketServer : public talk_base::SocketServer {
 public:
  // Takes over the queue's waits from the server it has now, which it keeps for waits without
  // I/O and gives back on release.
  StackLoopSocketServer(talk_base::MessageQueue& queue, pj::EventLoop& loop);
  ~StackLoopSocketServer() override;
  StackLoopSocketServer(const StackLoopSocketServer&) = delete;
  StackLoopSocketServer& operator=(const StackLoopSocketServer&) = delete;

  // Gives the queue its previous server back and lets go of the loop; on the queue's thread.
  void release();

  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

 private:
  talk_base::MessageQueue& queue_;
  talk_base::SocketServer* previous_;
  std::mutex lock_;                 // guards loop_ against a wake from another thread
  pj::EventLoop* loop_ = nullptr;
};

}  // namespace kst_loft
