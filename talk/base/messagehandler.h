// Receiver of queued messages. A handler that is destroyed takes its pending messages with it
// from every queue, so no message is ever dispatched to a deleted handler.
#pragma once

namespace talk_base {

struct Message;

class MessageHandler {
 public:
  virtual ~MessageHandler();
  // Runs on the thread of the queue that holds the message; the handler owns msg->pdata
  // and deletes it.
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() = default;
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
};

}  // namespace talk_base
