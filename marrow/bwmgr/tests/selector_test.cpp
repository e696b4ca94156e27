// The selector, the shared pointer and the clocks.
#include <gtest/gtest.h>

#include <stdexcept>

#include "bwmgr/src/autoselectbwmgr.h"
#include "bwmgr/src/bwmgr.h"
#include "bwmgr/src/kstwebrtcbwmgr.h"
#include "bwmgr_test_support.h"

namespace bwmgr {
namespace {

using testing::LogRecorder;
using testing::RecordingHandler;

// The clock, log and handler are declared before the selector because its configuration holds
// pointers to them, and members are destroyed in reverse order, so the selector goes first. The
// clock starts at 100000 ms and moves only when a test moves it.
struct Selector {
  SmartPointer<ManualClock> clock{new ManualClock(100000)};
  LogRecorder log;
  RecordingHandler handler;
  std::unique_ptr<AutoSelectBwMgr> selector;
  uint16_t seq = 0;

  // The start bitrate is passed on unchanged, so the default 384 is an estimate of 384 and not
  // 384000. Without a handler the configuration gets a null one, and a test must poll the selector
  // for its estimate.
  explicit Selector(int32_t startBitrate = 384, bool withHandler = true) {
    BwMgrConfig config = testing::callManagerConfig(clock, &log, withHandler ? &handler : nullptr);
    config.mStartBitrate = startBitrate;
    selector = std::make_unique<AutoSelectBwMgr>(config);
  }
  // Sends one packet that arrives at the clock's present time, then lets the engine act on it. The
  // send time is independent of the clock: a caller shapes the delay by how far it moves each of
  // them between packets. The timestamp is the send time in 90 kHz ticks.
  void packet(int mediaType, bool withExtension, int64_t sendMs) {
    RtpPacketInfo info;
    info.arrivalTimeMs = static_cast<int64_t>(clock->nowMs());
    info.sequenceNumber = seq++;
    info.timestamp = static_cast<uint32_t>(sendMs * 90);
    info.size = 1000;
    info.hasAbsoluteSendTime = withExtension;
    info.absoluteSendTime = withExtension ? testing::absoluteSendTime(sendMs) : 0;
    selector->onRtpPacket(mediaType, info, kPacketAsReceived);
    selector->process(mediaType);
  }
};

TEST(AutoSelectBwMgr, StartBitrates) {
  // A start bitrate of zero selects the default of 512000 in both directions, while 384 below is
  // taken literally.
  Selector zero(0);
  EXPECT_EQ(zero.selector->lastIncomingBitrate(), 512000);
  EXPECT_EQ(zero.selector->lastOutgoingBitrate(), 512000);
  EXPECT_EQ(zero.selector->getIncomingBitrate(), 512000);
  Selector call(384);
  EXPECT_EQ(call.selector->lastIncomingBitrate(), 384);
  EXPECT_EQ(call.selector->mode(), AutoSelectBwMgr::kModeDelayBased);
  EXPECT_TRUE(call.log.hasExact(2, "Creating Webrtc Bwmgr"));
}

TEST(AutoSelectBwMgr, FallsBackForGoodOnVideoWithoutTheExtension) {
  Selector s;
  // Holding this pointer keeps the first engine alive, so a replacement could not reuse its
  // address and compare equal by accident.
  const auto first = s.selector->engine();
  s.packet(kMediaAudio, false, 0);
  EXPECT_EQ(s.selector->engine().get(), first.get());
  EXPECT_FALSE(s.log.has("Creating KST Bwmgr"));
  s.packet(kMediaVideo, false, 10);
  EXPECT_EQ(s.selector->mode(), AutoSelectBwMgr::kModeStateMachine);
  EXPECT_TRUE(s.log.hasExact(2, "Creating KST Bwmgr"));
  EXPECT_NE(dynamic_cast<BwMgr*>(s.selector->engine().get()), nullptr);
  // The packet that caused the fallback was the new engine's first.
  const auto* engine0 = dynamic_cast<BwMgr*>(s.selector->engine().get());
  EXPECT_EQ(engine0->incoming().packetWindow().packetCount(), 1u);
  // The extension coming back does not bring the delay engine back; the unchanged creation count
  // shows that no second rebuild took place either.
  s.packet(kMediaVideo, true, 20);
  EXPECT_EQ(s.selector->mode(), AutoSelectBwMgr::kModeStateMachine);
  EXPECT_EQ(s.log.count("Creating KST Bwmgr"), 1);
}

TEST(AutoSelectBwMgr, EngineExceptionRebuildsTheSameKind) {
  Selector s;
  s.selector->setIncomingMaxBitrate(2000000);
  // 16 packets closing a group with a negative arrival delta end the delay engine.
  int64_t send = 0;
  // Send times 0, 20 and 40 arrive at 100000, 100100 and 100110. The clock then goes back to
  // 100050 for send time 41, so that packet arrives before the two sent ahead of it.
  s.packet(kMediaVideo, true, send);
  s.clock->advanceMs(100);
  s.packet(kMediaVideo, true, send += 20);
  s.clock->advanceMs(10);
  s.packet(kMediaVideo, true, send += 20);
  s.clock->setMs(s.clock->nowMs() - 60);  // arrival time steps back within the group
  s.packet(kMediaVideo, true, send += 1);
  // Drops the creation line logged by the constructor, so the count of one below is the rebuild
  // alone.
  s.log.clear();
  for (int i = 0; i < 16; ++i) {
    s.clock->advanceMs(10);
    s.packet(kMediaVideo, true, send += 20);
  }
  EXPECT_EQ(s.log.count("Received exception from the bwmgr.  What: Too many packets with negative arrival deltas"), 1);
  EXPECT_EQ(s.log.count("Creating Webrtc Bwmgr"), 1);
  EXPECT_EQ(s.selector->mode(), AutoSelectBwMgr::kModeDelayBased);
  // The new engine continues from the stored limits and the last incoming bitrate.
  EXPECT_EQ(s.selector->getIncomingMaxBitrate(), 2000000);
  EXPECT_EQ(s.selector->getIncomingBitrate(), 384);
}

TEST(AutoSelectBwMgr, LimitsAreStoredForTheNextEngine) {
  Selector s;
  s.selector->setIncomingMinBitrate(100000);
  s.selector->setMaxBitrate(3000000);
  EXPECT_TRUE(s.log.hasExact(2, "Set incoming min bitrate: 100000"));
  EXPECT_TRUE(s.log.hasExact(2, "Set max bitrate: 3000000"));
  // A video packet without the extension forces the rebuild, so the minimum checked below can only
  // have reached the new engine through the selector's stored copy.
  s.packet(kMediaVideo, false, 0);  // rebuild as engine 0
  auto* engine0 = dynamic_cast<BwMgr*>(s.selector->engine().get());
  ASSERT_NE(engine0, nullptr);
  EXPECT_EQ(engine0->incoming().minBitrate(), 100000);
  // A limit the engine refuses is not stored.
  EXPECT_THROW(s.selector->setIncomingMaxBitrate(5000000), AssertionFailure);
  EXPECT_EQ(s.selector->getIncomingMaxBitrate(), 4032000);
}

// Feeds the state-machine engine 30 frames a second at 600 kbit/s for the given time.
void feedEngine0(Selector& s, int seconds) {
  // Three packets of 833 bytes make 2499 bytes a frame, about 600 kbit/s at 30 frames a second.
  // The clock moves 31 + 1 + 1 = 33 ms per frame, matching the 3000-tick timestamp step. process()
  // is not called, so reports must come out of onRtpPacket itself.
  for (int frame = 0; frame < seconds * 30; ++frame) {
    for (int p = 0; p < 3; ++p) {
      s.clock->advanceMs(p == 0 ? 31 : 1);
      RtpPacketInfo info;
      info.arrivalTimeMs = static_cast<int64_t>(s.clock->nowMs());
      info.sequenceNumber = s.seq++;
      info.timestamp = static_cast<uint32_t>(frame * 3000);
      info.size = 833;
      s.selector->onRtpPacket(kMediaVideo, info, kPacketAsReceived);
    }
  }
}

TEST(AutoSelectBwMgr, ReportsFollowTheHandlersThatExist) {
  Selector with(384, true);
  feedEngine0(with, 10);
  ASSERT_FALSE(with.handler.incoming.empty());
  EXPECT_EQ(with.selector->lastIncomingBitrate(), with.handler.incoming.back());

  Selector without(384, false);
  feedEngine0(without, 10);
  // This check has to come before the poll: getIncomingBitrate() also refreshes the selector's
  // last known bitrate, as the later comparison shows. Polling leaves the changed flag set.
  EXPECT_EQ(without.selector->lastIncomingBitrate(), 384);  // no report reached the selector
  const int polled = without.selector->getIncomingBitrate();
  EXPECT_GT(polled, 384);
  EXPECT_EQ(without.selector->lastIncomingBitrate(), polled);
  EXPECT_TRUE(without.selector->hasIncomingBitrateChanged());
}

// The last owner in the test is a SmartPointer to the base type, so the destructor is virtual to
// keep deletion through that type well defined.
struct Counted {
  static int destroyed;
  virtual ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;
struct DerivedCounted : Counted {};

TEST(SmartPointer, SharedOwnershipAndConversion) {
  // The counter is static and would keep its value if the test ran again in the same process.
  Counted::destroyed = 0;
  {
    SmartPointer<DerivedCounted> derived(new DerivedCounted());
    SmartPointer<Counted> base(derived);
    EXPECT_EQ(base.useCount(), 2);
    SmartPointer<Counted> other;
    // The first assignment fills an empty pointer and adds an owner. The second must leave the
    // count alone, giving three: derived, base and other.
    other = base;
    other = base;  // same pointer, same counter: fine
    EXPECT_EQ(base.useCount(), 3);
    derived.reset();
    other.reset();
    EXPECT_EQ(Counted::destroyed, 0);
  }
  EXPECT_EQ(Counted::destroyed, 1);
}

TEST(Clock, CounterArithmeticAndWrap) {
  // The low bits shared by frequency and difference are shifted out before multiplying. For the 10
  // MHz case below, 25000000 >> 7 is 195312, and 195312 * 1000 / 78125 truncates to 2499 instead
  // of 2500.
  EXPECT_EQ(QPCClock::counterToMs(5000000000ull, 1000000000ull), 5000u);
  // 10 MHz = 78125 << 7: the seven low bits of the difference are dropped first.
  EXPECT_EQ(QPCClock::counterToMs(25000000ull, 10000000ull), 2499u);
  EXPECT_EQ(QPCClock::counterToMs(3579545ull * 7, 3579545ull), 7000u);
  // One week of a 10 MHz counter does not overflow.
  EXPECT_EQ(QPCClock::counterToMs(10000000ull * 604800, 10000000ull), 604800000u);
  // The pair is whole seconds and a fraction in units of 2^-32 s, so 1.5 s gives 1 and 0x80000000,
  // and 2250 ms gives 2 and 0x40000000. Seconds count from the counter's zero.
  const auto ntp = QPCClock::counterToNtp(1500000000ull, 1000000000ull);
  EXPECT_EQ(ntp.first, 1u);
  EXPECT_EQ(ntp.second, 0x80000000u);
  ManualClock manual(2250);
  EXPECT_EQ(manual.nowNtp(), std::make_pair(2u, 0x40000000u));

  // The 32-bit value wraps between these calls: 16 ms up to zero plus 5 makes 21. The earlier
  // value has to be widened first for the later one to be seen as a wrap.
  const uint64_t before = TimeGetTimeClock::widen(0xFFFFFFF0u);
  const uint64_t after = TimeGetTimeClock::widen(5u);
  EXPECT_EQ(after - before, 21u);
  EXPECT_TRUE(isWindows8OrLater());
  SmartPointer<Clock> clock = makeClock();
  // Two readings may fall within the same millisecond, so the second need only not be smaller.
  const uint64_t a = clock->nowMs();
  EXPECT_GE(clock->nowMs(), a);
}

}  // namespace
}  // namespace bwmgr
