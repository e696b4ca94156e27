// Encoder base: the size ladder, the hold-off against quick increases, rotation; and the
// shared helpers: moving average, frame-rate meter, bit reader.
#include <gtest/gtest.h>

#include "video/basevideoencoder.h"
#include "video/codec_helpers.h"

namespace {

// Lowest rate in kbps, then the size it earns; the last entry whose rate is reached wins.
const SizeLadderEntry kLadder[] = {{0, 320, 180}, {300, 640, 360}, {800, 1280, 720}};
// Higher thresholds than kLadder, so a rate such as 900 tells the two apart: 1280x720 there,
// 640x360 here.
const SizeLadderEntry kHoldOff[] = {{0, 320, 180}, {400, 640, 360}, {1000, 1280, 720}};

// The base with a ladder attached, as a derived encoder sets it up.
class LadderEncoder : public basevideoencoder {
 public:
  LadderEncoder() {
    ladder_ = kLadder;
    ladderLength_ = 3;
    // Starting on the top rung makes a proposal at a low rate a decrease, which the hold-off tests
    // depend on.
    currentWidth_ = 1280;
    currentHeight_ = 720;
    pictureFormat_ = pjmedia_get_video_format_info(nullptr, PJMEDIA_FORMAT_I420);
  }
  pj_status_t open(pjmedia_vid_codec_param*) override { return 0; }
  pj_status_t encode(const pjmedia_vid_encode_opt*, const pjmedia_frame*, unsigned, pjmedia_frame*, pj_bool_t*,
                     unsigned*) override {
    return 0;
  }
  pj_status_t getPacket(unsigned, pjmedia_frame*, pj_bool_t*) override { return 0; }
  // Takes the new size at once and counts the call, so a test can see whether the base asked for a
  // resize.
  int resize(int w, int h) override {
    ++resizes;
    currentWidth_ = w;
    currentHeight_ = h;
    return 0;
  }
  void holdOff() { holdOffLadder_ = kHoldOff; }
  // Stands in for a real encode: a decrease arms the hold-off only once this flag is set.
  void encoded() { frameEncoded_ = true; }
  void presentationSize(unsigned w, unsigned h) {
    sizeMode_ = 2;
    setInputSize(w, h);
  }
  // Returns the proposal without applying it; a test that needs the new size to be current calls
  // resize itself.
  std::pair<unsigned, unsigned> propose(unsigned kbps, float scale = 1.0f) {
    unsigned w = 0, h = 0, fps = 0;
    proposeSize(kbps, &w, &h, &fps, scale);
    return {w, h};
  }
  int resizes = 0;
};

using Size = std::pair<unsigned, unsigned>;

}  // namespace

// The scale multiplies the thresholds: 300 x 1.5 = 450, so 449 stays on the lowest rung. Rotation
// swaps width and height of the chosen rung.
TEST(BaseVideoEncoder, LadderLookup) {
  struct Case {
    unsigned kbps;
    float scale;
    bool rotation;
    Size size;
  };
  const Case cases[] = {
      {299, 1.0f, false, {320, 180}}, {300, 1.0f, false, {640, 360}}, {5000, 1.0f, false, {1280, 720}},
      {449, 1.5f, false, {320, 180}}, {450, 1.5f, false, {640, 360}}, {300, 1.0f, true, {360, 640}},
  };
  for (const auto& c : cases) {
    // A fresh encoder for each case keeps rotation and earlier proposals from carrying over.
    LadderEncoder e;
    if (c.rotation) e.setRotation(true);
    EXPECT_EQ(e.propose(c.kbps, c.scale), c.size) << c.kbps << " at " << c.scale;
  }
}

TEST(BaseVideoEncoder, DynamicSizeOffKeepsTheCurrentSize) {
  LadderEncoder e;
  e.setDynamicSize(false);
  EXPECT_EQ(e.propose(100), Size(1280, 720));
  EXPECT_EQ(e.propose(100000), Size(1280, 720));
}

TEST(BaseVideoEncoder, IncreaseAfterADecreaseWaitsFifteenSeconds) {
  pj::FakeClock clock;
  LadderEncoder e;
  e.setClock(&clock);
  e.holdOff();
  e.encoded();
  EXPECT_EQ(e.propose(100), Size(320, 180));  // first decrease arms the hold-off
  // Makes the proposed size current, so that the next proposal counts as an increase.
  e.resize(320, 180);
  clock.advance(10'000);
  EXPECT_EQ(e.propose(5000), Size(320, 180));  // held
  // 15,000 ms have now passed in all, and the wait is over at exactly that point.
  clock.advance(5'000);
  EXPECT_EQ(e.propose(900), Size(640, 360));  // the hold-off ladder decides: 900 < 1000
}

// Same steps without encoded(): the clock never moves, yet the increase to 1280x720 is granted at
// once by the normal ladder.
TEST(BaseVideoEncoder, DecreaseBeforeAnyFrameDoesNotArmTheHoldOff) {
  pj::FakeClock clock;
  LadderEncoder e;
  e.setClock(&clock);
  e.holdOff();
  EXPECT_EQ(e.propose(100), Size(320, 180));
  e.resize(320, 180);
  EXPECT_EQ(e.propose(5000), Size(1280, 720));
}

TEST(BaseVideoEncoder, PresentationWidthFollowsTheInputAspect) {
  LadderEncoder e;
  e.presentationSize(1000, 500);
  // The rung's height stays and the width follows the 1000x500 input: 360 x 1000 / 500 = 720
  // instead of the ladder's 640.
  EXPECT_EQ(e.propose(300), Size(720, 360));
}

// The encoder starts unrotated, so setting false again changes nothing, while true turns 1280x720
// into 720x1280 through one resize.
TEST(BaseVideoEncoder, RotationResizesOnlyOnChange) {
  LadderEncoder e;
  EXPECT_EQ(e.setRotation(false), PJ_SUCCESS);
  EXPECT_EQ(e.resizes, 0);
  EXPECT_EQ(e.setRotation(true), PJ_SUCCESS);
  EXPECT_EQ(e.resizes, 1);
  EXPECT_EQ(e.currentWidth(), 720);
  EXPECT_EQ(e.currentHeight(), 1280);
}

TEST(BaseVideoEncoder, ScalingAllocatesOnlyForANewSize) {
  LadderEncoder e;
  e.presentationSize(640, 360);
  EXPECT_EQ(e.setScaling(640, 360), PJ_SUCCESS);
  EXPECT_EQ(e.setScaling(320, 180), PJ_SUCCESS);
  EXPECT_EQ(e.setScaling(0, 180), PJ_EINVAL);  // the format's error as is
}

TEST(MovingAverage, WindowOfThreeAddsAndUndoes) {
  MovingAverage<unsigned long long> m;
  m.setWindow(3);
  EXPECT_EQ(m.addSample(10), 10u);
  EXPECT_EQ(m.addSample(20), 15u);
  EXPECT_EQ(m.addSample(30), 20u);
  EXPECT_EQ(m.addSample(40), 30u);  // replaces 10
  // Takes back the newest sample, 40. The 10 it pushed out does not return, which leaves 20 and 30
  // with an average of 25.
  EXPECT_EQ(m.removeSample(), 40u);
  EXPECT_EQ(m.average(), 25u);
  EXPECT_EQ(m.count(), 2u);
  MovingAverage<unsigned long long> empty;
  EXPECT_EQ(empty.removeSample(), 0u);
  EXPECT_EQ(empty.addSample(5), 0u);  // a window of 0 keeps nothing and divides by nothing
  EXPECT_EQ(empty.average(), 0u);
}

TEST(FrameRateMeter, ReportsAtTheEndOfAWindowOfFiveFpsOrMore) {
  struct Case {
    int calls;
    int elapsedMs;
    bool result;
  };
  // The window has to last longer than 1000 ms, and five calls are enough even when spread over
  // 1999 ms.
  const Case cases[] = {{30, 1001, true}, {4, 1001, false}, {5, 1999, true}, {30, 1000, false}};
  for (const auto& c : cases) {
    pj::FakeClock clock;
    FrameRateMeter m(clock);
    // All calls but the last come while the clock stands still, so none of them can end the
    // window.
    for (int i = 1; i < c.calls; ++i) EXPECT_FALSE(m.update());
    clock.advance(c.elapsedMs);
    EXPECT_EQ(m.update(), c.result) << c.calls << " calls in " << c.elapsedMs << " ms";
  }
}

TEST(BitReader, ExpGolombAndReadsPastTheEnd) {
  const uint8_t bits00111[] = {0x38};  // 0011 1000
  BitReader a(bits00111, 1);
  // Two leading zeros announce two more bits after the 1: 00111 is 7, less 1 gives 6.
  EXPECT_EQ(a.readUnsignedExpGolomb(), 6u);
  EXPECT_FALSE(a.failed());
  const uint8_t one[] = {0x80};
  BitReader b(one, 1);
  EXPECT_EQ(b.readUnsignedExpGolomb(), 0u);
  EXPECT_EQ(b.readBits(0), 0u);
  BitReader c(one, 1);
  EXPECT_EQ(c.readBits(4), 8u);
  EXPECT_FALSE(c.failed());
  c.readBits(5);  // one bit past the byte
  EXPECT_TRUE(c.failed());
  const uint8_t zeros[] = {0x00, 0x00};
  BitReader d(zeros, 2);
  // Without a 1 bit the code never ends; the result 0 is also a valid value, so only failed()
  // tells them apart.
  EXPECT_EQ(d.readUnsignedExpGolomb(), 0u);
  EXPECT_TRUE(d.failed());
}
