/*
 * Holds one native socket address with its length and converts it to and from text, a compact byte
 * form and resolver results. The native structure is the only store, with port and address in
 * network order, so the accessors convert on the way. Text goes through the system: ToString uses
 * getnameinfo, and FromString passes through Resolve and ResolveList to getaddrinfo with numeric
 * flags. An address that cannot be built stays or becomes the invalid one, so callers test IsValid
 * instead of catching exceptions. Resolver failures are put in the thread error.
 */
#include "Filum/Util/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/SocketAddress", __LINE__);
const char kSource[] = "FilumUtil/src/SocketAddress";

constexpr int32_t kInet4Length = sizeof(sockaddr_in);
constexpr int32_t kInet6Length = sizeof(sockaddr_in6);

// The resolver's codes in the library's numbering.
int32_t AddrInfoCode(int code) {
  switch (code) {
    case EAI_BADFLAGS: return 10022;
    case EAI_NONAME: return 11001;
    case EAI_NODATA: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_FAMILY: return 10047;
    case EAI_ADDRFAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;
    case EAI_MEMORY: return 8;
    case EAI_OVERFLOW: return 10022;
    default: return 11003;
  }
}

void SetAddrInfoError(int32_t code, uint32_t line) { SetThreadError(AddrInfoError::Make(code, kSource, line)); }

SocketAddress MakeInet4(uint32_t hostOrder) {
  in_addr address;
  address.s_addr = HostToNet32(hostOrder);
  return SocketAddress(address, 0);
}

SocketAddress MakeInet6(bool loopback) {
  in6_addr address = IN6ADDR_ANY_INIT;
  // The IPv6 loopback ::1 is fifteen zero bytes followed by a 1.
  if (loopback) address.s6_addr[15] = 1;
  return SocketAddress(address, 0);
}

}  // namespace

// These constants are built from top to bottom when the program starts, so initializers of static
// objects in other source files cannot count on them being ready.
const SocketAddress SocketAddress::kInvalid;
const SocketAddress SocketAddress::IPV4_ANY = MakeInet4(0);
const SocketAddress SocketAddress::IPV4_GLOBAL_BROADCAST = MakeInet4(0xFFFFFFFFu);
const SocketAddress SocketAddress::IPV4_LOOPBACK = MakeInet4(0x7F000001u);
const SocketAddress SocketAddress::IPV6_ANY = MakeInet6(false);
const SocketAddress SocketAddress::IPV6_LOOPBACK = MakeInet6(true);

// The whole storage is zeroed, padding included, because Compare works on raw bytes. The other
// constructors delegate to this one for the same reason.
SocketAddress::SocketAddress() { memset(&storage_, 0, sizeof storage_); }

SocketAddress::SocketAddress(const in_addr& address, uint16_t port) : SocketAddress() {
  storage_.in4.sin_family = AF_INET;
  storage_.in4.sin_port = HostToNet16(port);
  storage_.in4.sin_addr = address;
  length_ = kInet4Length;
}

SocketAddress::SocketAddress(const in6_addr& address, uint16_t port) : SocketAddress() {
  storage_.in6.sin6_family = AF_INET6;
  storage_.in6.sin6_port = HostToNet16(port);
  storage_.in6.sin6_addr = address;
  length_ = kInet6Length;
}

// The family field is set here whatever the native structure held, so a structure with that field
// left empty still gives a proper IPv4 address.
SocketAddress::SocketAddress(const sockaddr_in& native) : SocketAddress() {
  storage_.in4 = native;
  storage_.in4.sin_family = AF_INET;
  length_ = kInet4Length;
}

SocketAddress::SocketAddress(const sockaddr_in6& native) : SocketAddress() {
  storage_.in6 = native;
  storage_.in6.sin6_family = AF_INET6;
  length_ = kInet6Length;
}

// A null pointer or a length outside 1 to kStorageSize leaves the address empty. The family is not
// looked at; ValidateNative is the call that checks it.
SocketAddress::SocketAddress(const sockaddr* native, int32_t length) : SocketAddress() {
  if (native == nullptr || length <= 0 || length > kStorageSize) return;
  memcpy(storage_.bytes, native, static_cast<size_t>(length));
  length_ = length;
}

// Takes the address of other with a new port. If other is invalid or of a family without ports,
// the new object stays empty, whereas WithPort would fall back to IPV4_ANY.
SocketAddress::SocketAddress(const SocketAddress& other, uint16_t port) : SocketAddress() {
  if (other.NativeFamily() != AF_INET && other.NativeFamily() != AF_INET6) return;
  if (!other.IsValid()) return;
  *this = other;
  storage_.in4.sin_port = HostToNet16(port);  // the port sits at the same place in both layouts
}

// FromString changes nothing on failure, so bad text leaves the object empty; as its result is
// dropped here, IsValid is the way to find out.
SocketAddress::SocketAddress(const std::string& text) : SocketAddress() { FromString(text); }

void SocketAddress::Swap(SocketAddress& other) noexcept {
  std::swap(storage_, other.storage_);
  std::swap(length_, other.length_);
}

bool SocketAddress::TryGetPort(uint16_t* port) const {
  if (!IsValid() || (NativeFamily() != AF_INET && NativeFamily() != AF_INET6)) return false;
  *port = ntohs(storage_.in4.sin_port);
  return true;
}

// Returns 0 both for port 0 and for an address without a port; TryGetPort tells the two apart.
uint16_t SocketAddress::GetPort() const {
  uint16_t port = 0;
  return TryGetPort(&port) ? port : 0;
}

bool SocketAddress::SetPort(uint16_t port, const SocketAddress& fallback) {
  bool inet = IsValid() && (NativeFamily() == AF_INET || NativeFamily() == AF_INET6);
  if (!inet) {
    if (!fallback.IsValid()) return false;
    *this = fallback;
  }
  storage_.in4.sin_port = HostToNet16(port);
  return true;
}

SocketAddress SocketAddress::WithPort(uint16_t port) const {
  SocketAddress copy = *this;
  copy.SetPort(port, IPV4_ANY);
  return copy;
}

// Joins the address of other with the port of this object, the mirror image of WithPort.
SocketAddress SocketAddress::WithAddress(const SocketAddress& other) const {
  SocketAddress copy = other;
  copy.SetPort(GetPort(), IPV4_ANY);
  return copy;
}

bool SocketAddress::SetAddressKeepPort(const SocketAddress& other) {
  uint16_t port = GetPort();
  *this = other;
  return SetPort(port, IPV4_ANY);
}

// Compare takes the scope into account, so the same link-local address seen on two interfaces
// counts as two addresses until the scope is removed.
SocketAddress SocketAddress::WithoutScopeId() const {
  SocketAddress copy = *this;
  if (NativeFamily() == AF_INET6) copy.storage_.in6.sin6_scope_id = 0;
  return copy;
}

bool SocketAddress::IsAny() const {
  if (!IsValid()) return false;
  if (NativeFamily() == AF_INET) return storage_.in4.sin_addr.s_addr == 0;
  if (NativeFamily() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&storage_.in6.sin6_addr);
  return false;
}

bool SocketAddress::IsSpecific() const {
  return IsValid() && !IsAny() && WithPort(0) != IPV4_GLOBAL_BROADCAST;
}

bool SocketAddress::IsLinkLocal() const {
  if (!IsValid()) return false;
  if (NativeFamily() == AF_INET) {
    uint32_t address = ntohl(storage_.in4.sin_addr.s_addr);
    return address >= 0xA9FE0000u && address <= 0xA9FEFEFFu;
  }
  if (NativeFamily() == AF_INET6) {
    const uint8_t* b = storage_.in6.sin6_addr.s6_addr;
    // The test covers the prefix fe80::/10, the top ten bits. For febf:: the second byte gives
    // 0xBF & 0xC0 = 0x80 and matches; for fec0:: it gives 0xC0 and does not.
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  }
  return false;
}

bool SocketAddress::IsLinkLocalMulticast() const {
  if (!IsValid() || NativeFamily() != AF_INET6) return false;
  const uint8_t* b = storage_.in6.sin6_addr.s6_addr;
  // The low half of the second byte is the multicast scope, and 2 is link-local. The upper half
  // holds flags and is ignored, so ff02::1 and ff12::1 both match while ff05::1 does not.
  return b[0] == 0xFF && (b[1] & 0x0F) == 2;
}

int SocketAddress::Compare(const SocketAddress& other) const {
  if (length_ != other.length_) return length_ < other.length_ ? -1 : 1;
  int result;
  if (NativeFamily() == AF_INET6 && other.NativeFamily() == AF_INET6) {
    // Flow information is blanked in copies, so two IPv6 addresses that differ only there are
    // equal although Encode and ToString can show the difference.
    Storage a = storage_, b = other.storage_;
    a.in6.sin6_flowinfo = 0;
    b.in6.sin6_flowinfo = 0;
    result = memcmp(a.bytes, b.bytes, kStorageSize);
  } else {
    result = memcmp(storage_.bytes, other.storage_.bytes, static_cast<size_t>(length_));
  }
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}

// Host and service may each be null when not wanted. Both strings are written only after success,
// so on failure they keep their old content and the thread error has the reason.
bool SocketAddress::NameInfo(std::string* host, std::string* service, int flags) const {
  int native = 0;
  if (flags != NAMEINFO_DEFAULT) {
    if (flags & NAMEINFO_NAME_REQUIRED) native |= NI_NAMEREQD;
    if (flags & NAMEINFO_DATAGRAM) native |= NI_DGRAM;
    if (flags & NAMEINFO_NO_FQDN) native |= NI_NOFQDN;
    if (flags & NAMEINFO_NUMERIC_HOST) native |= NI_NUMERICHOST;
    if (flags & NAMEINFO_NUMERIC_SERVICE) native |= NI_NUMERICSERV;
  }
  // The sizes are the usual NI_MAXHOST and NI_MAXSERV, room for the longest names the resolver
  // gives.
  char hostBuffer[1025];
  char serviceBuffer[32];
  int result = getnameinfo(Native(), static_cast<socklen_t>(length_), host ? hostBuffer : nullptr,
                           host ? sizeof hostBuffer : 0, service ? serviceBuffer : nullptr,
                           service ? sizeof serviceBuffer : 0, native);
  if (result != 0) {
    SetAddrInfoError(AddrInfoCode(result), __LINE__);
    return false;
  }
  if (host != nullptr) *host = hostBuffer;
  if (service != nullptr) *service = serviceBuffer;
  return true;
}

// The numeric flags keep this from asking a name server. IPv6 hosts get brackets so that the port
// can be told from the address, as in [::1]:80. Failures come back as text, and FromString reads
// INVALID back as the invalid address. Text with flow information attached is not in a form that
// FromString accepts.
std::string SocketAddress::ToString(bool withPort, bool details) const {
  if (!IsValid()) return "INVALID";
  std::string host, service;
  if (!NameInfo(&host, &service, NAMEINFO_NUMERIC_HOST | NAMEINFO_NUMERIC_SERVICE)) return "INVALID-NAME";
  std::string text = NativeFamily() == AF_INET6 ? "[" + host + "]" : host;
  if (withPort) text += ":" + service;
  if (details && NativeFamily() == AF_INET6 && storage_.in6.sin6_flowinfo != 0)
    text += ", flowinfo:" + std::to_string(storage_.in6.sin6_flowinfo);
  return text;
}

bool SocketAddress::FromString(const std::string& text) {
  if (text == "INVALID") {
    *this = kInvalid;
    return true;
  }
  std::string host, port;
  size_t bracket = text.rfind(']');
  if (bracket != std::string::npos) {
    host = text.substr(0, bracket + 1);
    std::string rest = text.substr(bracket + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    size_t colons = static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
    if (colons >= 2) {
      host = text;
    } else if (colons == 1) {
      size_t colon = text.find(':');
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    } else {
      host = text;
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The numeric flags keep names from being looked up. RESOLVE_ALL makes ResolveList leave out
  // AI_ADDRCONFIG, so IPv6 text can be read on a machine that has no IPv6 address itself.
  BindableAddress resolved = Resolve(host, port, RESOLVE_ALL | RESOLVE_NUMERIC_HOST | RESOLVE_NUMERIC_SERVICE,
                                     FAMILY_UNSPECIFIED, TYPE_UNSPECIFIED, PROTOCOL_UNSPECIFIED);
  if (!resolved.address.IsValid()) return false;
  *this = resolved.address;
  return true;
}

void SocketAddress::Print(std::ostream& out, const std::string&, const std::string&) const { out << ToString(); }

size_t SocketAddress::Encode(std::string& out, bool withPort, bool withFlowInfo) const {
  if (!IsValid() || (NativeFamily() != AF_INET && NativeFamily() != AF_INET6)) {
    out.push_back('\0');
    return 1;
  }
  size_t start = out.size();
  uint8_t flag = NativeFamily() == AF_INET ? 1 : 2;
  uint16_t port = GetPort();
  if (withPort && port != 0) flag |= 0x40;
  std::string fields;
  if (NativeFamily() == AF_INET) {
    uint32_t address = ntohl(storage_.in4.sin_addr.s_addr);
    if (address == 0) {
      flag |= 0x20;
    } else if (address == 0x7F000001u) {
      flag |= 0x10;
    } else {
      fields.append(reinterpret_cast<const char*>(&storage_.in4.sin_addr), 4);
    }
  } else {
    const in6_addr& address = storage_.in6.sin6_addr;
    if (withFlowInfo && storage_.in6.sin6_flowinfo != 0) flag |= 0x08;
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) {
      flag |= 0x20;
    } else if (IN6_IS_ADDR_LOOPBACK(&address)) {
      flag |= 0x10;
    } else {
      fields.append(reinterpret_cast<const char*>(address.s6_addr), 16);
    }
    if (flag & 0x08) fields.append(reinterpret_cast<const char*>(&storage_.in6.sin6_flowinfo), 4);
  }
  if (flag & 0x40) fields.append(reinterpret_cast<const char*>(&storage_.in4.sin_port), 2);
  out.push_back(static_cast<char>(flag));
  out += fields;
  return out.size() - start;
}

size_t SocketAddress::Decode(const std::string& in, size_t offset) {
  if (offset >= in.size()) return 0;
  size_t position = offset;
  auto take = [&](void* destination, size_t count) {
    // position never passes the end of the input, so the subtraction cannot wrap; adding count to
    // position instead could overflow.
    if (in.size() - position < count) return false;
    memcpy(destination, in.data() + position, count);
    position += count;
    return true;
  };
  uint8_t flag = static_cast<uint8_t>(in[position++]);
  if (flag & 0x80) return 0;
  uint8_t kind = flag & 0x03;
  uint8_t form = flag & 0x30;
  SocketAddress result;
  if (kind == 0) {
    if (flag != 0) return 0;
    *this = kInvalid;
    return 1;
  }
  if (kind == 1) {
    if (form == 0x20) {
      result = IPV4_ANY;
    } else if (form == 0x10) {
      result = IPV4_LOOPBACK;
    } else if (form == 0x00) {
      in_addr address;
      if (!take(&address, 4)) return 0;
      result = SocketAddress(address, 0);
    } else {
      return 0;
    }
  } else if (kind == 2) {
    in6_addr address = IN6ADDR_ANY_INIT;
    if (form == 0x10) {
      address.s6_addr[15] = 1;
    } else if (form == 0x00) {
      if (!take(address.s6_addr, 16)) return 0;
    }
    result = SocketAddress(address, 0);
    if ((flag & 0x08) && !take(&result.storage_.in6.sin6_flowinfo, 4)) return 0;
  } else {
    return 0;
  }
  // The port is read last, as Encode writes it, and its bytes are already in network order. The
  // IPv4 field serves both families because the port lies at the same offset.
  if ((flag & 0x40) && !take(&result.storage_.in4.sin_port, 2)) return 0;
  *this = result;
  return position - offset;
}

// The family is checked before the length, so a null pointer gives the same error as an unknown
// family.
bool SocketAddress::ValidateNative(const sockaddr* native, int32_t length) {
  if (native != nullptr && (native->sa_family == AF_INET || native->sa_family == AF_INET6)) {
    if (length <= kStorageSize) return true;
    SetThreadError(SocketError::Make(10022, kSource, __LINE__));
    return false;
  }
  SetThreadError(SocketError::Make(10047, kSource, __LINE__));
  return false;
}

// Unknown values become 0 in the conversions to native numbers, which getaddrinfo takes as no
// restriction when ResolveList puts them into its hints.
int SocketAddress::FamilyToNative(Family family) {
  return family == FAMILY_INET4 ? AF_INET : family == FAMILY_INET6 ? AF_INET6 : 0;
}
SocketAddress::Family SocketAddress::FamilyFromNative(int native) {
  return native == AF_INET ? FAMILY_INET4 : native == AF_INET6 ? FAMILY_INET6 : FAMILY_UNSPECIFIED;
}
int SocketAddress::TypeToNative(Type type) {
  switch (type) {
    case TYPE_DGRAM: return SOCK_DGRAM;
    case TYPE_STREAM: return SOCK_STREAM;
    case TYPE_RAW: return SOCK_RAW;
    default: return 0;
  }
}
SocketAddress::Type SocketAddress::TypeFromNative(int native) {
  switch (native) {
    case SOCK_DGRAM: return TYPE_DGRAM;
    case SOCK_STREAM: return TYPE_STREAM;
    case SOCK_RAW: return TYPE_RAW;
    default: return TYPE_UNSPECIFIED;
  }
}
int SocketAddress::ProtocolToNative(Protocol protocol) {
  switch (protocol) {
    case PROTOCOL_TCP: return IPPROTO_TCP;
    case PROTOCOL_UDP: return IPPROTO_UDP;
    case PROTOCOL_RAW: return IPPROTO_RAW;
    default: return 0;
  }
}
SocketAddress::Protocol SocketAddress::ProtocolFromNative(int native) {
  switch (native) {
    case IPPROTO_TCP: return PROTOCOL_TCP;
    case IPPROTO_UDP: return PROTOCOL_UDP;
    case IPPROTO_RAW: return PROTOCOL_RAW;
    default: return PROTOCOL_UNSPECIFIED;
  }
}

// Takes a plain integer so that values outside the enumeration can be printed too, with their
// number.
std::string SocketAddress::FamilyName(int32_t family) {
  switch (family) {
    case FAMILY_UNSPECIFIED: return "FAMILY_UNSPECIFIED";
    case FAMILY_INET4: return "FAMILY_INET4";
    case FAMILY_INET6: return "FAMILY_INET6";
    default: return "FAMILY_UNKNOWN(" + std::to_string(family) + ")";
  }
}
std::string SocketAddress::TypeName(int32_t type) {
  switch (type) {
    case TYPE_UNSPECIFIED: return "TYPE_UNSPECIFIED";
    case TYPE_DGRAM: return "TYPE_DGRAM";
    case TYPE_STREAM: return "TYPE_STREAM";
    case TYPE_RAW: return "TYPE_RAW";
    default: return "TYPE_UNKNOWN(" + std::to_string(type) + ")";
  }
}
std::string SocketAddress::ProtocolName(int32_t protocol) {
  switch (protocol) {
    case PROTOCOL_UNSPECIFIED: return "PROTOCOL_UNSPECIFIED";
    case PROTOCOL_TCP: return "PROTOCOL_TCP";
    case PROTOCOL_UDP: return "PROTOCOL_UDP";
    case PROTOCOL_RAW: return "PROTOCOL_RAW";
    default: return "PROTOCOL_UNKNOWN(" + std::to_string(protocol) + ")";
  }
}

// Fills out with the usable results, one entry for each address and socket type the resolver
// gives. The list is cleared first, so it is empty after a failure.
bool SocketAddress::ResolveList(std::vector<BindableAddress>& out, const std::string& host,
                                const std::string& service, int flags, Family family, Type type,
                                Protocol protocol) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = FamilyToNative(family);
  hints.ai_socktype = TypeToNative(type);
  hints.ai_protocol = ProtocolToNative(protocol);
  // Only bits 1 to 5 may be set, unless the flags equal RESOLVE_DEFAULT. A canonical name needs a
  // host to belong to, so it is refused for an empty one.
  bool valid = flags == RESOLVE_DEFAULT || (flags & ~0x3E) == 0;
  if (!valid || (host.empty() && (flags & RESOLVE_CANONICAL_NAME))) {
    SetAddrInfoError(10022, __LINE__);
    return false;
  }
  if (flags != RESOLVE_DEFAULT) {
    if (flags & RESOLVE_PASSIVE) hints.ai_flags |= AI_PASSIVE;
    if (flags & RESOLVE_ALL) hints.ai_flags |= AI_ALL;
    if (flags & RESOLVE_NUMERIC_HOST) hints.ai_flags |= AI_NUMERICHOST;
    if (flags & RESOLVE_NUMERIC_SERVICE) hints.ai_flags |= AI_NUMERICSERV;
    if (flags & RESOLVE_CANONICAL_NAME) hints.ai_flags |= AI_CANONNAME;
  }
  if (!(flags & RESOLVE_ALL)) hints.ai_flags |= AI_ADDRCONFIG;
  // The resolver takes numeric ports above 65535 modulo 2^16; such a port names no service.
  if (!service.empty() && std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (service.size() > 5 || std::stoul(service) > 65535)) {
    // Example: 65535 passes and 65536 does not. Six or more digits are refused by length alone, so
    // 000080 is too, and std::stoul never sees a number too large for it, which would throw.
    SetAddrInfoError(10109, __LINE__);
    return false;
  }
  std::string name = host;
  // getaddrinfo wants IPv6 addresses without brackets, so a surrounding pair is taken off.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo* results = nullptr;
  // An empty host goes in as null: the resolver then gives the wildcard address with AI_PASSIVE
  // and the loopback address without it. With both host and service null it fails.
  int code = getaddrinfo(name.empty() ? nullptr : name.c_str(), service.empty() ? nullptr : service.c_str(),
                         &hints, &results);
  if (code != 0) {
    int32_t mapped = AddrInfoCode(code);
    if (mapped == 11001) {
      Error cause = AddrInfoError::Make(mapped);
      SetThreadError(Error(AddrInfoError::GetCategory(), 11001, Any(), &cause, kSource, __LINE__));
    } else {
      SetAddrInfoError(mapped, __LINE__);
    }
    return false;
  }
  for (addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    int p = entry->ai_protocol;
    // Results for protocols that the library has no value for are skipped. Protocol 0 is kept and
    // becomes PROTOCOL_UNSPECIFIED.
    if (p != 0 && p != IPPROTO_TCP && p != IPPROTO_UDP && p != IPPROTO_RAW) continue;
    out.emplace_back(FamilyFromNative(entry->ai_family), TypeFromNative(entry->ai_socktype), ProtocolFromNative(p),
                     SocketAddress(entry->ai_addr, static_cast<int32_t>(entry->ai_addrlen)),
                     entry->ai_canonname != nullptr ? entry->ai_canonname : "");
  }
  freeaddrinfo(results);
  // The resolver succeeded, but none of its results could be used, so the error is set here.
  if (out.empty()) {
    SetThreadError(Error(UtilError::UNSUPPORTED.Category(), UtilError::UNSUPPORTED.Code(), Any(), nullptr, kSource,
                         __LINE__));
    return false;
  }
  return true;
}

BindableAddress SocketAddress::Resolve(const std::string& host, const std::string& service, int flags,
                                       Family family, Type type, Protocol protocol) {
  if (flags == RESOLVE_DEFAULT) flags = RESOLVE_NUMERIC_HOST | RESOLVE_NUMERIC_SERVICE;
  // With no type given the resolver returns an entry per socket type, typically three for a single
  // numeric address, and the check for exactly one result below would fail. Fixing type and
  // protocol to UDP leaves one entry per address.
  if (type == TYPE_UNSPECIFIED) type = TYPE_DGRAM;
  if (protocol == PROTOCOL_UNSPECIFIED) protocol = PROTOCOL_UDP;
  std::vector<BindableAddress> list;
  if (!ResolveList(list, host, service, flags, family, type, protocol)) return BindableAddress();
  // A name with several addresses is treated as no answer instead of picking one; the caller sees
  // an invalid address.
  if (list.size() != 1) return BindableAddress();
  return list.front();
}

std::ostream& operator<<(std::ostream& out, const SocketAddress& address) { return out << address.ToString(); }
std::ostream& operator<<(std::ostream& out, SocketAddress::Family family) {
  return out << SocketAddress::FamilyName(family);
}
std::ostream& operator<<(std::ostream& out, SocketAddress::Type type) { return out << SocketAddress::TypeName(type); }
std::ostream& operator<<(std::ostream& out, SocketAddress::Protocol protocol) {
  return out << SocketAddress::ProtocolName(protocol);
}

// Writes one field per line, each after the indent, and ends with a line break.
void BindableAddress::Print(std::ostream& out, const std::string& indent, const std::string&) const {
  out << indent << SocketAddress::FamilyName(family) << "\n"
      << indent << SocketAddress::TypeName(type) << "\n"
      << indent << SocketAddress::ProtocolName(protocol) << "\n"
      << indent << address.ToString(true) << "\n"
      << indent << name << "\n";
}

}  // namespace Filum::Util
