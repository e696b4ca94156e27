#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include <pj/ioqueue.h>

#include "marrow/clientcore/callmanager/StackLoopSocketServer.h"
#include "talk/base/messagequeue.h"

namespace kst_loft {
namespace {

struct Sink : talk_base::MessageHandler {
  void OnMessage(talk_base::Message*) override {}
};

class StackLoopSocketServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  talk_base::MessageQueue queue_;
  pj::EventLoop loop_;
  Sink sink_;
  int fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// A socket of the stack that becomes ready while the thread waits for messages is handled
// then, not at the next poll message: its handler's post ends the wait.
TEST_F(StackLoopSocketServerTest, StackSocketsAreHandledWhileTheQueueWaits) {
  StackLoopSocketServer server(queue_, loop_);
  ASSERT_EQ(loop_.addSocket(fd_, pj::kIoRead, [this](std::uint32_t) {
    std::uint64_t v;
    [[maybe_unused]] ssize_t r = ::read(fd_, &v, sizeof v);
    queue_.Post(&sink_, 7);
  }), PJ_SUCCESS);
  std::thread peer([this] {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(fd_, &one, sizeof one);
  });
  talk_base::Message msg;
  // Only the socket posts: without the stack's wait the queue would see nothing.
  const bool got = queue_.Get(&msg, 60000);
  peer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(msg.message_id, 7u);
  loop_.removeSocket(fd_);
}

// A message posted while the thread is inside a stack poll ends the poll at once, well inside
// its limit.
TEST_F(StackLoopSocketServerTest, APostEndsAStackPollInProgress) {
  StackLoopSocketServer server(queue_, loop_);
  constexpr int kLimitMs = 60000;
  std::chrono::steady_clock::duration took{};
  std::thread polling([&] {
    const auto start = std::chrono::steady_clock::now();
    loop_.poll(kLimitMs);
    took = std::chrono::steady_clock::now() - start;
  });
  queue_.Post(&sink_, 1);
  polling.join();
  EXPECT_LT(took, std::chrono::milliseconds(kLimitMs));
  talk_base::Message msg;
  EXPECT_TRUE(queue_.Get(&msg, 0, false));
}

// Released, the queue waits on its own server again and a post no longer touches the loop.
TEST_F(StackLoopSocketServerTest, ReleaseGivesTheQueueItsServerBack) {
  talk_base::SocketServer* own = queue_.socketserver();
  StackLoopSocketServer server(queue_, loop_);
  EXPECT_EQ(queue_.socketserver(), &server);
  server.release();
  EXPECT_EQ(queue_.socketserver(), own);
  queue_.Post(&sink_, 2);
  EXPECT_EQ(loop_.poll(0), 0);
  talk_base::Message msg;
  ASSERT_TRUE(queue_.Get(&msg, talk_base::kForever));
  EXPECT_EQ(msg.message_id, 2u);
}

}  // namespace
}  // namespace kst_loft
