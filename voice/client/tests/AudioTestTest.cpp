// The speaker and microphone checks on scripted local streams: the test's blocks, positions,
// ring buffer and the one result each phase delivers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/client/AudioTest.h"
#include "voice/client/VoicePrompts.h"
#include "voice/devices/DeviceManager.h"
#include "voice/engine/tcse.h"

namespace {

using OVCL::AudioTest;

// Streams that open as scripted; closing makes the stream's last call as the device manager does.
struct Streams {
  // Code that the next opens return. Anything but 0 leaves the callbacks unset, as if no stream
  // had opened.
  int32_t openResult = 0;
  void (*input)(const float*, uint32_t, bool, void*) = nullptr;
  bool (*output)(OVCL::OutputStreamFrame*, uint32_t, float*, float*, float*, float*, bool, void*) = nullptr;
  void* context = nullptr;
  OVCL::LocalStreams Make() {
    OVCL::LocalStreams s;
    s.openInput = [this](auto cb, void* c) {
      // The comma operator keeps both assignments under the if, so a refused open stores neither
      // callback nor context.
      if (openResult == 0) input = cb, context = c;
      return openResult;
    };
    s.closeInput = [this] {
      // The last call carries no samples and a true stop flag. It must come before the pointer is
      // cleared; clearing it then makes a second close silent.
      if (input != nullptr) input(nullptr, 0, true, context);
      input = nullptr;
      return 0;
    };
    s.openOutput = [this](auto cb, void* c, int32_t* key) {
      if (openResult == 0) output = cb, context = c, *key = 0;  // the device manager's first key
      return openResult;
    };
    s.closeOutput = [this](int32_t) {
      if (output != nullptr) output(nullptr, 0, nullptr, nullptr, nullptr, nullptr, true, context);
      output = nullptr;
      return 0;
    };
    return s;
  }
};

// The streams and the queue are declared before the test because its initializer uses them, and
// reverse destruction removes the test first. The stream lambdas hold the address of streams, so a
// Rig must stay where it was built.
struct Rig {
  Streams streams;
  OVCL::CallbackQueue callbacks;
  AudioTest test{streams.Make(), &callbacks, nullptr};
  std::vector<int32_t> phase1, results;
  static void On1(OVCL_Result r, void* c) { static_cast<Rig*>(c)->phase1.push_back(r); }
  static void On(OVCL_Result r, void* c) { static_cast<Rig*>(c)->results.push_back(r); }
  // One output block as the engine asks for it.
  float samples[7][640] = {};
  float azimuth[7] = {}, levels[7] = {}, second[7] = {}, gains[7] = {};
  // Plays the engine's part: offers seven channels of 640 samples, 20 ms at 32000 Hz, and returns
  // the callback's answer, which is false once the test has ended. An output stream must be open,
  // since the callback pointer is not checked.
  bool Block(bool stop = false) {
    OVCL::OutputStreamFrame frame;
    for (int i = 0; i < 7; ++i) frame.samples[i] = samples[i];
    return streams.output(&frame, 640, azimuth, levels, second, gains, stop, &test);
  }
  // Results are only queued by the test, so nothing reaches phase1 or results until this runs.
  void Deliver() { callbacks.runAll(); }
};

TEST(AudioTest, SpeakerSetsEndAfterTheirBlocksAtTheirPlaces) {
  struct Row {
    int32_t mode;
    int blocks;
  } rows[] = {{OVCL_SPKTEST_VOICE_5_1, 500}, {OVCL_SPKTEST_NOISE_5_1, 450}, {OVCL_SPKTEST_NOISE_SWEEP, 450}};
  // At 20 ms a block, 500 blocks last 10 seconds and 450 last 9. The five-place modes split them
  // evenly, giving 100 voice blocks or 90 noise blocks per place.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    Rig rig;
    ASSERT_EQ(rig.test.StartOutputTest(row.mode, &Rig::On, &rig), 0);
    std::vector<int> azimuths;
    float peak = 0;
    int blocks = 0;
    // The call that returns false is not counted, so blocks holds just those that were played. The
    // limit of 1000 turns a test that never ends into a failure instead of a hang.
    while (rig.Block()) {
      ++blocks;
      azimuths.push_back(static_cast<int>(rig.azimuth[0]));
      for (float s : rig.samples[0]) peak = std::max(peak, std::fabs(s));
      ASSERT_LT(blocks, 1000);
    }
    EXPECT_EQ(blocks, row.blocks);
    EXPECT_GT(peak, 0.01f);
    EXPECT_EQ(rig.levels[0], 0.0f);
    EXPECT_EQ(rig.second[0], -20.0f);
    rig.Deliver();
    EXPECT_EQ(rig.results, std::vector<int32_t>({0}));
    EXPECT_EQ(rig.test.state(), AudioTest::Idle);
    if (row.mode != OVCL_SPKTEST_NOISE_SWEEP) {
      const int each = row.blocks / 5;
      // Samples the first block of each place: 0, 100, 200, 300 and 400 for voice. The check after
      // the loop shows that block 99 (89 for noise) has not yet left the first place.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(azimuths[i * each], AudioTest::kAzimuths[i]);
      EXPECT_EQ(azimuths[each - 1], 0);
    } else {
      // The sweep spreads 360 degrees over 450 blocks, 0.8 a block, cut to whole degrees: blocks 0
      // to 3 give 0, 0.8, 1.6 and 2.4, so 0, 0, 1 and 2. The last, block 449, gives 359.2 and so
      // 359.
      EXPECT_EQ(azimuths[0], 0);
      EXPECT_EQ(azimuths[1], 0);
      EXPECT_EQ(azimuths[2], 1);
      EXPECT_EQ(azimuths[3], 2);
      EXPECT_EQ(azimuths.back(), 359);
      EXPECT_TRUE(std::is_sorted(azimuths.begin(), azimuths.end()));
    }
  }
}

// The committed prompts are what their generator makes of the talker with today's encoder.
TEST(AudioTest, VoicePromptsAreTheTalkerThroughTheEncoder) {
  for (int i = 0; i < OVCL::kVoicePromptCount; ++i) {
    SCOPED_TRACE(i);
    // The talker's settings depend on the prompt index: the third argument is 100 for prompt 0,
    // 120 for prompt 1 and so on. Changing them here without regenerating the prompts breaks the
    // comparison.
    const std::vector<float> pcm = voicetables::TestTalker(32000, 2.0, 100.0 + 20.0 * i, static_cast<uint32_t>(i));
    tcse* encoder = nullptr;
    const tcse_config config{32000, 0, 0, 1};
    ASSERT_EQ(tcse_new(&encoder, &config), 0);
    std::vector<uint8_t> frame(tcse_max_bytes(24000));
    // The encoded frames lie end to end without separators, so lengths[f] is the only way to find
    // the next one. The size is asserted before the bytes, because one wrong length would shift
    // every later frame.
    const uint8_t* at = OVCL::kVoicePrompts[i].data;
    for (int f = 0; f < OVCL::kVoicePromptFrames; ++f) {
      uint32_t sizes[2] = {0, 0};
      ASSERT_EQ(tcse_encode_pcm(nullptr, encoder, pcm.data() + static_cast<size_t>(f) * 640, 24000, sizes, frame.data()), 0);
      ASSERT_EQ(sizes[0], OVCL::kVoicePrompts[i].lengths[f]) << f;
      ASSERT_TRUE(std::equal(at, at + sizes[0], frame.begin())) << f;
      at += sizes[0];
    }
    tcse_free(&encoder);
  }
}

TEST(AudioTest, StartsRefusedInTheWrongState) {
  Rig rig;
  EXPECT_EQ(rig.test.StartOutputTest(3, &Rig::On, &rig), 14);
  EXPECT_EQ(rig.test.StartOutputTest(-1, &Rig::On, &rig), 14);
  EXPECT_EQ(rig.test.state(), AudioTest::Idle);
  // Phase 2 needs a running phase 1: from idle it gives 11, while during a speaker test it gives
  // 10 like the other starts.
  EXPECT_EQ(rig.test.StartMicrophoneTestPhase2(&Rig::On, &rig), 11);
  ASSERT_EQ(rig.test.StartOutputTest(OVCL_SPKTEST_NOISE_SWEEP, &Rig::On, &rig), 0);
  EXPECT_EQ(rig.test.StartMicrophoneTestPhase2(&Rig::On, &rig), 10);
  EXPECT_EQ(rig.test.StartMicrophoneTestPhase1(&Rig::On1, &rig), 10);
  EXPECT_EQ(rig.test.StartOutputTest(OVCL_SPKTEST_NOISE_SWEEP, &Rig::On, &rig), 10);
  // A cancel delivers 12 once; a second one nothing.
  EXPECT_TRUE(rig.Block());
  EXPECT_EQ(rig.test.CancelOutputTest(), 0);
  EXPECT_EQ(rig.test.CancelOutputTest(), 0);
  rig.Deliver();
  EXPECT_EQ(rig.results, std::vector<int32_t>({12}));
  // Failed opens leave it idle; 8 is a device that could not be opened.
  for (auto [code, expected] : {std::pair{8, 13}, std::pair{6, 33}, std::pair{5, 33}}) {
    rig.streams.openResult = code;
    EXPECT_EQ(rig.test.StartOutputTest(OVCL_SPKTEST_NOISE_5_1, &Rig::On, &rig), expected);
    EXPECT_EQ(rig.test.StartMicrophoneTestPhase1(&Rig::On1, &rig), expected);
    EXPECT_EQ(rig.test.state(), AudioTest::Idle);
  }
  // A null callback is never called: the stop flag ends the test without a result.
  rig.streams.openResult = 0;
  rig.results.clear();
  ASSERT_EQ(rig.test.StartOutputTest(OVCL_SPKTEST_NOISE_5_1, nullptr, nullptr), 0);
  EXPECT_FALSE(rig.Block(true));
  EXPECT_EQ(rig.callbacks.size(), 0u);
  EXPECT_EQ(rig.test.state(), AudioTest::Idle);
}

TEST(AudioTest, MicrophonePlaysBackTheLastTenSeconds) {
  struct Row {
    uint32_t recorded;  // samples
    uint32_t blocks;    // played back
    float first;        // value of the first sample played
  } rows[] = {{12 * 32000, 500, 2 * 32000}, {320, 1, 0}};
  // Twelve seconds are 384000 samples, of which the last 320000 are kept: playback starts at
  // sample 64000 and takes 320000 / 640 = 500 blocks. The 320-sample row covers a recording
  // shorter than one block.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.recorded);
    Rig rig;
    ASSERT_EQ(rig.test.StartMicrophoneTestPhase1(&Rig::On1, &rig), 0);
    // Every sample carries its own index.
    std::vector<float> block(640);
    for (uint32_t at = 0; at < row.recorded; at += 640) {
      uint32_t n = std::min(640u, row.recorded - at);
      // A float holds whole numbers exactly up to 16777216, far above the largest index here,
      // 383999, so the later equality checks can be exact.
      for (uint32_t i = 0; i < n; ++i) block[i] = static_cast<float>(at + i);
      rig.streams.input(block.data(), n, false, &rig.test);
    }
    // Starting phase 2 also finishes phase 1, whose result of 0 is then waiting in the queue for
    // Deliver.
    ASSERT_EQ(rig.test.StartMicrophoneTestPhase2(&Rig::On, &rig), 0);
    rig.Deliver();
    EXPECT_EQ(rig.phase1, std::vector<int32_t>({0}));
    uint32_t played = 0;
    float first = -1, last = -1;
    while (rig.Block()) {
      if (played == 0) first = rig.samples[0][0];
      last = rig.samples[0][639];
      ++played;
      ASSERT_LT(played, 1000u);
    }
    EXPECT_EQ(played, row.blocks);
    EXPECT_EQ(first, row.first);
    // The 320 samples fill half a block, so sample 639 is silence; the long recording must end on
    // its newest sample, 383999.
    if (row.recorded == 320) EXPECT_EQ(last, 0.0f);  // padded
    else EXPECT_EQ(last, static_cast<float>(row.recorded - 1));
    rig.Deliver();
    EXPECT_EQ(rig.results, std::vector<int32_t>({0}));
    EXPECT_EQ(rig.test.state(), AudioTest::Idle);
  }
  // Cancelled in phase 1: the input stream's last call reports 12.
  Rig rig;
  ASSERT_EQ(rig.test.StartMicrophoneTestPhase1(&Rig::On1, &rig), 0);
  EXPECT_EQ(rig.test.CancelMicrophoneTest(), 0);
  rig.Deliver();
  EXPECT_EQ(rig.phase1, std::vector<int32_t>({12}));
  EXPECT_EQ(rig.test.state(), AudioTest::Idle);
}

}  // namespace
