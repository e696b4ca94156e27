/*
 * Turns a host name into address texts and remembers the answers. Resolve looks in the cache of
 * the requested filter first; on a miss it calls the lookup function, rejects a collision answer,
 * then filters, formats and deduplicates the addresses before storing them. Entries have no expiry
 * and stay until newer names push them out. The caches have no lock.
 */
#include "voice/common/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "voice/common/Exception.h"

namespace OVC {
namespace {

// 127.0.53.53: what the name system answers for a name-collision warning.
constexpr uint32_t kNameCollisionAddress = 0x7F003535;

std::string Quoted(const std::string& host) { return "\"" + host + "\"."; }

// The address without port or brackets; an IPv6 scope is written as its number.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN + 16] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
  // A link-local address is ambiguous without its interface, so fe80::1 with scope 2 becomes
  // "fe80::1%2".
  std::string result = text;
  if (v6.sin6_scope_id != 0) result += "%" + std::to_string(v6.sin6_scope_id);
  return result;
}

bool Wanted(sa_family_t family, int filter) {
  if (family == AF_INET) return filter == HostResolver::kIPv4 || filter == HostResolver::kBoth;
  if (family == AF_INET6) return filter == HostResolver::kIPv6 || filter == HostResolver::kBoth;
  return false;
}

}  // namespace

bool SystemAddressLookup(const std::string& host, std::vector<sockaddr_storage>& results) {
  addrinfo* list = nullptr;
  // Without hints the system may list one address several times, once per socket type; Resolve
  // drops the repeats.
  if (getaddrinfo(host.c_str(), nullptr, nullptr, &list) != 0) return false;
  for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
    // The size test keeps the copy below inside sockaddr_storage.
    if (item->ai_addr == nullptr || item->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage address{};
    std::memcpy(&address, item->ai_addr, item->ai_addrlen);
    results.push_back(address);
  }
  freeaddrinfo(list);
  return true;
}

HostResolver::HostResolver() : HostResolver(SystemAddressLookup) {}

// A limit of 0 is raised to 1, because Resolve would otherwise call front() on an empty queue when
// storing its first name.
HostResolver::HostResolver(Lookup lookup, size_t maxCachedHosts)
    : lookup_(std::move(lookup)), maxCachedHosts_(maxCachedHosts > 0 ? maxCachedHosts : 1) {}

std::vector<std::string> HostResolver::Resolve(const std::string& host, int filter) {
  // The filter is also the index into caches_, so this test must come before the access.
  if (filter < kIPv4 || filter > kBoth) throw Exception("Invalid address family filter for host " + Quoted(host));
  Cache& cache = caches_[filter];
  auto cached = cache.entries.find(host);
  if (cached != cache.entries.end()) return cached->second;

  std::vector<sockaddr_storage> results;
  if (!lookup_(host, results)) throw Exception("Can not get address information for host " + Quoted(host));
  // Tests the first address alone, before filtering, so the collision is reported for an IPv6
  // request as well. ntohl is needed because the constant is in host byte order.
  if (!results.empty() && results.front().ss_family == AF_INET &&
      ntohl(reinterpret_cast<const sockaddr_in&>(results.front()).sin_addr.s_addr) == kNameCollisionAddress)
    throw Exception("Name collision while resolving host " + Quoted(host));

  std::vector<std::string> texts;
  for (const sockaddr_storage& address : results) {
    if (!Wanted(address.ss_family, filter)) continue;
    std::string text = AddressText(address);
    // A linear search keeps the resolution order, which a set would lose.
    if (text.empty() || std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
    texts.push_back(std::move(text));
  }
  // Failures leave nothing cached, so the next call resolves again.
  if (texts.empty()) throw Exception("Can not get IP address of host " + Quoted(host));

  // order and entries hold the same names, so both must change together. A cache hit does not move
  // its name, so the name stored first goes first, however often it is used.
  if (cache.order.size() >= maxCachedHosts_) {
    cache.entries.erase(cache.order.front());
    cache.order.pop_front();
  }
  cache.order.push_back(host);
  cache.entries.emplace(host, texts);
  return texts;
}

std::vector<std::string> ResolveHost(HostResolver& resolver, const std::string& host, int filter) {
  return resolver.Resolve(host, filter);
}

}  // namespace OVC
