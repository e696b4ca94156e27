/*
 * Pins down the text, comparison, byte-level and resolver behaviour of SocketAddress, along with
 * FormatDecimal. V4 and V6 build addresses through inet_pton, so expected values do not lean on
 * the FromString parser being tested. Tables of cases run through one loop, and rejected input is
 * tried on a target that already holds a value, to show that a failure leaves it alone. Where a
 * failure also carries a reason, the test reads it with Error::FromThreadError before making
 * another failing call.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "Filum/Util/DecimalText.h"
#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/SocketAddress.h"
#include "Filum/Util/ThreadError.h"

using namespace Filum::Util;

namespace {
// Needs a well-formed dotted quad. The port is in host order: 5004 prints as ":5004".
SocketAddress V4(const char* text, uint16_t port) {
  in_addr address;
  inet_pton(AF_INET, text, &address);
  return SocketAddress(address, port);
}
// inet_pton takes the bare address, so brackets, a port or a scope id must not be part of the
// text.
SocketAddress V6(const char* text, uint16_t port) {
  in6_addr address;
  inet_pton(AF_INET6, text, &address);
  return SocketAddress(address, port);
}
}  // namespace

// The width covers the whole text, sign included: -5 at width 3 becomes "-05", not "-005". It is a
// minimum, so 1234 at width 2 is not cut. Zero has no digit of its own beyond the padding, which
// is why width 0 gives an empty string.
TEST(DecimalText, MinimumWidth) {
  EXPECT_EQ(FormatDecimal(int32_t{7}, 3), "007");
  EXPECT_EQ(FormatDecimal(int32_t{1234}, 2), "1234");
  EXPECT_EQ(FormatDecimal(int32_t{-5}, 3), "-05");
  EXPECT_EQ(FormatDecimal(int32_t{-5}, 1), "-5");
  EXPECT_EQ(FormatDecimal(int32_t{-5}, 0), "-5");
  EXPECT_EQ(FormatDecimal(int32_t{0}, 1), "0");
  EXPECT_EQ(FormatDecimal(int32_t{0}, 0), "");
  // The magnitude 2147483648 does not fit in int32_t, so negating the value in its own type would
  // overflow.
  EXPECT_EQ(FormatDecimal(INT32_MIN, 1), "-2147483648");
  EXPECT_EQ(FormatDecimal(UINT32_MAX, 1), "4294967295");
}

TEST(SocketAddress, TextForms) {
  EXPECT_EQ(SocketAddress().ToString(), "INVALID");
  EXPECT_EQ(V4("192.0.2.7", 5004).ToString(), "192.0.2.7:5004");
  EXPECT_EQ(V6("::1", 80).ToString(), "[::1]:80");
  // Leaving out the port keeps the brackets around an IPv6 address.
  EXPECT_EQ(V6("::1", 80).ToString(false), "[::1]");
  EXPECT_EQ(SocketAddress::IPV4_ANY.ToString(), "0.0.0.0:0");
  sockaddr_in6 flow{};
  flow.sin6_family = AF_INET6;
  flow.sin6_addr = in6addr_loopback;
  EXPECT_EQ(SocketAddress(flow).ToString(true, true), "[::1]:0");
  // Flow info is printed only when it is not zero, and as the stored number with no byte order
  // conversion: 7 goes in and 7 comes out.
  flow.sin6_flowinfo = 7;
  EXPECT_EQ(SocketAddress(flow).ToString(true, true), "[::1]:0, flowinfo:7");
}

TEST(SocketAddress, Parsing) {
  struct Case {
    const char* text;
    const char* printed;
  } accepted[] = {{"[::1]:8080", "[::1]:8080"}, {"::1", "[::1]:0"},      {"[::1]", "[::1]:0"},
                  {"127.0.0.1", "127.0.0.1:0"}, {"127.0.0.1:", "127.0.0.1:0"}, {"10.1.2.3:99", "10.1.2.3:99"}};
  for (const Case& c : accepted) {
    SocketAddress address;
    ASSERT_TRUE(address.FromString(c.text)) << c.text;
    EXPECT_EQ(address.ToString(), c.printed) << c.text;
  }
  // "INVALID" parses successfully into the invalid address, so the output of ToString can be read
  // back. The match is case-sensitive: "invalid" is refused below.
  SocketAddress invalid = V4("1.2.3.4", 5);
  EXPECT_TRUE(invalid.FromString("INVALID"));
  EXPECT_FALSE(invalid.IsValid());
  // Refused in turn: wrong case, no colon after the bracket, a host name (parsing does no lookup),
  // a port that is not a number, empty text, and a port above 65535.
  for (const char* text : {"invalid", "[::1]8080", "localhost:80", "1.2.3.4:port", "", "1.2.3.4:70000"}) {
    SocketAddress address = V4("1.2.3.4", 5);
    EXPECT_FALSE(address.FromString(text)) << text;
    EXPECT_EQ(address, V4("1.2.3.4", 5)) << text;
  }
}

TEST(SocketAddress, ConstructionPortsAndClasses) {
  // One byte longer than the 28-byte sockaddr_in6, with a zeroed family that is neither IPv4 nor
  // IPv6.
  uint8_t big[29] = {};
  EXPECT_FALSE(SocketAddress(reinterpret_cast<sockaddr*>(big), 29).IsValid());
  // A length above the 16 bytes of sockaddr_in is accepted, and Length reports the 20 that was
  // passed in, not the size of the family's structure.
  uint8_t twenty[20] = {};
  reinterpret_cast<sockaddr*>(twenty)->sa_family = AF_INET;
  EXPECT_EQ(SocketAddress(reinterpret_cast<sockaddr*>(twenty), 20).Length(), 20);

  // An invalid address has no family to carry a port. By default it turns into the IPv4 wildcard;
  // with kInvalid as the second argument SetPort fails instead.
  EXPECT_EQ(SocketAddress().WithPort(5000), SocketAddress::IPV4_ANY.WithPort(5000));
  SocketAddress none;
  EXPECT_FALSE(none.SetPort(1, SocketAddress::kInvalid));
  // WithAddress takes the address and family of its argument but keeps its own port, hence 7 and
  // not 9.
  EXPECT_EQ(V4("10.0.0.1", 7).WithAddress(V6("::1", 9)), V6("::1", 7));
  EXPECT_EQ(SocketAddress(V4("10.0.0.1", 7), 8).GetPort(), 8);

  // Invalid, wildcard and broadcast addresses do not name a specific endpoint. Loopback and
  // multicast addresses do.
  for (const SocketAddress& a : {SocketAddress(), SocketAddress::IPV4_ANY, SocketAddress::IPV6_ANY,
                                 V4("255.255.255.255", 9)})
    EXPECT_FALSE(a.IsSpecific()) << a;
  EXPECT_TRUE(SocketAddress::IPV4_LOOPBACK.IsSpecific());
  EXPECT_TRUE(V4("224.0.0.1", 0).IsSpecific());
  EXPECT_TRUE(V4("169.254.254.255", 0).IsLinkLocal());
  EXPECT_FALSE(V4("169.254.255.1", 0).IsLinkLocal());
  EXPECT_FALSE(V4("169.255.0.1", 0).IsLinkLocal());
  EXPECT_TRUE(V6("fe80::1", 0).IsLinkLocal());
  // The scope is the low half of the second byte: ff02 is link scope, ff05 a wider one.
  EXPECT_TRUE(V6("ff02::1", 0).IsLinkLocalMulticast());
  EXPECT_FALSE(V6("ff05::1", 0).IsLinkLocalMulticast());
}

TEST(SocketAddress, Ordering) {
  sockaddr_in6 a{}, b{};
  a.sin6_family = b.sin6_family = AF_INET6;
  a.sin6_addr = b.sin6_addr = in6addr_loopback;
  // Flow info takes no part in equality, while the scope id does.
  b.sin6_flowinfo = 99;
  EXPECT_EQ(SocketAddress(a), SocketAddress(b));
  b.sin6_scope_id = 2;
  EXPECT_NE(SocketAddress(a), SocketAddress(b));
  EXPECT_EQ(SocketAddress(b).WithoutScopeId(), SocketAddress(a));
  EXPECT_LT(V4("10.0.0.2", 1), V4("10.0.0.1", 2));  // port first
  EXPECT_LT(SocketAddress(), V4("0.0.0.0", 0));
  // Family outranks port: the highest IPv4 address and port still sort before the IPv6 wildcard
  // with port 0. The invalid address sorts before both families.
  EXPECT_LT(V4("255.255.255.255", 65535), SocketAddress::IPV6_ANY);
}

TEST(SocketAddress, CompactForm) {
  struct Case {
    SocketAddress address;
    // Strings that hold zero bytes need an explicit length, or the constructor would stop at the
    // first zero. Sizes follow from the parts: one lead byte, 4 address bytes and 2 port bytes
    // give 7. Port 258 is 1 * 256 + 2, so it is written as 01 02, high byte first. A wildcard
    // leaves out its address bytes, so with a port it takes 3.
    std::string bytes;
  } cases[] = {{SocketAddress(), std::string(1, '\0')},
               {SocketAddress::IPV4_LOOPBACK, "\x11"},
               {V4("192.0.2.1", 258), std::string("\x41\xC0\x00\x02\x01\x01\x02", 7)},
               {SocketAddress::IPV6_ANY.WithPort(1), std::string("\x62\x00\x01", 3)},
               {V6("2001:db8::5", 0), std::string("\x02\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x05", 17)}};
  for (const Case& c : cases) {
    // Encode must append and return only the bytes it added. Decode then starts at offset 3 and
    // returns the bytes it consumed.
    std::string out = "pre";
    EXPECT_EQ(c.address.Encode(out, true, true), c.bytes.size()) << c.address;
    EXPECT_EQ(out, "pre" + c.bytes) << c.address;
    SocketAddress decoded = V4("9.9.9.9", 9);
    EXPECT_EQ(decoded.Decode(out, 3), c.bytes.size()) << c.address;
    EXPECT_EQ(decoded, c.address);
  }
  sockaddr_in6 flow{};
  flow.sin6_family = AF_INET6;
  flow.sin6_addr = in6addr_loopback;
  // The field holds network order, so its bytes come out as 0, 0, 0, 5 after the lead byte.
  flow.sin6_flowinfo = htonl(5);
  std::string out;
  EXPECT_EQ(SocketAddress(flow).Encode(out, false, true), 5u);
  EXPECT_EQ(out, std::string("\x1A\0\0\0\x05", 5));

  // Malformed or cut-off input returns 0, which cannot be mistaken for success because even the
  // invalid address takes one byte. The last entry is the lead byte of the 7-byte case above with
  // nothing after it.
  for (const std::string& bad : {std::string("\x31"), std::string("\x80"), std::string("\x01\x01\x02\x03", 4),
                                 std::string("\x03"), std::string("\x04"), std::string("\x41")}) {
    SocketAddress address = V4("9.9.9.9", 9);
    EXPECT_EQ(address.Decode(bad, 0), 0u);
    EXPECT_EQ(address, V4("9.9.9.9", 9));
  }
  SocketAddress any = V4("9.9.9.9", 9);
  EXPECT_EQ(any.Decode("\x32", 0), 1u);
  EXPECT_EQ(any, SocketAddress::IPV6_ANY);
}

TEST(SocketAddress, ResolutionAndNames) {
  std::vector<BindableAddress> list;
  // Cleared first, so that BADFLAGS can only come from the call below.
  SetThreadError(kNoError);
  EXPECT_FALSE(SocketAddress::ResolveList(list, "127.0.0.1", "", 0x03, SocketAddress::FAMILY_UNSPECIFIED,
                                          SocketAddress::TYPE_UNSPECIFIED, SocketAddress::PROTOCOL_UNSPECIFIED));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(Error::FromThreadError(), AddrInfoError::BADFLAGS);

  // Host and port are both numeric, so no name service is needed. With type and protocol left
  // open, the result is the UDP datagram entry.
  BindableAddress one = SocketAddress::Resolve("127.0.0.1", "5060", SocketAddress::RESOLVE_DEFAULT,
                                               SocketAddress::FAMILY_UNSPECIFIED, SocketAddress::TYPE_UNSPECIFIED,
                                               SocketAddress::PROTOCOL_UNSPECIFIED);
  EXPECT_EQ(one.address, SocketAddress::IPV4_LOOPBACK.WithPort(5060));
  EXPECT_EQ(one.type, SocketAddress::TYPE_DGRAM);
  EXPECT_EQ(one.protocol, SocketAddress::PROTOCOL_UDP);

  // The numeric-host flag rules out a name lookup, so this fails the same way with or without a
  // network.
  EXPECT_FALSE(SocketAddress::ResolveList(list, "no-such-host.invalid", "", SocketAddress::RESOLVE_NUMERIC_HOST,
                                          SocketAddress::FAMILY_UNSPECIFIED, SocketAddress::TYPE_UNSPECIFIED,
                                          SocketAddress::PROTOCOL_UNSPECIFIED));
  Error error = Error::FromThreadError();
  EXPECT_EQ(error, AddrInfoError::NONAME);
  ASSERT_NE(error.Cause(), nullptr);
  EXPECT_EQ(*error.Cause(), AddrInfoError::NONAME);

  // A value without a name is printed with its number.
  EXPECT_EQ(SocketAddress::FamilyName(7), "FAMILY_UNKNOWN(7)");
  EXPECT_EQ(SocketAddress::ProtocolName(SocketAddress::PROTOCOL_RAW), "PROTOCOL_RAW");
  EXPECT_EQ(SocketAddress::TypeToNative(SocketAddress::TYPE_DGRAM), SOCK_DGRAM);
  EXPECT_EQ(SocketAddress::TypeFromNative(SOCK_STREAM), SocketAddress::TYPE_STREAM);
  std::ostringstream printed;
  // The first string is put before each line. The last field is empty here but still gets its
  // indented line.
  one.Print(printed, "  ", "\t");
  EXPECT_EQ(printed.str(), "  FAMILY_INET4\n  TYPE_DGRAM\n  PROTOCOL_UDP\n  127.0.0.1:5060\n  \n");

  sockaddr_in native{};
  native.sin_family = AF_INET;
  EXPECT_TRUE(SocketAddress::ValidateNative(reinterpret_cast<sockaddr*>(&native), 16));
  // A bad length and an unsupported family are told apart: INVAL for 29 bytes, AFNOSUPPORT for
  // AF_UNIX at a length that passed for AF_INET.
  EXPECT_FALSE(SocketAddress::ValidateNative(reinterpret_cast<sockaddr*>(&native), 29));
  EXPECT_EQ(Error::FromThreadError(), SocketError::INVAL);
  native.sin_family = AF_UNIX;
  EXPECT_FALSE(SocketAddress::ValidateNative(reinterpret_cast<sockaddr*>(&native), 16));
  EXPECT_EQ(Error::FromThreadError(), SocketError::AFNOSUPPORT);
}
