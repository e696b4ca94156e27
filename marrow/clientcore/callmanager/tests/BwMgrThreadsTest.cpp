// The packet hook runs on the media workers while the SIP thread runs the controller.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "marrow/clientcore/callmanager/BwMgr.h"
#include "platform/fake/FakeClock.h"

namespace kst_loft {
namespace {

// Runs a bandwidth manager from two threads at once to exercise the state they share. The manager
// gets a fake stream layer that invents growing statistics and keeps whatever packet hook it is
// handed. A worker pushes 4000 packets through that hook and moves the fake clock on, while the
// test thread drives periodic steps, rate requests and new calls until the worker has finished.
// The closing checks are modest, since the overlap of the calls is the real exercise.
struct QuietStreams : BwStreams {
  bool readStats(std::int32_t, int media, BwStreamStats& out) override {
    out = BwStreamStats{};
    out.packetsSent = 100 * ++reads;
    out.remoteLost = 12 * reads;
    out.bytesSent = 100000u * reads;
    out.packetsReceived = out.packetsSent;
    return media >= 0;
  }
  bool videoRunsBothWays(std::int32_t) override { return true; }
  void applyBitrate(std::int32_t, int, std::uint32_t) override {}
  void setRateControlBandwidth(std::int32_t, unsigned, std::uint32_t, int) override {}
  int sendTmmbr(std::int32_t, std::uint32_t, unsigned) override { return 0; }
  void setPacketHook(void* o, PacketHook h) override {
    // The owner goes in before the hook: the worker tests only the hook, so at the first
    // installation a non-null hook implies that its owner is already there.
    owner = o;
    hook = h;
  }
  std::uint32_t reads = 0;
  std::atomic<void*> owner{nullptr};
  std::atomic<PacketHook> hook{nullptr};
};

TEST(BwMgrThreads, PacketHookBesideThePeriodicStepTmmbrAndANewCall) {
  kst::platform::FakeClock clock;
  auto owned = std::make_unique<QuietStreams>();
  QuietStreams& streams = *owned;
  std::mutex postedLock;
  std::vector<std::uint32_t> posted;
  BwMgr mgr(std::move(owned), clock, [&](std::uint32_t rate) {
    std::lock_guard<std::mutex> lock(postedLock);
    posted.push_back(rate);
    return true;
  });
  mgr.createLossMonitors([](const std::string&) {}, 45, 10);
  mgr.setDelayBased(true);
  mgr.absSendTime[1] = 1;
  mgr.setup(1);

  constexpr int kPackets = 4000;
  std::atomic<int> fed{0};
  std::thread worker([&] {
    std::uint8_t packet[220] = {0x90, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x12, 0, 0, 0};
    for (int i = 0; i < kPackets; ++i) {
      packet[2] = static_cast<std::uint8_t>(i >> 8);
      packet[3] = static_cast<std::uint8_t>(i);
      // Three bytes carry this value big-endian: packet 1000 gives 300000, written as 0x04, 0x93,
      // 0xE0. The last packet reaches 1199700, so 24 bits never wrap.
      const std::uint32_t sendTime = static_cast<std::uint32_t>(i) * 300;
      packet[17] = static_cast<std::uint8_t>(sendTime >> 16);
      packet[18] = static_cast<std::uint8_t>(sendTime >> 8);
      packet[19] = static_cast<std::uint8_t>(sendTime);
      // Loading the hook once makes the null test and the call use the same pointer.
      if (auto hook = streams.hook.load()) hook(streams.owner.load(), 1, packet, sizeof packet, 0);
      clock.advanceMs(1);
      fed = i + 1;
    }
  });
  // The SIP thread's side, until the worker is through.
  int rounds = 0;
  while (fed.load() < kPackets) {
    mgr.onPeriodicStats(rounds % 2 == 0, clock.unixSeconds() + 2 * (rounds + 1), 0);
    mgr.sendTmmbr(500000);
    mgr.setRateCap(400000 + 1000 * (rounds % 5));
    mgr.setMaxRate(2000000);
    // Rounds 0, 50, 100 and so on start calls 1, 51, 101, so each setup brings a new call id while
    // packets keep coming.
    if (rounds % 50 == 0) mgr.setup(1 + rounds);
    ++rounds;
  }
  worker.join();
  EXPECT_NE(mgr.engine(), nullptr);
  EXPECT_GT(mgr.packetTimeMs(1), 0);
}

}  // namespace
}  // namespace kst_loft
