/*
 * Runs Socket against the real loopback network: stream connects and transfers, datagrams, waits,
 * adopted descriptors, options and packet marking. Calls answer with a bool, a count or a mask and
 * leave the reason for a failure in the thread error, which LastError reads. That check has to
 * follow the failing call directly, before another call can replace the code. The helpers supply
 * peers on ports the system picks, so no fixed port has to be free. Tests that depend on the
 * machine's limits or timing skip themselves when the needed state cannot be reached.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Lock.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/WinsockHelpers.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

Error LastError() { return Error::FromThreadError(); }

// A loopback listener on a port the system picks.
struct Listener {
  Socket socket;
  SocketAddress address;
  Listener() {
    EXPECT_TRUE(socket.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
    EXPECT_TRUE(socket.Bind(A::IPV4_LOOPBACK));
    EXPECT_TRUE(socket.Listen(5));
    address = socket.GetLocalAddress();
  }
};

// A loopback address whose port nobody listens on.
SocketAddress UnusedPort(A::Type type) {
  Socket probe;
  EXPECT_TRUE(probe.Open(A::FAMILY_INET4, type, type == A::TYPE_STREAM ? A::PROTOCOL_TCP : A::PROTOCOL_UDP));
  EXPECT_TRUE(probe.Bind(A::IPV4_LOOPBACK));
  // The address has to be read while probe is still bound, as the port belongs to the bound
  // socket.
  return probe.GetLocalAddress();  // closed again when probe goes
}

// Both sockets are bound at once, so each has an address to send to and a known source address to
// compare with. They stay blocking unless a test changes that.
struct UdpPair {
  Socket a, b;
  UdpPair() {
    for (Socket* s : {&a, &b}) {
      EXPECT_TRUE(s->Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
      EXPECT_TRUE(s->Bind(A::IPV4_LOOPBACK));
    }
  }
};

}  // namespace

TEST(Socket, NonBlockingConnectAcceptAndStreamTransfer) {
  Listener listener;
  Socket client;
  ASSERT_TRUE(client.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  ASSERT_TRUE(client.SetBlocking(false));
  // The connect may complete at once, and then there is no pending state to examine. The block
  // covers only the pending case.
  if (!client.Connect(listener.address)) {
    EXPECT_EQ(LastError(), SocketError::WOULDBLOCK);
    EXPECT_TRUE(client.IsConnecting());
    EXPECT_FALSE(client.HasConnectedResult());
    // Asking for connect alone also returns the write bit, so a caller should test the bit it
    // wants and not compare the whole mask.
    EXPECT_EQ(client.Wait(kTimeInfinite, SELECT_CONNECT), SELECT_WRITE | SELECT_CONNECT);
    // Wait has already seen the attempt end, so a zero timeout is enough. This call is what turns
    // the connecting socket into a connected one.
    ASSERT_TRUE(client.WaitForConnect(0));
  }
  EXPECT_TRUE(client.IsConnected());

  Socket server, used;
  SocketAddress peer;
  // Accept needs a target that is not open. This one was opened as IPv4 TCP and closed again, to
  // show that a used object serves as well as a new one.
  ASSERT_TRUE(used.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  ASSERT_TRUE(used.Close());  // closing restores a pristine target
  ASSERT_TRUE(listener.socket.Accept(&used, &peer));
  EXPECT_EQ(peer, client.GetLocalAddress());
  EXPECT_TRUE(used.IsConnected());
  EXPECT_EQ(used.GetType(), A::TYPE_STREAM);
  EXPECT_EQ(used.GetFamily(), A::FAMILY_INET4);
  // Clearing the thread error first proves that the code checked below comes from this Accept. The
  // call fails because used already holds a connection.
  SetThreadError(kNoError);
  EXPECT_FALSE(listener.socket.Accept(&used, nullptr));
  EXPECT_EQ(LastError(), UtilError::ALREADY_INITIALIZED);

  char buffer[16] = {};
  EXPECT_EQ(client.Write("hello", 0), 0);
  EXPECT_EQ(client.Write("hello", 5), 5);
  EXPECT_EQ(used.Wait(1000, SELECT_READ), SELECT_READ);
  EXPECT_EQ(used.Read(buffer, 0), 0);  // size 0 is not a closed stream
  EXPECT_EQ(used.Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_TRUE(used.SetBlocking(false));
  // The stream is empty but still open, which must be told apart from the IO_CLOSED seen after the
  // peer closes.
  EXPECT_EQ(used.Read(buffer, sizeof buffer), IO_WOULD_BLOCK);

  ASSERT_TRUE(client.Close());
  EXPECT_EQ(used.Wait(1000, SELECT_READ), SELECT_READ);
  EXPECT_EQ(used.Read(buffer, sizeof buffer), IO_CLOSED);
  // Writing into the closed stream fails with an error result; the process lives on.
  int32_t result = 0;
  // The first write can still succeed, because the peer's reset comes only in answer to it. The
  // loop writes single bytes until one fails, at most ten times.
  for (int i = 0; i < 10 && result >= 0; ++i) result = used.Write("x", 1);
  EXPECT_EQ(result, IO_ERROR);
  // The flag is about a send that would block. A send that failed for another reason leaves it
  // set.
  EXPECT_TRUE(used.IsWritable());
}

TEST(Socket, ConnectRefused) {
  SocketAddress nobody = UnusedPort(A::TYPE_STREAM);

  Socket blocking;
  ASSERT_TRUE(blocking.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  EXPECT_FALSE(blocking.Connect(nobody));
  EXPECT_EQ(LastError(), SocketError::CONNREFUSED);
  EXPECT_TRUE(blocking.IsConnecting());  // only WaitForConnect and Close reset it
  EXPECT_TRUE(blocking.HasConnectedResult());
  // Connect has already given out the refusal, so asking again yields UNDEFINED and not
  // CONNREFUSED a second time.
  EXPECT_FALSE(blocking.WaitForConnect(0));
  EXPECT_EQ(LastError(), UtilError::UNDEFINED);

  Socket pending;
  ASSERT_TRUE(pending.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  ASSERT_TRUE(pending.SetBlocking(false));
  // The order matters: LastError is read only after Connect has returned false. A refusal may also
  // arrive within Connect itself, which the else branch accepts.
  if (!pending.Connect(nobody) && LastError() == SocketError::WOULDBLOCK) {
    EXPECT_EQ(pending.Wait(1000, SELECT_CONNECT) & SELECT_CONNECT, SELECT_CONNECT);
    EXPECT_FALSE(pending.WaitForConnect(1000));
    EXPECT_EQ(LastError(), SocketError::CONNREFUSED);
    EXPECT_FALSE(pending.IsConnecting());
    // The first WaitForConnect delivered the reason and ended the attempt. A second call finds
    // nothing in progress and says NOTCONN.
    EXPECT_FALSE(pending.WaitForConnect(0));
    EXPECT_EQ(LastError(), SocketError::NOTCONN);
  } else {
    EXPECT_EQ(LastError(), SocketError::CONNREFUSED);
  }
}

TEST(Socket, WaitForConnectTimesOutAndCompletesLater) {
  // A full backlog keeps a connect pending.
  Socket listener;
  ASSERT_TRUE(listener.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  ASSERT_TRUE(listener.Bind(A::IPV4_LOOPBACK));
  // The smallest backlog lets a few connects that are not accepted fill the queue.
  ASSERT_TRUE(listener.Listen(0));
  // The vector has its final size from the start, so the pointer kept in pending stays valid.
  // Sockets connected earlier stay open and go on holding their places in the queue.
  std::vector<Socket> fillers(4);
  Socket* pending = nullptr;
  for (Socket& filler : fillers) {
    ASSERT_TRUE(filler.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
    ASSERT_TRUE(filler.SetBlocking(false));
    // A mask of 0 after 50 ms means the connect has neither completed nor failed, which is the
    // state this test needs.
    if (!filler.Connect(listener.GetLocalAddress()) && filler.Wait(50, SELECT_CONNECT) == 0) {
      pending = &filler;
      break;
    }
  }
  if (pending == nullptr) GTEST_SKIP() << "the system completed every connect at once";
  // Running out of time is not the end of the attempt: the error is WOULDBLOCK and the socket goes
  // on connecting, so a later call can still succeed.
  EXPECT_FALSE(pending->WaitForConnect(20));
  EXPECT_EQ(LastError(), SocketError::WOULDBLOCK);
  EXPECT_TRUE(pending->IsConnecting());
  // Draining the backlog lets the pending one through.
  for (int i = 0; i < 8 && !pending->IsConnected(); ++i) {
    Socket accepted;
    if (listener.Wait(200, SELECT_READ) == SELECT_READ) listener.Accept(&accepted, nullptr);
    pending->WaitForConnect(200);
  }
  EXPECT_TRUE(pending->IsConnected());
}

TEST(Socket, DatagramTruncationPeekAndEmpty) {
  UdpPair pair;
  char big[100];
  memset(big, 'x', sizeof big);
  char buffer[40];
  SocketAddress source;
  SocketAddress to = pair.b.GetLocalAddress();

  // An empty datagram is still a datagram: it makes the receiver readable, carries a source
  // address and is received with the result 0.
  EXPECT_EQ(pair.a.SendTo(big, 0, to, 0), 0);
  ASSERT_EQ(pair.b.Wait(1000, SELECT_READ), SELECT_READ);
  EXPECT_EQ(pair.b.RecvFrom(buffer, sizeof buffer, &source, 0), 0);
  EXPECT_EQ(source, pair.a.GetLocalAddress());

  ASSERT_EQ(pair.a.SendTo(big, sizeof big, to, 0), 100);
  ASSERT_EQ(pair.b.Wait(1000, SELECT_READ), SELECT_READ);
  // The datagram has 100 bytes and the buffer 40. With truncation reporting the result is the
  // buffer size plus one, 41. The peek leaves the datagram queued, so the next call sees the same
  // one.
  EXPECT_EQ(pair.b.RecvFrom(buffer, sizeof buffer, nullptr, RECV_PEEK | RECV_REPORT_TRUNCATION), 41);
  EXPECT_EQ(pair.b.RecvFrom(buffer, sizeof buffer, nullptr, RECV_REPORT_TRUNCATION), 41);
  EXPECT_EQ(buffer[39], 'x');

  ASSERT_EQ(pair.a.SendTo(big, sizeof big, to, 0), 100);
  ASSERT_EQ(pair.b.Wait(1000, SELECT_READ), SELECT_READ);
  // Without RECV_REPORT_TRUNCATION the same shortfall is an error and not a count.
  EXPECT_EQ(pair.b.RecvFrom(buffer, sizeof buffer, nullptr, 0), IO_ERROR);
  EXPECT_EQ(LastError().Code(), 10040);
  EXPECT_EQ(LastError().Category(), SocketError::GetCategory());

  ASSERT_TRUE(pair.b.SetBlocking(false));
  // The failed receive above still consumed its datagram, so the queue is empty now.
  EXPECT_EQ(pair.b.RecvFrom(buffer, sizeof buffer, nullptr, 0), IO_WOULD_BLOCK);

  Socket stream;
  ASSERT_TRUE(stream.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  // Truncation reporting belongs to datagrams, so a stream socket refuses the flag with INVAL.
  EXPECT_EQ(stream.RecvFrom(buffer, sizeof buffer, nullptr, RECV_REPORT_TRUNCATION), IO_ERROR);
  EXPECT_EQ(LastError(), SocketError::INVAL);
}

TEST(Socket, ConnectedDatagramReportsResetUnconnectedDoesNot) {
  UdpPair pair;
  SocketAddress gone = UnusedPort(A::TYPE_DGRAM);
  char buffer[8];
  ASSERT_TRUE(pair.a.SetBlocking(false));
  ASSERT_TRUE(pair.b.SetBlocking(false));

  ASSERT_TRUE(pair.b.SendTo("x", 1, gone, 0) == 1);
  // The result is ignored on purpose. The wait only gives a possible port-unreachable answer time
  // to arrive before the receive shows that none is reported.
  pair.b.Wait(100, SELECT_READ);
  EXPECT_EQ(pair.b.RecvFrom(buffer, sizeof buffer, nullptr, 0), IO_WOULD_BLOCK);

  // Connecting a datagram socket just fixes its peer, so it succeeds with nobody listening there.
  ASSERT_TRUE(pair.a.Connect(gone));
  EXPECT_TRUE(pair.a.IsConnected());
  EXPECT_EQ(pair.a.SendTo("x", 1, SocketAddress::kInvalid, 0), 1);  // to the connected peer
  pair.a.Wait(1000, SELECT_READ);
  // The answer to the datagram sent above surfaces at the next receive, as CONNRESET.
  EXPECT_EQ(pair.a.RecvFrom(buffer, sizeof buffer, nullptr, 0), IO_ERROR);
  EXPECT_EQ(LastError(), SocketError::CONNRESET);
}

TEST(Socket, WaitArgumentsAndTimeOut) {
  UdpPair pair;
  // Neither mask is accepted. Wait then returns 1, which differs from the 0 of a timeout. The
  // error is cleared in each round, or the second would find the code left by the first.
  for (uint32_t kinds : {0u, 1u}) {
    SetThreadError(kNoError);
    EXPECT_EQ(pair.a.Wait(0, kinds), 1u);
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
  }
  EXPECT_EQ(pair.a.Wait(0, SELECT_READ), 0u);
  EXPECT_EQ(LastError(), kErrorTimeout);
  // A negative time is accepted. The socket can send at once, so the write bit comes back, and the
  // read bit is missing because nothing has arrived.
  EXPECT_EQ(pair.a.Wait(-5, SELECT_READ | SELECT_WRITE), SELECT_WRITE);
}

// Descriptors above the classic select() limit wait like any other.
TEST(Socket, WaitsOnDescriptorAboveSelectLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft limit to 2100, or to the hard limit if that is lower. With 1024 soft and 4096
  // hard it becomes 2100; with a hard limit of 1500 it becomes 1500 and the test skips.
  if (limit.rlim_cur < 2100) {
    limit.rlim_cur = limit.rlim_max < 2100 ? limit.rlim_max : 2100;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2100) GTEST_SKIP() << "descriptor limit too low";
  int native = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(native, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(native, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  // Takes the lowest free descriptor from 2000 up and sets close-on-exec on it. The copy refers to
  // the same bound socket, so the original can be closed.
  int high = fcntl(native, F_DUPFD_CLOEXEC, 2000);
  ASSERT_GE(high, 2000);
  close(native);
  {
    Socket adopted;
    ASSERT_TRUE(adopted.AttachNative(high, A::TYPE_DGRAM, A::PROTOCOL_UDP, Socket::CONNECT_NONE));
    EXPECT_FALSE(adopted.IsOwned());
    EXPECT_EQ(adopted.Wait(0, SELECT_READ), 0u);
    Socket sender;
    ASSERT_TRUE(sender.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
    ASSERT_EQ(sender.SendTo("x", 1, adopted.GetLocalAddress(), 0), 1);
    EXPECT_EQ(adopted.Wait(1000, SELECT_READ), SELECT_READ);
    ASSERT_TRUE(adopted.Close());
  }
  // F_GETFD gives the descriptor's flags while it is open and -1 once it is closed. Getting
  // FD_CLOEXEC back proves that Close on a socket that is not owned left the descriptor open.
  EXPECT_EQ(fcntl(high, F_GETFD), FD_CLOEXEC);  // only forgotten, still ours
  close(high);
}

TEST(Socket, AttachNativeRefusals) {
  Socket target;
  EXPECT_FALSE(target.AttachNative(kInvalidSocket, A::TYPE_DGRAM, A::PROTOCOL_UDP, Socket::CONNECT_NONE));
  EXPECT_EQ(LastError(), UtilError::INVALID_VALUE);
  // This descriptor is refused twice: first because the stated type does not match, then with the
  // right type because it is neither bound nor connected. A refusal does not take it over, so the
  // test closes it itself.
  int unbound = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(target.AttachNative(unbound, A::TYPE_STREAM, A::PROTOCOL_TCP, Socket::CONNECT_NONE));
  EXPECT_EQ(LastError(), UtilError::INVALID_VALUE);
  EXPECT_FALSE(target.AttachNative(unbound, A::TYPE_DGRAM, A::PROTOCOL_UDP, Socket::CONNECT_NONE));
  EXPECT_EQ(LastError(), UtilError::INVALID_VALUE);
  close(unbound);
  UdpPair pair;
  // Here the target is the problem: pair.a already has a socket of its own.
  EXPECT_FALSE(pair.a.AttachNative(pair.b.GetSocket(), A::TYPE_DGRAM, A::PROTOCOL_UDP, Socket::CONNECT_NONE));
  EXPECT_EQ(LastError(), UtilError::ALREADY_INITIALIZED);
}

TEST(Socket, LifecycleAndOptions) {
  Socket s;
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(LastError(), UtilError::ALREADY_DESTROYED);
  ASSERT_TRUE(s.Open(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  EXPECT_FALSE(s.Open(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  EXPECT_EQ(LastError(), UtilError::ALREADY_INITIALIZED);
  bool dual = true;
  ASSERT_TRUE(s.GetDualStackMode(&dual));
  EXPECT_FALSE(dual);  // new IPv6 sockets carry IPv6 only
  // A partial success: the call returns true and address reuse is on, yet the thread error says
  // UNSUPPORTED because port reuse is not available. The return value decides, not the error.
  EXPECT_TRUE(s.SetReuse(true));
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
  bool on = false;
  EXPECT_TRUE(s.GetReuseAddress(&on));
  EXPECT_TRUE(on);
  EXPECT_FALSE(s.GetReusePort(&on));
  EXPECT_EQ(s.QuerySendSide(), -1);
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
  EXPECT_FALSE(s.GetNoDelay(&on));  // not a TCP socket
  EXPECT_EQ(LastError().Category(), SocketError::GetCategory());
  EXPECT_FALSE(s.Bind(SocketAddress::kInvalid));
  EXPECT_EQ(LastError(), SocketError::INVAL);
  EXPECT_FALSE(s.Shutdown(static_cast<Socket::ShutdownMode>(7)));
  EXPECT_EQ(LastError(), SocketError::INVAL);
  EXPECT_TRUE(s.SetSendBufferSize(4096));
  // The system may grant more than was asked for, so only the lower bound is checked.
  EXPECT_GE(s.GetSendBufferSize(), 4096);

  ASSERT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(LastError(), UtilError::ALREADY_DESTROYED);
  // Close resets the family and the type, while the protocol keeps its last value.
  EXPECT_EQ(s.GetFamily(), A::FAMILY_UNSPECIFIED);
  EXPECT_EQ(s.GetType(), A::TYPE_UNSPECIFIED);
  EXPECT_EQ(s.GetProtocol(), A::PROTOCOL_UDP);
  EXPECT_FALSE(s.IsWritable());
  EXPECT_EQ(s.GetQoS(), -1);
  EXPECT_EQ(LastError(), SocketError::NOTSOCK);
}

TEST(Socket, ShutdownOfSendingSideEndsWritable) {
  Listener listener;
  Socket client, server;
  ASSERT_TRUE(client.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  ASSERT_TRUE(client.Connect(listener.address));
  ASSERT_TRUE(listener.socket.Accept(&server, nullptr));
  EXPECT_TRUE(client.Shutdown(Socket::SHUTDOWN_READ));
  EXPECT_TRUE(client.IsWritable());
  // Ending the sending side clears the writable flag and tells the peer that no more data will
  // come. Nothing was sent before, so the server's first read gives IO_CLOSED. Ending the reading
  // side had no such effect.
  EXPECT_TRUE(client.Shutdown(Socket::SHUTDOWN_WRITE));
  EXPECT_FALSE(client.IsWritable());
  char byte;
  EXPECT_EQ(server.Read(&byte, 1), IO_CLOSED);
}

namespace {

// Asks the system directly and not through GetQoS, so the tests can compare what Socket remembers
// with what is set on the descriptor. The result stays -1 if the option cannot be read.
int ReadTos(const Socket& s, bool v6) {
  int value = -1;
  socklen_t length = sizeof value;
  if (v6)
    getsockopt(s.GetSocket(), IPPROTO_IPV6, IPV6_TCLASS, &value, &length);
  else
    getsockopt(s.GetSocket(), IPPROTO_IP, IP_TOS, &value, &length);
  return value;
}

}  // namespace

TEST(Socket, QoSMarksPacketsAndReadsBack) {
  struct Case {
    A::Family family;
    bool connect;
  };
  // IPv4 is tried with and without a connected peer. The address family also decides which option
  // ReadTos looks at.
  for (Case c : {Case{A::FAMILY_INET4, true}, Case{A::FAMILY_INET4, false}, Case{A::FAMILY_INET6, false}}) {
    SCOPED_TRACE(c.family);
    Socket s;
    if (!s.Open(c.family, A::TYPE_DGRAM, A::PROTOCOL_UDP)) GTEST_SKIP() << "no IPv6";
    if (c.connect) {
      ASSERT_TRUE(s.Connect(UnusedPort(A::TYPE_DGRAM)));
    }
    bool v6 = c.family == A::FAMILY_INET6;
    EXPECT_TRUE(s.SetQoS(0));  // nothing to end
    EXPECT_EQ(s.GetQoS(), 0);
    ASSERT_TRUE(s.SetQoS(224));
    EXPECT_EQ(s.GetQoS(), 224);
    EXPECT_EQ(ReadTos(s, v6), 224);
    ASSERT_TRUE(s.SetQoS(160));  // the old flow goes first
    EXPECT_EQ(ReadTos(s, v6), 160);
    EXPECT_FALSE(s.SetQoS(96));
    EXPECT_EQ(LastError(), SystemError::Make(87));
    EXPECT_EQ(s.GetQoS(), 160);  // a refused class leaves the marking alone
    EXPECT_EQ(ReadTos(s, v6), 160);
    // Goes from one class to another and then to none, which must clear both the remembered value
    // and the option on the descriptor.
    ASSERT_TRUE(s.SetQoS(32));
    ASSERT_TRUE(s.SetQoS(0));
    EXPECT_EQ(s.GetQoS(), 0);
    EXPECT_EQ(ReadTos(s, v6), 0);
  }
}
