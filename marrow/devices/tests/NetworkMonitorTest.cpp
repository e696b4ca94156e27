// The routing-socket monitor against real links of a namespace: veth pairs brought up and down.
#include <gtest/gtest.h>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "marrow/devices/NetworkMonitor.h"

namespace kst_loft {
namespace {

void ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args).c_str()), 0) << args; }

// Whether the kernel will report a link running once its pending carrier change is handled.
// `ip` sets the carrier bit before it returns, but the link message for a carrier change comes
// from deferred work and can follow a later link's message; the admin flag and the ethtool link
// state are read at once, in this namespace (sysfs would show the mounting one).
bool settledRunning(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  bool running = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
  if (running) {
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    request.ifr_data = reinterpret_cast<char*>(&link);
    running = ::ioctl(fd, SIOCETHTOOL, &request) == 0 && link.data != 0;
  }
  ::close(fd);
  return running;
}

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* reason = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << reason;
    monitor = std::make_unique<WinNetworkMonitor>(&sip, &handler);
    ASSERT_TRUE(monitor->initialized());
    watch();
  }
  void watch() {
    monitor->setObserver([this](const LinkMessage& m) {
      std::lock_guard<std::mutex> lock(seenLock);
      seen.push_back(m.index);
      lastRunning[m.index] = !m.removed && (m.flags & IFF_RUNNING) != 0;
      seenChanged.notify_all();
    });
  }
  void TearDown() override {
    if (monitor) monitor->stop();
    if (std::getenv("KST_NETNS_SKIP")) return;
    // The links go with the test, so that a later test of the same process starts from none.
    for (const std::string& name : made) std::system(("ip link del " + name + " 2>/dev/null").c_str());
  }
  void makePair(const std::string& name, const std::string& peer) {
    ip("link add " + name + " type veth peer name " + peer);
    made.push_back(name);
  }
  // Whether every link the monitor has reported on has had its last change reported.
  bool monitorHasSettled() {
    std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> links(::if_nameindex(), &if_freenameindex);
    for (const struct if_nameindex* link = links.get(); link && link->if_index != 0; ++link) {
      const auto seenLink = lastRunning.find(static_cast<int>(link->if_index));
      if (seenLink != lastRunning.end() && seenLink->second != settledRunning(link->if_name)) return false;
    }
    return true;
  }
  // The ids posted since the last call: a fence link is made, and once the monitor has read it
  // and the links' carrier changes have reached it, every earlier change has been handled.
  std::vector<std::uint32_t> postedSinceLastFence() {
    const std::string name = "fence" + std::to_string(fences++);
    makePair(name, name + "p");  // made down: changes nothing
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    std::unique_lock<std::mutex> lock(seenLock);
    if (index == 0) return {};
    EXPECT_TRUE(seenChanged.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(seen.begin(), seen.end(), index) != seen.end() && monitorHasSettled();
    }));
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) {
      EXPECT_EQ(msg.phandler, &handler);
      ids.push_back(msg.message_id);
    }
    return ids;
  }

  talk_base::Thread sip;
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } handler;
  std::unique_ptr<WinNetworkMonitor> monitor;
  std::mutex seenLock;
  std::condition_variable seenChanged;
  std::vector<int> seen;
  std::vector<std::string> made;  // the pairs' first ends
  std::map<int, bool> lastRunning;  // per link, as the monitor's last message for it said
  static inline int fences = 0;  // names stay unique across the tests of one namespace
};

using Ids = std::vector<std::uint32_t>;
constexpr std::uint32_t kDown = NetworkMonitor::kMsgNetworkInterfaceDown, kUp = NetworkMonitor::kMsgNetworkInterfaceUp;

// The loopback stays up throughout and never counts; links made after the start count.
TEST_F(NetworkMonitorTest, PostsOnlyForTheLastLinkDownAndTheFirstUp) {
  monitor->start();
  EXPECT_EQ(postedSinceLastFence(), Ids{});  // the start posts nothing
  makePair("a0", "a1");
  makePair("b0", "b1");
  EXPECT_EQ(postedSinceLastFence(), Ids{});
  ip("link set a0 up");
  ip("link set a1 up");
  EXPECT_EQ(postedSinceLastFence(), Ids{kUp});  // the first pair up: one post for its two ends
  ip("link set b0 up");
  ip("link set b1 up");
  EXPECT_EQ(postedSinceLastFence(), Ids{});
  ip("link set a0 down");
  EXPECT_EQ(postedSinceLastFence(), Ids{});
  ip("link set b0 down");
  EXPECT_EQ(postedSinceLastFence(), Ids{kDown});
  ip("link set b0 mtu 1400");
  EXPECT_EQ(postedSinceLastFence(), Ids{});
  ip("link set b0 up");
  EXPECT_EQ(postedSinceLastFence(), Ids{kUp});
  ip("link del b0");  // its peer goes with it
  EXPECT_EQ(postedSinceLastFence(), Ids{kDown});
  monitor->stop();
  ip("link set a0 up");
  talk_base::Message msg;
  EXPECT_FALSE(sip.Peek(&msg, 0));
}

// A link up when the table is taken counts from the start: its loss posts.
TEST_F(NetworkMonitorTest, LinksOfTheFirstTableCount) {
  makePair("c0", "c1");
  ip("link set c0 up");
  ip("link set c1 up");
  monitor = std::make_unique<WinNetworkMonitor>(&sip, &handler);
  watch();
  monitor->start();
  postedSinceLastFence();  // the carrier may come up after the table was taken
  ip("link set c0 down");
  EXPECT_EQ(postedSinceLastFence(), Ids{kDown});
}

TEST(NetworkMonitorFactory, BitZeroMakesTheRoutingSocketMonitor) {
  talk_base::Thread sip;
  EXPECT_EQ(dynamic_cast<WinNetworkMonitor*>(createNetworkMonitor(&sip, nullptr, 2).get()), nullptr);
  if (std::getenv("KST_NETNS_SKIP")) return;
  EXPECT_NE(dynamic_cast<WinNetworkMonitor*>(createNetworkMonitor(&sip, nullptr, 3).get()), nullptr);
}

}  // namespace
}  // namespace kst_loft
