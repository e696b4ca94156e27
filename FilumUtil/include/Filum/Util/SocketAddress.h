// An IPv4 or IPv6 endpoint kept in its native layout, with its text form, numeric and name
// resolution, reverse lookup, and a compact binary form for carrying it inside messages.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Filum::Util {

// Converts to network byte order, highest byte first: 0x7F000001 lies in memory as 7F 00 00 01,
// which is 127.0.0.1.
inline uint32_t HostToNet32(uint32_t value) { return htonl(value); }
inline uint16_t HostToNet16(uint16_t value) { return htons(value); }

// Named ahead because the resolvers in SocketAddress mention it, while its full definition holds a
// SocketAddress by value and so has to come second.
class BindableAddress;

class SocketAddress {
 public:
  // The library's own numbers, not the AF_ constants: on Linux AF_INET is 2, the value of
  // FAMILY_INET6 here, so a plain cast would pick the wrong family. Convert with FamilyToNative
  // and FamilyFromNative.
  enum Family : int32_t { FAMILY_UNSPECIFIED = 0, FAMILY_INET4 = 1, FAMILY_INET6 = 2 };
  // These differ from the SOCK_ constants too: on Linux 1 is SOCK_STREAM, but TYPE_DGRAM here.
  enum Type : int32_t { TYPE_UNSPECIFIED = 0, TYPE_DGRAM = 1, TYPE_STREAM = 2, TYPE_RAW = 3 };
  enum Protocol : int32_t { PROTOCOL_UNSPECIFIED = 0, PROTOCOL_TCP = 1, PROTOCOL_UDP = 2, PROTOCOL_RAW = 3 };

  // Single bits, to be combined with |. They are not the AI_ values of getaddrinfo.
  static constexpr int RESOLVE_DEFAULT = 0x01;
  static constexpr int RESOLVE_PASSIVE = 0x02;
  static constexpr int RESOLVE_ALL = 0x04;
  static constexpr int RESOLVE_NUMERIC_HOST = 0x08;
  static constexpr int RESOLVE_NUMERIC_SERVICE = 0x10;
  static constexpr int RESOLVE_CANONICAL_NAME = 0x20;

  // A separate set whose bits overlap the RESOLVE_ ones: 0x10 is a numeric host here but a numeric
  // service there, so the two must not be mixed.
  static constexpr int NAMEINFO_DEFAULT = 0x01;
  static constexpr int NAMEINFO_NAME_REQUIRED = 0x02;
  static constexpr int NAMEINFO_DATAGRAM = 0x04;
  static constexpr int NAMEINFO_NO_FQDN = 0x08;
  static constexpr int NAMEINFO_NUMERIC_HOST = 0x10;
  static constexpr int NAMEINFO_NUMERIC_SERVICE = 0x20;

  static constexpr int32_t kStorageSize = 28;

  static const SocketAddress kInvalid;
  static const SocketAddress IPV4_ANY;
  static const SocketAddress IPV4_GLOBAL_BROADCAST;
  static const SocketAddress IPV4_LOOPBACK;
  static const SocketAddress IPV6_ANY;
  static const SocketAddress IPV6_LOOPBACK;

  SocketAddress();
  SocketAddress(const in_addr& address, uint16_t port);
  SocketAddress(const in6_addr& address, uint16_t port);
  explicit SocketAddress(const sockaddr_in& native);
  explicit SocketAddress(const sockaddr_in6& native);
  SocketAddress(const sockaddr* native, int32_t length);
  SocketAddress(const SocketAddress& other, uint16_t port);
  explicit SocketAddress(const std::string& text);
  SocketAddress(const SocketAddress&) = default;
  SocketAddress& operator=(const SocketAddress&) = default;
  void Swap(SocketAddress& other) noexcept;

  // Native storage and its length, read or filled in place by system calls.
  sockaddr* Native() { return &storage_.sa; }
  const sockaddr* Native() const { return &storage_.sa; }
  int32_t& Length() { return length_; }
  int32_t Length() const { return length_; }
  // Looks at the length alone. Code that fills Native() must also leave a non-zero value in
  // Length(), or the address still counts as invalid.
  bool IsValid() const { return length_ != 0; }
  // Gives the raw AF_ value, not a Family, and does not check the length first.
  int NativeFamily() const { return storage_.sa.sa_family; }

  bool TryGetPort(uint16_t* port) const;
  uint16_t GetPort() const;
  bool SetPort(uint16_t port, const SocketAddress& fallback);
  SocketAddress WithPort(uint16_t port) const;
  SocketAddress WithAddress(const SocketAddress& other) const;
  bool SetAddressKeepPort(const SocketAddress& other);
  SocketAddress WithoutScopeId() const;

  bool IsAny() const;
  bool IsSpecific() const;
  bool IsLinkLocal() const;
  bool IsLinkLocalMulticast() const;

  int Compare(const SocketAddress& other) const;
  // All three operators rest on Compare, so equality and ordering cannot disagree; Compare has to
  // stay a strict ordering for sorted containers to work.
  bool operator==(const SocketAddress& other) const { return Compare(other) == 0; }
  bool operator!=(const SocketAddress& other) const { return Compare(other) != 0; }
  bool operator<(const SocketAddress& other) const { return Compare(other) < 0; }

  std::string ToString(bool withPort = true, bool details = false) const;
  bool FromString(const std::string& text);
  bool NameInfo(std::string* host, std::string* service, int flags) const;
  void Print(std::ostream& out, const std::string& indent, const std::string& step) const;

  size_t Encode(std::string& out, bool withPort, bool withFlowInfo) const;
  size_t Decode(const std::string& in, size_t offset);

  static bool ValidateNative(const sockaddr* native, int32_t length);

  static int FamilyToNative(Family family);
  static Family FamilyFromNative(int native);
  static int TypeToNative(Type type);
  static Type TypeFromNative(int native);
  static int ProtocolToNative(Protocol protocol);
  static Protocol ProtocolFromNative(int native);
  static std::string FamilyName(int32_t family);
  static std::string TypeName(int32_t type);
  static std::string ProtocolName(int32_t protocol);

  static bool ResolveList(std::vector<BindableAddress>& out, const std::string& host, const std::string& service,
                          int flags, Family family, Type type, Protocol protocol);
  static BindableAddress Resolve(const std::string& host, const std::string& service, int flags, Family family,
                                 Type type, Protocol protocol);

 private:
  // The views share the same bytes, and the family field sits at the same place in each native
  // structure, so it can be read through sa before choosing in4 or in6.
  union Storage {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
    uint8_t bytes[kStorageSize];
  };
  // The byte array already makes the union 28 bytes, so this fails only where a native structure
  // is larger or alignment adds padding.
  static_assert(sizeof(Storage) == kStorageSize, "native IPv6 socket address is 28 bytes");

  // Has no initialiser of its own, unlike length_.
  Storage storage_;
  int32_t length_ = 0;
};

std::ostream& operator<<(std::ostream& out, const SocketAddress& address);
// Without the enum overloads, these unscoped enums would convert to integers and print as numbers.
std::ostream& operator<<(std::ostream& out, SocketAddress::Family family);
std::ostream& operator<<(std::ostream& out, SocketAddress::Type type);
std::ostream& operator<<(std::ostream& out, SocketAddress::Protocol protocol);

// The family is stored beside the address's own native family, and nothing here keeps the two in
// step.
class BindableAddress {
 public:
  BindableAddress() = default;
  // In each initialiser the outer name is the member and the inner one the parameter.
  BindableAddress(SocketAddress::Family family, SocketAddress::Type type, SocketAddress::Protocol protocol,
                  const SocketAddress& address, const std::string& name)
      : family(family), type(type), protocol(protocol), address(address), name(name) {}
  void Print(std::ostream& out, const std::string& indent, const std::string& step) const;

  SocketAddress::Family family = SocketAddress::FAMILY_UNSPECIFIED;
  SocketAddress::Type type = SocketAddress::TYPE_UNSPECIFIED;
  SocketAddress::Protocol protocol = SocketAddress::PROTOCOL_UNSPECIFIED;
  SocketAddress address;
  std::string name;
};

}  // namespace Filum::Util
