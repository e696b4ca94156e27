// Host name to address texts, with a cache per address-family filter. One resolver is
// used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace OVC {

class HostResolver {
 public:
  enum Filter { kIPv4 = 0, kIPv6 = 1, kBoth = 2 };
  // The system's answer for a name, in its order; false when resolution failed.
  using Lookup = std::function<bool(const std::string& host, std::vector<sockaddr_storage>& results)>;

  // Names kept per filter; the oldest name is dropped to make room for a new one.
  static constexpr size_t kMaxCachedHosts = 256;

  HostResolver();
  explicit HostResolver(Lookup lookup, size_t maxCachedHosts = kMaxCachedHosts);

  // The addresses of the host for the filter, as texts without port or brackets, in
  // resolution order and without duplicates. Throws OVC::Exception on failure.
  std::vector<std::string> Resolve(const std::string& host, int filter);

 private:
  struct Cache {
    std::map<std::string, std::vector<std::string>> entries;
    std::deque<std::string> order;  // oldest first
  };

  Lookup lookup_;
  size_t maxCachedHosts_;
  Cache caches_[3];
};

// The system's address-information lookup with no service and no hints.
bool SystemAddressLookup(const std::string& host, std::vector<sockaddr_storage>& results);

std::vector<std::string> ResolveHost(HostResolver& resolver, const std::string& host, int filter);

}  // namespace OVC
