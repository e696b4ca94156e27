#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "talk/base/thread.h"

namespace talk_base {
namespace {

// Reads a pipe when it becomes readable and quits the thread that waits on it.
class PipeReader : public Dispatcher, public MessageHandler {
 public:
  PipeReader(int fd, Thread& thread) : fd_(fd), thread_(thread) {}
  int GetDescriptor() override { return fd_; }
  short GetRequestedEvents() override { return POLLIN; }
  void OnEvent(short events) override {
    char buf[16];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    thread_.Post(this, 1);  // messages and I/O share the loop
  }
  void OnMessage(Message* msg) override {
    delete msg->pdata;
    thread_.Quit();
  }
  std::string text;

 private:
  int fd_;
  Thread& thread_;
};

TEST(PollSocketServer, OneLoopForMessagesAndDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PollSocketServer ss;
  AutoThread thread(&ss);
  PipeReader reader(fds[0], thread);
  ss.Add(&reader);
  ASSERT_EQ(::write(fds[1], "sip", 3), 3);
  thread.Run();  // returns when the reader's message quits it
  EXPECT_EQ(reader.text, "sip");
  ss.Remove(&reader);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PollSocketServer, WakeUpEndsAWaitFromAnotherThread) {
  PollSocketServer ss;
  Thread worker(&ss);
  class Noop : public MessageHandler {
   public:
    void OnMessage(Message* msg) override { delete msg->pdata; }
  } noop;
  ASSERT_TRUE(worker.Start());
  worker.Post(&noop, 1);
  worker.Stop();  // Quit wakes the poll; Stop would hang otherwise
  SUCCEED();
}

}  // namespace
}  // namespace talk_base
