/*
 * Checks the QoS handler's refusals and its flow on a real IPv4 socket, then the references that
 * Socket objects hold on the shared WinsockHelpers instance. The outcome of closing the handler is
 * read from the descriptor's own TOS option, not from the library.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/ThreadError.h"
#include "Filum/Util/WinsockHelpers.h"

using namespace Filum::Util;
using A = SocketAddress;

namespace {

Error LastError() { return Error::FromThreadError(); }

// Starts at -1 so that a failed getsockopt cannot pass for a TOS of 0.
int ReadTos(int socket) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(socket, IPPROTO_IP, IP_TOS, &value, &length);
  return value;
}

}  // namespace

TEST(WinsockQoSHandler, RefusalsAndClose) {
  WinsockQoSHandler handler;
  Socket udp;
  ASSERT_TRUE(udp.Open(A::FAMILY_INET4, A::TYPE_DGRAM, A::PROTOCOL_UDP));
  // Refused with 6 while the handler is closed; once it is open, a value it does not accept gives
  // 87.
  EXPECT_FALSE(handler.AddSocket(udp.GetSocket(), 224, A::IPV4_ANY));
  EXPECT_EQ(LastError(), SystemError::Make(6));
  EXPECT_FALSE(handler.RemSocket());
  EXPECT_EQ(LastError(), SystemError::Make(87));
  EXPECT_FALSE(handler.Close());
  ASSERT_TRUE(handler.Open());
  EXPECT_FALSE(handler.AddSocket(udp.GetSocket(), 96, A::IPV4_ANY));
  EXPECT_EQ(LastError(), SystemError::Make(87));
  EXPECT_FALSE(handler.HasSocket());
  ASSERT_TRUE(handler.AddSocket(udp.GetSocket(), 160, A::IPV4_ANY));
  EXPECT_TRUE(handler.HasSocket());
  EXPECT_TRUE(handler.Close());  // removes the flow first
  EXPECT_FALSE(handler.IsOpen());
  EXPECT_EQ(ReadTos(udp.GetSocket()), 0);
}

TEST(WinsockHelpers, ReferencesStartOnceAndReleaseKeepsState) {
  WinsockHelpers* helpers = WinsockHelpers::Instance();
  ASSERT_NE(helpers, nullptr);
  // Counts are compared relative to this one, since the shared instance may already be referenced.
  int32_t before = helpers->GetReferences();
  {
    Socket s;
    EXPECT_EQ(helpers->GetReferences(), before + 1);
    EXPECT_EQ(helpers->GetState(), WinsockHelpers::kStateStarted);
    EXPECT_TRUE(helpers->IsQoSLoaded());
  }
  EXPECT_EQ(helpers->GetReferences(), before);
  EXPECT_EQ(helpers->GetState(), WinsockHelpers::kStateStarted);
}
