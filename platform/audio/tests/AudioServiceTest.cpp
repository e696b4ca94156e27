// The audio service's shared rules (text cuts, volume scale, lists and events) and the
// scriptable fake that the engine's tests run on.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/audio/AudioDeviceTable.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeClock.h"

namespace kst::platform::audio {
namespace {

using Kind = AudioEvent::Kind;

// Keeps a copy of each event in arrival order, with no lock or wait. The tests read the vector
// straight after the calls that raise events, so they rely on the event having been delivered by
// the time the call returns.
struct Recorder : AudioEventListener {
  std::vector<AudioEvent> events;
  void onAudioEvent(const AudioEvent& e) override { events.push_back(e); }
};

// Reduces a list to its identifiers so that one comparison checks membership and order together.
std::vector<std::string> ids(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.identifier);
  return out;
}

AudioDevice device(const std::string& id, int volume = 255) {
  AudioDevice d;
  d.identifier = id;
  d.name = id + " name";
  d.volume = volume;
  return d;
}

// The limit counts bytes, not characters, and a character that would cross it is dropped whole.
// With 126 letters and the two-byte é the text is 128 bytes; byte 127 would be half of é, so the
// cut falls back to 126. With 125 letters it ends exactly at 127 and stays. If even the first
// character does not fit, the result is empty.
TEST(AudioServiceRules, CutOnCharacterNeverSplitsOne) {
  const std::string e2 = "\xc3\xa9";          // é
  const std::string e3 = "\xe2\x82\xac";      // €
  const std::string e4 = "\xf0\x9f\x8e\xa7";  // headphones
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t expected;
  } cases[] = {
      {std::string(127, 'a'), 127, 127},
      {std::string(200, 'a'), 127, 127},
      {std::string(126, 'a') + e2, 127, 126},
      {std::string(125, 'a') + e2, 127, 127},
      {std::string(125, 'a') + e3, 127, 125},
      {std::string(124, 'a') + e4, 127, 124},
      {std::string(123, 'a') + e4, 127, 127},
      {e3 + e3, 1, 0},
      {"", 127, 0},
  };
  for (const auto& c : cases) {
    const std::string cut = cutOnCharacter(c.text, c.max);
    EXPECT_EQ(cut.size(), c.expected) << c.text.size();
    // The right size alone would not show that the leading bytes were kept, so the cut is also
    // compared with the start of the text.
    EXPECT_EQ(c.text.compare(0, cut.size(), cut), 0);
  }
}

TEST(AudioServiceRules, VolumeScaleRoundTrips) {
  constexpr std::uint32_t kNormal = 0x10000;
  EXPECT_EQ(toServerVolume(0, kNormal), 0u);
  EXPECT_EQ(toServerVolume(255, kNormal), kNormal);
  EXPECT_EQ(toServerVolume(300, kNormal), kNormal);
  EXPECT_EQ(toServerVolume(-4, kNormal), 0u);
  // Half of the scale is 127.5 and must round up to 128; truncation would give 127.
  EXPECT_EQ(fromServerVolume(kNormal / 2, kNormal), 128);  // 50 %
  EXPECT_EQ(fromServerVolume(kNormal * 3, kNormal), 255);  // boosted above 100 %
  // Rounding matters here too: 1 becomes about 257 on the server's scale, and 257 * 255 / 65536 is
  // just under 1, which truncation would turn into 0.
  for (int v = 0; v <= 255; ++v) EXPECT_EQ(fromServerVolume(toServerVolume(v, kNormal), kNormal), v);
}

TEST(AudioServiceRules, ListsPutDefaultsFirstAndHideOtherMonitors) {
  AudioDeviceTable table;
  table.sinks = {device("a"), device("b")};
  AudioDevice monitorA = device("a.monitor"), monitorB = device("b.monitor");
  monitorA.isMonitor = monitorB.isMonitor = true;
  table.sources = {device("mic"), monitorA, monitorB};
  table.defaultSink = "b";
  table.defaultSource = "mic";
  EXPECT_EQ(ids(table.visible(Target::Sink)), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(table.visible(Target::Sink)[0].isDefault);
  EXPECT_EQ(ids(table.visible(Target::Source)), std::vector<std::string>{"mic"});
  // A monitor is listed once it is the default source, and then comes first; a.monitor stays
  // hidden.
  table.defaultSource = "b.monitor";
  EXPECT_EQ(ids(table.visible(Target::Source)), (std::vector<std::string>{"b.monitor", "mic"}));
}

TEST(AudioServiceRules, DiffGivesOneEventPerListedChange) {
  AudioDeviceTable before;
  before.sinks = {device("a"), device("b")};
  before.defaultSink = "a";
  AudioDeviceTable after = before;
  after.sinks = {device("a", 100), device("c")};
  after.sinks[0].mute = true;
  AudioDevice monitor = device("c.monitor");
  monitor.isMonitor = true;
  after.sources = {monitor};  // not listed: no event
  after.defaultSink = "c";
  // Events come grouped by kind: removals, additions, the default, then volume and mute. The new
  // sink c raises Added but no volume event, and the volume and mute changes of a are reported
  // separately.
  const auto events = diffDeviceTables(before, after);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].kind, Kind::Removed);
  EXPECT_EQ(events[0].identifier, "b");
  EXPECT_EQ(events[1].kind, Kind::Added);
  EXPECT_EQ(events[1].identifier, "c");
  EXPECT_EQ(events[2].kind, Kind::DefaultChanged);
  EXPECT_EQ(events[2].identifier, "c");
  EXPECT_EQ(events[3].kind, Kind::VolumeChanged);
  EXPECT_EQ(events[3].volume, 100);
  EXPECT_EQ(events[4].kind, Kind::MuteChanged);
  EXPECT_TRUE(events[4].mute);
  EXPECT_TRUE(diffDeviceTables(after, after).empty());
}

class FakeAudio : public ::testing::Test {
 protected:
  FakeAudio() {
    audio.addDevice(Target::Sink, device("spk"));
    // The last argument ties the source to the sink it monitors. That also keeps it out of the
    // source list, although device() leaves isMonitor unset.
    audio.addDevice(Target::Source, device("spk.monitor"), "spk");
    audio.addDevice(Target::Source, device("mic"));
    audio.setDefault(Target::Sink, "spk");
    audio.setDefault(Target::Source, "mic");
  }
  // Must stay declared before audio, which is built from it: members are constructed in this order
  // and destroyed in reverse.
  FakeClock clock;
  FakeAudioService audio{clock};
};

TEST_F(FakeAudio, IsTheProcessServiceWhileItLives) {
  EXPECT_EQ(&audioService(), &audio);
  EXPECT_EQ(ids(audioService().devices(Target::Source)), std::vector<std::string>{"mic"});
}

TEST_F(FakeAudio, StreamsRunOnTheInjectedClockAndAMonitorHearsItsSink) {
  auto speaker = audio.openPlayback("", nullptr);
  auto loop = audio.openCapture("spk.monitor", nullptr);
  auto mic = audio.openCapture("mic", nullptr);
  ASSERT_TRUE(speaker && loop && mic);
  EXPECT_EQ(speaker->sink(), "spk");
  // Starts at 1, so no sample of the ramp can be mistaken for silence.
  std::vector<std::int16_t> ramp(640);
  std::iota(ramp.begin(), ramp.end(), 1);
  EXPECT_EQ(speaker->writable(), 640u);  // the 40 ms target
  EXPECT_EQ(speaker->write(ramp), 640u);
  EXPECT_EQ(speaker->write(ramp), 0u);
  // The 640 queued samples last 40 ms at 16 samples per ms; the fake reports another 10 ms on top.
  EXPECT_EQ(speaker->latencyUs(), 40000 + 10000);
  const std::int16_t spoken[] = {7, 8, 9};
  audio.feed("mic", spoken);

  // Writing and feeding alone deliver nothing; capture fills only as the clock advances.
  EXPECT_EQ(loop->available(), 0u);
  clock.advanceMs(40);
  std::vector<std::int16_t> heard(1000);
  ASSERT_EQ(loop->read(heard), 640u);
  EXPECT_TRUE(std::equal(ramp.begin(), ramp.end(), heard.begin()));
  ASSERT_EQ(mic->read(heard), 640u);  // the fed samples, then silence
  EXPECT_EQ(heard[0], 7);
  EXPECT_EQ(heard[2], 9);
  EXPECT_EQ(heard[3], 0);
  EXPECT_EQ(speaker->underflows(), 0u);
  // The queue ran dry exactly at 40 ms, which is not yet an underflow. These 10 ms find nothing to
  // play, so one is counted, and the played record grows by 160 samples to 800.
  clock.advanceMs(10);
  EXPECT_EQ(speaker->underflows(), 1u);
  EXPECT_EQ(audio.played("spk").size(), 800u);
  // Unread capture is bounded at 1 s; the oldest samples go.
  clock.advanceMs(2000);
  EXPECT_EQ(mic->available(), 16000u);
  // The microphone was last read at 40 ms. The 10 ms and 2000 ms since then bring 160 + 32000
  // samples; 16000 are kept and 16160 dropped.
  EXPECT_EQ(mic->overflowSamples(), 160u + 16000u);
}

TEST_F(FakeAudio, ChangesRaiseEventsAndRemovalEndsStreams) {
  Recorder recorder;
  audio.addListener(&recorder);
  auto capture = audio.openCapture("mic", nullptr);
  auto playback = audio.openPlayback("spk", nullptr);
  audio.changeVolume(Target::Sink, "spk", 128);
  audio.changeVolume(Target::Sink, "spk", 128);  // no change, no event
  EXPECT_TRUE(audio.setMute(Target::Source, "mic", true));
  EXPECT_TRUE(playback->setVolume(64));
  audio.addDevice(Target::Sink, device("usb"));
  audio.setDefault(Target::Sink, "usb");
  // The microphone is also the default source, so its removal raises two events: Removed, then
  // DefaultChanged with an empty identifier as no source is left to take over.
  audio.removeDevice(Target::Source, "mic");
  EXPECT_TRUE(capture->failed());
  EXPECT_FALSE(playback->failed());
  // The third entry is the stream's own volume change. It carries the identifier of its sink, so
  // only the target and stream id checked below tell it from a change of the sink.
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::VolumeChanged, "spk"}, {Kind::MuteChanged, "mic"}, {Kind::VolumeChanged, "spk"},
      {Kind::Added, "usb"},         {Kind::DefaultChanged, "usb"}, {Kind::Removed, "mic"},
      {Kind::DefaultChanged, ""}};
  ASSERT_EQ(recorder.events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder.events[i].kind, expected[i].first) << i;
    EXPECT_EQ(recorder.events[i].identifier, expected[i].second) << i;
  }
  EXPECT_EQ(recorder.events[2].target, Target::Stream);
  EXPECT_EQ(recorder.events[2].stream, playback->id());
  EXPECT_EQ(recorder.events[2].volume, 64);
  // The recorder is a local that dies before the fixture's service, so it has to be unregistered
  // here; the change that follows shows that it hears nothing more.
  audio.removeListener(&recorder);
  audio.changeVolume(Target::Sink, "spk", 1);
  EXPECT_EQ(recorder.events.size(), expected.size());
}

TEST_F(FakeAudio, FailedOpensSayWhy) {
  AudioError error = AudioError::None;
  EXPECT_EQ(audio.openCapture("nothing", &error), nullptr);
  EXPECT_EQ(error, AudioError::NoEntity);
  // Arms a single failure: the next open reports it although the sink exists, and the one after
  // succeeds and resets the error to None.
  audio.failNextOpen(AudioError::AccessDenied);
  EXPECT_EQ(audio.openPlayback("spk", &error), nullptr);
  EXPECT_EQ(error, AudioError::AccessDenied);
  EXPECT_NE(audio.openPlayback("spk", &error), nullptr);
  EXPECT_EQ(error, AudioError::None);
  // While unreachable, the service refuses opens, lists no devices and cannot read a volume, even
  // though spk was never removed.
  audio.setReachable(false);
  EXPECT_EQ(audio.openCapture("mic", &error), nullptr);
  EXPECT_EQ(error, AudioError::ConnectionRefused);
  EXPECT_TRUE(audio.devices(Target::Sink).empty());
  int volume = 0;
  EXPECT_FALSE(audio.volume(Target::Sink, "spk", &volume));
}

}  // namespace
}  // namespace kst::platform::audio
