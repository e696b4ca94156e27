/*
 * Holds posted messages until the thread that runs the queue takes them out with Get and passes
 * them to Dispatch. Ready messages wait in a FIFO and delayed ones in a heap, from which they move
 * to the end of the FIFO once due. Post, PostDelayed and Quit change state under crit_ and then
 * wake the socket server, on which Get sleeps without that lock. A process-wide registry of queues
 * lets a dying handler remove its messages from each of them.
 */
#include "talk/base/messagequeue.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "platform/Clock.h"

namespace talk_base {
namespace {

// Every live queue, so that a handler being destroyed can take its messages out of all of them.
class QueueRegistry {
 public:
  static QueueRegistry& instance() {
    static auto* registry = new QueueRegistry;  // outlives queues destroyed at exit
    return *registry;
  }
  void add(MessageQueue* q) {
    std::lock_guard lock(mutex_);
    queues_.push_back(q);
  }
  void remove(MessageQueue* q) {
    std::lock_guard lock(mutex_);
    queues_.erase(std::remove(queues_.begin(), queues_.end(), q), queues_.end());
  }
  void clear(MessageHandler* handler) {
    // Recursive, because a payload deleted by Clear may itself destroy a handler and so come back
    // here on the same thread.
    std::lock_guard lock(mutex_);
    // Not a virtual call: a queue is listed from its base's construction on, before its own
    // class is in place.
    for (MessageQueue* q : queues_) q->MessageQueue::Clear(handler);
  }

 private:
  std::recursive_mutex mutex_;  // guards queues_; taken before any queue's own lock
  std::vector<MessageQueue*> queues_;
};

std::int64_t nowMs() {
  return kst::platform::clock().monotonicMs();
}

}  // namespace

MessageHandler::~MessageHandler() {
  QueueRegistry::instance().clear(this);
}

MessageQueue::MessageQueue(SocketServer* ss) : ss_(ss) {
  if (!ss_) {
    default_ss_ = std::make_unique<NullSocketServer>();
    ss_ = default_ss_.get();
  }
  QueueRegistry::instance().add(this);
}

MessageQueue::~MessageQueue() {
  // Unregistering comes first: it waits for a handler's sweep in progress and keeps later ones
  // away from a queue being torn down.
  QueueRegistry::instance().remove(this);
  Clear(nullptr);
}

SocketServer* MessageQueue::socketserver() {
  std::lock_guard lock(crit_);
  return ss_;
}

void MessageQueue::set_socketserver(SocketServer* ss) {
  std::lock_guard lock(crit_);
  // A Get already waiting stays on the old server until that wait ends, so the old one must live
  // that long.
  ss_ = ss ? ss : default_ss_.get();
  if (!ss_) {
    default_ss_ = std::make_unique<NullSocketServer>();
    ss_ = default_ss_.get();
  }
}

void MessageQueue::Quit() {
  SocketServer* ss;
  {
    std::lock_guard lock(crit_);
    stop_ = true;
    ss = ss_;
  }
  ss->WakeUp();
}

bool MessageQueue::IsQuitting() {
  std::lock_guard lock(crit_);
  return stop_;
}

void MessageQueue::Restart() {
  std::lock_guard lock(crit_);
  stop_ = false;
}

int MessageQueue::MoveDueDelayedLocked(std::int64_t now_ms) {
  auto later = std::greater<DelayedMessage>();
  while (!dmsgq_.empty()) {
    const DelayedMessage& first = dmsgq_.front();
    if (first.trigger_ms > now_ms) {
      std::int64_t wait = first.trigger_ms - now_ms;
      return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
    }
    // Copied before pop_heap, which reorders the elements that first refers to. With now at 1000
    // and triggers at 990, 1000 and 1250, two messages move and the result is 250.
    msgq_.push_back(first.msg);
    std::pop_heap(dmsgq_.begin(), dmsgq_.end(), later);
    dmsgq_.pop_back();
  }
  return kForever;
}

// The caller's wait limit is real time; the delayed messages follow the platform clock,
// which tests replace.
bool MessageQueue::Get(Message* pmsg, int cmsWait, bool process_io) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int cmsDelayNext;
    SocketServer* ss;
    {
      std::lock_guard lock(crit_);
      if (stop_) return false;
      if (peeked_) {
        *pmsg = peek_msg_;
        peeked_ = false;
        return true;
      }
      cmsDelayNext = MoveDueDelayedLocked(nowMs());
      if (!msgq_.empty()) {
        *pmsg = msgq_.front();
        msgq_.pop_front();
        return true;
      }
      ss = ss_;
    }
    int cmsNext;
    if (cmsWait == kForever) {
      cmsNext = cmsDelayNext;
    } else {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::int64_t left = cmsWait - elapsed.count();
      // Only a positive limit can run out here; a limit of 0 goes on to one Wait of 0 ms, so that
      // I/O is still handled.
      if (left <= 0 && cmsWait > 0) return false;
      cmsNext = static_cast<int>(std::max<std::int64_t>(left, 0));
      // kForever is -1 and would win the min, hence the test. With a limit of 100, 30 ms gone and
      // a message due in 20, the wait is 20.
      if (cmsDelayNext != kForever) cmsNext = std::min(cmsNext, cmsDelayNext);
    }
    if (!ss->Wait(cmsNext, process_io)) return false;
    if (cmsWait == 0) {
      // One look for a message that became due while handling I/O, then give up.
      std::lock_guard lock(crit_);
      if (stop_) return false;
      MoveDueDelayedLocked(nowMs());
      if (msgq_.empty()) return false;
      *pmsg = msgq_.front();
      msgq_.pop_front();
      return true;
    }
  }
}

bool MessageQueue::Peek(Message* pmsg, int cmsWait) {
  {
    std::lock_guard lock(crit_);
    if (peeked_) {
      *pmsg = peek_msg_;
      return true;
    }
  }
  if (!Get(pmsg, cmsWait)) return false;
  std::lock_guard lock(crit_);
  // Get has taken the message off the queue, so it is kept here for the next Get or Peek. The
  // caller's copy shares its pdata and must not delete it.
  peek_msg_ = *pmsg;
  peeked_ = true;
  return true;
}

void MessageQueue::Post(MessageHandler* phandler, std::uint32_t id, MessageData* pdata, bool time_sensitive) {
  SocketServer* ss;
  {
    std::lock_guard lock(crit_);
    if (stop_) {
      // Nobody will take this message: its payload would otherwise be lost with it.
      delete pdata;
      return;
    }
    msgq_.push_back(Message{phandler, id, pdata, time_sensitive});
    ss = ss_;
  }
  ss->WakeUp();
}

void MessageQueue::PostDelayed(int cmsDelay, MessageHandler* phandler, std::uint32_t id, MessageData* pdata) {
  SocketServer* ss;
  {
    std::lock_guard lock(crit_);
    if (stop_) {
      delete pdata;
      return;
    }
    dmsgq_.push_back(
        DelayedMessage{nowMs() + std::max(cmsDelay, 0), next_sequence_++, Message{phandler, id, pdata}});
    std::push_heap(dmsgq_.begin(), dmsgq_.end(), std::greater<DelayedMessage>());
    ss = ss_;
  }
  // A sleeping Get computed its wait from the older deadlines and must do so again, since this
  // message may be due sooner.
  ss->WakeUp();
}

void MessageQueue::Clear(MessageHandler* phandler, std::uint32_t id, MessageList* removed) {
  MessageList taken;
  {
    std::lock_guard lock(crit_);
    if (peeked_ && peek_msg_.Match(phandler, id)) {
      taken.push_back(peek_msg_);
      peeked_ = false;
    }
    for (auto it = msgq_.begin(); it != msgq_.end();) {
      if (it->Match(phandler, id)) {
        taken.push_back(*it);
        it = msgq_.erase(it);
      } else {
        ++it;
      }
    }
    auto keep = std::partition(dmsgq_.begin(), dmsgq_.end(),
                               [&](const DelayedMessage& d) { return !d.msg.Match(phandler, id); });
    for (auto it = keep; it != dmsgq_.end(); ++it) taken.push_back(it->msg);
    dmsgq_.erase(keep, dmsgq_.end());
    // std::partition leaves the kept messages in arbitrary order, so the heap has to be rebuilt
    // before the next front() or push_heap.
    std::make_heap(dmsgq_.begin(), dmsgq_.end(), std::greater<DelayedMessage>());
  }
  // Payload destructors run outside the lock: they may post or clear themselves.
  if (removed) {
    removed->splice(removed->end(), taken);
  } else {
    for (auto& msg : taken) delete msg.pdata;
  }
}

void MessageQueue::Dispatch(Message* pmsg) {
  // No queue lock is held here, so the handler can post to this queue or clear it.
  if (pmsg->phandler) pmsg->phandler->OnMessage(pmsg);
}

size_t MessageQueue::size() {
  std::lock_guard lock(crit_);
  // The peeked message has left msgq_ but was not yet delivered, so it still counts.
  return msgq_.size() + dmsgq_.size() + (peeked_ ? 1 : 0);
}

}  // namespace talk_base
