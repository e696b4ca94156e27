// The components taken from 0.3 run through our module exactly as a 0.3 instance of their own
// fed the same frames: high-pass filter (at 32000 Hz on the low band), level estimator and
// mobile echo control; and the mobile control's starvation watch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/audio_processing/apm03_library.h"
#include "audio/audio_processing/audio_buffer.h"
#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/tests/recording_components.h"
#include "audio/system_wrappers/tests/TraceLines.h"
#include "audio/system_wrappers/trace.h"

namespace webrtc {
namespace {

// Speech-band noise over a 50 Hz hum, varied in level from frame to frame.
AudioFrame SignalFrame(int rate, int index, std::uint32_t& seed) {
  AudioFrame frame = test::MakeFrame(rate, 1);
  // The factor swings between 0.2 and 1 and repeats about every 45 frames. It scales the noise
  // alone; the hum keeps its level.
  const double level = 0.2 + 0.8 * std::abs(std::sin(index * 0.07));
  for (int i = 0; i < frame.samples_per_channel; ++i) {
    // The caller's seed moves on with each sample, so successive frames continue one noise
    // sequence. Signals that must differ need seeds of their own.
    seed = seed * 1664525u + 1013904223u;
    const double noise = static_cast<std::int32_t>(seed >> 16) % 6000 - 3000;
    // The phase counts samples from frame 0, so the hum runs on without a jump at frame borders.
    // Its 4000 plus the noise's 3000 peaks at 7000, well inside 16 bits.
    const double hum = 4000 * std::sin(2 * 3.14159265 * 50 * (index * frame.samples_per_channel + i) / rate);
    frame.data[i] = static_cast<std::int16_t>(level * noise + hum);
  }
  return frame;
}

const Apm03Library& Library() {
  const Apm03Library* library = Apm03Library::Get();
  if (library == nullptr) ADD_FAILURE() << Apm03Library::LoadError();
  return *library;
}

TEST(LibraryComponents, HighPassFilterMatches03BitForBit) {
  const Apm03Library& lib = Library();
  for (int rate : {8000, 16000, 32000}) {
    SCOPED_TRACE(rate);
    AudioProcessingImpl apm(0);
    ASSERT_EQ(apm.set_sample_rate_hz(rate), 0);
    ASSERT_EQ(apm.Initialize(), 0);
    ASSERT_EQ(apm.high_pass_filter()->Enable(true), 0);
    // At 32000 Hz the filter sees the low band, which runs at half the rate, so the direct
    // instance is created for 16000.
    Apm03Handle direct(lib.hpf_create(rate == 32000 ? 16000 : rate), lib.hpf_free);
    ASSERT_TRUE(direct);
    // The same band split and merge around the direct instance at 32000 Hz.
    AudioBuffer bands(1, rate / 100);
    std::uint32_t seed = 1;
    for (int f = 0; f < 200; ++f) {
      AudioFrame ours = SignalFrame(rate, f, seed);
      // Copied before the module runs, since ProcessStream overwrites `ours`.
      AudioFrame theirs = ours;
      ASSERT_EQ(apm.ProcessStream(&ours), 0);
      bands.DeinterleaveFrom(theirs);
      // Split, filter and merge must stay in this order and be skipped together at the lower
      // rates. The split and merge alter samples by themselves, so leaving them out would break
      // the exact comparison.
      if (rate == 32000) bands.SplitIntoBands();
      ASSERT_EQ(lib.hpf_process(direct.get(), bands.low_pass_split_data(0)), 0);
      if (rate == 32000) bands.MergeBands();
      bands.InterleaveTo(&theirs);
      ASSERT_TRUE(std::equal(ours.data, ours.data + ours.samples_per_channel, theirs.data)) << "frame " << f;
    }
  }
}

TEST(LibraryComponents, LevelEstimatorMatches03) {
  const Apm03Library& lib = Library();
  for (int rate : {8000, 16000, 32000}) {
    SCOPED_TRACE(rate);
    AudioProcessingImpl apm(0);
    ASSERT_EQ(apm.set_sample_rate_hz(rate), 0);
    ASSERT_EQ(apm.Initialize(), 0);
    // Asking for the level before the component is enabled gives an error code, not a level.
    EXPECT_EQ(apm.level_estimator()->RMS(), AudioProcessing::kNotEnabledError);
    ASSERT_EQ(apm.level_estimator()->Enable(true), 0);
    Apm03Handle direct(lib.le_create(rate), lib.le_free);
    std::uint32_t seed = 2;
    std::vector<int> ours, theirs;
    for (int f = 0; f < 100; ++f) {
      AudioFrame frame = SignalFrame(rate, f, seed);
      // The direct instance reads the frame first, before the module works on it in place.
      ASSERT_EQ(lib.le_process(direct.get(), frame.data), 0);
      ASSERT_EQ(apm.ProcessStream(&frame), 0);
      // Both sides are read after the same frames, every 100 ms, so each pair of values covers the
      // same stretch of signal. 100 frames give 10 pairs.
      if (f % 10 == 9) {
        ours.push_back(apm.level_estimator()->RMS());
        theirs.push_back(lib.le_rms(direct.get()));
      }
    }
    EXPECT_EQ(ours, theirs);
    // A first value strictly between 0 and 127 rules out two lists that match merely because both
    // sit at an end of the scale.
    EXPECT_GT(ours.front(), 0);
    EXPECT_LT(ours.front(), 127);
  }
}

TEST(LibraryComponents, MobileEchoControlMatches03BitForBit) {
  const Apm03Library& lib = Library();
  for (int rate : {8000, 16000}) {
    SCOPED_TRACE(rate);
    AudioProcessingImpl apm(0);
    ASSERT_EQ(apm.set_sample_rate_hz(rate), 0);
    ASSERT_EQ(apm.Initialize(), 0);
    EchoControlMobile* aecm = apm.echo_control_mobile();
    // Rate, routing mode and comfort noise must match what the direct instance is created with
    // below; a difference in any of them could change the output and fail the exact comparison.
    ASSERT_EQ(aecm->Enable(true), 0);
    ASSERT_EQ(aecm->set_routing_mode(EchoControlMobile::kLoudSpeakerphone), 0);
    ASSERT_EQ(aecm->enable_comfort_noise(false), 0);
    Apm03Handle direct(lib.aecm_create(rate, EchoControlMobile::kLoudSpeakerphone, 0, nullptr), lib.aecm_free);
    ASSERT_TRUE(direct);
    std::uint32_t seed = 3;
    std::vector<AudioFrame> far_history;
    // Guards against an empty pass: if neither side altered the near end, the outputs would still
    // match.
    bool changed = false;
    for (int f = 0; f < 300; ++f) {
      AudioFrame far = SignalFrame(rate, f, seed);
      far_history.push_back(far);
      // The near end: the far end of 3 frames before at a quarter of its level.
      AudioFrame near = test::MakeFrame(rate, 1);
      // An echo 3 frames late is 30 ms, the delay given to both sides below. The first 3 frames
      // have no far end to copy from.
      if (f >= 3) {
        for (int i = 0; i < near.samples_per_channel; ++i) near.data[i] = far_history[f - 3].data[i] / 4;
      }
      AudioFrame theirs = near;
      // Both sides get the far end before the near end of the same frame, and the module gets its
      // delay before ProcessStream. The direct instance is fed the same `far` afterwards, so the
      // match also depends on the analysis leaving that frame unchanged.
      ASSERT_EQ(apm.AnalyzeReverseStream(&far), 0);
      ASSERT_EQ(apm.set_stream_delay_ms(30), 0);
      ASSERT_EQ(apm.ProcessStream(&near), 0);
      ASSERT_EQ(lib.aecm_render(direct.get(), far.data), 0);
      ASSERT_EQ(lib.aecm_capture(direct.get(), theirs.data, 30), 0);
      ASSERT_TRUE(std::equal(near.data, near.data + near.samples_per_channel, theirs.data)) << "frame " << f;
      // Compares the frame's first sample with the echo that went in; one difference in the whole
      // run is enough.
      if (f >= 3 && near.data[0] != far_history[f - 3].data[0] / 4) changed = true;
    }
    EXPECT_TRUE(changed);
    std::uint8_t ours_path[130], theirs_path[130];
    // Comparing the echo paths after 300 frames checks the learned state as well as the output.
    ASSERT_EQ(aecm->GetEchoPath(ours_path, 130), 0);
    ASSERT_EQ(lib.aecm_get_echo_path(direct.get(), theirs_path, 130), 0);
    EXPECT_TRUE(std::equal(ours_path, ours_path + 130, theirs_path));
  }
}

// Notes the frame during which each callback arrives. The test sets `frame` before processing, and
// the callback's own arguments are ignored.
class CountingObserver final : public VoeEcStarvationCallback {
 public:
  void onEcStarvation(std::int32_t, std::int32_t) override { frames.push_back(frame); }
  int frame = 0;
  std::vector<int> frames;
};

TEST(LibraryComponents, MobileControlResetsFirstOnThe101stStarvingFrameAndReportsOnlyThen) {
  TraceLines trace;
  Trace::CreateTrace();
  Trace::SetLevelFilter(kTraceAll);
  Trace::SetTraceCallback(&trace);
  {
    AudioProcessingImpl apm(0);
    ASSERT_EQ(apm.set_sample_rate_hz(16000), 0);
    ASSERT_EQ(apm.Initialize(), 0);
    EchoControlMobile* aecm = apm.echo_control_mobile();
    ASSERT_EQ(aecm->Enable(true), 0);
    CountingObserver observer;
    ASSERT_EQ(aecm->register_buffer_starvation_observer(&observer), 0);
    std::vector<int> resets;
    // No far end is ever fed, so the control starves from the first frame. Counting from 1 makes
    // the recorded numbers read as "the 101st frame".
    for (int f = 1; f <= 210; ++f) {
      observer.frame = f;
      AudioFrame near = test::MakeFrame(16000, 1, 5);
      ASSERT_EQ(apm.set_stream_delay_ms(20), 0);
      // The trace keeps older lines, so a reset shows as a rise in the count across this one call.
      const std::size_t before = trace.find("Possible buffer starvation in AECM. Resetting AECM.").size();
      ASSERT_EQ(apm.ProcessStream(&near), 0);
      if (trace.find("Possible buffer starvation in AECM. Resetting AECM.").size() > before) resets.push_back(f);
    }
    // The second reset at 202 shows that the count starts again after the first: 101 frames each
    // time. A third would fall on 303, past the end of the loop.
    EXPECT_EQ(resets, (std::vector<int>{101, 202}));
    EXPECT_EQ(observer.frames, resets);
    // The flag still reads starved 8 frames after the last reset, as no far end has arrived.
    bool starved = false;
    EXPECT_EQ(aecm->is_buffer_starved(&starved), 0);
    EXPECT_TRUE(starved);
  }
  // The module was destroyed at the end of the block above, so its last lines still had a live
  // callback to go to.
  Trace::RemoveTraceCallback(&trace);
  Trace::SetLevelFilter(kTraceDefault);
  Trace::ReturnTrace();
}

// The reference chain a call can run in place of ours: our module hands 0.3 the frames, the
// stream delay, the far end and the microphone level exactly as a 0.3 chain of its own gets them,
// and passes back the level 0.3 wants.
TEST(LibraryComponents, ReferenceChainRunsAs03FedTheSameFramesDelayAndLevel) {
  const Apm03Library& lib = Library();
  // The last argument selects the reference chain. No sample rate is set, so the module's default
  // has to agree with the 16000 given to the direct chain.
  AudioProcessingImpl apm(0, {}, true);
  ASSERT_EQ(apm.Initialize(), 0);
  ASSERT_EQ(apm.high_pass_filter()->Enable(true), 0);
  ASSERT_EQ(apm.echo_cancellation()->set_suppression_level(EchoCancellation::kHighSuppression), 0);
  ASSERT_EQ(apm.echo_cancellation()->Enable(true), 0);
  ASSERT_EQ(apm.noise_suppression()->set_level(NoiseSuppression::kHigh), 0);
  ASSERT_EQ(apm.noise_suppression()->Enable(true), 0);
  GainControl& gain = *apm.gain_control();
  ASSERT_EQ(gain.set_mode(GainControl::kAdaptiveAnalog), 0);
  ASSERT_EQ(gain.Enable(true), 0);
  // The gain settings are read back from the module, so the direct chain follows its defaults if
  // they change. The leading numbers are written out and must be kept in step with the components
  // set up above.
  const Apm03ChainSettings settings{1, 2, 2, 0, gain.target_level_dbfs(), gain.compression_gain_db(),
                                    gain.is_limiter_enabled() ? 1 : 0, gain.analog_level_minimum(),
                                    gain.analog_level_maximum()};
  std::unique_ptr<Apm03Chain, void (*)(Apm03Chain*)> direct(lib.chain_create(16000), lib.chain_free);
  ASSERT_TRUE(direct);
  ASSERT_EQ(lib.chain_configure(direct.get(), &settings), 0);

  // The near end: the far end 40 ms later at a third, over a quieter talker of its own.
  std::uint32_t far_seed = 1, near_seed = 2;
  std::vector<AudioFrame> far_frames;
  // Both loops start from the same level and then feed back their own answers, so a single
  // differing level would carry on into later frames.
  int our_level = 128, their_level = 128;
  for (int f = 0; f < 500; ++f) {
    far_frames.push_back(SignalFrame(16000, f, far_seed));
    // Starting 100 frames on, with its own seed, keeps the talker's loudness from moving in step
    // with the far end.
    AudioFrame near = SignalFrame(16000, f + 100, near_seed);
    for (int i = 0; i < near.samples_per_channel; ++i) {
      // 4 frames are the 40 ms passed as the stream delay. The sum peaks near 7000 / 4 + 7000 / 3
      // = 4083, so the cast below cannot overflow.
      const int echo = f >= 4 ? far_frames[f - 4].data[i] / 3 : 0;
      near.data[i] = static_cast<std::int16_t>(near.data[i] / 4 + echo);
    }
    // The module gets a copy, and the stored frame stays as it was for the direct chain and for
    // the echo 4 frames later.
    AudioFrame far = far_frames[f];
    ASSERT_EQ(apm.AnalyzeReverseStream(&far), 0);
    ASSERT_EQ(lib.chain_render(direct.get(), far_frames[f].data), 0);
    // `ours` has to be copied before the capture call, which processes `near` in place.
    AudioFrame ours = near;
    apm.set_stream_delay_ms(40);
    // Analog mode needs a level before each frame; without it ProcessStream returns an error.
    ASSERT_EQ(gain.set_stream_analog_level(our_level), 0);
    ASSERT_EQ(apm.ProcessStream(&ours), 0);
    int wanted = 0;
    ASSERT_EQ(lib.chain_capture(direct.get(), near.data, 40, their_level, &wanted), 0);
    for (int i = 0; i < near.samples_per_channel; ++i) ASSERT_EQ(ours.data[i], near.data[i]) << "frame " << f;
    ASSERT_EQ(gain.stream_analog_level(), wanted) << "frame " << f;
    our_level = gain.stream_analog_level();
    their_level = wanted;
  }
}

}  // namespace
}  // namespace webrtc
