/*
 * Checks how requested bandwidth limits become the rates used for camera video and shared content.
 * A limit set for one kind is stored, raised to a floor where that kind has one, and then capped
 * into an effective rate. The configure calls afterwards rewrite the effective send rates from the
 * total, so they have to follow setLimit.
 */
#include <gtest/gtest.h>

#include "marrow/clientcore/callmanager/BandwidthPolicy.h"

namespace kst_loft {
namespace {

TEST(BandwidthPolicy, LimitsAreRaisedToTheirFloorButZeroStays) {
  struct Case {
    int kind;
    std::uint32_t value, stored, effective;
  } cases[] = {
      {BandwidthPolicy::kVideoOut, 1000, 64000, 64000},
      {BandwidthPolicy::kVideoOut, 0, 0, 0},
      {BandwidthPolicy::kVideoIn, 50000, 96000, 96000},
      {BandwidthPolicy::kVideoIn, 9000000, 9000000, BandwidthPolicy::kMaxRate},  // min(A, C)
      {BandwidthPolicy::kContentOut, 700000, 700000, 512000},
      {BandwidthPolicy::kAudioOut, 5, 5, 5},
  };
  // A cap touches only the effective rate: content keeps the 700000 asked for but runs at 512000.
  // Audio has no floor here, so 5 stays 5.
  for (const Case& c : cases) {
    BandwidthPolicy policy;
    policy.setLimit(c.kind, c.value);
    EXPECT_EQ(policy.entry(c.kind).c, c.stored) << c.kind << " " << c.value;
    EXPECT_EQ(policy.entry(c.kind).effective, c.effective) << c.kind << " " << c.value;
  }
}

TEST(BandwidthPolicy, ZeroVideoLimitStillSendsTheMinimumVideo) {
  BandwidthPolicy policy;
  policy.setLimit(BandwidthPolicy::kVideoOut, 0);
  EXPECT_EQ(policy.effectiveLimit(BandwidthPolicy::kVideoOut), 0u);
  // Starting at 1 shows that the split writes both outputs, including the 0 for content.
  std::uint32_t video = 1, content = 1;
  policy.splitSendRates(video, content, false);
  EXPECT_EQ(video, 64000u);
  EXPECT_EQ(content, 0u);
  policy.configureVideoOnly();
  EXPECT_EQ(policy.entry(BandwidthPolicy::kVideoOut).effective, 64000u);
  EXPECT_EQ(policy.entry(BandwidthPolicy::kContentOut).effective, 0u);
}

TEST(BandwidthPolicy, ContentSplitFollowsTheModeAndTheTotal) {
  // Without adaptive mode video keeps the whole total and content grows from 64000 to its 512000
  // cap. Adaptive mode halves the total: 100000 leaves content 50000, but video is raised to
  // 64000, so the two together exceed the total.
  struct Case {
    bool adaptive;
    std::uint32_t total, video, content;
  } cases[] = {
      {false, 100000, 100000, 64000},
      {false, 128000, 128000, 64000},
      {false, 576000, 576000, 288000},  // 64000 + 448000 * 448000 / 896000
      {false, 1000000, 1000000, 64000 + 436000},
      {false, 2000000, 2000000, 512000},
      {true, 1000000, 500000, 500000},
      {true, 100000, 64000, 50000},
      {true, 2000000, 1488000, 512000},  // content capped by its entry
  };
  for (const Case& c : cases) {
    BandwidthPolicy policy;
    policy.reset(c.adaptive);
    policy.setLimit(BandwidthPolicy::kVideoOut, c.total);
    policy.configureVideoAndContent();
    EXPECT_EQ(policy.entry(BandwidthPolicy::kVideoOut).effective, c.video) << c.adaptive << " " << c.total;
    EXPECT_EQ(policy.entry(BandwidthPolicy::kContentOut).effective, c.content) << c.adaptive << " " << c.total;
  }
}

TEST(BandwidthPolicy, UnsetLimitsNeverWinAMinimum) {
  BandwidthPolicy policy;
  EXPECT_EQ(policy.entry(BandwidthPolicy::kVideoOut).b, BandwidthPolicy::kNoLimit);
  EXPECT_EQ(policy.effectiveLimit(BandwidthPolicy::kVideoOut), BandwidthPolicy::kMaxRate);
  policy.entry(BandwidthPolicy::kVideoOut).d = 700000;
  // The 900000 asked for loses to the lower 700000 already in the entry.
  policy.setLimit(BandwidthPolicy::kVideoOut, 900000);
  EXPECT_EQ(policy.entry(BandwidthPolicy::kVideoOut).effective, 700000u);
}

}  // namespace
}  // namespace kst_loft
