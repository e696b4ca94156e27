// The interface listing against real links of a namespace of the test's own (in_netns):
// only links that are up and running, not loopback, with an address of the asked family count.
#include <pj/errno.h>
#include <pj/ip_helper.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

namespace {

void ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args + " 2>&1").c_str()), 0) << args; }

// The addresses listed for the family, as text; the status beside.
std::set<std::string> listed(int af, pj_status_t* status, unsigned room = 8) {
    pj_sockaddr addrs[8];
    unsigned count = room;
    *status = pj_enum_ip_interface(af, &count, addrs);
    std::set<std::string> out;
    for (unsigned i = 0; i < count; ++i) out.insert(pj_sockaddr_print(&addrs[i]));
    return out;
}

bool linkLocal(const std::string& a) { return a.rfind("fe80:", 0) == 0; }

TEST(IpInterfaceNetns, OnlyRunningNonLoopbackLinksWithTheFamilyCount) {
    if (const char* reason = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << reason;
    pj_status_t st = 0;
    // Loopback alone (up, with 127.0.0.1 and ::1) is no interface.
    EXPECT_TRUE(listed(AF_INET, &st).empty());
    EXPECT_EQ(st, PJ_ENOTFOUND);
    EXPECT_TRUE(listed(AF_INET6, &st).empty());
    EXPECT_EQ(st, PJ_ENOTFOUND);

    // A veth pair: each end runs only while the other is up too.
    ip("link add ta type veth peer name tb");
    ip("addr add 10.77.0.1/24 dev ta");
    ip("addr add 10.77.0.2/24 dev tb");
    ip("-6 addr add fd77::1/64 dev ta nodad");
    ip("link set ta up");
    EXPECT_TRUE(listed(AF_INET, &st).empty()) << "ta is up but not running while tb is down";
    EXPECT_EQ(st, PJ_ENOTFOUND);
    ip("link set tb up");
    // Carrier comes with the peer's up: wait for both ends to run (the kernel's link watch).
    std::set<std::string> v4;
    for (int i = 0; i < 3000 && (v4 = listed(AF_INET, &st)).size() < 2; ++i) ::usleep(10000);
    EXPECT_EQ(v4, (std::set<std::string>{"10.77.0.1", "10.77.0.2"}));
    EXPECT_EQ(st, PJ_SUCCESS);
    std::set<std::string> v6 = listed(AF_INET6, &st);
    EXPECT_EQ(st, PJ_SUCCESS);
    EXPECT_EQ(v6.count("fd77::1"), 1u);
    EXPECT_TRUE(std::all_of(v6.begin(), v6.end(), [](const std::string& a) { return a == "fd77::1" || linkLocal(a); }));

    // Room for one: one written, still success.
    EXPECT_EQ(listed(AF_INET, &st, 1).size(), 1u);
    EXPECT_EQ(st, PJ_SUCCESS);

    // An address on a link that is down does not count; a running link without an IPv4
    // address gives nothing for IPv4.
    ip("addr flush dev tb");
    EXPECT_EQ(listed(AF_INET, &st), (std::set<std::string>{"10.77.0.1"}));
    ip("link set tb down");
    for (int i = 0; i < 3000 && !listed(AF_INET, &st).empty(); ++i) ::usleep(10000);
    EXPECT_TRUE(listed(AF_INET, &st).empty());
    EXPECT_EQ(st, PJ_ENOTFOUND);

    // Bad arguments.
    unsigned count = 1;
    EXPECT_EQ(pj_enum_ip_interface(AF_UNIX, &count, nullptr), PJ_EINVAL);
    EXPECT_EQ(pj_enum_ip_interface(AF_INET, nullptr, nullptr), PJ_EINVAL);
    EXPECT_EQ(pj_enum_ip_interface(AF_INET, &count, nullptr), PJ_EINVAL);
}

}  // namespace
