/*
 * Checks events built on a pair of connected sockets, the pair itself, waits on several events,
 * and the wrapper for a socket owned by someone else. In read mode an event is set while its wait
 * socket has a byte to read; in write mode it is set while that socket can be written to, so
 * clearing it means filling the connection. The tests compare the event's own Wait with the state
 * of the wait socket to show that both agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/SocketEventHandle.h"
#include "Filum/Util/SocketHandle.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

Error LastError() { return Error::FromThreadError(); }

// Bytes that have arrived and not been read.
int Waiting(Socket& socket) { return socket.Wait(0, SELECT_READ) == SELECT_READ ? 1 : 0; }

}  // namespace

TEST(SocketEventHandle, ReadModeSetsOnceAndClears) {
  SocketEventHandle handle(false, true, SocketEventHandle::kReadMode);
  ASSERT_TRUE(handle.IsValid());
  EXPECT_FALSE(handle.Wait(0));
  EXPECT_FALSE(handle.Reset());  // clear already: nothing sent, nothing read
  ASSERT_TRUE(handle.Set());
  // Setting an event that is already set sends nothing more, so the single Reset below is enough
  // to empty the socket.
  ASSERT_TRUE(handle.Set());
  EXPECT_TRUE(handle.Wait(0));
  EXPECT_EQ(handle.GetWaitSocket().Wait(0, SELECT_READ), SELECT_READ);
  ASSERT_TRUE(handle.Reset());
  EXPECT_FALSE(handle.Wait(0));
  EXPECT_EQ(Waiting(handle.GetWaitSocket()), 0);  // the second Set sent no byte

  SocketEventHandle initiallySet(true, true, SocketEventHandle::kReadMode);
  ASSERT_TRUE(initiallySet.IsValid());
  EXPECT_TRUE(initiallySet.Wait(0));
}

TEST(SocketEventHandle, WriteModeStuffsAndDrains) {
  SocketEventHandle handle(false, true, SocketEventHandle::kWriteMode);
  ASSERT_TRUE(handle.IsValid());
  // Writable from the start although the first argument is false, because nothing has been stuffed
  // into the connection yet.
  EXPECT_TRUE(handle.Wait(0));
  // Clearing fills the connection until the wait socket no longer accepts data, and the pending
  // count tells how much that took. Set reads it all back, which returns the count to 0, while the
  // maximum keeps its high point.
  ASSERT_TRUE(handle.Reset());
  EXPECT_GT(handle.GetPendingBytes(), 0u);
  EXPECT_FALSE(handle.Wait(0));
  EXPECT_EQ(handle.GetWaitSocket().Wait(0, SELECT_WRITE), 0u);
  ASSERT_TRUE(handle.Set());
  EXPECT_EQ(handle.GetPendingBytes(), 0u);
  EXPECT_GE(handle.GetMaxPending(), 1u);
  EXPECT_TRUE(handle.Wait(0));

  // The threaded back-end's form: starts not writable.
  SocketEventHandle stuffed(false, false, SocketEventHandle::kWriteMode);
  ASSERT_TRUE(stuffed.IsValid());
  EXPECT_FALSE(stuffed.Wait(0));
}

TEST(SocketEventHandle, SetFromAnotherThreadEndsAWait) {
  for (int32_t mode : {SocketEventHandle::kReadMode, SocketEventHandle::kWriteMode}) {
    SocketEventHandle handle(false, false, mode);
    ASSERT_TRUE(handle.IsValid());
    if (mode == SocketEventHandle::kReadMode) {
      ASSERT_FALSE(handle.Wait(0));
    }
    std::atomic<bool> woke{false};
    // The thread may begin its wait before or after Set; since the event stays set, both orders
    // must end the wait.
    std::thread waiter([&] { woke = handle.Wait(kTimeInfinite); });
    ASSERT_TRUE(handle.Set());
    waiter.join();
    EXPECT_TRUE(woke);
  }
}

TEST(SocketEventHandle, CreateSocketPairRefusesOpenSocketsAndIgnoresStrangers) {
  Socket open, other;
  ASSERT_TRUE(open.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  EXPECT_FALSE(SocketEventHandle::CreateSocketPair(open, other));
  EXPECT_EQ(LastError(), SocketError::INVAL);
  EXPECT_FALSE(other.IsOpen());

  Socket first, second;
  ASSERT_TRUE(SocketEventHandle::CreateSocketPair(first, second));
  EXPECT_TRUE(first.IsConnected());
  EXPECT_TRUE(first.IsBlocking());
  // Matching addresses show that the two sockets are joined to each other and not to some other
  // connection.
  EXPECT_EQ(first.GetLocalAddress(), second.GetPeerAddress());
  EXPECT_EQ(first.Write("p", 1), 1);
  char byte = 0;
  EXPECT_EQ(second.Read(&byte, 1), 1);
  EXPECT_EQ(byte, 'p');
}

TEST(SocketEventHandle, WaitMany) {
  EXPECT_EQ(SocketEventHandle::WaitMany({}, false, 0, SELECT_READ), -1);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  SocketEventHandle a(false, true, SocketEventHandle::kReadMode), b(false, true, SocketEventHandle::kReadMode);
  // The result is the index of a ready event, or -1 with the reason in the thread's error.
  EXPECT_EQ(SocketEventHandle::WaitManyReadable({&a, &b}, false, 0), -1);
  EXPECT_EQ(LastError(), kErrorTimeout);
  ASSERT_TRUE(b.Set());
  EXPECT_EQ(SocketEventHandle::WaitManyReadable({&a, &b}, false, 1000), 1);
  // With true, all events must be ready; only b is set, so the 20 ms run out. Once a is set too,
  // the result is index 0.
  EXPECT_EQ(SocketEventHandle::WaitManyReadable({&a, &b}, true, 20), -1);
  ASSERT_TRUE(a.Set());
  EXPECT_EQ(SocketEventHandle::WaitManyReadable({&a, &b}, true, 1000), 0);
  // Read-mode sockets have room to write, so the first one is reported at once.
  EXPECT_EQ(SocketEventHandle::WaitManyWritable({&a, &b}, false, 0), 0);
}

TEST(SocketHandle, WaitsAndStaysForeign) {
  Socket owner;
  ASSERT_TRUE(owner.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  ASSERT_TRUE(owner.Bind(A::IPV4_LOOPBACK));
  SocketHandle handle(owner.GetSocket());
  // Connecting cannot be waited for here: 1 comes with an invalid-parameter error, whereas 0 means
  // that the time ran out.
  EXPECT_EQ(handle.Wait(0, SELECT_CONNECT), 1u);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(handle.Wait(0, SELECT_READ), 0u);
  EXPECT_EQ(LastError(), kErrorTimeout);
  EXPECT_EQ(handle.Wait(0, SELECT_READ | SELECT_WRITE), SELECT_WRITE);
  ASSERT_EQ(owner.SendTo("x", 1, owner.GetLocalAddress(), 0), 1);
  EXPECT_EQ(handle.Wait(1000, SELECT_READ), SELECT_READ);
  // Reset only forgets the socket, so the owner's stays open.
  EXPECT_TRUE(handle.Reset());
  EXPECT_EQ(handle.GetSocket(), kInvalidSocket);
  EXPECT_TRUE(owner.IsOpen());
}
