// The jitter buffer over a sender whose clock drifts: a ten-minute soak.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio/audio_coding/tests/NetEqTrace.h"
#include "audio/audio_coding/tests/SpeechSignal.h"

namespace webrtc {
namespace {

// Ten minutes of a sender whose clock is off by +-300 ppm, under 30 ms of jitter: the playout
// follows by stretching as much as the clock drifts, and the waiting stays at the target.
TEST(NetEqDriftTest, ASendersClockDriftIsFollowedByStretching) {
  constexpr std::int64_t kEndMs = 600000, kWarmMs = 60000;
  const std::vector<Sent> stream = Encode(0, SpeechLike(16000 * (kEndMs / 1000 + 2)));
  for (const int ppm : {300, -300}) {
    SCOPED_TRACE(::testing::Message() << "sender clock " << ppm << " ppm");
    std::mt19937 random(static_cast<unsigned>(ppm + 1000));
    std::uniform_real_distribution<double> jitter(0, 30);
    std::vector<Sent> arrivals = stream;
    // A fast sender's 20 ms take less than 20 ms of ours.
    for (Sent& sent : arrivals) sent.arrivalMs = std::llround(double(sent.arrivalMs) * (1 - ppm * 1e-6) + 40 + jitter(random));
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Sent& a, const Sent& b) { return a.arrivalMs < b.arrivalMs; });
    // One buffer read as the call's statistics timer reads it, one over the whole run after the
    // warm-up (the rates' 14-bit fractions are too coarse for 2 s at these rates).
    NetEq periodic, whole;
    std::size_t next = 0;
    std::int16_t frame[160];
    int offTarget = 0, intervals = 0;
    for (std::int64_t now = 0; now < kEndMs; now += 10) {
      for (; next < arrivals.size() && arrivals[next].arrivalMs <= now; ++next) {
        periodic.InsertPacket(arrivals[next].rtp, arrivals[next].payload, now);
        whole.InsertPacket(arrivals[next].rtp, arrivals[next].payload, now);
      }
      periodic.GetAudio(frame, now);
      whole.GetAudio(frame, now);
      if (now == kWarmMs) whole.GetNetworkStatistics();
      if (now % 2000 == 0) {
        const NetworkStatistics stats = periodic.GetNetworkStatistics();
        if (now < kWarmMs) continue;
        ++intervals;
        offTarget += std::abs(stats.medianWaitingTimeMs - stats.preferredBufferSize) > 20;
      }
    }
    EXPECT_EQ(offTarget, 0) << "of " << intervals << " intervals";
    const NetworkStatistics stats = whole.GetNetworkStatistics();
    const double stretchedPpm = (ppm > 0 ? stats.currentAccelerateRate : stats.currentPreemptiveRate) * 1e6 / 16384;
    const double otherPpm = (ppm > 0 ? stats.currentPreemptiveRate : stats.currentAccelerateRate) * 1e6 / 16384;
    EXPECT_NEAR(stretchedPpm - otherPpm, std::abs(ppm), 0.2 * std::abs(ppm));
    EXPECT_LT(otherPpm, 0.2 * std::abs(ppm)) << "stretched back and forth";
    EXPECT_NEAR(stats.clockDriftPPM, -ppm, 100);
    EXPECT_LT(Percent(stats.currentExpandRate), 0.5);
  }
}

}  // namespace
}  // namespace webrtc
