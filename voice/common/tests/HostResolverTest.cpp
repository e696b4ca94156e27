/*
 * Checks host resolution against a scripted name table, so family filtering, duplicate removal,
 * caching and error texts do not depend on the network. Each test fills the table, hands the
 * resolver a lookup bound to it and then compares address lists, exception messages or the number
 * of lookups made. A lookup count that stays put is the evidence for a cache hit. The last test
 * uses the default resolver and so goes through the system's own lookup.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

#include "voice/common/Exception.h"
#include "voice/common/HostResolver.h"

namespace OVC {
namespace {

// A colon in the text selects IPv6. The scope matters for IPv6 only: "fe80::1" with scope 3 is
// expected back as "fe80::1%3".
sockaddr_storage Address(const std::string& text, uint32_t scope = 0) {
  sockaddr_storage address{};
  if (text.find(':') == std::string::npos) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_scope_id = scope;
    inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
  }
  return address;
}

// A name table standing in for the system's lookup; counts the lookups per name.
struct FakeNames {
  std::map<std::string, std::vector<sockaddr_storage>> table;
  std::map<std::string, int> lookups;

  // The returned function keeps a pointer to this table, so the table must outlive the resolver
  // and can still be changed after the resolver is built.
  HostResolver::Lookup AsLookup() {
    return [this](const std::string& host, std::vector<sockaddr_storage>& results) {
      // Counted before the search, so a lookup of an unknown name counts too.
      ++lookups[host];
      auto it = table.find(host);
      if (it == table.end()) return false;
      results = it->second;
      return true;
    };
  }
};

// Turns the exception into its message. A call that does not throw yields "no error", which then
// shows up in the failed comparison.
std::string Failure(HostResolver& resolver, const std::string& host, int filter) {
  try {
    ResolveHost(resolver, host, filter);
  } catch (const Exception& caught) {
    return caught.GetMessage();
  }
  return "no error";
}

TEST(OvcHostResolver, FiltersByFamilyAndDropsDuplicates) {
  FakeNames names;
  // The system gives one result per socket type: the same address three times.
  names.table["dual"] = {Address("10.0.0.1"), Address("10.0.0.1"), Address("2001:db8::1"),
                         Address("10.0.0.1"), Address("10.0.0.2"), Address("fe80::1", 3)};
  names.table["six"] = {Address("2001:db8::7")};
  HostResolver resolver(names.AsLookup());

  using List = std::vector<std::string>;
  EXPECT_EQ(ResolveHost(resolver, "dual", HostResolver::kIPv4), (List{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ResolveHost(resolver, "dual", HostResolver::kIPv6), (List{"2001:db8::1", "fe80::1%3"}));
  EXPECT_EQ(ResolveHost(resolver, "dual", HostResolver::kBoth),
            (List{"10.0.0.1", "2001:db8::1", "10.0.0.2", "fe80::1%3"}));

  // The lookup succeeds but the filter leaves nothing, which has its own message, different from
  // the one for an unknown name.
  EXPECT_EQ(Failure(resolver, "six", HostResolver::kIPv4), "Can not get IP address of host \"six\".");
  EXPECT_EQ(ResolveHost(resolver, "six", HostResolver::kIPv6), List{"2001:db8::7"});
  EXPECT_EQ(ResolveHost(resolver, "six", HostResolver::kBoth), List{"2001:db8::7"});
}

TEST(OvcHostResolver, CachesPerFilterAndRetriesAfterFailure) {
  FakeNames names;
  names.table["a"] = {Address("10.0.0.1")};
  names.table["six"] = {Address("::1")};
  HostResolver resolver(names.AsLookup());

  ResolveHost(resolver, "a", HostResolver::kIPv4);
  ResolveHost(resolver, "a", HostResolver::kIPv4);
  EXPECT_EQ(names.lookups["a"], 1);
  // The same name under another filter is a separate cache entry, hence the second lookup.
  ResolveHost(resolver, "a", HostResolver::kBoth);
  EXPECT_EQ(names.lookups["a"], 2);

  // A failure is not remembered: both calls reach the table, so the count is 2.
  Failure(resolver, "six", HostResolver::kIPv4);
  Failure(resolver, "six", HostResolver::kIPv4);
  EXPECT_EQ(names.lookups["six"], 2);

  // A cached list survives a change of the table.
  names.table["a"] = {Address("10.9.9.9")};
  EXPECT_EQ(ResolveHost(resolver, "a", HostResolver::kIPv4), std::vector<std::string>{"10.0.0.1"});
}

TEST(OvcHostResolver, CacheIsBoundedOldestNameFirst) {
  FakeNames names;
  for (int i = 0; i < 4; ++i) names.table["h" + std::to_string(i)] = {Address("10.0.0." + std::to_string(i))};
  // Room for three entries, one fewer than the names resolved below.
  HostResolver resolver(names.AsLookup(), 3);

  for (int i = 0; i < 4; ++i) ResolveHost(resolver, "h" + std::to_string(i), HostResolver::kIPv4);
  // h0 made room for h3; h1..h3 are still cached.
  for (int i = 1; i < 4; ++i) ResolveHost(resolver, "h" + std::to_string(i), HostResolver::kIPv4);
  // Must come after the second pass over h1 to h3, because caching h0 again pushes out another
  // name.
  ResolveHost(resolver, "h0", HostResolver::kIPv4);
  EXPECT_EQ(names.lookups["h0"], 2);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(names.lookups["h" + std::to_string(i)], 1) << i;
}

TEST(OvcHostResolver, FailureMessages) {
  FakeNames names;
  names.table["collide"] = {Address("127.0.53.53"), Address("10.0.0.1")};
  names.table["later"] = {Address("10.0.0.1"), Address("127.0.53.53")};
  HostResolver resolver(names.AsLookup());

  EXPECT_EQ(Failure(resolver, "missing", 2), "Can not get address information for host \"missing\".");
  EXPECT_EQ(Failure(resolver, "collide", 2), "Name collision while resolving host \"collide\".");
  // Only the first result marks a collision.
  EXPECT_EQ(ResolveHost(resolver, "later", 0), (std::vector<std::string>{"10.0.0.1", "127.0.53.53"}));
  // The name itself resolves, so only the filter value 3 can cause this error.
  EXPECT_EQ(Failure(resolver, "later", 3), "Invalid address family filter for host \"later\".");
}

TEST(OvcHostResolver, SystemLookupOfLoopbackNames) {
  HostResolver resolver;
  EXPECT_EQ(ResolveHost(resolver, "localhost", HostResolver::kIPv4), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ResolveHost(resolver, "::1", HostResolver::kIPv6), std::vector<std::string>{"::1"});
  // A numeric IPv4 address is still subject to the family filter.
  EXPECT_EQ(Failure(resolver, "127.0.0.1", HostResolver::kIPv6), "Can not get IP address of host \"127.0.0.1\".");
}

}  // namespace
}  // namespace OVC
