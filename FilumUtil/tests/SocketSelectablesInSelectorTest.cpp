/*
 * Checks that the socket-based selectables work inside a real selector, not just on their own. A
 * UDP socket registers its internal sockets under its own node and reports as one, so adding it
 * must succeed for all of them or for none. Socket-pair events and foreign sockets are served by a
 * threaded back-end, which a helper adds to a fresh selector. The tests change a socket's state,
 * select, and look at the kinds reported for that selectable.
 */
#include <gtest/gtest.h>

#include <memory>

#include "Filum/Util/AsyncThreadedSOCKETSelectorBackend.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Selector.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/SocketEventHandle.h"
#include "Filum/Util/SocketHandle.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/UDPSocket.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

Error LastError() { return Error::FromThreadError(); }

// The ready kinds of one selectable after a select, 0 when it has no entry.
uint32_t ReadyOf(Selector& selector, Selectable* selectable, int64_t timeoutMs) {
  SelectResults results;
  // A function that returns a value cannot use ASSERT, which returns void, so a failed select is
  // recorded and the loop runs on whatever was filled in.
  EXPECT_TRUE(selector.Select(results, timeoutMs));
  uint32_t ready = 0;
  for (const SelectResult& entry : results)
    if (entry.selectable == selectable) ready |= entry.ready;
  return ready;
}

bool HaveIPv6() {
  Socket probe;
  // Binding is tried as well as opening, because a system may support the IPv6 family without
  // having its loopback address set up.
  return probe.Open(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP) && probe.Bind(A::IPV6_LOOPBACK);
}

BindableAddress Record(const SocketAddress& address) {
  return BindableAddress(A::FamilyFromNative(address.NativeFamily()), A::TYPE_DGRAM, A::PROTOCOL_UDP, address, "");
}

// A selector that also has a threaded socket back-end, which serves foreign sockets and
// socket-pair events.
std::unique_ptr<Selector> SelectorWithThreadedBackend() {
  auto selector = std::make_unique<Selector>();
  EXPECT_TRUE(selector->AddBackend(new AsyncThreadedSOCKETSelectorBackend()));
  EXPECT_TRUE(selector->BackendsReady());
  return selector;
}

}  // namespace

TEST(UDPSocketInSelector, EitherInternalSocketReportsForTheUdpSocket) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
  Selector selector;
  UDPSocket udp;
  ASSERT_TRUE(udp.Open({Record(A::IPV4_LOOPBACK), Record(A::IPV6_LOOPBACK)}));
  ASSERT_TRUE(selector.Add(&udp, {SELECT_READ, 7, nullptr}));
  // Each internal socket must hang below the UDP socket's node, as that link is how its readiness
  // reaches the right entry.
  for (Socket* internal : udp.GetInternalSockets()) EXPECT_EQ(internal->Node()->parent, udp.Node());
  EXPECT_EQ(ReadyOf(selector, &udp, 0), 0u);

  Socket peer4, peer6;
  ASSERT_TRUE(peer4.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  ASSERT_TRUE(peer6.Open(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  // One port serves both families, so each peer can reach its internal socket with just the
  // address changed.
  uint16_t port = udp.GetLocalPort();
  char byte;
  // The IPv6 peer goes first, so the second internal socket has to report while the first is still
  // quiet.
  for (Socket* peer : {&peer6, &peer4}) {
    SocketAddress to = (peer == &peer6 ? A::IPV6_LOOPBACK : A::IPV4_LOOPBACK).WithPort(port);
    ASSERT_EQ(peer->SendTo("x", 1, to, 0), 1);
    SelectResults results;
    ASSERT_TRUE(selector.Select(results, 1000));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].selectable, &udp);
    EXPECT_EQ(results[0].ready, SELECT_READ);
    EXPECT_EQ(results[0].user_data, 7u);
    // Takes the datagram out, as otherwise this socket would still be readable in the next turn
    // and hide whether the other one reported.
    EXPECT_EQ(udp.RecvFrom(&byte, 1, nullptr, 0), 1);
  }
  // The change has to reach the internal sockets: they have nothing to read now but can be written
  // to, so write is ready at once.
  ASSERT_TRUE(selector.Modify(&udp, {SELECT_WRITE, 8, nullptr}));
  EXPECT_EQ(ReadyOf(selector, &udp, 0), SELECT_WRITE);

  // Closing leaves the selector first; a closed UDP socket cannot be added.
  ASSERT_TRUE(udp.Close());
  EXPECT_EQ(selector.Count(), 0u);
  EXPECT_FALSE(selector.Add(&udp, {SELECT_READ, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
}

TEST(UDPSocketInSelector, InternalSocketHeldElsewhereFailsTheWholeAdd) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
  Selector selector, other;
  UDPSocket udp;
  ASSERT_TRUE(udp.Open({Record(A::IPV4_LOOPBACK), Record(A::IPV6_LOOPBACK)}));
  Socket* second = udp.GetInternalSockets()[1];
  // The second socket is taken and not the first, so that the add fails only after one part is
  // already attached and has to be undone.
  ASSERT_TRUE(other.Add(second, {SELECT_READ, 0, nullptr}));
  EXPECT_FALSE(selector.Add(&udp, {SELECT_READ, 0, nullptr}));
  EXPECT_EQ(LastError(), UtilError::RESOURCE_IN_USE);
  EXPECT_FALSE(udp.GetInternalSockets()[0]->HasOwner());  // the first was taken out again
  EXPECT_FALSE(udp.HasOwner());
  EXPECT_EQ(selector.Count(), 0u);
  ASSERT_TRUE(other.Remove(second));
  // Succeeds with the same selector and socket once the obstacle is gone, which shows that the
  // failed add left nothing behind.
  EXPECT_TRUE(selector.Add(&udp, {SELECT_READ, 0, nullptr}));
}

TEST(SocketEventHandleInSelector, BothModes) {
  auto selector = SelectorWithThreadedBackend();
  SocketEventHandle reader(false, true, SocketEventHandle::kReadMode);
  SocketEventHandle writer(false, true, SocketEventHandle::kWriteMode);
  ASSERT_TRUE(selector->Add(&reader, {SELECT_READ, 1, nullptr}));
  ASSERT_TRUE(selector->Add(&writer, {SELECT_WRITE, 2, nullptr}));

  // The reader starts clear and the writer starts writable, so the two modes begin with opposite
  // answers. Each is then flipped and flipped back.
  EXPECT_EQ(ReadyOf(*selector, &reader, 0), 0u);
  EXPECT_EQ(ReadyOf(*selector, &writer, 0), SELECT_WRITE);
  ASSERT_TRUE(reader.Set());
  ASSERT_TRUE(writer.Reset());
  // After a Set the select may take up to 1000 ms for the signal to arrive, while the checks that
  // nothing is ready only poll.
  EXPECT_EQ(ReadyOf(*selector, &reader, 1000), SELECT_READ);
  EXPECT_EQ(ReadyOf(*selector, &writer, 0), 0u);
  ASSERT_TRUE(reader.Reset());
  ASSERT_TRUE(writer.Set());
  EXPECT_EQ(ReadyOf(*selector, &writer, 1000), SELECT_WRITE);
  EXPECT_EQ(ReadyOf(*selector, &reader, 0), 0u);
}

TEST(SocketHandleInSelector, ForeignSocketWaitsThroughTheThreadedBackend) {
  Socket owner;
  ASSERT_TRUE(owner.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  ASSERT_TRUE(owner.Bind(A::IPV4_LOOPBACK));
  {
    Selector plain;
    SocketHandle handle(owner.GetSocket());
    EXPECT_FALSE(plain.Add(&handle, {SELECT_READ, 0, nullptr}));  // no threaded back-end
  }
  auto selector = SelectorWithThreadedBackend();
  // Allocated on the heap so that the test can destroy it while it is still in the selector.
  auto* handle = new SocketHandle(owner.GetSocket());
  ASSERT_TRUE(selector->Add(handle, {SELECT_READ, 0, nullptr})) << LastError();
  // As long as it is attached, the handle refuses to let go of its socket, which the selector is
  // still waiting on.
  EXPECT_FALSE(handle->Reset());
  EXPECT_EQ(handle->GetSocket(), owner.GetSocket());
  // The socket sends a datagram to its own bound address, which makes it readable without a second
  // socket.
  ASSERT_EQ(owner.SendTo("x", 1, owner.GetLocalAddress(), 0), 1);
  EXPECT_EQ(ReadyOf(*selector, handle, 1000), SELECT_READ);
  delete handle;  // leaves the selector, and the socket stays open
  EXPECT_EQ(selector->Count(), 0u);
  EXPECT_TRUE(owner.IsOpen());
}
