/*
 * Exercises UDPSocket over real loopback sockets: one port shared by two IP families, receiving in
 * turn, routing sends by family, connecting, QoS and adopting native descriptors. The DualStack
 * tests start from a fixture that opens the socket on both loopbacks and adds one bound plain peer
 * per family. The other tests build their own UDPSocket to reach states the fixture excludes, such
 * as closed, IPv4 only or a port already taken. Failure reasons come from the thread error, so
 * LastError is read right after the call under test, before another call can replace it.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/UDPSocket.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

Error LastError() { return Error::FromThreadError(); }

// Takes the family from the address itself, so family and address agree. A record where they
// disagree has to be built by hand.
BindableAddress Record(const SocketAddress& address) {
  return BindableAddress(A::FamilyFromNative(address.NativeFamily()), A::TYPE_DGRAM, A::PROTOCOL_UDP, address, "");
}

// Binds as well as opens, because a system can hand out IPv6 sockets while having no ::1 address
// to bind.
bool HaveIPv6() {
  Socket probe;
  return probe.Open(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP) && probe.Bind(A::IPV6_LOOPBACK);
}

// A UDP socket on both loopbacks, and one plain socket per family to talk to it.
struct DualStack : ::testing::Test {
  UDPSocket udp;
  Socket peer4, peer6;
  uint16_t port = 0;
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests can count on both
    // families.
    if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(udp.Open({Record(A::IPV4_LOOPBACK), Record(A::IPV6_LOOPBACK)}));
    // Read back from the open socket; tests join it to a loopback address to reach one family or
    // the other.
    port = udp.GetLocalPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(peer4.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
    // Binding gives each peer a definite local address, which the tests use as a destination and
    // compare with the reported source.
    ASSERT_TRUE(peer4.Bind(A::IPV4_LOOPBACK));
    ASSERT_TRUE(peer6.Open(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP));
    ASSERT_TRUE(peer6.Bind(A::IPV6_LOOPBACK));
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then carries on to its
  // next line.
  void Arrive(Socket& from, const SocketAddress& to, const char* text) {
    ASSERT_GT(from.SendTo(text, static_cast<int32_t>(strlen(text)), to, 0), 0);
  }
  // Folds data and failure into one string so a single comparison covers both: the datagram "four"
  // gives "four", and a return of -2 gives "<-2>".
  std::string Received(SocketAddress* source, uint32_t flags = 0) {
    char buffer[64];
    int32_t n = udp.RecvFrom(buffer, sizeof buffer, source, flags);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
  }
};

}  // namespace

TEST_F(DualStack, BothFamiliesShareOnePortAndTakeTurns) {
  EXPECT_EQ(udp.GetInternalSockets().size(), 2u);
  std::vector<SocketAddress> locals = udp.GetLocalAddresses();
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_EQ(locals[0], A::IPV4_LOOPBACK.WithPort(port));
  EXPECT_EQ(locals[1], A::IPV6_LOOPBACK.WithPort(port));

  // Cleared first so the check below proves that a receive with nothing waiting returns -2 and
  // leaves the thread error alone.
  SetThreadError(kNoError);
  EXPECT_EQ(Received(nullptr), "<-2>");
  EXPECT_EQ(LastError(), kNoError);
  EXPECT_EQ(udp.Wait(0, SELECT_READ), 0u);

  Arrive(peer4, A::IPV4_LOOPBACK.WithPort(port), "four");
  Arrive(peer6, A::IPV6_LOOPBACK.WithPort(port), "six");
  ASSERT_EQ(udp.Wait(1000, SELECT_READ), SELECT_READ);
  SocketAddress source;
  // Both datagrams are waiting by now, one in each internal socket, so a peek that passed the turn
  // on would make the second peek return "six".
  EXPECT_EQ(Received(&source, RECV_PEEK), "four");
  EXPECT_EQ(Received(&source, RECV_PEEK), "four");  // a peek does not turn
  EXPECT_EQ(Received(&source), "four");
  EXPECT_EQ(source, peer4.GetLocalAddress());
  EXPECT_EQ(Received(&source), "six");
  EXPECT_EQ(source, peer6.GetLocalAddress());

  // Sends leave through the socket of the destination's family.
  char buffer[16];
  SocketAddress from;
  ASSERT_EQ(udp.SendTo("a", 1, peer6.GetLocalAddress(), 0), 1);
  ASSERT_EQ(peer6.Wait(1000, SELECT_READ), SELECT_READ);
  ASSERT_EQ(peer6.RecvFrom(buffer, sizeof buffer, &from, 0), 1);
  // The two internal sockets have the same port, so the loopback address in the source is what
  // shows which one sent.
  EXPECT_EQ(from, A::IPV6_LOOPBACK.WithPort(port));
  ASSERT_EQ(udp.SendTo("b", 1, peer4.GetLocalAddress(), 0), 1);
  ASSERT_EQ(peer4.Wait(1000, SELECT_READ), SELECT_READ);
  ASSERT_EQ(peer4.RecvFrom(buffer, sizeof buffer, &from, 0), 1);
  EXPECT_EQ(from, A::IPV4_LOOPBACK.WithPort(port));
}

TEST_F(DualStack, DumpAndConnect) {
  std::ostringstream before;
  udp.Dump(before, "", "  ");
  // Cuts the text just before the first socket entry, so only the fixed header lines are compared
  // and values that vary by system stay out.
  EXPECT_EQ(before.str().substr(0, before.str().find("  Socket 0")),
            "Sockets: 2\nnext_recv_first:0\nignore_eintr:1\n");
  EXPECT_NE(before.str().find("    active:1\n    family:"), std::string::npos);

  // Without the exclusive flag the IPv4 socket leaves the active list but stays in the dump as
  // active:0, so the list has one entry while the dump still has two.
  ASSERT_TRUE(udp.Connect(peer6.GetLocalAddress(), false));
  EXPECT_EQ(udp.GetInternalSockets().size(), 1u);
  EXPECT_EQ(udp.GetInternalSockets()[0]->GetFamily(), A::FAMILY_INET6);
  std::ostringstream after;
  udp.Dump(after, "", "  ");
  EXPECT_NE(after.str().find("Socket 0: \n    active:0\n"), std::string::npos);
  EXPECT_NE(after.str().find("Socket 1: \n    active:1\n"), std::string::npos);

  // Whatever the destination, the one connected socket sends.
  EXPECT_EQ(udp.GetSocketFor(peer4.GetLocalAddress()), udp.GetInternalSockets()[0]);
}

// IPv4 is socket 0 here, so an IPv6 socket left behind would show up as "Socket 1" in the dump.
TEST_F(DualStack, ExclusiveConnectKeepsOneSocket) {
  ASSERT_TRUE(udp.Connect(peer4.GetLocalAddress(), true));
  std::ostringstream dump;
  udp.Dump(dump, "", " ");
  EXPECT_EQ(dump.str().find("Socket 1"), std::string::npos);
  EXPECT_EQ(udp.GetLocalPort(), port);
}

TEST_F(DualStack, ChooseDestinationPrefersIPv4) {
  // IPv6 is listed first so that simply taking the front record would fail the test.
  std::vector<BindableAddress> records{Record(A::IPV6_LOOPBACK.WithPort(9)), Record(A::IPV4_LOOPBACK.WithPort(9))};
  EXPECT_EQ(udp.ChooseDestination(records), A::IPV4_LOOPBACK.WithPort(9));
  EXPECT_EQ(udp.ResolveDestination(9, "::1", A::RESOLVE_NUMERIC_HOST, A::FAMILY_UNSPECIFIED),
            A::IPV6_LOOPBACK.WithPort(9));
  EXPECT_EQ(udp.ChooseDestination({}), SocketAddress::kInvalid);
}

TEST_F(DualStack, QoSOnEverySocketOrNone) {
  ASSERT_TRUE(udp.SetQoS(160));
  EXPECT_EQ(udp.GetQoS(), 160);
  for (Socket* socket : udp.GetInternalSockets()) EXPECT_EQ(socket->GetQoS(), 160);
  // The refused value must leave the earlier 160 in place.
  EXPECT_FALSE(udp.SetQoS(96));
  EXPECT_EQ(LastError(), SystemError::Make(87));
  EXPECT_EQ(udp.GetQoS(), 160);
}

TEST(UDPSocket, RecordThatCannotBindIsSkipped) {
  UDPSocket udp;
  // An IPv4 address labelled as IPv6 gives a record whose socket cannot take the address; Open has
  // to pass over it and succeed with the next one.
  BindableAddress broken(A::FAMILY_INET6, A::TYPE_DGRAM, A::PROTOCOL_UDP, A::IPV4_LOOPBACK, "");
  ASSERT_TRUE(udp.Open({broken, Record(A::IPV4_LOOPBACK)}));
  ASSERT_EQ(udp.GetInternalSockets().size(), 1u);
  EXPECT_EQ(udp.GetInternalSockets()[0]->GetFamily(), A::FAMILY_INET4);
  // With only IPv4 open, an IPv6 destination goes through the IPv4 socket and fails there.
  EXPECT_EQ(udp.SendTo("x", 1, A::IPV6_LOOPBACK.WithPort(9), 0), IO_ERROR);
  // Only the category is compared, so the test does not depend on which socket error the kernel
  // picks.
  EXPECT_EQ(LastError().Category(), SocketError::GetCategory());
}

TEST(UDPSocket, ClashOnFirstSocketIsNotRepeated) {
  Socket holder;
  ASSERT_TRUE(holder.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  ASSERT_TRUE(holder.Bind(A::IPV4_LOOPBACK));
  UDPSocket udp;
  // The holder still has this exact address and port, so the first and only bind collides.
  EXPECT_FALSE(udp.Open(holder.GetLocalAddress()));
  EXPECT_EQ(LastError(), SocketError::ADDRINUSE);
  EXPECT_FALSE(udp.IsOpen());
}

TEST(UDPSocket, ClosedRefusalsAndSettingsForLater) {
  UDPSocket udp;
  char buffer[4];
  std::vector<int32_t> sizes;
  EXPECT_FALSE(udp.Close());
  EXPECT_EQ(LastError(), UtilError::UNINITIALIZED);
  EXPECT_EQ(udp.RecvFrom(buffer, 4, nullptr, 0), IO_ERROR);
  // A refused Wait returns 1, which differs from the 0 of a wait that found nothing ready.
  EXPECT_EQ(udp.Wait(0, SELECT_READ), 1u);
  EXPECT_EQ(LastError(), UtilError::UNINITIALIZED);
  EXPECT_FALSE(udp.GetSendBufferSizes(sizes));
  EXPECT_EQ(udp.GetSocketFor(A::IPV4_LOOPBACK), nullptr);
  EXPECT_FALSE(udp.Open(std::vector<BindableAddress>{}));
  EXPECT_EQ(LastError(), kErrorInvalidParameter);

  // Set while closed, this is kept and applied to the internal socket that Open creates; Close
  // clears it again, as the last check shows.
  EXPECT_TRUE(udp.SetReuse(true));
  ASSERT_TRUE(udp.Open(A::IPV4_LOOPBACK));
  EXPECT_FALSE(udp.Open(A::IPV4_LOOPBACK));
  EXPECT_EQ(LastError(), UtilError::ALREADY_INITIALIZED);
  bool reuse = false;
  ASSERT_TRUE(udp.GetInternalSockets()[0]->GetReuseAddress(&reuse));
  EXPECT_TRUE(reuse);
  EXPECT_EQ(udp.Wait(0, SELECT_CONNECT), 1u);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(udp.Wait(0, SELECT_WRITE), SELECT_WRITE);
  EXPECT_TRUE(udp.GetReceiveBufferSizes(sizes));
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_FALSE(udp.QuerySendSides(sizes));
  EXPECT_EQ(LastError(), UtilError::UNSUPPORTED);
  ASSERT_TRUE(udp.Close());
  EXPECT_FALSE(udp.GetReuse());
}

// Adoption is all or nothing: one unbound descriptor fails the whole list, and the bound one must
// survive that failure because the next call adopts it again. The caller keeps ownership
// throughout.
TEST(UDPSocket, OpenFromNativeAdoptsAndUndoes) {
  auto bound = [] {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the kernel picks a free one and parallel runs do not clash.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
  };
  int first = bound();
  int unbound = socket(AF_INET, SOCK_DGRAM, 0);
  UDPSocket udp;
  EXPECT_FALSE(udp.OpenFromNative({}, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  EXPECT_EQ(LastError(), UtilError::INVALID_VALUE);
  EXPECT_FALSE(udp.OpenFromNative({first, unbound}, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  EXPECT_EQ(LastError(), UtilError::INVALID_VALUE);
  EXPECT_FALSE(udp.IsOpen());
  ASSERT_TRUE(udp.OpenFromNative({first}, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  // The descriptor was created blocking, so this shows that adoption switched the mode.
  EXPECT_FALSE(udp.GetInternalSockets()[0]->IsBlocking());
  ASSERT_TRUE(udp.Close());
  EXPECT_EQ(close(first), 0);  // never closed by the UDP socket
  EXPECT_EQ(close(unbound), 0);
}
