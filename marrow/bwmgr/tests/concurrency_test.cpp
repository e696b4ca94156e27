// The call manager's two threads on one selector: packets, process and engine replacements on
// the media worker; limits and the incoming-bitrate getter on the SIP thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bwmgr/src/autoselectbwmgr.h"
#include "bwmgr_test_support.h"

namespace bwmgr {
namespace {

struct CountingHandler : BwMgrHandler {
  std::atomic<int> incoming{0};
  void OnIncomingBitrateChange(int) override { ++incoming; }
  void OnOutgoingBitrateChange(int) override {}
};

TEST(AutoSelectBwMgrThreads, PacketThreadAndSipThreadShareTheSelector) {
  SmartPointer<ManualClock> clock(new ManualClock(1000000));
  CountingHandler handler;
  BwMgrConfig config = testing::callManagerConfig(clock, nullptr, &handler);
  config.mLogFunction = [](void*, int, const char*, va_list) {};
  AutoSelectBwMgr selector(config);
  std::atomic<bool> done{false};

  std::thread media([&] {
    int64_t sendMs = 0;
    for (int i = 0; i < 20000; ++i) {
      clock->advanceMs(i % 3 == 0 ? 30 : 1);
      sendMs += i % 3 == 0 ? 30 : 1;
      RtpPacketInfo info;
      info.arrivalTimeMs = static_cast<int64_t>(clock->nowMs());
      info.sequenceNumber = static_cast<uint16_t>(i);
      info.timestamp = static_cast<uint32_t>(sendMs * 90);
      info.size = 1000;
      // The extension disappears half-way: the engine is replaced on this thread.
      info.hasAbsoluteSendTime = i < 10000;
      info.absoluteSendTime = testing::absoluteSendTime(sendMs);
      selector.onRtpPacket(kMediaVideo, info, kPacketAsReceived);
      selector.process(kMediaVideo);
    }
    done = true;
  });

  int reads = 0;
  while (!done) {
    selector.setMaxBitrate(1000000 + (reads % 7) * 1000);
    EXPECT_GE(selector.getIncomingBitrate(), 0);
    ++reads;
    std::this_thread::yield();
  }
  media.join();
  EXPECT_EQ(selector.mode(), AutoSelectBwMgr::kModeStateMachine);
  EXPECT_GT(reads, 0);
  EXPECT_GT(handler.incoming.load(), 0);
}

}  // namespace
}  // namespace bwmgr
