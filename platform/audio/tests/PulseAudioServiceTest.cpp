// The PulseAudio backend against a private daemon: what a capture stream records, the change
// events that pactl's changes raise, volumes on both scales, and names cut on a character.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sched.h>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/audio/AudioService.h"
#include "tests/peers/PulseAudioServer.h"

namespace kst::platform::audio {
namespace {

using Kind = AudioEvent::Kind;
using namespace std::chrono_literals;

// The sink whose mute settle() toggles to learn that earlier events have all come through.
constexpr const char* kMarkerSink = "vsrc";
bool isMarker(const AudioEvent& e) { return e.target == Target::Sink && e.identifier == kMarkerSink; }

class Recorder : public AudioEventListener {
 public:
  explicit Recorder(bool markers = false) : markers_(markers) {}
  void onAudioEvent(const AudioEvent& e) override {
    if (isMarker(e) != markers_) return;
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Bounded wait until `count` events have come.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
  }
  // Bounded wait until an event of `kind` has come.
  bool waitForKind(Kind kind) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const AudioEvent& e) { return e.kind == kind; });
    });
  }
  std::vector<AudioEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  const bool markers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<AudioEvent> events_;
};

// The server's own account of a playback stream: what its sink input holds plus what its sink
// holds, asked over a connection of the test's own.
class ServerView {
 public:
  ServerView() : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "server-view");
    pa_context_set_state_callback(context_, [](pa_context*, void* loop) {
      pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
      while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~ServerView() {
    pa_threaded_mainloop_lock(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  // Microseconds until a sample written now to the only stream playing is heard; -1 when none.
  std::int64_t playbackLatencyUs() {
    struct Answer {
      pa_threaded_mainloop* loop;
      std::int64_t latency = -1;
    } answer{loop_};
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context*, const pa_sink_input_info* info, int eol, void* user) {
          auto* a = static_cast<Answer*>(user);
          if (info) a->latency = static_cast<std::int64_t>(info->buffer_usec + info->sink_usec);
          if (eol) pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return answer.latency;
  }

 private:
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
};

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.started());
    ASSERT_TRUE(pulse.waitReady());
    settle();  // the service may still hold an earlier test's server
  }
  // Waits until every event raised so far has reached the listeners: the server reports changes
  // in order and the service delivers them in order, so once a marker change made now has come
  // through, so has everything before it.
  void settle() {
    Recorder marker(true);
    service().addListener(&marker);
    bool muted = false;
    ASSERT_TRUE(service().mute(Target::Sink, kMarkerSink, &muted));
    ASSERT_TRUE(pulse.pactl(std::string("set-sink-mute ") + kMarkerSink + (muted ? " 0" : " 1")));
    EXPECT_TRUE(marker.waitForKind(Kind::MuteChanged));
    service().removeListener(&marker);
  }
  AudioService& service() { return audioService(); }

  testing::PulseAudioServer pulse;
};

TEST_F(PulseAudio, CapturedToneMatchesWhatWasPlayed) {
  constexpr int kToneSamples = kSampleRateHz;  // 1 s of 1 kHz
  std::vector<std::int16_t> tone(kToneSamples);
  for (int i = 0; i < kToneSamples; ++i) {
    tone[i] = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * i / kSampleRateHz));
  }
  const auto file = pulse.dir() / "tone.raw";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), tone.size() * 2);

  AudioError error = AudioError::Other;
  auto capture = service().openCapture("vsink.monitor", &error);
  ASSERT_NE(capture, nullptr);
  EXPECT_EQ(error, AudioError::None);
  EXPECT_EQ(capture->source(), "vsink.monitor");
  auto player = pulse.run({"pacat", "--playback", "--device=vsink", "--format=s16le", "--rate=16000", "--channels=1",
                           "--raw", file.string()});
  ASSERT_TRUE(player.running());

  std::vector<std::int16_t> captured;
  std::vector<std::int16_t> block(kSamplesPer10Ms * 4);
  bool ended = false;
  for (int tick = 0; tick < 1000 && !ended; ++tick) {  // at most 10 s
    std::this_thread::sleep_for(10ms);
    captured.insert(captured.begin() + captured.size(), block.begin(), block.begin() + capture->read(block));
    // Enough once the tone has been heard and been followed by 200 ms of quiet.
    auto loud = std::find_if(captured.rbegin(), captured.rend(), [](std::int16_t s) { return std::abs(s) > 2000; });
    ended = loud != captured.rend() && loud - captured.rbegin() > kSampleRateHz / 5;
  }
  ASSERT_TRUE(ended) << "no tone captured in " << captured.size() << " samples";
  EXPECT_FALSE(capture->failed());

  // The lag: where the tone starts, refined by the best correlation nearby.
  const auto onset = std::find_if(captured.begin(), captured.end(), [](std::int16_t s) { return std::abs(s) > 2000; });
  const std::ptrdiff_t start = onset - captured.begin();
  const int from = kSampleRateHz / 10, to = kToneSamples - kSampleRateHz / 10;  // leave the edges out
  double best = -1;
  for (std::ptrdiff_t lag = std::max<std::ptrdiff_t>(0, start - 64); lag <= start + 64; ++lag) {
    if (lag + to > static_cast<std::ptrdiff_t>(captured.size())) break;
    double xy = 0, xx = 0, yy = 0;
    for (int i = from; i < to; ++i) {
      const double x = tone[i], y = captured[lag + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    best = std::max(best, xy / std::sqrt(xx * yy + 1e-9));
  }
  EXPECT_GE(best, 0.99);
  std::printf("correlation %.5f at lag %td samples\n", best, start);
}

// The service's own loop thread runs real-time where that is allowed; the thread that first
// connected (here the test's, in SetUp) keeps its scheduling, and so do threads it starts later.
TEST_F(PulseAudio, OnlyTheLoopThreadRunsRealTime) {
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
  int started = -1;
  std::thread([&] { started = sched_getscheduler(0); }).join();
  EXPECT_EQ(started, SCHED_OTHER);
  int loop = -1;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == "audio_service") loop = sched_getscheduler(std::stoi(task.path().filename().string()));
  }
  sched_param probe{};
  probe.sched_priority = 1;
  const bool allowed = sched_setscheduler(0, SCHED_FIFO, &probe) == 0;
  if (allowed) {
    probe.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &probe);
  }
  EXPECT_EQ(loop, allowed ? SCHED_FIFO : SCHED_OTHER);
}

TEST_F(PulseAudio, LoadingAndUnloadingASinkRaisesOneEventEach) {
  Recorder recorder;
  service().addListener(&recorder);
  const std::string module = pulse.pactlOutput("load-module module-null-sink sink_name=v2");
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(recorder.waitFor(1));
  ASSERT_TRUE(pulse.pactl("unload-module " + module));
  ASSERT_TRUE(recorder.waitFor(2));
  settle();
  service().removeListener(&recorder);
  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Added);
  EXPECT_EQ(events[0].target, Target::Sink);
  EXPECT_EQ(events[0].identifier, "v2");
  EXPECT_EQ(events[1].kind, Kind::Removed);
  EXPECT_EQ(events[1].identifier, "v2");
}

TEST_F(PulseAudio, VolumesAndMutesOnBothScalesWithOneEventPerChange) {
  Recorder recorder;
  service().addListener(&recorder);
  ASSERT_TRUE(pulse.pactl("set-sink-volume vsink 50%"));
  ASSERT_TRUE(recorder.waitFor(1));
  settle();
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::VolumeChanged);
  EXPECT_EQ(events[0].identifier, "vsink");
  EXPECT_TRUE(events[0].volume == 127 || events[0].volume == 128) << events[0].volume;
  int volume = -1;
  ASSERT_TRUE(service().volume(Target::Sink, "vsink", &volume));
  EXPECT_TRUE(volume == 127 || volume == 128) << volume;

  // Our own changes reach the server and come back as events too.
  ASSERT_TRUE(service().setVolume(Target::Source, "vsrc.monitor", 64));
  ASSERT_TRUE(service().setMute(Target::Sink, "vsink", true));
  EXPECT_NE(pulse.pactlOutput("get-source-volume vsrc.monitor").find(" 25% "), std::string::npos);
  EXPECT_NE(pulse.pactlOutput("get-sink-mute vsink").find("yes"), std::string::npos);
  bool mute = false;
  ASSERT_TRUE(service().mute(Target::Sink, "vsink", &mute));
  EXPECT_TRUE(mute);

  auto stream = service().openPlayback("vsink", nullptr);
  ASSERT_NE(stream, nullptr);
  const std::vector<std::int16_t> silence(kSampleRateHz / 25);  // 40 ms
  EXPECT_GT(stream->write(silence), 0u);
  // The library's estimate counts the time its timing query took to come back as played: on a
  // loaded machine that can cover all that is queued, so 0 is a fair answer. Never negative.
  EXPECT_GE(stream->latencyUs(), 0);
  ASSERT_TRUE(stream->setVolume(128));
  ASSERT_TRUE(stream->volume(&volume));
  EXPECT_EQ(volume, 128);
  EXPECT_NE(pulse.pactlOutput("list sink-inputs").find(" 50% "), std::string::npos);
  ASSERT_TRUE(recorder.waitFor(4));
  settle();
  service().removeListener(&recorder);
  events = recorder.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].kind, Kind::VolumeChanged);
  EXPECT_EQ(events[1].target, Target::Source);
  EXPECT_EQ(events[1].volume, 64);
  EXPECT_EQ(events[2].kind, Kind::MuteChanged);
  EXPECT_EQ(events[3].target, Target::Stream);
  EXPECT_EQ(events[3].stream, stream->id());
  EXPECT_EQ(events[3].volume, 128);
  EXPECT_FALSE(service().setVolume(Target::Sink, "no-such-sink", 10));
}

TEST_F(PulseAudio, TheDefaultMicrophoneDeliversWhileKeptRunningAndANamedOneFailsWithItsDevice) {
  auto keeper = pulse.keepSourceRunning();
  ASSERT_TRUE(keeper.running());
  auto fallback = service().openCapture("", nullptr);
  auto named = service().openCapture("vsrc.monitor", nullptr);
  ASSERT_TRUE(fallback && named);
  EXPECT_EQ(fallback->source(), "vsrc.monitor");
  for (int i = 0; i < 500 && named->available() < 10u * kSamplesPer10Ms; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(named->available(), 10u * kSamplesPer10Ms);

  // Removing the device ends the stream that named it; the default one moves on.
  std::string module;
  std::istringstream modules(pulse.pactlOutput("list short modules"));
  for (std::string line; std::getline(modules, line);) {
    if (line.find("sink_name=vsrc ") != std::string::npos) module = line.substr(0, line.find('\t'));
  }
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(pulse.pactl("unload-module " + module));
  for (int i = 0; i < 500 && !named->failed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(named->failed());
  EXPECT_FALSE(fallback->failed());
}

TEST_F(PulseAudio, LongDescriptionsAreCutOnACharacter) {
  std::string description;
  for (int i = 0; i < 100; ++i) description += "\xc3\xa9";  // 200 bytes
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=long sink_properties=device.description=" +
                          description));
  std::string name;
  for (const auto& d : service().devices(Target::Sink)) {
    if (d.identifier == "long") name = d.name;
  }
  EXPECT_EQ(name, description.substr(0, 126));
}

TEST_F(PulseAudio, StreamsOnAMissingDeviceFailWithNoEntity) {
  AudioError error = AudioError::None;
  EXPECT_EQ(service().openCapture("no-such-source", &error), nullptr);
  EXPECT_EQ(error, AudioError::NoEntity);
  EXPECT_EQ(service().openPlayback("no-such-sink", &error), nullptr);
  EXPECT_EQ(error, AudioError::NoEntity);
}

// The latency we report follows the server's own (what waits in the stream and in the sink) while
// a new stream waits for an idle sink, while the sink is starved, and while a render side that
// fell behind refills the stream in bursts.
TEST_F(PulseAudio, PlaybackLatencyFollowsTheServerThroughAnUnderflowAndBurstyRefills) {
  ServerView server;
  auto stream = service().openPlayback("vsink", nullptr);
  ASSERT_NE(stream, nullptr);
  const std::vector<std::int16_t> frame(kSamplesPer10Ms);
  int compared = 0, off = 0;
  std::ostringstream misses;
  // Ours is read just before and after the server's, so the server's lies between them, give or
  // take a 10 ms step. Each phase's name goes with its misses.
  auto step = [&](bool write, const char* phase) {
    std::this_thread::sleep_for(10ms);
    while (write && stream->writable() >= frame.size() && stream->write(frame) == frame.size()) {
    }
    // A round trip on the stream's own connection brings back what came before it: the written
    // samples have reached the server, and the timing facts our reading asked for are in.
    int volume = 0;
    auto ours = [&] {
      stream->latencyUs();
      return stream->volume(&volume) ? stream->latencyUs() : std::int64_t{-1};
    };
    const std::int64_t before = ours();
    const std::int64_t truth = server.playbackLatencyUs();
    const std::int64_t after = ours();
    ++compared;
    if (truth < std::min(before, after) - 10000 || truth > std::max(before, after) + 10000) {
      if (++off <= 8) misses << " " << phase << " " << before / 1000 << "/" << truth / 1000 << "/" << after / 1000;
    }
    return truth;
  };
  // Playing until the sink has started on the stream (an idle null sink first ends its long block).
  std::int64_t truth = step(true, "start");
  for (int tick = 0; tick < 1000 && truth > 100000; ++tick) truth = step(true, "start");
  ASSERT_GE(truth, 0);
  // Starved: the render side stalls until the server says it ran dry.
  for (int tick = 0; tick < 1000 && stream->underflows() == 0; ++tick) step(false, "stall");
  ASSERT_GT(stream->underflows(), 0u);
  // Refilled in bursts: a stall of 80 ms every 250 ms, then one burst.
  for (int tick = 0; tick < 150; ++tick) step(tick % 25 >= 8, "bursts");
  EXPECT_EQ(off, 0) << off << " of " << compared << " readings off (ours/server/ours in ms):" << misses.str();
}

// Callers on several threads while the server goes: each one's wait lets the others in, and one
// of them may drop the connection the waiting one was listing on. Nobody may ask a dropped one.
TEST_F(PulseAudio, CallersOnSeveralThreadsOutliveTheServerGoing) {
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      while (!stop) {
        int volume = 0;
        bool muted = false;
        if (t % 2) service().devices(Target::Sink);
        else service().volume(Target::Sink, "vsink", &volume) || service().mute(Target::Source, "vsrc", &muted);
        ++calls;
      }
    });
  }
  while (calls < 200) std::this_thread::yield();
  pulse.stopDaemon();
  const int before = calls;
  while (calls < before + 200) std::this_thread::yield();
  stop = true;
  for (auto& c : callers) c.join();
  AudioError error = AudioError::None;
  EXPECT_TRUE(service().devices(Target::Sink, &error).empty());
  EXPECT_NE(error, AudioError::None);
}

}  // namespace
}  // namespace kst::platform::audio
