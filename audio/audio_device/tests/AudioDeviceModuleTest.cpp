// The device module over the scripted sound server, both threads stepped by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_device/audio_device_buffer.h"
#include "audio/audio_device/audio_device_impl.h"
#include "audio/audio_device/tests/AudioDeviceTestSupport.h"
#include "audio/system_wrappers/trace.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/include/voe_hardware.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/audio/PlaybackSessions.h"
#include "platform/fake/FakeClock.h"

namespace webrtc {
namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::AudioError;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;

AudioDevice device(const std::string& id) {
  AudioDevice d;
  d.identifier = id;
  d.name = id + " name";
  d.volume = 255;
  return d;
}

class FakeDevices : public ::testing::Test {
 protected:
  FakeDevices() {
    audio.addDevice(Target::Sink, device("spk"));
    audio.addDevice(Target::Source, device("spk.monitor"), "spk");
    audio.addDevice(Target::Source, device("mic"));
    audio.setDefault(Target::Sink, "spk");
    audio.setDefault(Target::Source, "mic");
  }
  void run(int tenMsSteps) {
    for (int i = 0; i < tenMsSteps; ++i) {
      clock.advanceMs(10);
      adm.Process();
    }
  }
  kst::platform::FakeClock clock;
  FakeAudioService audio{clock};
  AudioDeviceModuleImpl adm{0, AudioDeviceModule::kWindowsWaveAudio, clock, false};
};

// The loop check itself: an underflow's silence where the check starts must not hide the
// sequence (a loaded machine's sink ran dry just there), nor count as sound.
TEST(LoopCheck, SilenceWhereTheCheckStartsMovesTheStartToTheNextWholeFrame) {
  test::SequenceTransport transport;
  std::vector<std::int16_t> played(300 * 160);
  std::uint32_t out = 0;
  transport.NeedMorePlayData(static_cast<std::uint32_t>(played.size()), 2, 1, 16000, played.data(), out);
  std::uint32_t level = 0;
  for (std::size_t f = 0; f + 1 < 300; ++f) {
    std::vector<std::int16_t> heard(played.begin() + static_cast<std::ptrdiff_t>(f * 160),
                                    played.begin() + static_cast<std::ptrdiff_t>((f + 1) * 160));
    if (f == 100) std::fill(heard.begin() + 40, heard.end(), 0);  // the sink ran dry in the first frame checked
    if (f == 101) std::fill(heard.begin(), heard.end(), 0);
    transport.RecordedDataIsAvailable(heard.data(), 160, 2, 1, 16000, 0, 0, 0, false, level);
  }
  const test::LoopCheck check = test::checkLoop(transport, 100);
  EXPECT_TRUE(check.found);
  EXPECT_TRUE(check.inOrder);
  EXPECT_EQ(check.firstFrame, 102u);
  EXPECT_EQ(check.silentSamples, 120u + 160u);
  EXPECT_EQ(check.checkedSamples, 197u * 160u);
}

TEST_F(FakeDevices, PlayedSequenceComesBackFromTheMonitorWithTheReportedDelay) {
  audio.setDefault(Target::Source, "spk.monitor");
  // The monitor hears the sink's samples 30 ms before they are played: the total leaves that out.
  audio.setDeviceLatencyUs(30000);
  test::SequenceTransport transport;
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  run(1100);  // past one drift window
  const test::LoopCheck check = test::checkLoop(transport, 100);
  EXPECT_TRUE(check.found);
  EXPECT_TRUE(check.bitExact);
  EXPECT_GT(check.checkedSamples, 16000u * 9);
  EXPECT_LE(check.maxDelayErrorMs, 10.0);
  EXPECT_EQ(transport.recorded.back().drift, 0);  // the monitor runs on the sink's clock
  EXPECT_EQ(adm.platform_device().RenderGlitches(), 0u);
  std::uint16_t playout = 0, recording = 0;
  EXPECT_EQ(adm.PlayoutDelay(&playout), 0);
  EXPECT_EQ(adm.RecordingDelay(&recording), 0);
  EXPECT_GE(playout, 20);  // at least the render ring
  adm.RegisterAudioCallback(nullptr);
}

// The playout stream is this process's audio session from its opening to its closing.
TEST_F(FakeDevices, ThePlayoutStreamIsAnnouncedAsTheProcesssSession) {
  struct Sessions final : kst::platform::audio::PlaybackSessionObserver {
    std::vector<std::pair<std::string, bool>> heard;  // (sink, opened)
    void onPlaybackSessionOpened(kst::platform::audio::PlaybackStream* s) override { heard.emplace_back(s->sink(), true); }
    void onPlaybackSessionClosing(kst::platform::audio::PlaybackStream* s) override { heard.emplace_back(s->sink(), false); }
  } sessions;
  kst::platform::audio::addPlaybackSessionObserver(&sessions);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  EXPECT_EQ(sessions.heard, (std::vector<std::pair<std::string, bool>>{{"spk", true}}));
  ASSERT_EQ(adm.StopPlayout(), 0);
  EXPECT_EQ(sessions.heard, (std::vector<std::pair<std::string, bool>>{{"spk", true}, {"spk", false}}));
  ASSERT_EQ(adm.Terminate(), 0);
  EXPECT_EQ(sessions.heard.size(), 2u);
  kst::platform::audio::removePlaybackSessionObserver(&sessions);
}

TEST_F(FakeDevices, AnUnderflowRaisesThePlaybackTargetOnceAndPlayoutStaysWhole) {
  test::SequenceTransport transport;
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  run(100);
  std::uint16_t before = 0, after = 0;
  ASSERT_EQ(adm.PlayoutDelay(&before), 0);
  clock.advanceMs(120);  // the render thread held off past all it had queued
  run(100);
  ASSERT_EQ(adm.PlayoutDelay(&after), 0);
  EXPECT_EQ(after, before + 20);
  clock.advanceMs(50);  // within the raised target: no further underflow, no further raise
  run(100);
  ASSERT_EQ(adm.PlayoutDelay(&after), 0);
  EXPECT_EQ(after, before + 20);
  EXPECT_EQ(adm.platform_device().RenderGlitches(), 0u);
  adm.RegisterAudioCallback(nullptr);
}

// A render thread held off past all it had queued runs the steps it missed back to back, each
// asking the engine for its frame. What the sink played as silence meanwhile must not stay on as
// delay: the echo control's path would move by the stall each time.
TEST_F(FakeDevices, AfterAnUnderflowThePlayoutDelayComesBackToTheRaisedTarget) {
  audio.setDefault(Target::Source, "spk.monitor");
  test::SequenceTransport transport;
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  run(200);
  std::uint16_t before = 0, after = 0;
  ASSERT_EQ(adm.PlayoutDelay(&before), 0);
  clock.advanceMs(90);
  for (int i = 0; i < 9; ++i) adm.Process();
  const std::size_t resumed = transport.recorded.size();
  run(150);
  ASSERT_EQ(adm.PlayoutDelay(&after), 0);
  EXPECT_LE(after, before + 20 + 10);  // the raise and a frame
  // Nothing asked of the engine was lost, and from the first frames played after the silence on
  // the delay reported is the loop's (what the monitor heard before the silence cannot be told
  // from the new queue).
  EXPECT_TRUE(test::checkLoop(transport, 100).inOrder);
  const test::LoopCheck check = test::checkLoop(transport, resumed + 10);
  EXPECT_TRUE(check.found);
  EXPECT_LE(check.maxDelayErrorMs, 10.0);
  EXPECT_EQ(adm.platform_device().RenderGlitches(), 0u);
  adm.RegisterAudioCallback(nullptr);
}

// A sink that takes 40 ms at once must not make the engine's playout come in 40 ms bursts:
// its jitter buffer would read them as network jitter and stretch the far end's audio.
TEST_F(FakeDevices, ASinkTakingItsPeriodAtOnceIsStillAskedOneFrameEachStep) {
  audio.setPeriodMs(40);
  test::SequenceTransport transport;
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  run(50);
  std::vector<std::size_t> asked;
  for (int i = 0; i < 300; ++i) {
    const std::size_t before = transport.rendered.size();
    run(1);
    asked.push_back(transport.rendered.size() - before);
  }
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 160u), 300);
  EXPECT_EQ(adm.platform_device().RenderGlitches(), 0u);
  // No underflow: the sink played the sequence whole.
  const std::vector<std::int16_t> played = audio.played("spk");
  const auto first = std::find_if(played.begin(), played.end(), [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, played.end());
  const std::size_t heard = static_cast<std::size_t>(played.end() - first);
  ASSERT_GT(heard, 16000u * 3);
  EXPECT_TRUE(std::equal(first, played.end(), transport.rendered.begin()));
  adm.RegisterAudioCallback(nullptr);
}

TEST_F(FakeDevices, DeviceSelectionChecksTheIndexAgainstTheLastList) {
  ASSERT_EQ(adm.Init(), 0);
  EXPECT_EQ(adm.SetRecordingDevice(0), -1);  // nothing counted yet
  ASSERT_EQ(adm.RecordingDevices(), 1);
  EXPECT_EQ(adm.SetRecordingDevice(1), -1);
  EXPECT_EQ(adm.SetRecordingDevice(0), 0);
  ASSERT_EQ(adm.PlayoutDevices(), 1);
  EXPECT_EQ(adm.SetPlayoutDevice(0), 0);
  EXPECT_EQ(adm.SetPlayoutDevice(UINT16_MAX), -1);
}

// The speaker moved mid-call: the microphone and the new sink run on clocks that agree, so
// every drift reported to the echo control stays near 0, also for the window the move falls in.
TEST_F(FakeDevices, ASpeakerMovedMidCallLeavesTheDriftNearZero) {
  audio.addDevice(Target::Sink, device("spk2"));
  test::SequenceTransport transport;
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  run(1500);  // into the second window
  ASSERT_EQ(adm.StopPlayout(), 0);
  ASSERT_EQ(adm.PlayoutDevices(), 2);
  ASSERT_EQ(adm.SetPlayoutDevice(1), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  run(3000);
  std::int32_t worst = 0;
  std::string seen;
  for (std::size_t i = 0; i < transport.recorded.size(); ++i) {
    const std::int32_t drift = transport.recorded[i].drift;
    if (i > 0 && drift != transport.recorded[i - 1].drift) seen += std::to_string(drift) + " ";
    if (std::abs(drift) > std::abs(worst)) worst = drift;
  }
  EXPECT_LE(std::abs(worst), 160) << seen;  // a frame: the sink starts once its prebuffer is queued
  adm.RegisterAudioCallback(nullptr);
}

// The device threads run real-time, the sound server does not: on a busy machine its answers
// take 50 ms and more. A server that does not answer the once-a-second volume read holds the
// microphone level back, never the captured frames.
TEST(DeviceThreads, AServerSlowToAnswerDoesNotHoldTheCapturedFrames) {
  FakeAudioService audio{kst::platform::clock()};
  audio.addDevice(Target::Source, device("mic"));
  audio.setDefault(Target::Source, "mic");
  audio.feed("mic", std::vector<std::int16_t>(kst::platform::audio::kSampleRateHz * 20, 1000));
  test::SequenceTransport transport;
  AudioDeviceModuleImpl adm{0, AudioDeviceModule::kWindowsWaveAudio, kst::platform::clock(), true};
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  audio.holdAnswers(true);
  // 150 frames: past a volume read (each 100 frames). Bounded: a held thread delivers none.
  const auto frames = [&] {
    std::lock_guard lock(transport.mutex);
    return transport.recorded.size();
  };
  const auto start = frames();
  for (int i = 0; i < 1000 && frames() < start + 150; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto delivered = frames() - start;
  audio.holdAnswers(false);
  EXPECT_GE(delivered, 150u);
  adm.StopRecording();
  adm.RegisterAudioCallback(nullptr);
}

// A late render step ran the stream dry, and the render step raises the stream's target, which
// the server answers late on a busy machine: the capture step goes on meanwhile.
TEST(DeviceThreads, ATargetRaiseTheServerAnswersLateDoesNotHoldTheCapturedFrames) {
  kst::platform::FakeClock clock;
  FakeAudioService audio{clock};
  audio.addDevice(Target::Sink, device("spk"));
  audio.addDevice(Target::Source, device("mic"));
  audio.setDefault(Target::Sink, "spk");
  audio.setDefault(Target::Source, "mic");
  test::SequenceTransport transport;
  AudioDeviceModuleImpl adm{0, AudioDeviceModule::kWindowsWaveAudio, clock, true};
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  const auto counted = [&](auto count) {
    std::lock_guard lock(transport.mutex);
    return count();
  };
  const auto frames = [&] { return counted([&] { return transport.recorded.size(); }); };
  // Bounded: a held thread delivers none.
  const auto waitUntil = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  waitUntil([&] { return counted([&] { return transport.rendered.size(); }) >= 2 * kst::platform::audio::kSamplesPer10Ms; });
  audio.holdAnswers(true);
  clock.advanceMs(500);  // the stream runs dry
  ASSERT_TRUE(audio.waitForHeldCalls(1));  // the raise waits for the server's answer
  const auto start = frames();
  clock.advanceMs(500);  // 50 frames more to capture
  waitUntil([&] { return frames() >= start + 50; });
  const auto delivered = frames() - start;
  audio.holdAnswers(false);
  EXPECT_GE(delivered, 50u);
  adm.StopRecording();
  adm.StopPlayout();
  adm.RegisterAudioCallback(nullptr);
}

// Both threads held off for half a second: the stream ran dry and the sink played silence of
// its own, which it took from no one. That window measured the stall, not the clocks: the drift
// given to the echo control stays what the clocks say.
TEST_F(FakeDevices, AStallThatRunsTheStreamDryIsNoDrift) {
  test::SequenceTransport transport;
  adm.RegisterAudioCallback(&transport);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  run(1500);  // into the second window
  clock.advanceMs(500);
  run(2500);
  std::int32_t worst = 0;
  std::string seen;
  for (std::size_t i = 0; i < transport.recorded.size(); ++i) {
    const std::int32_t drift = transport.recorded[i].drift;
    if (i > 0 && drift != transport.recorded[i - 1].drift) seen += std::to_string(drift) + " ";
    if (std::abs(drift) > std::abs(worst)) worst = drift;
  }
  EXPECT_LE(std::abs(worst), 160) << seen;
  adm.RegisterAudioCallback(nullptr);
}

// The engine over this module: its observer, volume control and hardware interfaces.
class FakeEngine : public FakeDevices {
 protected:
  FakeEngine() {
    engine = VoiceEngine::Create();
    base = VoEBase::GetInterface(engine);
    hardware = VoEHardware::GetInterface(engine);
    volume = VoEVolumeControl::GetInterface(engine);
    base->Init(&adm);
    base->RegisterVoiceEngineObserver(observer);
  }
  ~FakeEngine() override {
    adm.StopRecording();
    adm.StopPlayout();
    base->DeRegisterVoiceEngineObserver();
    base->Terminate();
    volume->Release();
    hardware->Release();
    base->Release();
    VoiceEngine::Delete(engine);
  }
  void start() {
    ASSERT_EQ(adm.InitPlayout(), 0);
    ASSERT_EQ(adm.InitRecording(), 0);
    ASSERT_EQ(adm.StartPlayout(), 0);
    ASSERT_EQ(adm.StartRecording(), 0);
  }
  test::CountingObserver observer;
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  VoEHardware* hardware = nullptr;
  VoEVolumeControl* volume = nullptr;
};

TEST_F(FakeEngine, AudioErrorsReachTheObserverOncePerApiUntilTheMapIsReset) {
  using Reports = std::vector<std::pair<int, int>>;
  struct Step {
    const char* what;
    bool reporting;
    bool reset;
    AudioError error;
    Reports expected;  // all reports so far
  };
  const Step steps[] = {
      {"reporting off", false, false, AudioError::NoEntity, {}},
      {"first failure", true, false, AudioError::NoEntity, {{106, 2}}},
      {"same api again", true, false, AudioError::AccessDenied, {{106, 2}}},
      {"after a reset", true, true, AudioError::ConnectionRefused, {{106, 2}, {106, 6}}},
      {"reset, other error", true, true, AudioError::Invalid, {{106, 2}, {106, 6}, {106, 11}}},
      {"reset, unnamed error", true, true, AudioError::Other, {{106, 2}, {106, 6}, {106, 11}, {106, 1}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(hardware->EnableAudioErrorReporting(step.reporting), 0);
    EXPECT_EQ(hardware->AudioReportingIsEnabled(), step.reporting);
    if (step.reset) {
      EXPECT_EQ(hardware->ResetAudioErrorApiMap(), 0);
    }
    audio.failNextOpen(step.error);
    EXPECT_EQ(adm.InitRecording(), -1);
    EXPECT_EQ(observer.audio(), step.expected);
  }
  audio.failNextOpen(AudioError::NoEntity);
  EXPECT_EQ(adm.InitPlayout(), -1);
  EXPECT_EQ(observer.audio().back(), std::make_pair(206, 2));
  // No server is a failed listing, not an empty one; a reachable empty server is a list of none.
  audio.setReachable(false);
  EXPECT_EQ(adm.RecordingDevices(), -1);
  EXPECT_EQ(adm.PlayoutDevices(), -1);
  EXPECT_EQ(observer.audio(), (Reports{{106, 2}, {106, 6}, {106, 11}, {106, 1}, {206, 2}, {100, 6}, {200, 6}}));
  audio.setReachable(true);
  audio.removeDevice(Target::Source, "mic");
  audio.removeDevice(Target::Source, "spk.monitor");
  EXPECT_EQ(adm.RecordingDevices(), 0);
  EXPECT_EQ(observer.audio().size(), 7u);
}

// Our playback stream's volume is the speaker volume: a server that refuses to set or read it is
// a failed volume call, reported once each.
TEST_F(FakeEngine, AFailedSpeakerVolumeCallIsReported) {
  start();
  ASSERT_EQ(hardware->EnableAudioErrorReporting(true), 0);
  audio.killStreams("spk");
  std::uint32_t read = 0;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(adm.SetSpeakerVolume(100), -1);
    EXPECT_EQ(adm.SpeakerVolume(&read), -1);
  }
  EXPECT_EQ(observer.audio(), (std::vector<std::pair<int, int>>{{201, 1}, {202, 1}}));
}

// A transport that holds the capture thread inside its block until the render thread has had
// a frame, or until a generous bound.
class SlowCapture : public AudioTransport {
 public:
  std::int32_t RecordedDataIsAvailable(const void*, std::uint32_t, std::uint8_t, std::uint8_t, std::uint32_t,
                                       std::uint32_t, std::int32_t, std::uint32_t, bool, std::uint32_t&) override {
    std::unique_lock lock(m_);
    capturing_ = true;
    cv_.notify_all();
    renderedDuringCapture_ = cv_.wait_for(lock, std::chrono::seconds(2), [this] { return rendered_; });
    return 0;
  }
  std::int32_t NeedMorePlayData(std::uint32_t nSamples, std::uint8_t, std::uint8_t, std::uint32_t, void*,
                                std::uint32_t& out) override {
    out = nSamples;
    std::lock_guard lock(m_);
    rendered_ = true;
    cv_.notify_all();
    return 0;
  }
  void waitCapturing() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return capturing_; });
  }
  bool renderedDuringCapture() {
    std::lock_guard lock(m_);
    return renderedDuringCapture_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool capturing_ = false, rendered_ = false, renderedDuringCapture_ = false;
};

// The render thread is served while the capture thread is still inside its block.
TEST(AudioDeviceBufferThreads, RenderDoesNotWaitBehindCapture) {
  AudioDeviceBuffer buffer(0);
  SlowCapture transport;
  buffer.RegisterAudioCallback(&transport);
  std::vector<std::int16_t> frame(480, 0);
  std::thread capture([&] { buffer.DeliverRecordedData(frame.data(), 480, 0, 0, 0, 0, false); });
  transport.waitCapturing();
  std::vector<std::int16_t> played(480, 1);
  EXPECT_EQ(buffer.RequestPlayoutData(played.data(), 480), 480u);
  capture.join();
  EXPECT_TRUE(transport.renderedDuringCapture());
  buffer.RegisterAudioCallback(nullptr);
}

TEST(AudioErrorLayers, OnlyTheWaveLayerReports) {
  kst::platform::FakeClock clock;
  FakeAudioService audio{clock};
  AudioDeviceModuleImpl core{0, AudioDeviceModule::kWindowsCoreAudio, clock, false};
  EXPECT_EQ(core.EnableAudioErrorReporting(true), -1);  // forwarded even before Init
  EXPECT_FALSE(core.AudioErrorReporting());
  EXPECT_EQ(core.ResetAudioErrorApiMap(), -1);
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kPlatformDefaultAudio;
  EXPECT_EQ(core.ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, AudioDeviceModule::kLinuxPulseAudio);
}

TEST_F(FakeEngine, RuntimeFailuresAreReportedOnceEach) {
  start();
  run(20);
  audio.killStreams("spk");
  run(20);
  EXPECT_EQ(observer.count(kVoERuntimePlayError), 1);
  audio.removeDevice(Target::Source, "mic");
  run(20);
  EXPECT_EQ(observer.count(kVoERecordDeviceRemoved), 1);
  EXPECT_EQ(observer.count(kVoERuntimeRecordError), 0);
}

TEST_F(FakeEngine, MicrophoneIsTheSourceAndSpeakerOurStream) {
  start();
  EXPECT_EQ(volume->SetMicVolume(128), 0);
  int value = 0;
  ASSERT_TRUE(audio.volume(Target::Source, "mic", &value));
  EXPECT_EQ(value, 128);
  unsigned int read = 0;
  EXPECT_EQ(volume->GetMicVolume(read), 0);
  EXPECT_EQ(read, 128u);
  EXPECT_EQ(volume->SetInputMute(-1, true), 0);
  bool mute = false;
  ASSERT_TRUE(audio.mute(Target::Source, "mic", &mute));
  EXPECT_TRUE(mute);

  EXPECT_EQ(volume->SetSpeakerVolume(100), 0);
  EXPECT_EQ(volume->GetSpeakerVolume(read), 0);
  EXPECT_EQ(read, 100u);
  ASSERT_TRUE(audio.volume(Target::Sink, "spk", &value));
  EXPECT_EQ(value, 255);
  EXPECT_EQ(volume->SetMicVolume(256), -1);
  EXPECT_EQ(base->LastError(), kVoEInvalidArgument);
}

// The speaker endpoint is the sink itself, apart from our stream's own volume; the sink may
// change under us, so each call reads the server.
TEST_F(FakeEngine, SpeakerEndpointIsTheSink) {
  start();
  EXPECT_EQ(volume->SetSpeakerEndpointVolume(256), -1);
  EXPECT_EQ(base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(volume->SetSpeakerEndpointVolume(76), 0);
  int value = 0;
  ASSERT_TRUE(audio.volume(Target::Sink, "spk", &value));
  EXPECT_EQ(value, 76);
  unsigned int read = 0;
  EXPECT_EQ(volume->GetSpeakerVolume(read), 0);
  EXPECT_EQ(read, 255u);  // our stream kept its own
  audio.changeVolume(Target::Sink, "spk", 0);
  EXPECT_EQ(volume->GetSpeakerEndpointVolume(read), 0);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(volume->SetSpeakerEndpointMute(true), 0);
  bool mute = false;
  ASSERT_TRUE(audio.mute(Target::Sink, "spk", &mute));
  EXPECT_TRUE(mute);
  audio.changeMute(Target::Sink, "spk", false);
  EXPECT_EQ(volume->GetSpeakerEndpointMute(mute), 0);
  EXPECT_FALSE(mute);
  // A sink that went away is a failure, not a default.
  audio.removeDevice(Target::Sink, "spk");
  EXPECT_EQ(volume->GetSpeakerEndpointVolume(read), -1);
  EXPECT_EQ(volume->SetSpeakerEndpointMute(false), -1);
}

// Hands one channel's packets to another, as a call's transport would hand them to the peer.
class IntoChannel final : public Transport {
 public:
  IntoChannel(VoENetwork& network, int to) : network_(network), to_(to) {}
  int SendPacket(int, const void* data, std::size_t length) override {
    return network_.ReceivedRTPPacket(to_, data, length) == 0 ? static_cast<int>(length) : -1;
  }
  int SendRTCPPacket(int, const void*, std::size_t length) override { return static_cast<int>(length); }

 private:
  VoENetwork& network_;
  const int to_;
};

TEST_F(FakeEngine, TheMicrophoneGoesOutOnASendingChannelAndAPlayingChannelIsHeard) {
  VoECodec* codec = VoECodec::GetInterface(engine);
  VoENetwork* network = VoENetwork::GetInterface(engine);
  const int sender = base->CreateChannel(), receiver = base->CreateChannel(), idle = base->CreateChannel();
  CodecInst pcmu;
  ASSERT_TRUE(SendCodecFor(0, pcmu));
  ASSERT_EQ(codec->SetSendCodec(sender, pcmu), 0);
  IntoChannel transport(*network, receiver);
  ASSERT_EQ(network->RegisterExternalTransport(sender, transport), 0);
  std::vector<std::int16_t> tone(16000);  // 1 s of 500 Hz
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 500 * static_cast<double>(i) / 16000));
  }
  audio.feed("mic", tone);

  EXPECT_FALSE(adm.Recording());
  ASSERT_EQ(base->StartSend(sender), 0);
  EXPECT_TRUE(adm.Recording());
  ASSERT_EQ(base->StartPlayout(receiver), 0);
  ASSERT_EQ(base->StartPlayout(idle), 0);  // nothing received: adds silence
  EXPECT_TRUE(adm.Playing());
  run(100);

  // The last half second played: the tone at its level, through PCMU and back.
  const std::vector<std::int16_t> played = audio.played("spk");
  ASSERT_GE(played.size(), 8000u);
  double energy = 0;
  int crossings = 0;
  for (std::size_t i = played.size() - 8000; i < played.size(); ++i) {
    energy += static_cast<double>(played[i]) * played[i];
    crossings += (played[i - 1] < 0) != (played[i] < 0);
  }
  EXPECT_NEAR(std::sqrt(energy / 8000), 8000 / std::numbers::sqrt2, 300);
  EXPECT_NEAR(crossings, 500, 5);

  EXPECT_EQ(base->StopSend(sender), 0);
  EXPECT_FALSE(adm.Recording());
  EXPECT_EQ(base->StopPlayout(receiver), 0);
  EXPECT_TRUE(adm.Playing());  // the idle channel still plays
  EXPECT_EQ(base->DeleteChannel(idle), 0);
  EXPECT_FALSE(adm.Playing());
  network->DeRegisterExternalTransport(sender);
  network->Release();
  codec->Release();
}

TEST_F(FakeEngine, StartSendFailsWhenTheDeviceCannotRecord) {
  const int channel = base->CreateChannel();
  audio.failNextOpen(AudioError::NoEntity);
  EXPECT_EQ(base->StartSend(channel), -1);
  EXPECT_EQ(base->LastError(), kVoEAudioDeviceModuleError);
  EXPECT_FALSE(adm.Recording());
  EXPECT_EQ(base->StartSend(channel), 0);  // the device opens this time
  EXPECT_TRUE(adm.Recording());
}

}  // namespace
}  // namespace webrtc
