// The engine's capture side end to end on a scripted sound server: recordings of the
// microphone, a channel's playout and the mix; key presses from the keyboard's keymap through
// the device into the typing detection and the observer's warning; and the microphone volume
// passed by the device to the gain control and back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/audio_coding/include/g711.h"
#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/tests/EngineFixture.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeKeyState.h"
#include "platform/fake/ScratchDir.h"

namespace webrtc {
namespace {

using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;
using test::Engine;
using test::MemoryStream;
using test::Tone;

std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::vector<std::int16_t> Pcm16(const std::vector<std::uint8_t>& b, std::size_t from) {
  std::vector<std::int16_t> pcm;
  for (std::size_t i = from; i + 1 < b.size(); i += 2) pcm.push_back(static_cast<std::int16_t>(Le16(b, i)));
  return pcm;
}

class Observer final : public VoiceEngineObserver {
 public:
  void CallbackOnError(int channel, int errCode) override {
    std::lock_guard lock(mutex_);
    errors_.emplace_back(channel, errCode);
  }
  void CallbackOnAudioError(int, int) override {}
  std::vector<std::pair<int, int>> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, int>> errors_;
};

class VoiceCaptureTest : public ::testing::Test {
 protected:
  VoiceCaptureTest() {
    test::AddMicAndSpeaker(sound);
  }
  void Run(Engine& e, int steps) {
    for (int i = 0; i < steps; ++i) {
      clock.advanceMs(10);
      e.adm.Process();
    }
  }

  kst::platform::FakeClock clock;
  FakeAudioService sound{clock};
  kst::platform::ScratchDir dir{"voe-file"};
};

// 440 Hz crossings and level of a recording, against the 10000-amplitude tone fed in.
void ExpectTone(const std::vector<std::int16_t>& pcm, int rate) {
  ASSERT_GE(pcm.size(), static_cast<std::size_t>(rate / 4));
  const std::size_t from = pcm.size() / 4;  // past the resampler's start
  const std::size_t n = static_cast<std::size_t>(rate / 5);
  int crossings = 0;
  double power = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    power += double(pcm[i]) * pcm[i];
  }
  EXPECT_NEAR(crossings, 2 * 440 / 5, 3);
  EXPECT_NEAR(std::sqrt(power / double(n)), 10000 / std::sqrt(2.0), 300);
}

TEST_F(VoiceCaptureTest, TheMicrophoneIsRecordedInEachFormatWhileTheDeviceRecordsForIt) {
  struct Row {
    const char* what;
    std::optional<CodecInst> codec;
    std::uint16_t formatCode;  // 0: raw PCM, no header
    int rate;
  };
  const auto codec = [](const char* name, int freq) {
    CodecInst c;
    std::snprintf(c.plname, sizeof c.plname, "%s", name);
    c.plfreq = freq;
    c.channels = 1;
    return c;
  };
  const Row rows[] = {
      {"raw", std::nullopt, 0, 16000},
      {"L16 16 kHz", codec("L16", 16000), 1, 16000},
      {"L16 8 kHz", codec("l16", 8000), 1, 8000},
      {"L16 32 kHz", codec("L16", 32000), 1, 32000},
      {"PCMU", codec("PCMU", 8000), 7, 8000},
      {"PCMA", codec("PCMA", 8000), 6, 8000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Engine e{clock, false};
    const std::vector<std::int16_t> tone = Tone(0.5, 10000);
    sound.feed("mic", tone);
    const std::string path = (dir / "mic.rec").string();
    CodecInst compression = row.codec.value_or(CodecInst{});
    ASSERT_EQ(e.file->StartRecordingMicrophone(path.c_str(), row.codec ? &compression : nullptr), 0);
    EXPECT_TRUE(e.adm.Recording());  // no channel sends: the recording runs the device
    Run(e, 50);
    ASSERT_EQ(e.file->StopRecordingMicrophone(), 0);
    EXPECT_FALSE(e.adm.Recording());

    const std::vector<std::uint8_t> file = ReadFile(path);
    std::vector<std::int16_t> pcm;
    if (row.formatCode == 0) {
      pcm = Pcm16(file, 0);
      ASSERT_EQ(pcm.size(), tone.size());
      EXPECT_EQ(pcm, tone);  // nothing processes the audio: it is what the microphone gave
    } else {
      ASSERT_GE(file.size(), 44u);
      EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
      EXPECT_EQ(Le32(file, 4), file.size() - 8);
      EXPECT_EQ(Le16(file, 20), row.formatCode);
      EXPECT_EQ(Le16(file, 22), 1);
      EXPECT_EQ(Le32(file, 24), std::uint32_t(row.rate));
      EXPECT_EQ(Le32(file, 40), file.size() - 44);
      const bool g711 = row.formatCode != 1;
      EXPECT_EQ(Le32(file, 40), std::uint32_t(row.rate / 2 * (g711 ? 1 : 2)));  // 0.5 s
      if (g711) {
        for (std::size_t i = 44; i < file.size(); ++i) {
          pcm.push_back(row.formatCode == 7 ? UlawToLinear(file[i]) : AlawToLinear(file[i]));
        }
      } else {
        pcm = Pcm16(file, 44);
      }
    }
    ExpectTone(pcm, row.rate);
  }
}

TEST_F(VoiceCaptureTest, RecordingCallsRefuseWhatTheyCannotDo) {
  Engine e{clock, false};
  CodecInst g722;
  ASSERT_TRUE(SendCodecFor(9, g722));
  const std::string path = (dir / "x.wav").string();
  EXPECT_EQ(e.file->StartRecordingMicrophone(path.c_str(), &g722), -1);
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);
  CodecInst stereo;
  std::snprintf(stereo.plname, sizeof stereo.plname, "L16");
  stereo.plfreq = 16000;
  stereo.channels = 2;
  EXPECT_EQ(e.file->StartRecordingPlayout(e.channel, path.c_str(), &stereo), -1);
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(e.file->StartRecordingMicrophone((dir / "no" / "such.pcm").string().c_str()), -1);
  EXPECT_EQ(e.base->LastError(), kVoEBadFile);
  EXPECT_EQ(e.file->StartRecordingMicrophone(static_cast<OutStream*>(nullptr)), -1);
  EXPECT_EQ(e.file->StartRecordingPlayout(e.channel + 1, path.c_str()), -1);
  EXPECT_EQ(e.base->LastError(), kVoEChannelNotFound);
  EXPECT_EQ(e.file->StopRecordingPlayout(e.channel + 1), -1);
  EXPECT_FALSE(e.adm.Recording());  // nothing failed half-way leaves the device running

  // A second start keeps the first recording; the size limit holds, header included.
  sound.feed("mic", Tone(1.0, 10000));
  ASSERT_EQ(e.file->StartRecordingMicrophone(path.c_str(), nullptr, 3300), 0);
  EXPECT_EQ(e.file->StartRecordingMicrophone((dir / "second.pcm").string().c_str()), 0);
  Run(e, 100);
  EXPECT_EQ(e.file->StopRecordingMicrophone(), 0);
  EXPECT_EQ(ReadFile(path).size(), 3200u);  // whole 10 ms frames within the limit
  EXPECT_FALSE(std::filesystem::exists(dir / "second.pcm"));
  EXPECT_EQ(e.file->StopRecordingMicrophone(), 0);  // none running: a warning only

  e.base->Terminate();
  EXPECT_EQ(e.file->StartRecordingMicrophone(path.c_str()), -1);
  EXPECT_EQ(e.base->LastError(), kVoENotInitialized);
}

// B plays A's tone; B's channel and its mix are recorded into callers' streams. What they hold
// is what B's speaker got; output mute reaches the channel's recording.
TEST_F(VoiceCaptureTest, PlayoutRecordingsHoldWhatIsPlayed) {
  Engine a{clock, false};
  Engine b{clock, false};
  CodecInst opus;
  ASSERT_TRUE(SendCodecFor(120, opus));
  ASSERT_EQ(a.codec->SetSendCodec(a.channel, opus), 0);
  test::InMemoryTransport transport(*b.network, b.channel);
  ASSERT_EQ(a.network->RegisterExternalTransport(a.channel, transport), 0);
  sound.feed("mic", Tone(1.0, 10000));
  ASSERT_EQ(a.base->StartSend(a.channel), 0);
  ASSERT_EQ(b.base->StartPlayout(b.channel), 0);
  MemoryStream channelStream, mixStream;
  CodecInst l16;
  std::snprintf(l16.plname, sizeof l16.plname, "L16");
  l16.plfreq = 16000;
  l16.channels = 1;
  const std::size_t mark = sound.played("spk").size();
  ASSERT_EQ(b.file->StartRecordingPlayout(b.channel, &channelStream), 0);
  ASSERT_EQ(b.file->StartRecordingPlayout(-1, &mixStream, &l16), 0);
  auto step = [&](int steps) {
    for (int i = 0; i < steps; ++i) {
      clock.advanceMs(10);
      a.adm.Process();
      b.adm.Process();
    }
  };
  step(50);
  ASSERT_EQ(b.volume->SetOutputMute(b.channel, true), 0);
  step(20);
  ASSERT_EQ(b.file->StopRecordingPlayout(b.channel), 0);
  ASSERT_EQ(b.file->StopRecordingPlayout(-1), 0);

  const std::vector<std::int16_t> played = sound.played("spk");
  const std::vector<std::int16_t> heard(played.begin() + static_cast<std::ptrdiff_t>(mark), played.end());
  const std::vector<std::int16_t> channelPcm = Pcm16(channelStream.data(), 0);
  const std::vector<std::uint8_t> mixBytes = mixStream.data();
  ASSERT_GE(mixBytes.size(), 44u);
  EXPECT_EQ(Le32(mixBytes, 40), 0xFFFFFFFFu);  // the stream cannot rewind: open-ended sizes
  const std::vector<std::int16_t> mixPcm = Pcm16(mixBytes, 44);
  ASSERT_GE(channelPcm.size(), 70u * 160);
  EXPECT_EQ(channelPcm, mixPcm);  // one channel: the mix is that channel
  // The speaker has what was mixed, behind what the device played before the recording began
  // and up to what still waits in its ring.
  bool found = false;
  for (std::size_t lag = 0; lag <= 800 && !found; ++lag) {
    const std::size_t common = std::min(heard.size() - lag, channelPcm.size());
    found = common >= 60u * 160 && std::equal(channelPcm.begin(), channelPcm.begin() + static_cast<std::ptrdiff_t>(common),
                                              heard.begin() + static_cast<std::ptrdiff_t>(lag));
  }
  EXPECT_TRUE(found);
  const auto mutedFrom = channelPcm.end() - 20 * 160;
  EXPECT_TRUE(std::any_of(channelPcm.begin(), mutedFrom, [](std::int16_t s) { return s > 5000; }));
  EXPECT_TRUE(std::all_of(mutedFrom, channelPcm.end(), [](std::int16_t s) { return s == 0; }));
  a.network->DeRegisterExternalTransport(a.channel);
}

// Keys come from the keyboard's keymap through the device into the transmit mixer: the
// processing gets the typing flag, and typing while the user speaks warns the observer, at
// most once a second.
TEST_F(VoiceCaptureTest, KeyPressesReachTheTypingDetectionThroughTheDevice) {
  kst::platform::FakeKeyState keyboard;
  AudioProcessingImpl apm(0);
  Engine e{clock, false, &apm};
  Observer observer;
  ASSERT_EQ(e.base->RegisterVoiceEngineObserver(observer), 0);
  ASSERT_EQ(e.processing->SetTypingDetectionStatus(true), 0);
  EXPECT_EQ(apm.voice_detection()->likelihood(), VoiceDetection::kVeryLowLikelihood);
  ASSERT_EQ(e.processing->SetTypingDetectionParameters(5, 40, 1, 2, 1), 0);
  MemoryStream monitor;  // keeps the microphone path running without sending
  ASSERT_EQ(e.file->StartRecordingMicrophone(&monitor), 0);

  std::vector<std::int16_t> mic(16000, 0);  // 1 s of silence, then 3 s of tone
  const std::vector<std::int16_t> tone = Tone(3.0, 10000);
  mic.insert(mic.end(), tone.begin(), tone.end());
  sound.feed("mic", mic);
  auto press = [&](int code) {
    keyboard.set(code, true);
    Run(e, 1);
    keyboard.set(code, false);
  };
  const std::vector<std::pair<int, int>> warning{{-1, kVoETypingNoiseWarning}};

  Run(e, 10);
  EXPECT_FALSE(apm.typing_noise_detected());
  press(38);
  EXPECT_TRUE(apm.typing_noise_detected());  // given after the frame, for the next one
  int seconds = -1;
  EXPECT_EQ(e.processing->TimeSinceLastTyping(seconds), 0);
  EXPECT_EQ(seconds, 0);
  Run(e, 60);
  EXPECT_TRUE(observer.errors().empty());  // typed in silence: no warning

  Run(e, 50);  // 1.2 s: the tone
  press(253);
  EXPECT_EQ(observer.errors(), warning);
  press(1);
  Run(e, 50);
  EXPECT_EQ(observer.errors(), warning);  // not again within the second
  Run(e, 50);
  press(100);
  EXPECT_EQ(observer.errors().size(), 2u);

  // Codes outside 1-253 are not keys; with detection off the device reads no keys at all.
  press(0);
  press(255);
  ASSERT_EQ(e.processing->SetTypingDetectionStatus(false), 0);
  Run(e, 100);
  press(40);
  ASSERT_EQ(e.processing->SetTypingDetectionStatus(true), 0);
  ASSERT_EQ(e.processing->TimeSinceLastTyping(seconds), 0);
  EXPECT_EQ(seconds, 1);
  EXPECT_EQ(observer.errors().size(), 2u);
  EXPECT_EQ(e.file->StopRecordingMicrophone(), 0);
  EXPECT_EQ(e.base->DeRegisterVoiceEngineObserver(), 0);
}

// Lowers the analog level 10 steps a frame down to 150 and keeps the levels it was given.
class LoweringGain final : public GainControl {
 public:
  int ProcessCaptureAudio(AudioBuffer*) override {
    const int level = stream_analog_level();
    seen.push_back(level);
    if (level > 150) set_stream_analog_level(level - 10);
    return 0;
  }
  std::vector<int> seen;  // the capture thread's, read after it ran
};

TEST_F(VoiceCaptureTest, TheDevicePassesTheMicrophoneVolumeToTheGainControlAndBack) {
  AudioProcessingImpl::Components components;
  auto gain = std::make_unique<LoweringGain>();
  LoweringGain& lowering = *gain;
  components.gain_control = std::move(gain);
  AudioProcessingImpl apm(0, std::move(components));
  Engine e{clock, false, &apm};
  ASSERT_EQ(apm.gain_control()->Enable(true), 0);
  sound.changeVolume(Target::Source, "mic", 180);
  sound.feed("mic", Tone(3.0, 1000));
  MemoryStream monitor;
  ASSERT_EQ(e.file->StartRecordingMicrophone(&monitor), 0);
  Run(e, 6);
  EXPECT_EQ(lowering.seen, (std::vector<int>{180, 170, 160, 150, 150, 150}));
  int volume = 0;
  ASSERT_TRUE(sound.volume(Target::Source, "mic", &volume));
  EXPECT_EQ(volume, 150);

  // A volume the user sets is taken up within a second.
  sound.changeVolume(Target::Source, "mic", 230);
  Run(e, 110);
  EXPECT_NE(std::find(lowering.seen.begin(), lowering.seen.end(), 230), lowering.seen.end());
  EXPECT_EQ(lowering.seen.back(), 150);
  ASSERT_TRUE(sound.volume(Target::Source, "mic", &volume));
  EXPECT_EQ(volume, 150);
  EXPECT_EQ(e.file->StopRecordingMicrophone(), 0);
}

}  // namespace
}  // namespace webrtc
