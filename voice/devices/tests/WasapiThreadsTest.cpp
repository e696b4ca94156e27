// The capture and render threads over a scripted stream and a clock the script moves: every wait
// of the thread takes the next step, which advances the clock and says what woke it.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "voice/devices/WasapiThreads.h"
#include "voice/devices/tests/RecordingLog.h"

namespace OVCL {
namespace {

// Value-initialised, so the other fields of the parameters are zero.
SubSystem::DeviceParams params(uint32_t rate, uint32_t channels) {
  SubSystem::DeviceParams p = {};
  p.sample_rate = rate;
  p.channels = channels;
  return p;
}

// One wake-up of the thread. Wait consumes the step, and the buffer call made for that event then
// reads its frames and error.
struct Step {
  int64_t advanceMs;
  AudioClient::Wake wake;
  uint32_t frames = 480;  // the packet a capture event carries
  int32_t error = 0;      // of the buffer call this event makes
};

// State shared by the test, its clock and the client. It has to outlive the thread object, which
// the tests get by declaring it first. Steps and settings may be changed between runs, once
// runOnce has joined the thread.
struct Script {
  int64_t now = 1000;
  std::deque<Step> steps;
  StreamFormat mix = {2, 48000, 0x3};
  uint32_t bufferFrames = 480;
  int32_t startError = 0;
  int32_t resetError = 0;
  uint32_t padding = 0;
  std::vector<uint32_t> released;  // render frames handed back, with their flags below
  std::vector<uint32_t> releaseFlags;
  // Counts every Wait, including one that finds no step left, so a thread that runs on too long
  // shows up here.
  int waits = 0;
  float volume = 1.0f;  // the endpoint's
  bool muted = false;
  float sessionVolume = 1.0f;
  bool sessionMuted = false;
  VolumeListener* listener = nullptr;
  std::function<void()> afterVolumeRead;  // a change the server notifies before the reader reports
};

// Borrows the script and keeps only the current step and one sample buffer of its own. Each buffer
// call refills data_, so a pointer handed out earlier is not valid past the next one.
class ScriptedClient : public AudioClient {
 public:
  explicit ScriptedClient(Script* s) : s_(s) {}
  int32_t GetMixFormat(StreamFormat* f) override {
    *f = s_->mix;
    return 0;
  }
  // WASAPI counts time in 100 ns units, so this is 10 ms, or 480 frames at 48 kHz, the same as the
  // default buffer size.
  int64_t GetDevicePeriod() override { return 100000; }
  int32_t Initialize(const StreamFormat&, int64_t) override { return 0; }
  int32_t GetBufferSize(uint32_t* frames) override {
    *frames = s_->bufferFrames;
    return 0;
  }
  int32_t GetStreamLatency(int64_t* l) override {
    *l = 100000;
    return 0;
  }
  int32_t Start() override { return s_->startError; }
  int32_t Stop() override { return 0; }
  int32_t Reset() override { return s_->resetError; }
  // The requested time-out is ignored, as the step alone decides how long the wait took and how it
  // ended. With no steps left it answers Stop without moving the clock, so a thread that should
  // have failed earlier ends instead of hanging the test.
  Wake Wait(int32_t) override {
    ++s_->waits;
    if (s_->steps.empty()) return Wake::Stop;
    // Copied, because pop_front destroys the element and the buffer calls still need its frames
    // and error after the wait.
    current_ = s_->steps.front();
    s_->steps.pop_front();
    s_->now += current_.advanceMs;
    return current_.wake;
  }
  void SetStopEvent() override {}
  int32_t GetCaptureBuffer(const float** data, uint32_t* frames, uint32_t* flags) override {
    *flags = 0;
    *frames = current_.frames;
    // Interleaved, with 0.5 in every channel, so averaging a stereo frame gives (0.5 + 0.5) / 2 =
    // 0.5, the value Recorder::input expects.
    data_.assign(static_cast<size_t>(current_.frames) * s_->mix.channels, 0.5f);
    *data = data_.data();
    return current_.error;
  }
  int32_t ReleaseCaptureBuffer(uint32_t) override { return 0; }
  int32_t GetCurrentPadding(uint32_t* frames) override {
    *frames = s_->padding;
    // The render side meets the step's error here, the capture side in GetCaptureBuffer.
    return current_.error;
  }
  int32_t GetRenderBuffer(uint32_t frames, float** data) override {
    // Starts at -1, which is neither silence nor the 0.25 that Recorder::output writes.
    data_.assign(static_cast<size_t>(frames) * s_->mix.channels, -1.0f);
    *data = data_.data();
    return 0;
  }
  int32_t ReleaseRenderBuffer(uint32_t frames, uint32_t flags) override {
    s_->released.push_back(frames);
    s_->releaseFlags.push_back(flags);
    return 0;
  }
  bool GetEndpointVolume(float* v, bool* m) override {
    *v = s_->volume;
    *m = s_->muted;
    // The hook runs after the old values are copied out, so the reader returns with a state that
    // is already outdated. The exchange empties the slot first, so the hook runs once, in
    // whichever volume read comes first.
    if (s_->afterVolumeRead) std::exchange(s_->afterVolumeRead, nullptr)();
    return true;
  }
  bool GetSessionVolume(float* v, bool* m) override {
    *v = s_->sessionVolume;
    *m = s_->sessionMuted;
    if (s_->afterVolumeRead) std::exchange(s_->afterVolumeRead, nullptr)();
    return true;
  }
  bool SetVolumeListener(VolumeListener* l) override {
    s_->listener = l;
    return true;
  }
  std::string ErrorText(int32_t e) override { return "error " + std::to_string(e); }

 private:
  Script* s_;
  // Until the first Wait, buffer calls see no error.
  Step current_{0, Wake::Stop};
  std::vector<float> data_;
};

// Collects what the callbacks deliver. They are plain functions that find their recorder through
// the context pointer. The tests read the totals after Join, so no lock is needed.
struct Recorder {
  std::vector<int32_t> errors;
  uint32_t captured = 0;
  uint32_t renders = 0;
  static void error(int32_t e, void* self) { static_cast<Recorder*>(self)->errors.push_back(e); }
  static void input(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* b, uint32_t frames, void* self) {
    static_cast<Recorder*>(self)->captured += frames;
    EXPECT_FLOAT_EQ(b->samples[0][0], 0.5f);  // the stereo packet averaged to mono
  }
  static void output(const SubSystem::StreamStatus*, const SubSystem::AudioBuffers* b, uint32_t* frames,
                     void* self) {
    ++static_cast<Recorder*>(self)->renders;
    for (uint32_t f = 0; f < *frames; ++f)
      for (uint32_t c = 0; c < b->channels; ++c) b->samples[c][f * b->stride] = 0.25f;
  }
};

// The script is captured by pointer in the clock and held by the client, so both see changes the
// test makes later. The recorder's address is handed over only with the error callback, yet the
// audio callbacks cast their context to a Recorder too, so the thread has to pass them that same
// pointer.
template <typename T>
std::unique_ptr<T> makeThread(Script* s, RecordingLog* log, Recorder* r) {
  auto t = std::make_unique<T>(std::make_unique<ScriptedClient>(s), log, [s] { return s->now; });
  t->SetErrorCallback(&Recorder::error, r);
  t->SetName("Scripted");
  if constexpr (std::is_same_v<T, WASAPI_InputThread>)
    t->SetAudioCallback(&Recorder::input);
  else
    t->SetAudioCallback(&Recorder::output);
  return t;
}

// Starts the thread and waits for its end, so the steps must be scripted before the call and
// results may be read after it. A failed ASSERT here returns from this helper only; the calling
// test goes on.
void runOnce(WASAPI_IOThread* t) {
  ASSERT_TRUE(t->Start(nullptr));
  ASSERT_TRUE(t->Join());
}

constexpr auto kAudio = AudioClient::Wake::Audio;
constexpr auto kStop = AudioClient::Wake::Stop;
constexpr auto kTimedOut = AudioClient::Wake::TimedOut;

TEST(WasapiThreadTest, CaptureRunsUntilStoppedWithoutError) {
  Script s;
  RecordingLog log;
  Recorder r;
  auto t = makeThread<WASAPI_InputThread>(&s, &log, &r);
  ASSERT_TRUE(t->Prepare(params(48000, 1)));
  EXPECT_EQ(t->ShortPacketThreshold(), 456u);
  // 300 events of 10 ms move the clock three seconds on, well past the first second in which short
  // packets are tolerated. Each carries 480 frames, above the threshold of 456.
  for (int i = 0; i < 300; ++i) s.steps.push_back({10, kAudio});
  s.steps.push_back({5, kStop});
  runOnce(t.get());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.captured, 300u * 480u);
  EXPECT_TRUE(log.Has("CLWAIO21"));  // no multimedia class here: logged, the thread went on
  // The same object runs again.
  s.steps = {{10, kAudio}, {5, kStop}};
  runOnce(t.get());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.captured, 301u * 480u);
}

using Volume = std::tuple<int32_t, float, bool>;

// Turns the muted byte into a bool, so a report compares equal to the expected tuple whatever
// non-zero value stands for muted.
void recordVolume(int32_t kind, float volume, uint8_t muted, void* reports) {
  static_cast<std::vector<Volume>*>(reports)->emplace_back(kind, volume, muted != 0);
}

// The owner gives the microphone's state to the lanes it opens for each start, so every start
// reports the state as read then. A change notified while the state is read is the newer one.
TEST(WasapiThreadTest, CaptureReportsTheMicrophoneStateAtEveryStart) {
  Script s;
  s.volume = 0.3f;
  s.muted = true;
  RecordingLog log;
  Recorder r;
  std::vector<Volume> reports;
  auto t = makeThread<WASAPI_InputThread>(&s, &log, &r);
  t->SetVolumeCallback(&recordVolume, &reports);
  ASSERT_TRUE(t->Prepare(params(48000, 1)));
  ASSERT_NE(s.listener, nullptr);
  const std::vector<Volume> atSetUp = {{SystemMicrophoneMute, 0.3f, true}, {MicrophoneVolume, 0.3f, true}};
  // Prepare alone already reports the state once, before any start.
  EXPECT_EQ(reports, atSetUp);
  s.steps = {{5, kStop}};
  runOnce(t.get());
  // The pair from Prepare is followed by the same pair from the start, although nothing has
  // changed between them.
  EXPECT_EQ(reports, (std::vector<Volume>{atSetUp[0], atSetUp[1], atSetUp[0], atSetUp[1]}));

  // Changed while stopped, with no notification.
  reports.clear();
  s.volume = 0.6f;
  s.muted = false;
  s.steps = {{5, kStop}};
  runOnce(t.get());
  EXPECT_EQ(reports, (std::vector<Volume>{{SystemMicrophoneMute, 0.6f, false}, {MicrophoneVolume, 0.6f, false}}));

  reports.clear();
  // Fires inside the endpoint read of the next start, after 0.6 and unmuted were copied out. The
  // notification reports 0.8 and muted at once, and the start's own report must then repeat 0.8
  // rather than fall back to the 0.6 it read. That makes four entries.
  s.afterVolumeRead = [&] { s.listener->EndpointVolumeChanged(0.8f, true); };
  s.steps = {{5, kStop}};
  runOnce(t.get());
  const std::vector<Volume> notified = {{SystemMicrophoneMute, 0.8f, true}, {MicrophoneVolume, 0.8f, true}};
  EXPECT_EQ(reports, (std::vector<Volume>{notified[0], notified[1], notified[0], notified[1]}));
  EXPECT_TRUE(r.errors.empty());
}

// The same for the speaker: every start reports the combined mute, whether or not it changed,
// and both volumes; a change notified while the state is read is the newer one.
TEST(WasapiThreadTest, RenderReportsTheSpeakerStateAtEveryStart) {
  Script s;
  s.volume = 0.4f;
  s.muted = true;
  s.sessionVolume = 0.7f;
  RecordingLog log;
  Recorder r;
  std::vector<Volume> reports;
  auto t = makeThread<WASAPI_OutputThread>(&s, &log, &r);
  t->SetVolumeCallback(&recordVolume, &reports);
  ASSERT_TRUE(t->Prepare(params(48000, 2)));
  ASSERT_NE(s.listener, nullptr);
  // The session itself is not muted, but the endpoint is, and the combined mute goes out with all
  // three kinds. Each volume stays its own: 0.7 for the session, 0.4 for the endpoint.
  const std::vector<Volume> muted = {{SystemSpeakerMute, 0.4f, true},
                                     {ApplicationOutputVolume, 0.7f, true},
                                     {MasterOutputVolume, 0.4f, true}};
  EXPECT_EQ(reports, muted);
  // Two starts with an unchanged state must each give the full list, so a report that is skipped
  // when nothing changed would fail here.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    reports.clear();
    s.steps = {{5, kStop}};
    runOnce(t.get());
    EXPECT_EQ(reports, muted);
  }

  // Unmuted and turned up while stopped, with no notification.
  reports.clear();
  s.volume = 0.6f;
  s.muted = false;
  s.steps = {{5, kStop}};
  runOnce(t.get());
  EXPECT_EQ(reports, (std::vector<Volume>{{SystemSpeakerMute, 0.6f, false},
                                          {ApplicationOutputVolume, 0.7f, false},
                                          {MasterOutputVolume, 0.6f, false}}));

  // The endpoint is muted between the session's read and its own: the notified state wins.
  reports.clear();
  s.afterVolumeRead = [&] { s.listener->EndpointVolumeChanged(0.8f, true); };
  s.steps = {{5, kStop}};
  runOnce(t.get());
  // The notification concerns the endpoint, so it brings two entries, without the application
  // volume. The start then adds its usual three, built from the notified 0.8 and mute; the session
  // volume keeps its 0.7 and takes over the mute.
  EXPECT_EQ(reports, (std::vector<Volume>{{SystemSpeakerMute, 0.8f, true},
                                          {MasterOutputVolume, 0.8f, true},
                                          {SystemSpeakerMute, 0.8f, true},
                                          {ApplicationOutputVolume, 0.7f, true},
                                          {MasterOutputVolume, 0.8f, true}}));
  EXPECT_TRUE(r.errors.empty());
}

// Every row must end in exactly one DeviceFailed, at the given wait. The clock starts at 1000. In
// the first row audio arrives at 1010 and the stop at 1610, and the gap of 600 ms is reported
// although the thread was asked to stop. In the starved row the gap is 400 ms at the third wait
// and 600 ms at the fourth, which fails. In the short packet row the last one comes 1110 ms after
// the start, while gaps of at most 400 ms keep the watchdog quiet.
TEST(WasapiThreadTest, CaptureFailureRules) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> ids;  // logged, in this order
    int waits;                     // the failing pass
  } rows[] = {
      {"late stop still reports the watchdog", {{10, kAudio}, {600, kStop}}, {"CLWAIO36"}, 2},
      {"wait time-out", {{10, kAudio}, {2000, kTimedOut}}, {"CLWAI062", "CLWAIO36"}, 2},
      // Empty packets call nothing and so do not feed the watchdog.
      {"empty packets starve the watchdog",
       {{10, kAudio}, {200, kAudio, 0}, {200, kAudio, 0}, {200, kAudio, 0}},
       {"CLWAIO36"},
       4},
      // A short packet inside the first second is tolerated, after it fails the device.
      {"short packet after the first second",
       {{10, kAudio, 100}, {400, kAudio}, {400, kAudio}, {300, kAudio, 100}},
       {"CLWAIO39"},
       4},
      {"buffer failure", {{10, kAudio}, {10, kAudio, 480, -5}}, {}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Script s;
    RecordingLog log;
    Recorder r;
    auto t = makeThread<WASAPI_InputThread>(&s, &log, &r);
    ASSERT_TRUE(t->Prepare(params(48000, 1)));
    s.steps.assign(row.steps.begin(), row.steps.end());
    // A thread that ran past the failure would take this step and raise the wait count above the
    // row's.
    s.steps.push_back({10, kAudio});  // never reached
    runOnce(t.get());
    EXPECT_EQ(r.errors, std::vector<int32_t>{SubSystem::DeviceFailed});
    EXPECT_EQ(s.waits, row.waits);
    // The position carries over from one id to the next, so the ids must appear in the row's
    // order, while other lines may lie between them. A missing id moves it to the end.
    size_t at = 0;
    for (const auto& id : row.ids) {
      while (at < log.lines.size() && log.lines[at].id != id) ++at;
      EXPECT_LT(at, log.lines.size()) << id;
    }
    // A failed buffer call ends the run on its own, without the watchdog's message.
    if (row.ids.empty()) {
      EXPECT_FALSE(log.Has("CLWAIO36"));
    }
  }
}

// Fifty packets of 100 frames, far below the threshold of 456, end 500 ms after the start and so
// inside the tolerated second.
TEST(WasapiThreadTest, ShortPacketsWithinTheFirstSecondAreTolerated) {
  Script s;
  RecordingLog log;
  Recorder r;
  auto t = makeThread<WASAPI_InputThread>(&s, &log, &r);
  ASSERT_TRUE(t->Prepare(params(48000, 1)));
  for (int i = 0; i < 50; ++i) s.steps.push_back({10, kAudio, 100});
  s.steps.push_back({5, kStop});
  runOnce(t.get());
  EXPECT_TRUE(r.errors.empty());
}

TEST(WasapiThreadTest, RenderWithoutCallbackRendersSilenceAndFailsAfterHalfASecond) {
  Script s;
  RecordingLog log;
  Recorder r;
  // Built by hand because makeThread would set an audio callback, and this test needs the thread
  // without one.
  auto t = std::make_unique<WASAPI_OutputThread>(std::make_unique<ScriptedClient>(&s), &log, [&s] { return s.now; });
  t->SetErrorCallback(&Recorder::error, &r);
  ASSERT_TRUE(t->Prepare(params(48000, 2)));
  // Half of the 480 frames are still queued at each event, so the buffer never runs empty.
  s.padding = 240;
  for (int i = 0; i < 100; ++i) s.steps.push_back({10, kAudio});
  runOnce(t.get());
  EXPECT_EQ(r.errors, std::vector<int32_t>{SubSystem::DeviceFailed});
  // The fiftieth event comes exactly 500 ms after the start and still passes; the next one, at 510
  // ms, fails. The remaining steps stay unused.
  EXPECT_EQ(s.waits, 51);  // 510 ms after the start
  for (uint32_t flags : s.releaseFlags) EXPECT_EQ(flags, AudioClient::kSilentFlag);
  EXPECT_TRUE(log.Has("CLWAIO36", "Output thread"));
}

TEST(WasapiThreadTest, RenderCountsUnderrunsAcrossRunsAndTimesOutAlone) {
  Script s;
  RecordingLog log;
  Recorder r;
  auto t = makeThread<WASAPI_OutputThread>(&s, &log, &r);
  std::vector<std::string> reports;
  t->SetReportCallback(
      [](const SubSystem::LogRecord* record, void* out) {
        static_cast<std::vector<std::string>*>(out)->push_back(record->message_id);
      },
      &reports);
  ASSERT_TRUE(t->Prepare(params(48000, 1)));  // mono on a stereo device: converted
  // Two audio events in this run and one in the next give the three underruns, so the count must
  // survive the second start. The stop and the time-out add none.
  s.steps = {{10, kAudio}, {10, kAudio}, {5, kStop}};
  runOnce(t.get());
  s.steps = {{10, kAudio}, {2000, kTimedOut}};
  runOnce(t.get());
  EXPECT_EQ(t->GlitchCount(), 3u);  // padding 0 on every event
  EXPECT_EQ(reports, std::vector<std::string>(3, "CLWAIO30"));
  EXPECT_EQ(r.errors, std::vector<int32_t>{SubSystem::DeviceFailed});
  EXPECT_TRUE(log.Has("CLWAI062", "render audio event"));
  // Unlike capture, where a time-out is followed by the watchdog's message, a render time-out is
  // logged alone.
  EXPECT_FALSE(log.Has("CLWAIO36"));
  EXPECT_EQ(r.renders, 3u);
}

// The reset after a render stop names the error it met.
TEST(WasapiThreadTest, RenderStopReportsAFailedReset) {
  Script s;
  s.resetError = -7;
  RecordingLog log;
  Recorder r;
  auto t = makeThread<WASAPI_OutputThread>(&s, &log, &r);
  ASSERT_TRUE(t->Prepare(params(48000, 2)));
  s.steps = {{10, kAudio}, {5, kStop}};
  runOnce(t.get());
  // A failed reset is logged but does not count as a device failure.
  EXPECT_TRUE(r.errors.empty());
  // The text joins the name given by makeThread with the client's ErrorText for -7.
  EXPECT_TRUE(log.HasText("Scripted: IAudioClient->Reset on refernece failed, error -7"));
}

// Capture refuses two channels with an id of its own, while the other refused counts share
// CLWAIO01. The rate is the device's own in each row, so the channel count is what decides.
TEST(WasapiThreadTest, PrepareRejectsFormats) {
  struct Row {
    bool input;
    uint32_t channels;
    const char* id;
  } rows[] = {{true, 3, "CLWAIO01"}, {false, 4, "CLWAIO01"}, {true, 2, "CLWAIO16"}, {false, 0, "CLWAIO01"}};
  for (const auto& row : rows) {
    Script s;
    RecordingLog log;
    Recorder r;
    std::unique_ptr<WASAPI_IOThread> t;
    if (row.input)
      t = makeThread<WASAPI_InputThread>(&s, &log, &r);
    else
      t = makeThread<WASAPI_OutputThread>(&s, &log, &r);
    EXPECT_FALSE(t->Prepare(params(48000, row.channels))) << row.channels;
    EXPECT_TRUE(log.Has(row.id)) << row.channels;
  }
}

// Starting the thread succeeds even though the client's Start fails: the failure happens on the
// thread and reaches the owner through the error callback. No wait is made, so the thread gives up
// before its loop.
TEST(WasapiThreadTest, StartFailureReportsOnce) {
  Script s;
  s.startError = -3;
  RecordingLog log;
  Recorder r;
  auto t = makeThread<WASAPI_InputThread>(&s, &log, &r);
  ASSERT_TRUE(t->Prepare(params(16000, 1)));
  runOnce(t.get());
  EXPECT_EQ(r.errors, std::vector<int32_t>{SubSystem::DeviceFailed});
  EXPECT_TRUE(log.Has("CLWAIO15", "error -3"));
  EXPECT_EQ(s.waits, 0);
}

}  // namespace
}  // namespace OVCL
