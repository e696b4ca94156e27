/*
 * Checks a Selector that watches sockets, using real loopback TCP and UDP traffic. A test
 * registers selectables with Add, causes some traffic, then polls through ReadyOf, which folds the
 * results into one bit mask per selectable. Polls with timeout 0 show that readiness is a level:
 * it is reported again while the condition lasts and goes away once the data is read or the
 * buffers are full. Tests that loop over both back-ends build a new selector for each round, so no
 * registration carries over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Filum/Util/AsyncSOCKETSelectorBackend.h"
#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/EventHandle.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

enum class Backend { kEvents, kThreaded };

const char* Name(Backend backend) { return backend == Backend::kEvents ? "epoll back-end" : "threaded back-end"; }

// The kEvents case keeps the back-ends a new Selector starts with. The kThreaded case swaps the
// socket back-end afterwards, while the selector still holds no sockets.
std::unique_ptr<Selector> MakeSelector(Backend backend) {
  auto selector = std::make_unique<Selector>();
  EXPECT_TRUE(selector->BackendsReady());
  if (backend == Backend::kThreaded) {
    EXPECT_TRUE(UseThreadedSocketBackend(selector.get()));
  }
  return selector;
}

// The ready kinds of one selectable after a poll, 0 when it has no entry.
uint32_t ReadyOf(Selector& selector, Selectable* selectable, int64_t timeoutMs = 0) {
  SelectResults results;
  EXPECT_TRUE(selector.Select(results, timeoutMs));
  uint32_t ready = 0;
  // Kinds are ORed, so several entries for one selectable merge into one mask. Entries for other
  // selectables are dropped, which lets a test ask about one socket while others are ready too.
  for (const SelectResult& entry : results)
    if (entry.selectable == selectable) ready |= entry.ready;
  return ready;
}

struct Listener {
  Socket socket;
  SocketAddress address;
  // EXPECT is used because the fatal ASSERT macros contain a return statement that a constructor
  // cannot use. A failed step is recorded and construction goes on.
  Listener() {
    EXPECT_TRUE(socket.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
    EXPECT_TRUE(socket.Bind(A::IPV4_LOOPBACK));
    EXPECT_TRUE(socket.Listen(5));
    // With no connection queued, a non-blocking Accept returns instead of hanging the test.
    EXPECT_TRUE(socket.SetBlocking(false));
    // Must come after Bind, since the port number is known only then.
    address = socket.GetLocalAddress();
  }
};

}  // namespace

TEST(SocketSelector, TcpConnectAcceptAndDataLevels) {
  for (Backend backend : {Backend::kEvents, Backend::kThreaded}) {
    SCOPED_TRACE(Name(backend));
    auto selector = MakeSelector(backend);
    Listener listener;
    ASSERT_TRUE(selector->Add(&listener.socket, {SELECT_READ, 1, nullptr}));
    EXPECT_EQ(ReadyOf(*selector, &listener.socket), 0u);

    Socket client;
    ASSERT_TRUE(client.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
    ASSERT_TRUE(client.SetBlocking(false));
    bool immediate = client.Connect(listener.address);
    ASSERT_TRUE(selector->Add(&client, {SELECT_CONNECT, 2, nullptr}));
    // A loopback connect may finish inside Connect itself. Only a pending one has to be seen
    // through the selector, and the & ignores further bits in the mask.
    if (!immediate) {
      EXPECT_EQ(ReadyOf(*selector, &client, 5000) & SELECT_CONNECT, SELECT_CONNECT);
    }
    ASSERT_TRUE(client.WaitForConnect(5000));

    EXPECT_EQ(ReadyOf(*selector, &listener.socket, 5000), SELECT_READ);
    Socket served;
    ASSERT_TRUE(listener.socket.Accept(&served, nullptr));
    ASSERT_TRUE(selector->Add(&served, {SELECT_READ, 3, nullptr}));
    // The connect interest has served its purpose. Modify replaces it under the same registration,
    // so no Remove and Add are needed.
    ASSERT_TRUE(selector->Modify(&client, {SELECT_READ, 2, nullptr}));
    EXPECT_EQ(ReadyOf(*selector, &served), 0u);

    ASSERT_EQ(client.Write("ping", 4), 4);
    EXPECT_EQ(ReadyOf(*selector, &served, 5000), SELECT_READ);
    // Data left unread is reported again without new network events.
    EXPECT_EQ(ReadyOf(*selector, &served), SELECT_READ);
    char buffer[8];
    ASSERT_EQ(served.Read(buffer, sizeof buffer), 4);
    // The read took all four bytes, so the level drops at the next poll.
    EXPECT_EQ(ReadyOf(*selector, &served), 0u);

    // The peer closing is news for a reader.
    ASSERT_TRUE(client.Close());
    EXPECT_EQ(ReadyOf(*selector, &served, 5000), SELECT_READ);
    EXPECT_EQ(served.Read(buffer, sizeof buffer), IO_CLOSED);
    EXPECT_TRUE(selector->Remove(&served));
    EXPECT_TRUE(selector->Remove(&listener.socket));
  }
}

TEST(SocketSelector, WritableIsALevelUntilASendWouldBlock) {
  auto selector = MakeSelector(Backend::kEvents);
  Listener listener;
  Socket client, served;
  ASSERT_TRUE(client.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
  // The client still blocks here. The system completes the handshake from the listen backlog, so
  // Connect can succeed before Accept is called and one thread can play both sides.
  ASSERT_TRUE(client.Connect(listener.address) || client.WaitForConnect(5000));
  // Listener made its socket non-blocking; here Accept should wait for the connection.
  ASSERT_TRUE(listener.socket.SetBlocking(true));
  ASSERT_TRUE(listener.socket.Accept(&served, nullptr));
  ASSERT_TRUE(client.SetBlocking(false));
  ASSERT_TRUE(selector->Add(&client, {SELECT_WRITE, 1, nullptr}));
  // Three polls with no write between them show that reporting writability does not use it up.
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(ReadyOf(*selector, &client), SELECT_WRITE) << pass;

  std::vector<char> block(65536, 'x');
  // Nobody reads from served, so 64 KiB blocks pile up in the send and receive buffers until a
  // write no longer returns a positive count. That refused write is what clears IsWritable.
  while (client.Write(block.data(), static_cast<int32_t>(block.size())) > 0) {
  }
  EXPECT_FALSE(client.IsWritable());
  EXPECT_EQ(ReadyOf(*selector, &client), 0u);

  // Draining the peer makes room: the socket is reported, and stays so.
  ASSERT_TRUE(served.SetBlocking(false));
  while (served.Read(block.data(), static_cast<int32_t>(block.size())) > 0) {
  }
  EXPECT_EQ(ReadyOf(*selector, &client, 5000), SELECT_WRITE);
  EXPECT_TRUE(client.IsWritable());
  EXPECT_EQ(ReadyOf(*selector, &client), SELECT_WRITE);
}

TEST(SocketSelector, RefusedConnectIsReportedForEveryKindAsked) {
  SocketAddress unused;
  {
    // Binding makes the system assign a port. When probe leaves the scope its socket is closed, so
    // a connect to that port should be refused.
    Socket probe;
    ASSERT_TRUE(probe.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
    ASSERT_TRUE(probe.Bind(A::IPV4_LOOPBACK));
    unused = probe.GetLocalAddress();
  }
  for (Backend backend : {Backend::kEvents, Backend::kThreaded}) {
    SCOPED_TRACE(Name(backend));
    auto selector = MakeSelector(backend);
    Socket client;
    ASSERT_TRUE(client.Open(A::FAMILY_INET4, A::TYPE_STREAM, A::PROTOCOL_TCP));
    ASSERT_TRUE(client.SetBlocking(false));
    // Success means another program took the port after probe let it go, so there is no refusal to
    // test.
    if (client.Connect(unused)) GTEST_SKIP() << "something listens on the probed port";
    ASSERT_TRUE(selector->Add(&client, {SELECT_CONNECT | SELECT_READ, 1, nullptr}));
    uint32_t ready = ReadyOf(*selector, &client, 5000);
    EXPECT_EQ(ready & SELECT_CONNECT, SELECT_CONNECT);
    // Readiness says only that the attempt has ended. WaitForConnect tells the outcome, and with
    // timeout 0 it can do so without waiting.
    EXPECT_FALSE(client.WaitForConnect(0));
    EXPECT_EQ(Error::FromThreadError(), SocketError::CONNREFUSED);
  }
}

TEST(SocketSelector, UdpDatagramsAndSocketsBesideEvents) {
  for (Backend backend : {Backend::kEvents, Backend::kThreaded}) {
    SCOPED_TRACE(Name(backend));
    auto selector = MakeSelector(backend);
    Socket a, b;
    for (Socket* s : {&a, &b}) {
      ASSERT_TRUE(s->Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
      ASSERT_TRUE(s->Bind(A::IPV4_LOOPBACK));
      ASSERT_TRUE(s->SetBlocking(false));
      ASSERT_TRUE(selector->Add(s, {SELECT_READ, 0, nullptr}));
    }
    EventHandle event;
    // An event handle shares the selector with two sockets, so the results must cover both sorts
    // of selectable.
    ASSERT_TRUE(selector->Add(&event, {SELECT_READ, 0, nullptr}));
    ASSERT_EQ(a.SendTo("hello", 5, b.GetLocalAddress(), 0), 5);
    event.Set();
    SelectResults results;
    ASSERT_TRUE(selector->Select(results, 5000));
    // The event can wake the wait before the datagram is seen; poll once more then.
    if (results.size() < 2) {
      SelectResults more;
      ASSERT_TRUE(selector->Select(more, 5000));
      // The second result replaces the first and is not merged with it. The checks below therefore
      // need the event to be reported again, although nothing sets it a second time.
      results = more;
    }
    std::vector<Selectable*> ready;
    for (const SelectResult& entry : results) ready.push_back(entry.selectable);
    EXPECT_NE(std::find(ready.begin(), ready.end(), &b), ready.end());
    EXPECT_NE(std::find(ready.begin(), ready.end(), &event), ready.end());
    // Nothing was sent to a, so it must be missing from the results even though it is registered
    // for reading.
    EXPECT_EQ(std::find(ready.begin(), ready.end(), &a), ready.end());
    char buffer[16];
    SocketAddress from;
    ASSERT_EQ(b.RecvFrom(buffer, sizeof buffer, &from, 0), 5);
    EXPECT_EQ(from, a.GetLocalAddress());
  }
}

TEST(SocketSelector, DuplicateSocketAndBackendSwap) {
  auto selector = MakeSelector(Backend::kEvents);
  Socket socket;
  ASSERT_TRUE(socket.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  ASSERT_TRUE(selector->Add(&socket, {SELECT_READ, 0, nullptr}));
  // A second Add of the same socket fails with DUPLICATE_ENTRY, even with identical settings;
  // changing a registration is the job of Modify.
  EXPECT_FALSE(selector->Add(&socket, {SELECT_READ, 0, nullptr}));
  EXPECT_EQ(Error::FromThreadError(), UtilError::DUPLICATE_ENTRY);
  ASSERT_TRUE(selector->Remove(&socket));

  ASSERT_TRUE(UseThreadedSocketBackend(selector.get()));
  const Selector::BackendList& backends = selector->GetBackends();
  // The swap leaves three back-ends, with the threaded one last at index 2. The repeated call
  // below succeeds without adding a fourth.
  ASSERT_EQ(backends.size(), 3u);
  EXPECT_NE(dynamic_cast<AsyncThreadedSOCKETSelectorBackend*>(backends[2]), nullptr);
  EXPECT_TRUE(UseThreadedSocketBackend(selector.get()));  // already so
  EXPECT_EQ(selector->GetBackends().size(), 3u);
}
