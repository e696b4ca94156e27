// The canceller front end: parameter checks and error codes, the tail-length mapping, the
// metric files and their absence when logging is off, and the monitoring accessors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio_processing/aec/aec_core.h"
#include "audio/audio_processing/aec/aec_front_end.h"

namespace {

namespace fs = std::filesystem;

struct Instance {
  Instance() { EXPECT_EQ(WebRtcAec_Create(&self), 0); }
  ~Instance() {
    if (self != nullptr) WebRtcAec_Free(self);
  }
  AecFrontEnd* self = nullptr;
};

class TempDir {
 public:
  explicit TempDir(const std::string& tag) {
    path_ = fs::temp_directory_path() / ("aec_front_end_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + tag);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string prefix() const { return path_.string() + "/"; }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::uintmax_t size(const std::string& name) const { return fs::file_size(path_ / name); }

 private:
  fs::path path_;
};

// A far end of noise and a near end that is its echo at half level, 40 samples past the 40 ms the
// frames report as the sound card's delay: where a real echo path puts it. (An echo ahead of the
// reported delay can only be suppressed, never cancelled, and was suppressed only because the
// canceller's first block, all zeros, read as coherent.)
struct EchoSignal {
  explicit EchoSignal(int frames) : far(frames * 160), near(frames * 160) {
    std::uint32_t seed = 12345;
    for (auto& s : far) {
      seed = seed * 1664525u + 1013904223u;
      s = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) % 8000 - 4000);
    }
    for (std::size_t i = 680; i < near.size(); ++i) near[i] = static_cast<std::int16_t>(far[i - 680] / 2);
  }
  std::vector<std::int16_t> far, near;
};

// Runs `frames` 10 ms frames at 16000 Hz through the instance and returns the output.
std::vector<std::int16_t> RunFrames(AecFrontEnd* self, const EchoSignal& signal, int frames) {
  std::vector<std::int16_t> out(frames * 160);
  for (int f = 0; f < frames; ++f) {
    EXPECT_EQ(WebRtcAec_BufferFarend(self, &signal.far[f * 160], 160), 0);
    EXPECT_EQ(WebRtcAec_Process_ext(self, &signal.near[f * 160], nullptr, &out[f * 160], nullptr, 160, 40, 0), 0);
  }
  return out;
}

const char* const kMetricFiles[] = {"aec_bufdelay3.int",   "aec_bufsize3.int16",    "aec_inst_erle3.float32",
                                    "aec_nlpmode3.float32", "aec_partenergy3.float32", "aec_reset3.float32",
                                    "aec_rxtxbuffering3.int"};

TEST(AecFrontEnd, ParameterChecksAndErrorCodes) {
  Instance aec;
  std::int16_t frame[160] = {};
  std::int16_t out[160];
  EXPECT_EQ(WebRtcAec_BufferFarend(aec.self, frame, 160), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecUninitializedError);
  EXPECT_EQ(WebRtcAec_Process_ext(aec.self, frame, nullptr, out, nullptr, 160, 0, 0), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecUninitializedError);

  const struct {
    int rate, card_rate, error;
  } inits[] = {{44100, 48000, kAecBadParameterError}, {16000, 0, kAecBadParameterError},
               {16000, 96001, kAecBadParameterError}, {16000, 1, 0}, {32000, 96000, 0}};
  for (const auto& row : inits) {
    EXPECT_EQ(WebRtcAec_Init(aec.self, row.rate, row.card_rate), row.error == 0 ? 0 : -1) << row.rate;
    if (row.error != 0) {
      EXPECT_EQ(WebRtcAec_get_error_code(aec.self), row.error);
    }
  }
  // At 32000 Hz the upper band must be given.
  EXPECT_EQ(WebRtcAec_Process_ext(aec.self, frame, nullptr, out, nullptr, 160, 0, 0), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecNullPointerError);

  ASSERT_EQ(WebRtcAec_Init(aec.self, 16000, 48000), 0);
  EXPECT_EQ(WebRtcAec_BufferFarend(aec.self, nullptr, 160), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecNullPointerError);
  EXPECT_EQ(WebRtcAec_BufferFarend(aec.self, frame, 100), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecBadParameterError);
  EXPECT_EQ(WebRtcAec_Process_ext(aec.self, frame, nullptr, out, nullptr, 120, 0, 0), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecBadParameterError);
  // A delay outside 0 .. 500 ms is a warning: the frame is still processed.
  for (int delay : {-5, 501}) {
    frame[0] = 77;
    out[0] = 0;
    EXPECT_EQ(WebRtcAec_Process_ext(aec.self, frame, nullptr, out, nullptr, 160, delay, 0), -1);
    EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecBadParameterWarning);
    EXPECT_EQ(out[0], 77);  // start-up passes the near end through
  }
  AecConfig bad;
  bad.nlpMode = 3;
  EXPECT_EQ(WebRtcAec_set_config(aec.self, bad), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecBadParameterError);
  int median = 0, spread = 0;
  EXPECT_EQ(WebRtcAec_GetDelayMetrics(aec.self, &median, &spread), -1);
  EXPECT_EQ(WebRtcAec_get_error_code(aec.self), kAecUnsupportedFunctionError);
}

TEST(AecFrontEnd, TailLengthPicksPartitions) {
  Instance aec;
  const struct {
    int ms, used, partitions;
  } rows[] = {{0, 40, 10}, {39, 40, 10}, {40, 40, 10}, {100, 100, 25}, {243, 240, 60}, {244, 240, 60}, {5000, 240, 60}};
  for (const auto& row : rows) {
    EXPECT_EQ(WebRtcAec_SetTailLength(aec.self, row.ms), row.used) << row.ms;
    EXPECT_EQ(aec::AecCore_Partitions(WebRtcAec_aec_core(aec.self)), row.partitions) << row.ms;
  }
  EXPECT_EQ(WebRtcAec_SetTailLength(nullptr, 100), 0);
}

TEST(AecFrontEnd, MetricLoggingOpensSevenFilesOnceAndFreeClosesThem) {
  TempDir dir("a");
  EchoSignal signal(30);
  {
    Instance aec;
    ASSERT_EQ(WebRtcAec_Init(aec.self, 16000, 48000), 0);
    ASSERT_EQ(enable_aecmetrics_logging(aec.self, dir.prefix().c_str(), 3), 0);
    TempDir other("b");
    EXPECT_EQ(enable_aecmetrics_logging(aec.self, other.prefix().c_str(), 4), -1);
    EXPECT_TRUE(other.files().empty());
    RunFrames(aec.self, signal, 30);
  }  // freed with logging on
  EXPECT_EQ(dir.files(), std::vector<std::string>(std::begin(kMetricFiles), std::end(kMetricFiles)));
  // Everything written has reached the files: one record per call.
  EXPECT_EQ(dir.size("aec_bufsize3.int16"), 30u * 2);
  EXPECT_EQ(dir.size("aec_rxtxbuffering3.int"), 60u * 4);
  EXPECT_EQ(dir.size("aec_bufdelay3.int") % 24, 0u);
  EXPECT_GT(dir.size("aec_bufdelay3.int"), 0u);
  EXPECT_EQ(dir.size("aec_inst_erle3.float32"), 0u);
}

TEST(AecFrontEnd, LoggingChangesNoOutputAndOffMakesNoFile) {
  TempDir logged_dir("a"), silent_dir("b");
  EchoSignal signal(200);
  Instance logged, silent;
  for (AecFrontEnd* self : {logged.self, silent.self}) {
    ASSERT_EQ(WebRtcAec_Init(self, 16000, 48000), 0);
    AecConfig config;
    config.metricsMode = 1;
    ASSERT_EQ(WebRtcAec_set_config(self, config), 0);
  }
  ASSERT_EQ(enable_aecmetrics_logging(logged.self, logged_dir.prefix().c_str(), 0), 0);
  const auto with_logs = RunFrames(logged.self, signal, 200);
  const auto without = RunFrames(silent.self, signal, 200);
  EXPECT_EQ(with_logs, without);
  EXPECT_TRUE(silent_dir.files().empty());
  // The echo was cancelled at all: the last second's output is well below its input.
  double in = 0, out = 0;
  for (std::size_t i = without.size() - 16000; i < without.size(); ++i) {
    in += double(signal.near[i]) * signal.near[i];
    out += double(without[i]) * without[i];
  }
  EXPECT_GT(10 * std::log10(in / (out + 1)), 10.0);
  // Disabling closes the files; a second enable then opens them again.
  WebRtcAec_DisableMetricsLogging(logged.self);
  EXPECT_EQ(enable_aecmetrics_logging(logged.self, logged_dir.prefix().c_str(), 0), 0);
}

TEST(AecFrontEnd, LongFolderNameIsBuiltWhole) {
  const std::string folder(5000, 'd');
  const std::string name = aec_dump_open(folder.c_str(), "aec_bufsize", 12, "int16");
  EXPECT_EQ(name, folder + "aec_bufsize12.int16");
}

TEST(AecFrontEnd, AccessorsOnSilenceAndNullInstance) {
  Instance aec;
  ASSERT_EQ(WebRtcAec_Init(aec.self, 16000, 48000), 0);
  std::vector<std::int16_t> silence(160, 0), out(160);
  for (int f = 0; f < 50; ++f) {
    ASSERT_EQ(WebRtcAec_BufferFarend(aec.self, silence.data(), 160), 0);
    ASSERT_EQ(WebRtcAec_Process_ext(aec.self, silence.data(), nullptr, out.data(), nullptr, 160, 40, 0), 0);
  }
  // A near end whose energy sum is 0 gives the metrics' "unknown" rather than minus infinity.
  aec::AecCore* core = WebRtcAec_aec_core(aec.self);
  core->near_sum = 0;
  core->error_sum = 5;
  EXPECT_EQ(WebRtcAec_GetInstantErle(aec.self), -100.0f);
  core->near_sum = 10;
  core->error_sum = 1;
  EXPECT_NEAR(WebRtcAec_GetInstantErle(aec.self), 10.0f, 1e-4);
  float erle = 0, erl = 0;
  ASSERT_EQ(WebRtcAec_GetErlErle(aec.self, &erle, &erl), 0);
  EXPECT_EQ(erle, -100.0f);
  EXPECT_EQ(erl, -100.0f);
  // The far-end buffer follows the reported delay once start-up has sized it.
  EXPECT_GT(WebRtcAec_GetFarBufferMs(aec.self), 0);
  EXPECT_LE(WebRtcAec_GetFarBufferMs(aec.self), 50);

  EXPECT_EQ(WebRtcAec_GetInstantErle(nullptr), 0.0f);
  EXPECT_EQ(WebRtcAec_GetDelayMs(nullptr), 0);
  EXPECT_EQ(WebRtcAec_TakeResetFlag(nullptr), 0);
  EXPECT_EQ(WebRtcAec_GetEchoCorrelation(nullptr, nullptr, nullptr), -1);
}

// Under load the reported delay jumps by a frame and back every few hundred ms, and the far
// frames come one or two ahead of the near ones in turn, while the echo itself stays where it
// is. The far-end read position (the known delay in the delay records) is placed once and not
// moved on that jitter: each move made the filter learn the echo path again.
TEST(AecFrontEnd, AReportedDelayJumpingByAFrameLeavesTheFarEndReadPositionAlone) {
  TempDir dir("a");
  constexpr int kFrames = 800;
  constexpr int kEchoSamples = 110 * 16;  // the 100 ms reported plus the front end's 10 ms
  std::vector<std::int16_t> far(kFrames * 160), near(kFrames * 160, 0), out(160);
  std::uint32_t seed = 12345;
  for (auto& s : far) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) % 8000 - 4000);
  }
  for (std::size_t i = kEchoSamples; i < near.size(); ++i) near[i] = static_cast<std::int16_t>(far[i - kEchoSamples] / 2);
  {
    Instance aec;
    ASSERT_EQ(WebRtcAec_Init(aec.self, 16000, 48000), 0);
    ASSERT_EQ(enable_aecmetrics_logging(aec.self, dir.prefix().c_str(), 3), 0);
    int farAt = 0;
    for (int f = 0; f < kFrames; ++f) {
      // Half a second of far and near frames in turn, then half a second of far frames in pairs.
      const bool pairs = f / 50 % 2 == 1;
      while (farAt < kFrames && farAt <= f + (pairs && f % 2 == 0 ? 1 : 0)) {
        ASSERT_EQ(WebRtcAec_BufferFarend(aec.self, &far[farAt * 160], 160), 0);
        ++farAt;
      }
      const int reported = f % 60 < 37 ? 100 : 110;
      ASSERT_EQ(WebRtcAec_Process_ext(aec.self, &near[f * 160], nullptr, out.data(), nullptr, 160, reported, 0), 0);
    }
  }
  std::ifstream records(dir.prefix() + "aec_bufdelay3.int", std::ios::binary);
  std::vector<int> known;
  std::int32_t record[6];
  while (records.read(reinterpret_cast<char*>(record), sizeof record)) known.push_back(record[5]);
  ASSERT_GT(known.size(), 700u);
  int moves = 0;
  for (std::size_t i = 100; i < known.size(); ++i) moves += known[i] != known[i - 1];
  EXPECT_EQ(moves, 0) << "known delay " << known[100] << " at 1 s, " << known.back() << " at the end";
}

}  // namespace

// A positive drift is a render clock ahead of the capture one (more samples played than
// recorded): once the skew is estimated, the far end is read faster and fewer samples reach
// the canceller, so with one far frame per near frame its buffer drains; a negative drift
// fills it.
TEST(AecFrontEnd, PositiveDriftThinsTheFarEnd) {
  auto far_ms_after = [](int drift) {
    Instance aec;
    EXPECT_EQ(WebRtcAec_Init(aec.self, 16000, 48000), 0);
    AecConfig config;
    config.skewMode = 1;
    EXPECT_EQ(WebRtcAec_set_config(aec.self, config), 0);
    std::vector<std::int16_t> far(160), near(160, 0), out(160);
    for (int i = 0; i < 160; ++i) far[i] = static_cast<std::int16_t>(3000 * std::sin(0.3 * i));
    for (int frame = 0; frame < 1000; ++frame) {
      EXPECT_EQ(WebRtcAec_BufferFarend(aec.self, far.data(), 160), 0);
      WebRtcAec_Process_ext(aec.self, near.data(), nullptr, out.data(), nullptr, 160, 50, drift);
    }
    return WebRtcAec_GetFarBufferMs(aec.self);
  };
  const int ahead = far_ms_after(1), behind = far_ms_after(-1);
  EXPECT_LT(ahead, behind - 10) << ahead << " " << behind;
}
