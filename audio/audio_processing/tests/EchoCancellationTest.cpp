// The echo cancellation component on a real module: tail length and its stored result, metric
// logging through the handles, the stream parameters a frame needs, and the far-end watch with
// its counted resets and periodic observer reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/tests/recording_components.h"
#include "audio/system_wrappers/tests/TraceLines.h"
#include "audio/system_wrappers/trace.h"

namespace webrtc {
namespace {

namespace fs = std::filesystem;

// The tests count resets by searching the trace for this exact text. If the component's wording
// changed and this did not, the check that no reset happens would pass without testing anything.
constexpr char kResetLine[] = "EchoCancellationImpl::ProcessCaptureAudio() Possible buffer starvation in AEC. Resetting AEC.";

// Stores each report together with the frame number the test last wrote into `frame`, because the
// callback itself carries only the buffer and the delay. A test must therefore set `frame` before
// it processes a frame.
class StarvationObserver final : public VoeEcStarvationCallback {
 public:
  void onEcStarvation(std::int32_t buffer_ms, std::int32_t delay_ms) override {
    calls.push_back({frame, buffer_ms, delay_ms});
  }
  struct Call {
    int frame, buffer_ms, delay_ms;
  };
  int frame = 0;
  std::vector<Call> calls;
};

class EchoCancellationTest : public ::testing::Test {
 protected:
  // The callback is attached before the rate is set and the module initialized, so lines from
  // those calls are captured; `apm` itself is already constructed by then.
  EchoCancellationTest() {
    Trace::CreateTrace();
    Trace::SetLevelFilter(kTraceAll);
    Trace::SetTraceCallback(&trace);
    EXPECT_EQ(apm.set_sample_rate_hz(16000), 0);
    EXPECT_EQ(apm.Initialize(), 0);
  }
  // This body runs before the members are destroyed, so the callback is detached while `trace`
  // still exists and nothing `apm` logs during its own destruction reaches it.
  ~EchoCancellationTest() override {
    Trace::RemoveTraceCallback(&trace);
    Trace::SetLevelFilter(kTraceDefault);
    Trace::ReturnTrace();
  }
  // One capture frame with the stream delay given; the far end first when `feed`.
  int Frame(bool feed, int delay_ms = 50) {
    AudioFrame far = test::MakeFrame(16000, 1, 300);
    if (feed) {
      EXPECT_EQ(apm.AnalyzeReverseStream(&far), 0);
    }
    AudioFrame near = test::MakeFrame(16000, 1, 100);
    // Set anew for every frame, since a capture frame without a delay is refused.
    EXPECT_EQ(apm.set_stream_delay_ms(delay_ms), 0);
    return apm.ProcessStream(&near);
  }
  TraceLines trace;
  AudioProcessingImpl apm{0};
  // Points into `apm`, so it has to be declared after it.
  EchoCancellation* aec = apm.echo_cancellation();
};

TEST_F(EchoCancellationTest, TailLengthIsClampedAndStoresTheCancellersResult) {
  int ms = 0;
  // While the component is off the request is accepted but logs nothing, and the stored result
  // reads 120 rather than anything derived from 10.
  EXPECT_EQ(aec->set_taillength_ms(10), 0);
  EXPECT_TRUE(trace.find("set_taillength_ms()").empty());
  EXPECT_EQ(aec->tail_length_result(&ms), 0);
  EXPECT_EQ(ms, 120);

  ASSERT_EQ(aec->Enable(true), 0);
  // The logged value is the request clamped to 20..140, while the stored one is read back
  // afterwards and may differ: 10 is logged as 20 but reads 40, whereas 200 gives 140 for both.
  const struct {
    int requested;
    const char* line;
    int stored;
  } rows[] = {{10, "EchoCancellationImpl::set_taillength_ms() taillength = 20", 40},
              {200, "EchoCancellationImpl::set_taillength_ms() taillength = 140", 140},
              {100, "EchoCancellationImpl::set_taillength_ms() taillength = 100", 100}};
  for (const auto& row : rows) {
    trace.clear();
    EXPECT_EQ(aec->set_taillength_ms(row.requested), 0);
    EXPECT_EQ(trace.find(row.line).size(), 1u) << row.requested;
    EXPECT_EQ(aec->tail_length_result(&ms), 0);
    EXPECT_EQ(ms, row.stored) << row.requested;
  }
}

TEST_F(EchoCancellationTest, MetricsLoggingOnceThroughTheHandles) {
  // The process id keeps parallel runs apart, and the removal clears leftovers that would upset
  // the emptiness check and the file count below.
  const fs::path dir = fs::temp_directory_path() / ("aec_component_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The trailing slash puts the files inside the directory instead of beside it.
  const std::string prefix = dir.string() + "/";
  EXPECT_EQ(aec->enable_aecmetrics_logging(true, prefix.c_str()), 0);  // off: nothing opened
  EXPECT_TRUE(fs::is_empty(dir));
  ASSERT_EQ(aec->Enable(true), 0);
  EXPECT_EQ(aec->enable_aecmetrics_logging(true, prefix.c_str()), 0);
  // A second start while logging is already on is refused; the log begun by the first call still
  // receives the ten frames below.
  EXPECT_EQ(aec->enable_aecmetrics_logging(true, prefix.c_str()), -1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Frame(true), 0);
  EXPECT_EQ(aec->enable_aecmetrics_logging(false, prefix.c_str()), 0);
  // One 16-bit value per frame: 10 frames give 20 bytes.
  EXPECT_EQ(fs::file_size(dir / "aec_bufsize0.int16"), 10u * 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 7);
  fs::remove_all(dir);
}

TEST_F(EchoCancellationTest, FrameNeedsTheDelayAndWithDriftCompensationTheDrift) {
  ASSERT_EQ(aec->Enable(true), 0);
  AudioFrame frame = test::MakeFrame(16000, 1);
  EXPECT_EQ(apm.ProcessStream(&frame), AudioProcessing::kStreamParameterNotSetError);
  ASSERT_EQ(aec->enable_drift_compensation(true), 0);
  // Repeating the round shows that a drift value serves one frame only: the first attempt of
  // rounds two and three fails although the round before supplied a drift. The delay is set before
  // both attempts, so only the drift is missing.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(apm.set_stream_delay_ms(40), 0);
    EXPECT_EQ(apm.ProcessStream(&frame), AudioProcessing::kStreamParameterNotSetError);
    ASSERT_EQ(apm.set_stream_delay_ms(40), 0);
    aec->set_stream_drift_samples(2);
    EXPECT_EQ(apm.ProcessStream(&frame), 0);
  }
}

TEST_F(EchoCancellationTest, StarvingFarEndResetsOnThe11thFrameThenEvery101st) {
  ASSERT_EQ(aec->Enable(true), 0);
  StarvationObserver observer;
  ASSERT_EQ(aec->register_buffer_starvation_observer(&observer), 0);
  ASSERT_EQ(aec->enable_delay_logging(true), 0);
  std::vector<int> reset_frames;
  for (int f = 1; f <= 320; ++f) {
    observer.frame = f;
    // Comparing the count before and after a frame ties each reset to the frame that caused it.
    const std::size_t before = trace.find(kResetLine).size();
    ASSERT_EQ(Frame(false), 0);
    if (trace.find(kResetLine).size() > before) reset_frames.push_back(f);
  }
  // After frame 11 the gap is 101 frames: 112, 213, 314. The next would be 415, beyond the 320 run
  // here.
  EXPECT_EQ(reset_frames, (std::vector<int>{11, 112, 213, 314}));
  // The resets kept the component's configuration on the handle.
  int median = 0, spread = 0;
  // This query fails with kNotEnabledError when delay logging is off, so 0 shows the setting
  // survived four resets.
  EXPECT_EQ(aec->GetDelayMetrics(&median, &spread), 0);
  bool starved = false;
  EXPECT_EQ(aec->is_buffer_starved(&starved), 0);
  EXPECT_TRUE(starved);
  ASSERT_EQ(observer.calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(observer.calls[i].frame, 100 * (i + 1));
    EXPECT_LT(observer.calls[i].buffer_ms, 20);
    EXPECT_EQ(observer.calls[i].delay_ms, 50);
  }
}

// A reported delay of 0 keeps a fed far end near 15 ms: flagged as below 20 ms, but it holds what
// a reset would give it, so the canceller is not reset until the far end stops coming.
TEST_F(EchoCancellationTest, FarEndHeldAtTheReportedDelayIsNotReset) {
  ASSERT_EQ(aec->Enable(true), 0);
  std::vector<int> reset_frames;
  // 320 fed frames plus 101 without a far end, one full round of the counter, so exactly one reset
  // fits.
  for (int f = 1; f <= 421; ++f) {
    const std::size_t before = trace.find(kResetLine).size();
    ASSERT_EQ(Frame(f <= 320, 0), 0);
    if (trace.find(kResetLine).size() > before) reset_frames.push_back(f);
    if (f == 320) {
      bool starved = false;
      EXPECT_EQ(aec->is_buffer_starved(&starved), 0);
      EXPECT_TRUE(starved);
    }
  }
  // Starving, it is reset within the counter's round of 101 frames.
  ASSERT_EQ(reset_frames.size(), 1u);
  // As the only reset, its lying past 320 also proves there was none while the far end was fed.
  EXPECT_GT(reset_frames[0], 320);
}

TEST_F(EchoCancellationTest, ObserverReportsEvery100FramesAlsoWhenFed) {
  ASSERT_EQ(aec->Enable(true), 0);
  StarvationObserver observer;
  ASSERT_EQ(aec->register_buffer_starvation_observer(&observer), 0);
  for (int f = 1; f <= 300; ++f) {
    observer.frame = f;
    ASSERT_EQ(Frame(true, 100), 0);
  }
  EXPECT_TRUE(trace.find(kResetLine).empty());
  ASSERT_EQ(observer.calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(observer.calls[i].frame, 100 * (i + 1));
    EXPECT_GE(observer.calls[i].buffer_ms, 20);
  }
  // Starts as true so that the false expected below must have been written by the call.
  bool starved = true;
  EXPECT_EQ(aec->is_buffer_starved(&starved), 0);
  EXPECT_FALSE(starved);
}

TEST_F(EchoCancellationTest, QueriesWhileOffAndOn) {
  EchoCancellation::Metrics metrics;
  float erle = -1;
  EXPECT_EQ(aec->GetErleDb(&erle), 0);
  EXPECT_EQ(erle, 0.0f);
  EXPECT_EQ(aec->aec_core(), nullptr);
  ASSERT_EQ(aec->Enable(true), 0);
  // The null pointer is reported even though metrics are still off, so that check comes before the
  // one for the enabled state.
  EXPECT_EQ(aec->GetMetrics(nullptr), AudioProcessing::kNullPointerError);
  EXPECT_EQ(aec->GetMetrics(&metrics), AudioProcessing::kNotEnabledError);
  ASSERT_EQ(aec->enable_metrics(true), 0);
  for (int f = 0; f < 20; ++f) ASSERT_EQ(Frame(true), 0);
  EXPECT_EQ(aec->GetMetrics(&metrics), 0);
  EXPECT_NE(aec->aec_core(), nullptr);
  EXPECT_EQ(aec->GetErleDb(&erle), 0);
  EXPECT_LE(erle, 100.0f);
  float ratio = 0;
  int state = 0;
  EXPECT_EQ(aec->GetEchoCorrelation(&ratio, &state, 1), AudioProcessing::kBadParameterError);
  EXPECT_EQ(aec->GetEchoCorrelation(&ratio, &state, 0), 0);
  int median = 0, spread = 0;
  EXPECT_EQ(aec->GetDelayMetrics(&median, &spread), AudioProcessing::kNotEnabledError);
  ASSERT_EQ(aec->enable_delay_logging(true), 0);
  EXPECT_EQ(aec->GetDelayMetrics(&median, &spread), 0);
}

}  // namespace
}  // namespace webrtc
