// Two engines on scripted devices joined by an in-memory transport: what A records reaches B's
// speaker through the mixers and the jitter buffer, with B's levels, receive voice activity,
// mutes and scaling; the typing detection frame by frame; and control calls racing the audio
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_coding/include/audio_coding.h"
#include "audio/audio_coding/tests/SpeechSignal.h"
#include "audio/audio_device/audio_device_impl.h"
#include "audio/voice_engine/include/voe_audio_processing.h"
#include "audio/voice_engine/include/voe_base.h"
#include "audio/voice_engine/include/voe_codec.h"
#include "audio/voice_engine/include/voe_errors.h"
#include "audio/voice_engine/include/voe_neteq_stats.h"
#include "audio/voice_engine/include/voe_network.h"
#include "audio/voice_engine/include/voe_rtp_rtcp.h"
#include "audio/voice_engine/include/voe_video_sync.h"
#include "audio/voice_engine/include/voe_volume_control.h"
#include "audio/voice_engine/shared_data.h"
#include "audio/voice_engine/typing_detection.h"
#include "audio/voice_engine/tests/EngineFixture.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeKeyState.h"

namespace webrtc {
namespace {

using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;
using test::Engine;
using test::InMemoryTransport;
using test::Tone;

class VadCalls final : public VoERxVadCallback {
 public:
  void OnRxVad(int channel, int decision) override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(channel, decision);
  }
  std::vector<std::pair<int, int>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, int>> calls_;
};

class TwoEngines : public ::testing::TestWithParam<int> {
 protected:
  TwoEngines() {
    test::AddMicAndSpeaker(sound);
  }
  ~TwoEngines() override { a.network->DeRegisterExternalTransport(a.channel); }
  // A sends with the row's codec to B.
  void Connect() {
    CodecInst codec;
    ASSERT_TRUE(SendCodecFor(GetParam(), codec));
    ASSERT_EQ(a.codec->SetSendCodec(a.channel, codec), 0);
    ASSERT_EQ(a.network->RegisterExternalTransport(a.channel, transport), 0);
  }
  // Both devices step 10 ms at a time; B's speech output level after each step.
  std::vector<unsigned> Run(int steps) {
    std::vector<unsigned> levels;
    for (int i = 0; i < steps; ++i) {
      clock.advanceMs(10);
      a.adm.Process();
      b.adm.Process();
      unsigned level = 99;
      EXPECT_EQ(b.volume->GetSpeechOutputLevel(b.channel, level), 0);
      levels.push_back(level);
    }
    return levels;
  }
  std::vector<std::int16_t> PlayedSince(std::size_t from) {
    const std::vector<std::int16_t> played = sound.played("spk");
    return {played.begin() + static_cast<std::ptrdiff_t>(std::min(from, played.size())), played.end()};
  }

  kst::platform::FakeClock clock;
  FakeAudioService sound{clock};
  Engine a{clock, false};
  Engine b{clock, false};
  InMemoryTransport transport{*b.network, b.channel};
};

TEST_P(TwoEngines, AToneReachesBWithItsLevelsActivityAndMutes) {
  Connect();
  VadCalls vad;
  ASSERT_EQ(b.processing->RegisterRxVadObserver(b.channel, vad), 0);

  // 0.5 s of silence, 2 s of tone, 1.5 s of silence.
  std::vector<std::int16_t> source(8000, 0);
  const std::vector<std::int16_t> tone = Tone(2.0, 10000);
  source.insert(source.end(), tone.begin(), tone.end());
  source.resize(source.size() + 24000, 0);
  sound.feed("mic", source);
  ASSERT_EQ(a.base->StartSend(a.channel), 0);
  ASSERT_EQ(b.base->StartPlayout(b.channel), 0);
  const std::vector<unsigned> levels = Run(400);

  // Over the first 2.5 s (the tone and what leads up to it), B up to 100 ms behind A.
  std::vector<std::int16_t> heard = sound.played("spk");
  heard.resize(40000 + 1600);
  EXPECT_GE(AlignedCorrelation({source.begin(), source.begin() + 40000}, heard, 1600), 0.95);
  for (int step = 80; step < 250; ++step) EXPECT_GE(levels[std::size_t(step)], 5u) << step;
  for (int step = 290; step < 400; ++step) EXPECT_EQ(levels[std::size_t(step)], 0u) << step;
  EXPECT_EQ(vad.calls(), (std::vector<std::pair<int, int>>{{b.channel, 1}, {b.channel, 0}}));
  unsigned inputLevel = 99;
  EXPECT_EQ(a.volume->GetSpeechInputLevel(inputLevel), 0);
  EXPECT_EQ(inputLevel, 0u);
  NetworkStatistics stats;
  ASSERT_EQ(b.neteq->GetNetworkStatistics(b.channel, stats), 0);
  EXPECT_EQ(stats.currentPacketLossRate, 0);
  EXPECT_EQ(stats.currentDiscardRate, 0);
  EXPECT_GE(stats.preferredBufferSize, 10);  // the buffer's least target

  // A's input mute: its packets keep coming, B hears nothing.
  sound.feed("mic", Tone(1.0, 10000));
  ASSERT_EQ(a.volume->SetInputMute(a.channel, true), 0);
  bool muted = false;
  EXPECT_EQ(a.volume->GetInputMute(a.channel, muted), 0);
  EXPECT_TRUE(muted);
  const int before = transport.packets;
  std::vector<unsigned> mutedLevels = Run(100);
  EXPECT_GE(transport.packets - before, 49);
  for (int step = 30; step < 100; ++step) EXPECT_EQ(mutedLevels[std::size_t(step)], 0u) << step;

  // B's output mute: silence at B's speaker while the tone arrives.
  ASSERT_EQ(a.volume->SetInputMute(a.channel, false), 0);
  ASSERT_EQ(b.volume->SetOutputMute(b.channel, true), 0);
  sound.feed("mic", Tone(1.0, 10000));
  std::size_t mark = sound.played("spk").size();
  Run(100);
  const std::vector<std::int16_t> silent = PlayedSince(mark + 1600);
  ASSERT_GE(silent.size(), 8000u);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](std::int16_t s) { return s == 0; }));

  // Scaled tenfold, the tone saturates instead of wrapping: no extra zero crossings.
  ASSERT_EQ(b.volume->SetOutputMute(b.channel, false), 0);
  ASSERT_EQ(b.volume->SetChannelOutputVolumeScaling(b.channel, 10.0f), 0);
  sound.feed("mic", Tone(1.0, 10000));
  mark = sound.played("spk").size();
  const std::vector<unsigned> loudLevels = Run(100);
  EXPECT_EQ(loudLevels.back(), 9u);  // full scale, the top of the table
  const std::vector<std::int16_t> loud = PlayedSince(mark + 3200);
  ASSERT_GE(loud.size(), 8000u);
  int crossings = 0, clipped = 0;
  for (std::size_t i = 1; i < 8000; ++i) {
    crossings += (loud[i - 1] < 0) != (loud[i] < 0);
    clipped += loud[i] == 32767 || loud[i] == -32768;
  }
  EXPECT_NEAR(crossings, 440, 6);
  EXPECT_GT(clipped, 4000);
  EXPECT_EQ(b.volume->SetChannelOutputVolumeScaling(b.channel, 10.5f), -1);
  EXPECT_EQ(b.base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(b.volume->SetChannelOutputVolumeScaling(b.channel, std::nanf("")), -1);

  EXPECT_EQ(b.processing->DeRegisterRxVadObserver(b.channel), 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, TwoEngines, ::testing::Values(120, 9),
                         [](const auto& info) { return info.param == 120 ? "Opus" : "G722"; });

TEST_P(TwoEngines, PlayoutStartsWithTheNewestAudio) {
  Connect();
  // A sends a 1 s tone, then silence, before B plays: B starts with what comes next (silence),
  // not with what waited.
  sound.feed("mic", Tone(1.0, 10000));
  ASSERT_EQ(a.base->StartSend(a.channel), 0);
  Run(150);
  ASSERT_EQ(b.base->StartPlayout(b.channel), 0);
  const std::size_t mark = sound.played("spk").size();
  Run(30);
  const std::vector<std::int16_t> heard = PlayedSince(mark);
  const auto loud = std::find_if(heard.begin(), heard.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
  EXPECT_EQ(loud, heard.end()) << "the tone sent before playout started was played";
  NetworkStatistics stats;
  ASSERT_EQ(b.neteq->GetNetworkStatistics(b.channel, stats), 0);
  EXPECT_LE(stats.currentBufferSize, 40);
}

TEST_P(TwoEngines, ExtraPlayoutDelayHoldsTheAudioBack) {
  Connect();
  ASSERT_EQ(b.sync->SetExtraPlayoutDelay(b.channel, 100), 0);
  EXPECT_EQ(b.sync->SetExtraPlayoutDelay(b.channel, 1001), -1);
  EXPECT_EQ(b.base->LastError(), kVoEInvalidArgument);
  sound.feed("mic", Tone(2.0, 10000));
  ASSERT_EQ(a.base->StartSend(a.channel), 0);
  ASSERT_EQ(b.base->StartPlayout(b.channel), 0);
  Run(200);
  NetworkStatistics stats;
  ASSERT_EQ(b.neteq->GetNetworkStatistics(b.channel, stats), 0);
  EXPECT_EQ(stats.preferredBufferSize, 100);
  EXPECT_GE(stats.medianWaitingTimeMs, 100);
  EXPECT_LE(stats.medianWaitingTimeMs, 110);
}

// Flags per 10 ms frame: 'T' or 'F' passed to the processing, '-' nothing passed.
TEST(TypingDetectionTest, KeyPatternsGiveTheFlagsOfEachFrame) {
  struct Row {
    const char* what;
    voe::TypingDetection::Parameters parameters;  // time window, cost, threshold, decay, delay
    std::string keys;                             // 'K' a key down in the frame
    std::string flags;
  };
  const voe::TypingDetection::Parameters keyNoise{5, 40, 1, 2, 1}, streamStart{5, 40, 10, 2, 1};
  const std::string quiet(23, '.');
  const Row rows[] = {
      {"nothing typed", keyNoise, quiet, std::string(23, '-')},
      {"one key", keyNoise, "K" + quiet, "T" + std::string(19, 'F') + std::string(4, '-')},
      {"one key at stream start", streamStart, "K" + quiet, "T" + std::string(19, 'F') + std::string(4, '-')},
      {"two keys", keyNoise, "KK" + std::string(40, '.'), "TT" + std::string(38, 'F') + "--"},
      {"keys apart", streamStart, "K.....K" + quiet, "TFFFFFT" + std::string(23, 'F')},
      // The library's defaults need sustained typing: 100 a key against a threshold of 300,
      // counted for two frames after each key.
      {"defaults", {}, "KKKK..", "FFFTTF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    voe::TypingDetection detection;
    detection.SetParameters(row.parameters);
    std::string flags;
    for (char key : row.keys) {
      const std::optional<bool> flag = detection.Process(key == 'K');
      flags += !flag ? '-' : *flag ? 'T' : 'F';
    }
    EXPECT_EQ(flags, row.flags);
  }
}

TEST(TypingDetectionApi, ParametersAndStatusThroughTheEngine) {
  kst::platform::FakeClock clock;
  FakeAudioService sound{clock};
  Engine e{clock, false};
  int seconds = 0;
  EXPECT_EQ(e.processing->TimeSinceLastTyping(seconds), -1);
  EXPECT_EQ(e.base->LastError(), kVoEFunctionNotSupported);
  EXPECT_EQ(e.processing->SetTypingDetectionParameters(5, 40, 1, 2, -1), -1);
  EXPECT_EQ(e.base->LastError(), kVoEInvalidArgument);
  EXPECT_EQ(e.processing->SetTypingDetectionParameters(5, 40, 1, 2, 1), 0);
  EXPECT_EQ(e.processing->SetTypingDetectionStatus(true), 0);
  bool enabled = false;
  EXPECT_EQ(e.processing->GetTypingDetectionStatus(enabled), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(e.processing->TimeSinceLastTyping(seconds), 0);
  EXPECT_EQ(e.base->SetMinimumMixingFrequency(e.channel, 16000), 0);
  EXPECT_EQ(e.base->SetMinimumMixingFrequency(e.channel, 48000), -1);
  EXPECT_EQ(e.base->SetMinimumMixingFrequency(e.channel + 1, 16000), -1);
  EXPECT_EQ(e.base->LastError(), kVoEChannelNotFound);
}

// A device at 48 kHz: the capture is taken to the engine's 16 kHz before it is measured and
// sent, and the mix is brought up to the device's rate.
TEST(VoiceMixRates, A48kHzDeviceIsResampledBothWays) {
  voe::SharedData shared;
  const int id = shared.channel_manager().CreateChannel();
  auto channel = shared.channel_manager().GetChannel(id);
  CodecInst pcmu;
  ASSERT_TRUE(SendCodecFor(0, pcmu));
  ASSERT_TRUE(channel->rtp().SetSendCodec(pcmu));
  struct Counting final : Transport {
    int SendPacket(int, const void*, std::size_t length) override { return ++packets, static_cast<int>(length); }
    int SendRTCPPacket(int, const void*, std::size_t length) override { return static_cast<int>(length); }
    int packets = 0;
  } transport;
  ASSERT_TRUE(channel->rtp().RegisterTransport(transport));
  channel->rtp().SetSending(true);
  std::vector<std::int16_t> tone(48000);
  std::uint32_t newMicLevel = 0;
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
  for (std::size_t at = 0; at < tone.size(); at += 480) {
    ASSERT_TRUE(shared.transmit_mixer().ProcessAndSend(shared, tone.data() + at, 480, 48000, {}, newMicLevel));
  }
  EXPECT_FALSE(shared.transmit_mixer().ProcessAndSend(shared, tone.data(), 160, 48000, {}, newMicLevel));  // not 10 ms
  EXPECT_EQ(transport.packets, 50);
  EXPECT_GE(shared.transmit_mixer().SpeechInputLevel(), 5u);

  std::vector<std::int16_t> out(480, 1);
  EXPECT_TRUE(shared.output_mixer().MixAndPlay(shared, out.data(), out.size(), 48000));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0; }));  // nothing plays
  EXPECT_FALSE(shared.output_mixer().MixAndPlay(shared, out.data(), 479, 48000));
  channel->rtp().DeRegisterTransport();
}

// Mutes, scaling, delays, statistics, recordings, typing detection and start/stop from a
// control thread while the device's own capture and render threads run both engines and keys
// come and go.
TEST(VoiceMixThreads, ControlCallsRaceTheAudioThreads) {
  FakeAudioService sound{kst::platform::clock()};
  test::AddMicAndSpeaker(sound);
  sound.feed("mic", Tone(3.0, 10000));
  Engine a{kst::platform::clock(), true};
  Engine b{kst::platform::clock(), true};
  CodecInst opus;
  ASSERT_TRUE(SendCodecFor(120, opus));
  ASSERT_EQ(a.codec->SetSendCodec(a.channel, opus), 0);
  InMemoryTransport transport(*b.network, b.channel);
  ASSERT_EQ(a.network->RegisterExternalTransport(a.channel, transport), 0);
  VadCalls vad;
  ASSERT_EQ(b.processing->RegisterRxVadObserver(b.channel, vad), 0);
  ASSERT_EQ(a.base->StartSend(a.channel), 0);
  ASSERT_EQ(b.base->StartPlayout(b.channel), 0);
  kst::platform::FakeKeyState keyboard;
  test::MemoryStream micRecording, channelRecording, mixRecording;
  for (int i = 0; i < 150; ++i) {
    const bool odd = i % 2 == 1;
    a.volume->SetInputMute(a.channel, odd);
    b.volume->SetOutputMute(b.channel, i % 3 == 0);
    b.volume->SetChannelOutputVolumeScaling(b.channel, odd ? 2.0f : 0.5f);
    b.sync->SetExtraPlayoutDelay(b.channel, (i % 4) * 40);
    unsigned level = 0;
    b.volume->GetSpeechOutputLevel(b.channel, level);
    b.volume->GetSpeechOutputLevel(-1, level);
    a.volume->GetSpeechInputLevel(level);
    NetworkStatistics stats;
    b.neteq->GetNetworkStatistics(b.channel, stats);
    if (i % 10 == 0) {
      a.base->StopSend(a.channel);
      b.base->StopPlayout(b.channel);
      a.base->StartSend(a.channel);
      b.base->StartPlayout(b.channel);
    }
    if (i % 25 == 0) {
      b.processing->DeRegisterRxVadObserver(b.channel);
      b.processing->RegisterRxVadObserver(b.channel, vad);
    }
    if (i % 7 == 0) {
      a.file->StartRecordingMicrophone(&micRecording);
      b.file->StartRecordingPlayout(b.channel, &channelRecording);
      b.file->StartRecordingPlayout(-1, &mixRecording);
    } else if (i % 7 == 3) {
      a.file->StopRecordingMicrophone();
      b.file->StopRecordingPlayout(b.channel);
      b.file->StopRecordingPlayout(-1);
    }
    a.processing->SetTypingDetectionStatus(i % 5 != 0);
    keyboard.set(38, i % 3 == 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  a.base->StopSend(a.channel);
  b.base->StopPlayout(b.channel);
  // The streams go before the engines: every recording into them ends here.
  a.file->StopRecordingMicrophone();
  b.file->StopRecordingPlayout(b.channel);
  b.file->StopRecordingPlayout(-1);
  EXPECT_FALSE(a.adm.Recording());
  EXPECT_GT(transport.packets, 0);
  EXPECT_FALSE(micRecording.data().empty());
  EXPECT_FALSE(mixRecording.data().empty());
  a.network->DeRegisterExternalTransport(a.channel);
}

}  // namespace
}  // namespace webrtc
