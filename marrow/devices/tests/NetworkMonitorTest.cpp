// The routing-socket monitor against real links of a namespace: veth pairs brought up and down.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string>

#include "marrow/devices/NetworkMonitor.h"

namespace kst_loft {
namespace {

void ip(const std::string& args) { ASSERT_EQ(std::system(("ip " + args).c_str()), 0) << args; }

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* reason = std::getenv("KST_NETNS_SKIP")) GTEST_SKIP() << reason;
    monitor = std::make_unique<WinNetworkMonitor>(&sip, &handler);
    ASSERT_TRUE(monitor->initialized());
    monitor->setObserver([this](const LinkMessage& m) {
      std::lock_guard<std::mutex> lock(seenLock);
      seen.push_back(m.index);
      seenChanged.notify_all();
    });
  }
  void TearDown() override {
    if (monitor) monitor->stop();
  }
  // The ids posted since the last call: a fence link is made, and once the monitor has read it
  // every earlier change has been handled.
  std::vector<std::uint32_t> postedSinceLastFence() {
    const std::string name = "fence" + std::to_string(fences++);
    ip("link add " + name + " type veth peer name " + name + "p");  // made down: changes nothing
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    std::unique_lock<std::mutex> lock(seenLock);
    if (index == 0) return {};
    EXPECT_TRUE(seenChanged.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::find(seen.begin(), seen.end(), index) != seen.end();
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
  static inline int fences = 0;  // names stay unique across the tests of one namespace
};

using Ids = std::vector<std::uint32_t>;
constexpr std::uint32_t kDown = NetworkMonitor::kMsgNetworkInterfaceDown, kUp = NetworkMonitor::kMsgNetworkInterfaceUp;

// The loopback stays up throughout and never counts; links made after the start count.
TEST_F(NetworkMonitorTest, PostsOnlyForTheLastLinkDownAndTheFirstUp) {
  monitor->start();
  EXPECT_EQ(postedSinceLastFence(), Ids{});  // the start posts nothing
  ip("link add a0 type veth peer name a1");
  ip("link add b0 type veth peer name b1");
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
  ip("link add c0 type veth peer name c1");
  ip("link set c0 up");
  ip("link set c1 up");
  monitor = std::make_unique<WinNetworkMonitor>(&sip, &handler);
  monitor->setObserver([this](const LinkMessage& m) {
    std::lock_guard<std::mutex> lock(seenLock);
    seen.push_back(m.index);
    seenChanged.notify_all();
  });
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
