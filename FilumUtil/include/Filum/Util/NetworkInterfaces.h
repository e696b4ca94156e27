// The host's network interfaces that are up, one record per interface and address family,
// and their grouping into the addresses a socket could be bound on.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "Filum/Util/SocketAddress.h"

namespace Filum::Util {

struct NetworkInterface {
  std::string id;               // "iface" and the interface index
  std::string name;             // the system's interface name
  std::string description;      // the interface's friendly name
  std::string physicalAddress;  // hardware address text; empty when there is none
  SocketAddress address;        // first unicast address of the family, port 0

  void Print(std::ostream& out, const std::string& indent, const std::string& step) const;
  std::string ToString(const std::string& indent = "", const std::string& step = "\t") const;
};

struct NetworkInterfaces {
  // What the system tells of one interface; the walk over these builds the records.
  struct Adapter {
    std::string name;
    std::string friendlyName;
    uint32_t index = 0;
    bool up = false;  // operational, or dormant
    std::vector<uint8_t> physicalAddress;
    std::vector<SocketAddress> unicast;  // in the system's order
  };

  std::string name;
  std::vector<BindableAddress> bindableAddresses;
  std::vector<NetworkInterface> interfaces;

  static bool Enumerate(std::vector<NetworkInterface>& out, SocketAddress::Family family);
  static bool EnumerateAll(std::vector<NetworkInterface>& out);
  static bool EnumerateUsable(std::vector<NetworkInterface>& out);
  static bool IsIPv6Usable();
  static std::vector<NetworkInterfaces> Group(const std::vector<NetworkInterface>& list, uint16_t port,
                                              SocketAddress::Type type, SocketAddress::Protocol protocol);

  // Appends the records of one family (unspecified: both) that the adapters give.
  static void Collect(const std::vector<Adapter>& adapters, SocketAddress::Family family,
                      std::vector<NetworkInterface>& out);
  static std::string FormatPhysicalAddress(const std::vector<uint8_t>& bytes);

  void Print(std::ostream& out, const std::string& indent, const std::string& step) const;
  std::string ToString(const std::string& indent = "", const std::string& step = "\t") const;
};

}  // namespace Filum::Util
