// The gain-control and noise-suppression components on a real module: the fixed digital gain's
// levels, the statistics record, the two log lines, the dumps and the suppressor's queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/gain_control_core.h"
#include "audio/system_wrappers/trace.h"
#include "audio/system_wrappers/tests/TraceLines.h"

namespace webrtc {
namespace {

// The fixture's members, the module included, are built before the constructor body installs the
// callback, so `trace` holds lines from after that point and none from the module's construction.
// The destructor body runs before the members go, so the callback is detached while `trace` still
// exists, and lines from the module's own teardown do not reach it. Tests share one module, one 10
// ms mono frame at 16000 Hz and the recorded lines.
class GainNoiseComponentsTest : public ::testing::Test {
 protected:
  GainNoiseComponentsTest() {
    Trace::CreateTrace();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetTraceCallback(&trace);
    apm.set_sample_rate_hz(16000);
    frame.sample_rate_hz = 16000;
    frame.samples_per_channel = 160;
  }
  ~GainNoiseComponentsTest() override {
    Trace::RemoveTraceCallback(&trace);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::ReturnTrace();
  }
  // A tone of the given amplitude in every channel of the frame.
  int Process(int amplitude) {
    // The sign flips with the sample index, so a mono frame carries a tone at half the sample
    // rate, 8000 Hz here. The frame is rewritten on each call because ProcessStream leaves its
    // output in it.
    for (int i = 0; i < frame.samples_per_channel * frame.num_channels; ++i) {
      frame.data[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
    }
    return apm.ProcessStream(&frame);
  }
  TraceLines trace;
  AudioProcessingImpl apm{0};
  AudioFrame frame;
};

TEST_F(GainNoiseComponentsTest, FixedDigitalGainSetsTheLevel) {
  GainControl* agc = apm.gain_control();
  // Disabled: nothing is stored or logged.
  EXPECT_EQ(agc->set_digital_agc_gain_db(7), 0);
  // The setter answers 0 even while disabled, so the missing log line is what shows that the call
  // had no effect.
  EXPECT_TRUE(trace.find("set_digital_agc_gain_db").empty());
  ASSERT_EQ(agc->set_mode(GainControl::kFixedDigital), 0);
  ASSERT_EQ(agc->Enable(true), 0);
  // The levels fit 127 + 128 * gain / 15, truncated, with the gain held to 0..15: 1 dB gives
  // 135.5, so 135, and 7 dB gives 186.7, so 186. 20 and -3 land on the ends. The 7 dB row must
  // stay last, because the checks after the loop rely on it being the stored gain.
  const struct {
    int gain_db, level;
  } rows[] = {{20, 255}, {-3, 127}, {0, 127}, {1, 135}, {15, 255}, {7, 186}};
  for (const auto& row : rows) {
    EXPECT_EQ(agc->set_digital_agc_gain_db(row.gain_db), 0);
    EXPECT_EQ(agc->stream_analog_level(), row.level) << row.gain_db;
  }
  // One line, not two: the 7 dB call made while disabled left none.
  EXPECT_EQ(trace.find("GainControlImpl::set_digital_agc_gain_db(7)").size(), 1u);
  // In a digital mode a level from outside is answered and not taken.
  ASSERT_EQ(agc->set_mode(GainControl::kAdaptiveDigital), 0);
  EXPECT_EQ(agc->stream_analog_level(), 186);  // re-initialised from the stored 7 dB
  // The call succeeds and the level stays at 186, while 256 below is refused. The range is
  // therefore checked even in a mode that ignores the value.
  EXPECT_EQ(agc->set_stream_analog_level(40), 0);
  EXPECT_EQ(agc->stream_analog_level(), 186);
  EXPECT_EQ(agc->set_stream_analog_level(256), AudioProcessing::kBadParameterError);
}

TEST_F(GainNoiseComponentsTest, AnalogModeNeedsTheLevelEveryFrame) {
  GainControl* agc = apm.gain_control();
  // No mode is set here, so the test leans on the default being one that needs the analog level.
  // Limits of 20 and 220 tell half the span, 100, apart from the midpoint, 120.
  ASSERT_EQ(agc->set_analog_level_limits(20, 220), 0);
  ASSERT_EQ(agc->Enable(true), 0);
  EXPECT_EQ(agc->stream_analog_level(), 100);  // (maximum - minimum) >> 1
  EXPECT_EQ(Process(1000), AudioProcessing::kStreamParameterNotSetError);
  ASSERT_EQ(agc->set_stream_analog_level(150), 0);
  EXPECT_EQ(Process(1000), 0);
  // A level counts for one processed frame: the call above used up the 150, so the same frame
  // without a new level fails again.
  EXPECT_EQ(Process(1000), AudioProcessing::kStreamParameterNotSetError);
}

// Words 2-5: the analog level the frame was taken at, the digital gain in dB (10 log10 of the
// fixed-point gain over unity), the saturation warning, and whether adaptation was held.
TEST_F(GainNoiseComponentsTest, StatisticsRecord) {
  GainControl* agc = apm.gain_control();
  ASSERT_EQ(agc->Enable(true), 0);
  // The record is indexed from 0, so word 2 is stats[1] and word 5 is stats[4].
  GainControl::Statistics stats{};
  ASSERT_EQ(agc->set_stream_analog_level(90), 0);
  ASSERT_EQ(Process(100), 0);
  ASSERT_EQ(agc->GetStatistics(&stats), 0);
  EXPECT_EQ(stats[0], 0.0f);
  EXPECT_EQ(stats[1], 90.0f);
  EXPECT_GT(stats[2], 0.0f);  // a quiet frame is lifted by the compressor
  // The bound comes from a 9 dB compression gain. As an amplitude factor that is 10^(9/20) = 2.82,
  // and 10 log10 of it is 4.5, so this word reads half the usual dB figure. The 1e-3 allows for
  // fixed-point rounding.
  EXPECT_LE(stats[2], 10.0f * std::log10(std::pow(10.0f, 9.0f / 20.0f)) + 1e-3f);
  EXPECT_EQ(stats[3], 0.0f);
  EXPECT_EQ(stats[4], 0.0f);
  ASSERT_EQ(agc->set_stream_analog_level(90), 0);
  // Full-scale samples raise the warning, and the record and stream_is_saturated() must agree on
  // it.
  ASSERT_EQ(Process(32767), 0);
  ASSERT_EQ(agc->GetStatistics(&stats), 0);
  EXPECT_EQ(stats[3], 1.0f);
  EXPECT_TRUE(agc->stream_is_saturated());
  // Enabling the controller and muting it locally holds adaptation; the same quiet frame gave 0 in
  // the last word before.
  ASSERT_EQ(apm.kst_dsp_controller()->Enable(true), 0);
  ASSERT_EQ(apm.kst_dsp_controller()->set_mute_status(true), 0);
  ASSERT_EQ(agc->set_stream_analog_level(90), 0);
  ASSERT_EQ(Process(100), 0);
  ASSERT_EQ(agc->GetStatistics(&stats), 0);
  EXPECT_EQ(stats[4], 1.0f);
}

TEST_F(GainNoiseComponentsTest, GainLogLines) {
  GainControl* agc = apm.gain_control();
  // A digital mode lets the loops below run without setting an analog level before each frame.
  ASSERT_EQ(agc->set_mode(GainControl::kAdaptiveDigital), 0);
  ASSERT_EQ(agc->Enable(true), 0);
  const char* kGainLine = "GainControlImpl::ProcessCaptureAudio(): analog_gain = ";
  const char* kSaturated = "GainControlImpl::ProcessCaptureAudio(): microphone signal is saturated";
  // The gain line comes once per 1002 frames: 1001 frames leave none, the next brings the first,
  // and 1002 more bring the second, which shows that this count starts over after logging.
  for (int i = 0; i < 1001; ++i) ASSERT_EQ(Process(1000), 0);
  EXPECT_TRUE(trace.find(kGainLine).empty());
  ASSERT_EQ(Process(1000), 0);
  EXPECT_EQ(trace.find(kGainLine).size(), 1u);
  for (int i = 0; i < 1002; ++i) ASSERT_EQ(Process(1000), 0);
  EXPECT_EQ(trace.find(kGainLine).size(), 2u);

  // The saturation line needs more than 100 saturated frames. The 2004 frames at amplitude 1000
  // did not add to that count, or a line would already be there.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Process(32767), 0);
  EXPECT_TRUE(trace.find(kSaturated).empty());
  ASSERT_EQ(Process(32767), 0);
  EXPECT_EQ(trace.find(kSaturated).size(), 1u);
  // The count is never reset: clean frames keep logging.
  ASSERT_EQ(Process(1000), 0);
  EXPECT_EQ(trace.find(kSaturated).size(), 2u);
}

// Reads raw samples in the machine's byte order. An odd last byte is dropped, and a file that
// can't be opened gives an empty vector, so callers check the size before they index.
std::vector<std::int16_t> ReadSamples(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST_F(GainNoiseComponentsTest, DumpsInterleaveChannelsFrameByFrame) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "ns_channel_dumps";
  // Leftovers of an aborted run would upset the size checks, so the directory starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The file names are joined straight onto the prefix, so it has to end in a slash.
  const std::string prefix = dir.string() + "/";
  ASSERT_EQ(apm.set_num_channels(2, 2), 0);
  frame.num_channels = 2;
  NoiseSuppression* ns = apm.noise_suppression();
  ASSERT_EQ(ns->Enable(true), 0);
  ASSERT_EQ(ns->start_audio_logging(prefix.c_str()), 0);
  // Left 1000, right -2000 in every sample.
  for (int i = 0; i < 320; ++i) frame.data[i] = static_cast<std::int16_t>(i % 2 == 0 ? 1000 : -2000);
  ASSERT_EQ(apm.ProcessStream(&frame), 0);
  ASSERT_EQ(ns->stop_audio_logging(), 0);
  // 2 channels of 160 samples give 320. The left block fills 0 to 159 and the right one starts at
  // 160, so channels alternate by frame and not by sample.
  const auto before = ReadSamples(dir / "noisesupp_before.pcm");
  ASSERT_EQ(before.size(), 320u);
  EXPECT_EQ(before[0], 1000);
  EXPECT_EQ(before[159], 1000);
  EXPECT_EQ(before[160], -2000);
  // Suppression changes the sample values, so for this file just the length is checked.
  EXPECT_EQ(ReadSamples(dir / "noisesupp_after.pcm").size(), 320u);

  // A new start after a stop makes new files.
  std::filesystem::remove(dir / "noisesupp_before.pcm");
  // One file was deleted and the other still holds 320 samples; the restart must create the first
  // and empty the second.
  ASSERT_EQ(ns->start_audio_logging(prefix.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "noisesupp_before.pcm"));
  EXPECT_EQ(std::filesystem::file_size(dir / "noisesupp_after.pcm"), 0u);
  ASSERT_EQ(ns->stop_audio_logging(), 0);
  std::filesystem::remove_all(dir);
}

TEST_F(GainNoiseComponentsTest, SuppressorQueries) {
  NoiseSuppression* ns = apm.noise_suppression();
  float spectrum[NoiseSuppression::kSpectrumBins];
  // No handle before the component is enabled.
  EXPECT_EQ(ns->GetSpeechProbability(), -1.0f);
  EXPECT_EQ(ns->GetMagnitudeSpectrum(spectrum, 0), -1);
  ASSERT_EQ(ns->Enable(true), 0);
  // 0.5 is the starting value, read before any frame has been processed.
  EXPECT_EQ(ns->GetSpeechProbability(), 0.5f);
  // The module has one channel, so 1 and -1 are both out of range; a null buffer is refused for a
  // valid channel too.
  EXPECT_EQ(ns->GetMagnitudeSpectrum(spectrum, 1), -1);
  EXPECT_EQ(ns->GetNoiseSpectrum(spectrum, -1), -1);
  EXPECT_EQ(ns->GetNoiseSpectrum(nullptr, 0), -1);
  EXPECT_EQ(ns->GetMagnitudeSpectrum(nullptr, 0), -1);
  // 40 quiet frames come first so the noise estimate settles low; the 10 loud ones then stand out
  // as speech.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Process(i < 40 ? 30 : 8000), 0);
  float likelihood = 0.0f;
  ASSERT_EQ(ns->GetSpeechLikelihood(&likelihood, 100, 4000), 0);
  EXPECT_GT(likelihood, 0.0f);  // a loud tone over quiet frames
  // A band with its limits swapped is no error: the call succeeds and writes 0.
  ASSERT_EQ(ns->GetSpeechLikelihood(&likelihood, 4000, 100), 0);
  EXPECT_EQ(likelihood, 0.0f);
  ASSERT_EQ(ns->GetMagnitudeSpectrum(spectrum, 0), 0);
  // The tone alternates every sample: all its energy sits at the top bin.
  EXPECT_GT(spectrum[128], 100.0f * spectrum[64]);
  const float probability = ns->GetSpeechProbability();
  EXPECT_GE(probability, 0.01f);
  EXPECT_LE(probability, 1.0f);
}

TEST(NoiseSuppressionBands, LikelihoodBinsFollowTheModuleRate) {
  const struct {
    int rate, bins, first, last;
  } rows[] = {{8000, 65, 2, 64}, {16000, 129, 2, 64}, {32000, 129, 1, 31}};
  for (const auto& row : rows) {
    // The range is half-open, hence hi - 1 against the table's last bin. With bins 62.5 Hz apart,
    // as in the first two rows, 100 Hz is 1.6 bins up and starts at 2, and 4000 Hz is bin 64.
    const auto [lo, hi] = NoiseSuppression::LikelihoodBins(100, 4000, row.rate, row.bins);
    EXPECT_EQ(lo, row.first) << row.rate;
    EXPECT_EQ(hi - 1, row.last) << row.rate;
  }
  // Limits outside the spectrum are clamped to 0 and the bin count. 1 << 30 is also large enough
  // that multiplying it by 65 would not fit in 32 bits.
  const auto [lo, hi] = NoiseSuppression::LikelihoodBins(-500, 1 << 30, 8000, 65);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 65);
}

// The suppressor at each module rate keeps the frame's length and quiets steady noise.
TEST(NoiseSuppressionRates, EveryRateSuppressesNoise) {
  for (int rate : {8000, 16000, 32000}) {
    AudioProcessingImpl apm(0);
    ASSERT_EQ(apm.set_sample_rate_hz(rate), 0);
    ASSERT_EQ(apm.noise_suppression()->Enable(true), 0);
    AudioFrame frame;
    frame.sample_rate_hz = rate;
    frame.samples_per_channel = rate / 100;
    std::uint32_t seed = 1;
    double in = 0.0, out = 0.0;
    for (int f = 0; f < 300; ++f) {
      for (int i = 0; i < frame.samples_per_channel; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The top 12 bits of the seed, 0 to 4095, less 2048 give noise from -2048 to 2047, the
        // same on each run.
        frame.data[i] = static_cast<std::int16_t>(static_cast<int>(seed >> 20) - 2048);
        // Input power is summed before ProcessStream overwrites the frame. The first 200 frames, 2
        // s, are left out of both sums so the noise estimate can settle.
        if (f >= 200) in += double(frame.data[i]) * frame.data[i];
      }
      ASSERT_EQ(apm.ProcessStream(&frame), 0);
      for (int i = 0; i < frame.samples_per_channel && f >= 200; ++i) out += double(frame.data[i]) * frame.data[i];
    }
    // -9 dB means the output keeps less than about an eighth of the input's power.
    EXPECT_LT(10.0 * std::log10(out / in), -9.0) << rate;
  }
}

}  // namespace
}  // namespace webrtc
