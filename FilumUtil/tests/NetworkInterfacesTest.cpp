/*
 * Checks how adapters are reduced to NetworkInterface records and how those records are grouped
 * into sets of bindable addresses. Hand-built adapters go through Collect, one family at a time,
 * and hand-built records go through Group, which joins them by id and applies a port, type and
 * protocol. These cases do not depend on the host's network. The last test reads the real
 * interfaces, so it checks general properties instead of exact lists.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/NetworkInterfaces.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;
using A = SocketAddress;
using Adapter = NetworkInterfaces::Adapter;

namespace {

// Keeps the addresses in the order given, which matters because Collect picks the first of each
// family. The friendly name differs from the name, so swapping the two would show up.
Adapter MakeAdapter(const std::string& name, uint32_t index, bool up, std::vector<std::string> addresses) {
  Adapter adapter;
  adapter.name = name;
  adapter.friendlyName = name + " friendly";
  adapter.index = index;
  adapter.up = up;
  for (const std::string& text : addresses) adapter.unicast.emplace_back(text);
  return adapter;
}

// Leaves name, description and physical address at their defaults, which is why their labels stand
// alone in the printed form.
NetworkInterface Record(const std::string& id, const std::string& address) {
  NetworkInterface record;
  record.id = id;
  record.address = SocketAddress(address);
  return record;
}

}  // namespace

TEST(NetworkInterfaces, CollectKeepsUpAdaptersFirstAddressPerFamily) {
  std::vector<Adapter> adapters{
      MakeAdapter("eth0", 2, true, {"fe80::1", "10.0.0.5", "2001:db8::5", "10.0.0.6"}),
      MakeAdapter("down0", 3, false, {"10.1.0.1", "2001:db8::1"}),
      MakeAdapter("eth1", 4, true, {"192.168.1.9", "2001:db8::9"}),
      MakeAdapter("v6only", 5, true, {"2001:db8::7"}),
  };
  std::vector<NetworkInterface> v4, v6;
  NetworkInterfaces::Collect(adapters, A::FAMILY_INET4, v4);
  NetworkInterfaces::Collect(adapters, A::FAMILY_INET6, v6);
  ASSERT_EQ(v4.size(), 2u);
  // The id is built from the adapter index, not from its name.
  EXPECT_EQ(v4[0].id, "iface2");
  EXPECT_EQ(v4[0].name, "eth0");
  EXPECT_EQ(v4[0].description, "eth0 friendly");
  EXPECT_EQ(v4[0].address, SocketAddress("10.0.0.5"));
  EXPECT_EQ(v4[1].address, SocketAddress("192.168.1.9"));
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[0].address, SocketAddress("fe80::1"));  // first unicast, link-local or not
  EXPECT_EQ(v6[2].id, "iface5");
}

TEST(NetworkInterfaces, PhysicalAddressText) {
  // Six bytes are written as lower-case pairs with colons and a leading space. The eight-byte
  // value is one run of upper-case digits, and no bytes give empty text.
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, " 00:1a:2b:3c:4d:5e"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "0123456789ABCDEF"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NetworkInterfaces::FormatPhysicalAddress(c.bytes), c.text);
}

TEST(NetworkInterfaces, GroupByIdWithoutLinkLocal) {
  EXPECT_TRUE(NetworkInterfaces::Group({}, 5060, A::TYPE_DGRAM, A::PROTOCOL_UDP).empty());
  // Link-local records of both families are left out, and an id with no other record forms no
  // group.
  EXPECT_TRUE(
      NetworkInterfaces::Group({Record("iface2", "fe80::1"), Record("iface3", "169.254.1.1")}, 1, A::TYPE_DGRAM,
                               A::PROTOCOL_UDP)
          .empty());

  // The two iface2 records of different families share a group, while the second IPv4 record
  // cannot join it.
  std::vector<NetworkInterface> list{Record("iface2", "10.0.0.5"), Record("iface10", "10.0.1.5"),
                                     Record("iface2", "2001:db8::5"), Record("iface2", "10.0.0.6")};
  std::vector<NetworkInterfaces> groups = NetworkInterfaces::Group(list, 5060, A::TYPE_DGRAM, A::PROTOCOL_UDP);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "iface10");  // keys in byte order
  EXPECT_EQ(groups[1].name, "iface2");
  // The number of bindable addresses need not equal the number of interfaces: this group has three
  // and two.
  ASSERT_EQ(groups[1].bindableAddresses.size(), 3u);
  // The requested port goes on the bindable addresses. The interface records keep port 0.
  EXPECT_EQ(groups[1].bindableAddresses[1].address, SocketAddress("[2001:db8::5]:5060"));
  EXPECT_EQ(groups[1].bindableAddresses[1].family, A::FAMILY_INET6);
  EXPECT_EQ(groups[1].interfaces.size(), 2u);
  // The second IPv4 record of iface2 is kept in a group of its own.
  EXPECT_EQ(groups[2].name, "iface2-0");
  ASSERT_EQ(groups[2].interfaces.size(), 1u);
  EXPECT_EQ(groups[2].interfaces[0].address, SocketAddress("10.0.0.6"));
}

TEST(NetworkInterfaces, PrintIndentsByStep) {
  // Copied by value, because the returned vector is gone at the end of this statement.
  NetworkInterfaces group = NetworkInterfaces::Group({Record("iface1", "10.0.0.5")}, 7, A::TYPE_DGRAM,
                                                     A::PROTOCOL_UDP)[0];
  // Each level adds one tab: entry numbers get one, their fields two. Empty fields still print
  // their label.
  EXPECT_EQ(group.ToString(),
            "Interface: iface1\n"
            "Bindable addresses: \n"
            "\t0: \n"
            "\t\tFAMILY_INET4\n\t\tTYPE_DGRAM\n\t\tPROTOCOL_UDP\n\t\t10.0.0.5:7\n\t\t\n"
            "Interfaces: \n"
            "\t0: \n"
            "\t\tId: iface1\n\t\tName: \n\t\tDescription: \n\t\tPhysical Address: \n\t\tAddress: 10.0.0.5:0\n");
}

TEST(NetworkInterfaces, HostListIsSane) {
  std::vector<NetworkInterface> all;
  ASSERT_TRUE(NetworkInterfaces::EnumerateAll(all));
  bool loopback = false, seenV6 = false;
  for (const NetworkInterface& record : all) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(record.id.rfind("iface", 0), 0u);
    EXPECT_EQ(record.address.GetPort(), 0);
    bool v6 = record.address.NativeFamily() == AF_INET6;
    EXPECT_FALSE(seenV6 && !v6) << "IPv4 records come first";
    // Stays set once an IPv6 record has been seen, so a later IPv4 record fails the order check.
    seenV6 = seenV6 || v6;
    loopback = loopback || record.address == SocketAddress("127.0.0.1");
  }
  // Needs a host whose loopback interface has 127.0.0.1.
  EXPECT_TRUE(loopback);
  std::vector<NetworkInterface> usable;
  ASSERT_TRUE(NetworkInterfaces::EnumerateUsable(usable));
  // The sizes are compared only when IPv6 is usable; otherwise the call just has to succeed.
  if (NetworkInterfaces::IsIPv6Usable()) {
    EXPECT_EQ(usable.size(), all.size());
  }
}
