// Message queues: posted and delayed messages, each for one handler, taken out in order by the
// thread that runs the queue. Posting is safe from any thread. A message's payload belongs to
// the handler that receives it; a message that is cleared or dropped has its payload deleted
// by the queue instead.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/socketserver.h"

namespace talk_base {

constexpr int kForever = -1;
constexpr std::uint32_t MQID_ANY = static_cast<std::uint32_t>(-1);
constexpr std::uint32_t MQID_DISPOSE = static_cast<std::uint32_t>(-2);

class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

// A payload that holds a value.
template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

// A payload that owns a heap object and deletes it with itself.
template <class T>
class ScopedMessageData : public MessageData {
 public:
  explicit ScopedMessageData(T* data) : data_(data) {}
  const std::unique_ptr<T>& data() const { return data_; }
  std::unique_ptr<T>& data() { return data_; }

 private:
  std::unique_ptr<T> data_;
};

struct Message {
  MessageHandler* phandler = nullptr;
  std::uint32_t message_id = 0;
  MessageData* pdata = nullptr;
  bool ts_sensitive = false;

  bool Match(MessageHandler* handler, std::uint32_t id) const {
    return (handler == nullptr || handler == phandler) && (id == MQID_ANY || id == message_id);
  }
};

using MessageList = std::list<Message>;

class MessageQueue {
 public:
  // With no socket server the queue makes its own default one.
  explicit MessageQueue(SocketServer* ss = nullptr);
  virtual ~MessageQueue();

  SocketServer* socketserver();
  // Replaces the socket server the queue waits on (nullptr: back to the queue's own one).
  void set_socketserver(SocketServer* ss);

  // Makes Get return false from now on; messages still queued stay until cleared.
  virtual void Quit();
  bool IsQuitting();
  void Restart();

  // Takes the next message due, waiting up to cmsWait ms (kForever: until one arrives or
  // the queue quits). While waiting, the socket server handles I/O when process_io is set.
  virtual bool Get(Message* pmsg, int cmsWait = kForever, bool process_io = true);
  virtual bool Peek(Message* pmsg, int cmsWait = 0);
  virtual void Post(MessageHandler* phandler, std::uint32_t id = 0, MessageData* pdata = nullptr,
                    bool time_sensitive = false);
  virtual void PostDelayed(int cmsDelay, MessageHandler* phandler, std::uint32_t id = 0,
                           MessageData* pdata = nullptr);
  // Removes the messages of a handler (nullptr: any handler) with an id (MQID_ANY: any id),
  // delayed ones included. Removed messages go to *removed when it is given; otherwise their
  // payloads are deleted here.
  virtual void Clear(MessageHandler* phandler, std::uint32_t id = MQID_ANY, MessageList* removed = nullptr);
  virtual void Dispatch(Message* pmsg);

  // Number of messages waiting, delayed ones included.
  size_t size();

 private:
  struct DelayedMessage {
    std::int64_t trigger_ms;
    std::uint64_t sequence;  // keeps posting order among equal trigger times
    Message msg;
    bool operator>(const DelayedMessage& other) const {
      return trigger_ms != other.trigger_ms ? trigger_ms > other.trigger_ms : sequence > other.sequence;
    }
  };

  // Moves delayed messages that are due to the end of the ready queue; returns ms until the
  // next delayed one, or kForever.
  int MoveDueDelayedLocked(std::int64_t now_ms);

  std::mutex crit_;  // guards everything below
  bool stop_ = false;
  bool peeked_ = false;
  Message peek_msg_;
  std::deque<Message> msgq_;
  std::vector<DelayedMessage> dmsgq_;  // a heap ordered by (trigger_ms, sequence)
  std::uint64_t next_sequence_ = 0;
  SocketServer* ss_;
  std::unique_ptr<SocketServer> default_ss_;
};

}  // namespace talk_base
