/*
 * Checks the order, the refusals and the settings of the audio processing module. Most tests use a
 * module whose components write the name of each step, and the band length they saw, into a shared
 * StepLog and fail where the log tells them to; the tests compare that log with the expected
 * chains below. The last two use modules from AudioProcessing::Create instead: one checks the
 * files the mobile canceller dumps, the other runs both chains and the setters at the same time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/fake/ScratchDir.h"

#include "audio/audio_processing/tests/recording_components.h"

namespace webrtc::test {
namespace {

using Steps = std::vector<std::string>;

// The full chain with everything enabled. The failure test also walks this list, so a step added
// to the chain has to be added here at its place.
const Steps kCaptureOrder = {"hpf.process", "agc.analyze",  "dsp.analyze", "aec.process",
                             "enc.process", "ns.process",   "aecm.process", "vad.process",
                             "agc.process", "dsp.error",    "nlp.process", "level.process"};
const Steps kRenderOrder = {"nlp.analyze_render", "dsp.analyze_render", "enc.process_render",
                            "aec.process_render", "aecm.process_render", "agc.process_render"};

// Each test starts from an initialised module; log_ comes first so that it is still there when the
// module is destroyed.
class AudioProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(apm_->Initialize(), 0); }
  StepLog log_;
  std::unique_ptr<AudioProcessingImpl> apm_ = MakeRecordingModule(log_);
};

TEST_F(AudioProcessingTest, ChainsRunEveryEnabledStepInOrder) {
  EnableAll(*apm_);
  AudioFrame frame = MakeFrame(16000, 1);
  ASSERT_EQ(apm_->ProcessStream(&frame), 0);
  EXPECT_EQ(log_.steps, kCaptureOrder);
  // Noise suppression ran after the low band was copied for the mobile canceller.
  EXPECT_TRUE(log_.reference_matched_low_band);

  // The log only grows, so it is cleared before each run that is compared.
  log_.steps.clear();
  ASSERT_EQ(apm_->AnalyzeReverseStream(&frame), 0);
  EXPECT_EQ(log_.steps, kRenderOrder);

  // Disabled components are skipped; the typing flag reaches the error analysis.
  EnableAll(*apm_, false);
  apm_->kst_dsp_controller()->Enable(true);
  apm_->set_typing_noise_detected(true);
  log_.steps.clear();
  ASSERT_EQ(apm_->ProcessStream(&frame), 0);
  // Out of twelve capture steps the two of the one enabled component remain, and the typing flag
  // shows in the name of the second.
  EXPECT_EQ(log_.steps, (Steps{"dsp.analyze", "dsp.error(typing)"}));
}

// With noise suppression alone no copy is made; enabling the mobile canceller as well makes the
// next frame carry one.
TEST_F(AudioProcessingTest, ReferenceIsCopiedOnlyWithMobileCancellerAndNoiseSuppression) {
  apm_->noise_suppression()->Enable(true);
  AudioFrame frame = MakeFrame(16000, 1, 100);
  ASSERT_EQ(apm_->ProcessStream(&frame), 0);
  EXPECT_FALSE(log_.reference_matched_low_band);
  apm_->echo_control_mobile()->Enable(true);
  ASSERT_EQ(apm_->ProcessStream(&frame), 0);
  EXPECT_TRUE(log_.reference_matched_low_band);
}

// Makes each capture step fail in turn and expects its own result back, with no later step run.
// The delay flag survives a failed frame and is cleared by a successful one.
TEST_F(AudioProcessingTest, FirstFailingStepEndsTheChainAndKeepsTheDelayFlag) {
  EnableAll(*apm_);
  for (std::size_t i = 0; i < kCaptureOrder.size(); ++i) {
    SCOPED_TRACE(kCaptureOrder[i]);
    log_.steps.clear();
    log_.fail_at = kCaptureOrder[i];
    // Different for every step, from -12 for the first to -23 for the twelfth, so the result can
    // only come from the step under test.
    log_.fail_result = -12 - static_cast<int>(i);
    AudioFrame frame = MakeFrame(16000, 1);
    apm_->set_stream_delay_ms(40);
    EXPECT_EQ(apm_->ProcessStream(&frame), log_.fail_result);
    // The failing step logs itself before it fails, hence i + 1 names.
    EXPECT_EQ(log_.steps, Steps(kCaptureOrder.begin(), kCaptureOrder.begin() + static_cast<long>(i) + 1));
    EXPECT_TRUE(apm_->was_stream_delay_set());
  }
  log_.fail_at = "aec.process_render";
  log_.steps.clear();
  AudioFrame frame = MakeFrame(16000, 1);
  EXPECT_EQ(apm_->AnalyzeReverseStream(&frame), log_.fail_result);
  // aec.process_render is the fourth render step; the last two must not run. The expected result
  // is still the -23 of the loop's last pass.
  EXPECT_EQ(log_.steps, Steps(kRenderOrder.begin(), kRenderOrder.begin() + 4));

  log_.fail_at.clear();
  EXPECT_EQ(apm_->ProcessStream(&frame), 0);
  EXPECT_FALSE(apm_->was_stream_delay_set());
}

// Rate is checked first, then channels, then length, and the first mismatch decides: the stereo
// frame of 80 samples gets -8 from capture, which takes two channels, but -9 from render, which
// takes one.
TEST_F(AudioProcessingTest, FramesThatDoNotMatchAreRefused) {
  EnableAll(*apm_);
  ASSERT_EQ(apm_->set_num_channels(2, 1), 0);
  struct Case {
    const char* what;
    int rate, channels, samples;
    int capture, render;
  } cases[] = {
      {"wrong rate", 8000, 2, 160, -7, -7},
      {"capture channels", 16000, 1, 160, -9, 0},
      {"render channels", 16000, 2, 160, 0, -9},
      {"length", 16000, 2, 80, -8, -9},
      {"render length", 16000, 1, 80, -9, -8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioFrame frame = MakeFrame(16000, c.channels);
    // Overridden after MakeFrame, so the fields can disagree with the audio the frame was made
    // with.
    frame.sample_rate_hz = c.rate;
    frame.samples_per_channel = c.samples;
    log_.steps.clear();
    AudioFrame far = frame;  // the capture chain mixes its frame down
    EXPECT_EQ(apm_->ProcessStream(&frame), c.capture);
    EXPECT_EQ(apm_->AnalyzeReverseStream(&far), c.render);
    // When one of the two chains accepts the frame its steps are logged, so an empty log is
    // expected only if both refuse.
    if (c.capture != 0 && c.render != 0) {
      EXPECT_TRUE(log_.steps.empty());
    }
  }
  EXPECT_EQ(apm_->ProcessStream(nullptr), -5);
  EXPECT_EQ(apm_->AnalyzeReverseStream(nullptr), -5);
}

// At 32000 Hz the components get the 160 samples of the low band at 16000 Hz, while at 8000 and
// 16000 Hz there is no split and they get the frame's own length.
TEST_F(AudioProcessingTest, ComponentsSeeTheLowBandAtTheSplitRate) {
  EnableAll(*apm_);
  apm_->echo_control_mobile()->Enable(false);  // refuses 32000 Hz
  for (auto [rate, band, split_rate] : {std::tuple{8000, 80, 8000}, {16000, 160, 16000}, {32000, 160, 16000}}) {
    SCOPED_TRACE(rate);
    ASSERT_EQ(apm_->set_sample_rate_hz(rate), 0);
    EXPECT_EQ(apm_->split_sample_rate_hz(), split_rate);
    log_.steps.clear();
    log_.band_lengths.clear();
    AudioFrame frame = MakeFrame(rate, 1);
    ASSERT_EQ(apm_->ProcessStream(&frame), 0);
    ASSERT_EQ(apm_->AnalyzeReverseStream(&frame), 0);
    // Eleven capture steps and five render steps, 16 in all.
    ASSERT_EQ(log_.steps.size(), kCaptureOrder.size() - 1 + kRenderOrder.size() - 1);  // no mobile canceller
    // band_lengths runs parallel to steps. The level step is the exception that sees the full
    // band, 320 samples at 32000 Hz.
    for (std::size_t i = 0; i < log_.steps.size(); ++i)
      EXPECT_EQ(log_.band_lengths[i], log_.steps[i] == "level.process" ? rate / 100 : band) << log_.steps[i];
  }
}

// The delay in use is request plus offset, capped at 500. A request of 450 with offset 100 makes
// 550, so it answers -13 and uses 500 but still reports 450. A negative request becomes 0, yet a
// sum made negative by the offset stays: 10 with -20 gives -10.
TEST_F(AudioProcessingTest, StreamDelayKeepsTheRequestAndCapsTheSum) {
  struct Case {
    int offset, delay, result, stream, requested;
  } cases[] = {
      {0, -5, -13, 0, 0}, {0, 600, -13, 500, 600}, {-20, 10, 0, -10, 10},
      {0, 120, 0, 120, 120}, {100, 450, -13, 500, 450}, {0, 500, 0, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    apm_->set_delay_offset_ms(c.offset);
    EXPECT_EQ(apm_->set_stream_delay_ms(c.delay), c.result);
    EXPECT_EQ(apm_->stream_delay_ms(), c.stream);
    EXPECT_EQ(apm_->requested_stream_delay_ms(), c.requested);
    // Holds after a -13 as well, since the value was corrected and taken.
    EXPECT_TRUE(apm_->was_stream_delay_set());
  }
}

TEST_F(AudioProcessingTest, RateAndChannelRules) {
  // Later counts are taken relative to this, as SetUp has already initialised the components once.
  const int inits = log_.initializations;
  EXPECT_EQ(apm_->set_sample_rate_hz(16000), 0);
  EXPECT_EQ(apm_->set_num_channels(1, 1), 0);
  EXPECT_EQ(apm_->set_num_reverse_channels(1), 0);
  EXPECT_EQ(log_.initializations, inits) << "an unchanged value re-initialises nothing";

  for (int rate : {0, 11025, 44100, 48000}) EXPECT_EQ(apm_->set_sample_rate_hz(rate), -6) << rate;
  // Input may be 1 or 2 channels, and output at least 1 but no more than the input.
  for (auto [in, out] : {std::pair{0, 1}, {3, 1}, {1, 2}, {2, 0}, {2, 3}}) EXPECT_EQ(apm_->set_num_channels(in, out), -6);
  for (int channels : {0, 3}) EXPECT_EQ(apm_->set_num_reverse_channels(channels), -6);
  EXPECT_EQ(log_.initializations, inits);

  apm_->echo_control_mobile()->Enable(true);
  // The mobile canceller cannot run at 32000 Hz; the refusal leaves the old rate in force and
  // initialises nothing.
  EXPECT_EQ(apm_->set_sample_rate_hz(32000), -3);
  EXPECT_EQ(apm_->sample_rate_hz(), 16000);
  EXPECT_EQ(apm_->set_sample_rate_hz(8000), 0);
  // One accepted change initialises ten components, so the count also shows that neither the
  // refused rate nor Enable() added to it.
  EXPECT_EQ(log_.initializations, inits + 10);
  EXPECT_EQ(apm_->set_num_channels(2, 2), 0);
  EXPECT_EQ(log_.initializations, inits + 20);
}

TEST_F(AudioProcessingTest, StereoCaptureMixesDownToMonoOutput) {
  ASSERT_EQ(apm_->set_num_channels(2, 1), 0);
  AudioFrame frame = MakeFrame(16000, 2);
  for (int i = 0; i < 160; ++i) {
    frame.data[2 * i] = static_cast<std::int16_t>(1000 + i);
    frame.data[2 * i + 1] = static_cast<std::int16_t>(-3000);
  }
  ASSERT_EQ(apm_->ProcessStream(&frame), 0);
  EXPECT_EQ(frame.num_channels, 1);
  // The mix is the sum shifted right, which rounds down: for i = 1, 1001 - 3000 = -1999 becomes
  // -1000, where a division would give -999. The mono samples lie packed at the front of the
  // frame.
  for (int i = 0; i < 160; ++i) ASSERT_EQ(frame.data[i], (1000 + i - 3000) >> 1) << i;
}

// The two enabled components only measure. At 32000 Hz a split and merge would delay the audio by
// 63 samples, so identical samples show that the merged bands were not written back.
TEST_F(AudioProcessingTest, NoEnabledComponentLeavesTheFrameAlone) {
  apm_->level_estimator()->Enable(true);
  apm_->voice_detection()->Enable(true);
  ASSERT_EQ(apm_->set_sample_rate_hz(32000), 0);
  AudioFrame frame = MakeFrame(32000, 1, -100);
  const AudioFrame before = frame;
  ASSERT_EQ(apm_->ProcessStream(&frame), 0);
  EXPECT_TRUE(std::equal(frame.data, frame.data + 320, before.data));
  EXPECT_EQ(log_.steps, (Steps{"vad.process", "level.process"}));
}

// The mobile canceller's dumps of handle 0: far, near and output samples of every frame, and one
// delay record of 14 bytes per 64-sample block.
TEST(EchoControlMobileDumps, SamplesAndDelayRecordsOfTheFirstHandle) {
  kst::platform::ScratchDir dir("aecm-dumps");
  const std::string prefix = dir.path().string() + "/";
  auto apm = AudioProcessing::Create(1);
  ASSERT_EQ(apm->Initialize(), 0);
  EchoControlMobile* aecm = apm->echo_control_mobile();
  EXPECT_EQ(aecm->enable_audio_logging(true, prefix.c_str()), -2) << "no canceller yet";
  ASSERT_EQ(aecm->Enable(true), 0);
  EXPECT_EQ(aecm->enable_audio_logging(true, "/nonexistent-folder/"), -1);
  // Switching off is accepted even though the start before it failed.
  EXPECT_EQ(aecm->enable_audio_logging(false, nullptr), 0);
  ASSERT_EQ(aecm->enable_audio_logging(true, prefix.c_str()), 0);
  ASSERT_EQ(aecm->enable_aecmetrics_logging(true, prefix.c_str()), 0);
  for (int i = 0; i < 10; ++i) {
    AudioFrame far = MakeFrame(16000, 1, 300);
    ASSERT_EQ(apm->AnalyzeReverseStream(&far), 0);
    AudioFrame near = MakeFrame(16000, 1, -200);
    apm->set_stream_delay_ms(40);
    ASSERT_EQ(apm->ProcessStream(&near), 0);
  }
  // Both logs are switched off before the files are measured and read.
  EXPECT_EQ(aecm->enable_audio_logging(false, nullptr), 0);
  EXPECT_EQ(aecm->enable_aecmetrics_logging(false, nullptr), 0);
  for (const char* name : {"aecmFar.pcm", "aecmNear.pcm", "aecmOut.pcm"})
    EXPECT_EQ(std::filesystem::file_size(prefix + name), 10u * 160 * 2) << name;
  std::ifstream delays(prefix + "aecm_delay.dat", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(delays)), std::istreambuf_iterator<char>());
  // Ten frames of 160 samples make 1600, which is 25 blocks of 64. Blocks run across frame
  // borders, as 160 is not a multiple of 64.
  ASSERT_EQ(bytes.size(), 25u * 14);
  std::int32_t first[3];
  std::uint16_t current = 0;
  std::memcpy(first, bytes.data(), sizeof first);
  // The 14 bytes are three 32-bit values and one 16-bit value, copied out separately because a
  // struct of them would be padded.
  std::memcpy(&current, bytes.data() + 12, sizeof current);
  // The first value is the stream delay set for the frame.
  EXPECT_EQ(first[0], 40);
  EXPECT_EQ(first[1], -1);
  EXPECT_EQ(first[2], -1);
  EXPECT_EQ(current, 0xFFFF);
  std::ifstream near(prefix + "aecmNear.pcm", std::ios::binary);
  std::int16_t sample = 0;
  near.read(reinterpret_cast<char*>(&sample), sizeof sample);
  EXPECT_EQ(sample, -200);
}

// The capture and render chains on their own threads, the caller's setters on a third.
TEST(AudioProcessingThreads, ChainsAndSettersRunTogether) {
  // Passes if all threads finish; no audio or state is compared.
  auto apm = AudioProcessing::Create(1);
  ASSERT_EQ(apm->Initialize(), 0);
  apm->high_pass_filter()->Enable(true);
  std::atomic<bool> stop{false};
  std::thread capture([&] {
    for (int i = 0; i < 300; ++i) {
      // The setter thread may change the rate between this read and the call, so a frame can be
      // refused and the results are not checked.
      AudioFrame frame = MakeFrame(apm->sample_rate_hz(), 1);
      apm->set_stream_delay_ms(i % 80);
      apm->ProcessStream(&frame);
      apm->set_typing_noise_detected(i % 3 == 0);
    }
  });
  std::thread render([&] {
    for (int i = 0; i < 300; ++i) {
      AudioFrame frame = MakeFrame(apm->sample_rate_hz(), 1);
      apm->AnalyzeReverseStream(&frame);
    }
  });
  std::thread setters([&] {
    for (int i = 0; !stop; ++i) {
      apm->set_delay_offset_ms(i % 10);
      apm->noise_suppression()->Enable(i % 2 == 0);
      // Alternates between split and unsplit processing while both chains are running.
      apm->set_sample_rate_hz(i % 2 ? 32000 : 16000);
      apm->gain_control()->set_stream_analog_level(i % 256);
      (void)apm->requested_stream_delay_ms();
    }
  });
  capture.join();
  render.join();
  // Set only after both chains have ended, so that the setters run beside them throughout; joining
  // the setters before this would wait for ever.
  stop = true;
  setters.join();
  SUCCEED();
}

}  // namespace
}  // namespace webrtc::test
