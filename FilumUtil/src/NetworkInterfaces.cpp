/*
 * Lists the machine's network interfaces and sorts them into groups that sockets can bind to. Data
 * flows from getifaddrs into Adapter objects, one per interface name, then into NetworkInterface
 * records, one per adapter and address family, and from there into groups keyed by record id. A
 * separate probe finds out whether IPv6 works here, and its thread error decides if the IPv6
 * records are dropped. Failures are reported through the return value together with the thread
 * error.
 */
#include "Filum/Util/NetworkInterfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>

#include "Filum/Util/ErrorCategories.h"
#include "Filum/Util/Impl/Posix/ErrnoMapping.h"
#include "Filum/Util/Socket.h"
#include "Filum/Util/StaticInit.h"
#include "Filum/Util/ThreadError.h"

namespace Filum::Util {
namespace {

StaticInit gStaticInit("FilumUtil/src/NetworkInterfaces", __LINE__);
// The interface lists belong with the socket addresses.
const char kSource[] = "FilumUtil/src/SocketAddress";
// The kernel's flag for a dormant link; its header clashes with the C library's.
constexpr unsigned kFlagDormant = 0x20000;

void SetUnsupported(uint32_t line) {
  SetThreadError(Error(UtilError::UNSUPPORTED.Category(), UtilError::UNSUPPORTED.Code(), Any(), nullptr, kSource,
                       line));
}

bool FamilyMatches(const SocketAddress& address, SocketAddress::Family family) {
  SocketAddress::Family own = SocketAddress::FamilyFromNative(address.NativeFamily());
  // An unspecified family stands for IPv4 or IPv6, not for every family an address can have.
  if (family == SocketAddress::FAMILY_UNSPECIFIED)
    return own == SocketAddress::FAMILY_INET4 || own == SocketAddress::FAMILY_INET6;
  return own == family;
}

// Gathers the system's interfaces in its order: addresses per family and the hardware address.
bool ReadAdapters(std::vector<NetworkInterfaces::Adapter>& adapters) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    SetThreadError(SystemError::Make(Posix::SystemCodeFromErrno(errno), kSource, __LINE__));
    return false;
  }
  std::map<std::string, size_t> byName;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so a name can come up several times. The value
    // stored is the slot the new adapter is about to get: with two adapters known, a new name maps
    // to 2 and push_back fills slot 2. An index stays valid when push_back moves the elements; a
    // pointer would not.
    auto [it, created] = byName.try_emplace(entry->ifa_name, adapters.size());
    if (created) {
      NetworkInterfaces::Adapter adapter;
      adapter.name = entry->ifa_name;
      adapter.friendlyName = entry->ifa_name;
      adapter.index = if_nametoindex(entry->ifa_name);
      adapters.push_back(adapter);
    }
    NetworkInterfaces::Adapter& adapter = adapters[it->second];
    // One matching entry is enough, and later ones don't clear the flag. The test comes before the
    // null address check, so entries without an address count too.
    if ((entry->ifa_flags & IFF_UP) && (entry->ifa_flags & (IFF_RUNNING | kFlagDormant))) adapter.up = true;
    if (entry->ifa_addr == nullptr) continue;
    int family = entry->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
      adapter.physicalAddress.assign(link->sll_addr, link->sll_addr + link->sll_halen);
    } else if (family == AF_INET) {
      adapter.unicast.emplace_back(entry->ifa_addr, static_cast<int32_t>(sizeof(sockaddr_in)));
    } else if (family == AF_INET6) {
      adapter.unicast.emplace_back(entry->ifa_addr, static_cast<int32_t>(sizeof(sockaddr_in6)));
    }
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

// Six bytes become lower-case pairs with colons after a leading space: 00 1a 2b 3c 4d 5e gives "
// 00:1a:2b:3c:4d:5e". Other lengths become upper-case pairs without separators, so 0a ff gives
// "0AFF", and no bytes give an empty string.
std::string NetworkInterfaces::FormatPhysicalAddress(const std::vector<uint8_t>& bytes) {
  char text[8];
  std::string out;
  if (bytes.size() == 6) {
    for (size_t i = 0; i < 6; ++i) {
      snprintf(text, sizeof text, i == 0 ? " %02x" : ":%02x", bytes[i]);
      out += text;
    }
    return out;
  }
  for (uint8_t byte : bytes) {
    snprintf(text, sizeof text, "%02X", byte);
    out += text;
  }
  return out;
}

void NetworkInterfaces::Collect(const std::vector<Adapter>& adapters, SocketAddress::Family family,
                                std::vector<NetworkInterface>& out) {
  // Both families asked: the records of each adapter come per family, in adapter order.
  for (const Adapter& adapter : adapters) {
    for (SocketAddress::Family wanted : {SocketAddress::FAMILY_INET4, SocketAddress::FAMILY_INET6}) {
      if (family != SocketAddress::FAMILY_UNSPECIFIED && family != wanted) continue;
      // Only the first address of a family makes a record: an adapter with two IPv4 addresses and
      // one IPv6 address gives two records.
      const SocketAddress* first = nullptr;
      for (const SocketAddress& address : adapter.unicast) {
        if (FamilyMatches(address, wanted)) {
          first = &address;
          break;
        }
      }
      if (first == nullptr || !adapter.up) continue;
      NetworkInterface record;
      record.name = adapter.name;
      record.address = first->WithPort(0);
      record.description = adapter.friendlyName;
      record.physicalAddress = FormatPhysicalAddress(adapter.physicalAddress);
      // Both families of one adapter share this id, which is what lets Group bring them together
      // again.
      record.id = "iface" + std::to_string(adapter.index);
      out.push_back(record);
    }
  }
}

// Appends to out without clearing it, which EnumerateAll relies on to join its two passes. If
// reading the adapters fails, out stays as it was.
bool NetworkInterfaces::Enumerate(std::vector<NetworkInterface>& out, SocketAddress::Family family) {
  std::vector<Adapter> adapters;
  if (!ReadAdapters(adapters)) return false;
  Collect(adapters, family, out);
  return true;
}

// The IPv4 records of all adapters come before the IPv6 ones, as each pass covers one family. One
// successful pass is enough for true.
bool NetworkInterfaces::EnumerateAll(std::vector<NetworkInterface>& out) {
  out.clear();
  bool v4 = Enumerate(out, SocketAddress::FAMILY_INET4);
  bool v6 = Enumerate(out, SocketAddress::FAMILY_INET6);
  return v4 || v6;
}

bool NetworkInterfaces::EnumerateUsable(std::vector<NetworkInterface>& out) {
  bool result = EnumerateAll(out);
  // The probe must run first, since it sets the thread error that is compared here. IPv6 records
  // are dropped only when the probe says the family is unsupported; after any other failure they
  // stay. The return value remains that of EnumerateAll.
  if (!IsIPv6Usable() && Error::FromThreadError() == UtilError::UNSUPPORTED) {
    std::vector<NetworkInterface> kept;
    for (const NetworkInterface& record : out)
      if (record.address.NativeFamily() != AF_INET6) kept.push_back(record);
    out.swap(kept);
  }
  return result;
}

// Tests IPv6 by use: resolves the loopback address, binds a UDP socket to it and sends a small
// datagram to that same socket. The thread error becomes UNSUPPORTED only for failures that show
// the family is missing; other errors stay as they were set.
bool NetworkInterfaces::IsIPv6Usable() {
  std::vector<BindableAddress> resolved;
  int flags = SocketAddress::RESOLVE_PASSIVE | SocketAddress::RESOLVE_NUMERIC_HOST |
              SocketAddress::RESOLVE_NUMERIC_SERVICE;
  if (!SocketAddress::ResolveList(resolved, "::1", "0", flags, SocketAddress::FAMILY_INET6, SocketAddress::TYPE_DGRAM,
                                  SocketAddress::PROTOCOL_UDP)) {
    Error failure = Error::FromThreadError();
    if (failure == AddrInfoError::NONAME || failure == AddrInfoError::FAMILY) SetUnsupported(__LINE__);
    return false;
  }
  if (resolved.empty()) {
    SetUnsupported(__LINE__);
    return false;
  }
  Socket probe;
  bool ok = probe.Open(SocketAddress::FAMILY_INET6, SocketAddress::TYPE_DGRAM, SocketAddress::PROTOCOL_UDP) &&
            probe.Bind(resolved.front().address);
  if (ok) {
    // The bind asked for port 0, so the system picked one. The real port has to be read back
    // before the socket can send to itself.
    SocketAddress local = probe.GetLocalAddress();
    const char zeros[10] = {};
    ok = local.IsValid() && probe.SendTo(zeros, sizeof zeros, local, 0) > 0;
  }
  if (!ok) {
    if (Error::FromThreadError() == SocketError::AFNOSUPPORT) SetUnsupported(__LINE__);
    return false;
  }
  probe.Close();
  return true;
}

// Gives each group at most one record per family and leaves link-local addresses out. The port
// goes into the bindable addresses only; the records keep the address they came with.
std::vector<NetworkInterfaces> NetworkInterfaces::Group(const std::vector<NetworkInterface>& list, uint16_t port,
                                                        SocketAddress::Type type, SocketAddress::Protocol protocol) {
  std::map<std::string, NetworkInterfaces> groups;
  for (const NetworkInterface& record : list) {
    if (record.address.IsLinkLocal()) continue;
    BindableAddress bindable(SocketAddress::FamilyFromNative(record.address.NativeFamily()), type, protocol,
                             record.address.WithPort(port), "");
    NetworkInterfaces& group = groups[record.id];
    group.name = record.id;
    group.bindableAddresses.push_back(bindable);
    bool familyHeld = false;
    for (const NetworkInterface& held : group.interfaces)
      if (held.address.NativeFamily() == record.address.NativeFamily()) familyHeld = true;
    if (!familyHeld) {
      group.interfaces.push_back(record);
      continue;
    }
    // A second record of one family under one id: it gets a group of its own under the id,
    // a hyphen and the first free number, so that no record is lost.
    for (uint32_t n = 0;; ++n) {
      std::string key = record.id + "-" + std::to_string(n);
      if (groups.count(key) != 0) continue;
      NetworkInterfaces& further = groups[key];
      further.name = key;
      further.bindableAddresses.push_back(bindable);
      further.interfaces.push_back(record);
      break;
    }
  }
  std::vector<NetworkInterfaces> out;
  // The map sorts its keys as text, so "iface10" comes out before "iface2".
  for (auto& [key, group] : groups) out.push_back(group);
  return out;
}

void NetworkInterface::Print(std::ostream& out, const std::string& indent, const std::string&) const {
  out << indent << "Id: " << id << "\n"
      << indent << "Name: " << name << "\n"
      << indent << "Description: " << description << "\n"
      << indent << "Physical Address: " << physicalAddress << "\n"
      << indent << "Address: " << address.ToString(true) << "\n";
}

std::string NetworkInterface::ToString(const std::string& indent, const std::string& step) const {
  std::ostringstream out;
  Print(out, indent, step);
  return out.str();
}

void NetworkInterfaces::Print(std::ostream& out, const std::string& indent, const std::string& step) const {
  out << indent << "Interface: " << name << "\n";
  out << indent << "Bindable addresses: \n";
  for (size_t i = 0; i < bindableAddresses.size(); ++i) {
    out << indent << step << i << ": \n";
    // Nested entries are indented two steps further than the group, one more than their number
    // line.
    bindableAddresses[i].Print(out, indent + step + step, step);
  }
  out << indent << "Interfaces: \n";
  for (size_t i = 0; i < interfaces.size(); ++i) {
    out << indent << step << i << ": \n";
    interfaces[i].Print(out, indent + step + step, step);
  }
}

std::string NetworkInterfaces::ToString(const std::string& indent, const std::string& step) const {
  std::ostringstream out;
  Print(out, indent, step);
  return out.str();
}

}  // namespace Filum::Util
