#include "marrow/clientcore/callmanager/StackLoopSocketServer.h"

#include <pj/ioqueue.h>

#include "talk/base/messagequeue.h"

namespace kst_loft {

namespace {
// A wait without limit still comes back now and then; the queue simply waits again.
constexpr int kLongestStackWaitMs = 1000;
}  // namespace

StackLoopSocketServer::StackLoopSocketServer(talk_base::MessageQueue& queue, pj::EventLoop& loop)
    : queue_(queue), previous_(queue.socketserver()), loop_(&loop) {
  queue_.set_socketserver(this);
}

StackLoopSocketServer::~StackLoopSocketServer() {
  release();
}

void StackLoopSocketServer::release() {
  std::lock_guard guard(lock_);
  if (!loop_) return;
  loop_ = nullptr;
  queue_.set_socketserver(previous_);
}

bool StackLoopSocketServer::Wait(int cms, bool process_io) {
  pj::EventLoop* loop;
  {
    std::lock_guard guard(lock_);
    loop = loop_;
  }
  // The loop is released only on this thread, so it outlives this wait.
  if (!loop || !process_io) return previous_->Wait(cms, process_io);
  const int limit = cms < 0 || cms > kLongestStackWaitMs ? kLongestStackWaitMs : cms;
  if (loop->poll(limit) >= 0) return true;
  return previous_->Wait(limit, process_io);
}

void StackLoopSocketServer::WakeUp() {
  {
    std::lock_guard guard(lock_);
    if (loop_) loop_->wake();
  }
  // Also the previous server: a wait that began there before the change ends too.
  previous_->WakeUp();
}

}  // namespace kst_loft
