// The page's setting keys on a running voice-engine stream, the device properties of config.xml
// turned into the start's processing values, and what a start and stop do with the system
// volumes, over the scripted sound server.
#include <gtest/gtest.h>

#include <pjsua.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "marrow/clientcore/callmanager/callmanagerbase/config_handler.h"
#include "pj/log.h"
#include "platform/audio/FakeAudioService.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"

namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;
using Properties = std::map<std::string, std::int32_t>;

std::mutex logMutex;
std::string logText;
void KeepLine(int, const char* data, int length) {
  std::lock_guard lock(logMutex);
  logText.append(data, std::size_t(length)).append("\n");
}
std::string takeLog() {
  std::lock_guard lock(logMutex);
  return std::exchange(logText, {});
}

// Each row changes the default values the way its properties should.
TEST(VoeStreamConfig, DevicePropertiesChangeTheProcessingValues) {
  const struct {
    const char* what;
    Properties mic, spk;
    bool customAec = false, speakerAutoUnmute = false;
    std::function<void(VoeStreamConfig&)> expect;
    DevicePropertyOutcome outcome{};
  } rows[] = {
      {"a short tail is raised to 20 ms", {{"aec_tail_length_ms", 10}}, {}, false, false,
       [](VoeStreamConfig& c) { c.aecTailLengthMs = 20; }},
      {"a long tail is cut to 120 ms", {{"aec_tail_length_ms", 500}}, {}, false, false,
       [](VoeStreamConfig& c) { c.aecTailLengthMs = 120; }},
      {"the speaker only lengthens the tail, up to 120 ms", {{"aec_tail_length_ms", 30}},
       {{"aec_tail_length_ms", 80}}, false, false, [](VoeStreamConfig& c) { c.aecTailLengthMs = 80; }},
      {"the speaker never shortens it", {{"aec_tail_length_ms", 100}}, {{"aec_tail_length_ms", 40}}, false, false,
       [](VoeStreamConfig& c) { c.aecTailLengthMs = 100; }},
      {"the plug-in's echo control needs the custom-AEC switch", {{"aec_mode", 5}}, {}, false, false,
       [](VoeStreamConfig&) {}},
      {"with the switch it is taken", {{"aec_mode", 5}}, {}, true, false, [](VoeStreamConfig& c) { c.aecMode = 5; }},
      {"AEC modes", {{"aec_mode", 0}}, {}, false, false, [](VoeStreamConfig& c) { c.aecMode = 3; }},
      {"the larger ESM mode wins", {{"esm_mode", 2}}, {{"esm_mode", 1}}, false, false,
       [](VoeStreamConfig& c) { c.esmMode = 2; }},
      {"ESM levels map 0, 2 and else Moderate", {{"esm_level", 7}, {"kst_esm_level", 2}}, {}, false, false,
       [](VoeStreamConfig& c) {
         c.esmLevel = 1;
         c.kstEsmLevel = 2;
       }},
      {"delay offsets add up", {{"audio_delay_offset_ms", 10}}, {{"audio_delay_offset_ms", 20}}, false, false,
       [](VoeStreamConfig& c) { c.audioDelayOffsetMs = 30; }},
      {"gain: constant mode and its limit", {{"agc_const_gain_enabled", 1}, {"agc_max_gain_db", 30}}, {}, false, false,
       [](VoeStreamConfig& c) {
         c.agcMode = 4;
         c.agcConstGain = true;
         c.agcMaxGainDb = 24;
       }},
      {"noise suppression modes and switches",
       {{"ns_mode", 3}, {"ns_enabled", 0}, {"keynoise_mode", 7}, {"cng_mode", 5}}, {}, false, false,
       [](VoeStreamConfig& c) {
         c.nsMode = 6;
         c.nsEnabled = false;
         c.keyNoiseMode = 2;
         c.cngMode = 0;
       }},
      {"a speaker never switches the filter or estimator off", {{"aec_nlp_delay_filter", 1}, {"delay_estimator_enabled", 1}},
       {{"aec_nlp_delay_filter", 0}, {"delay_estimator_enabled", 0}, {"aec_delay_mode", 2}}, false, false,
       [](VoeStreamConfig& c) {
         c.nlpDelayFilter = true;
         c.delayEstimator = true;
         c.aecDelayMode = 2;
       }},
      {"speaker-only keys on the microphone are not read", {{"spk_auto_system_unmute", 1}}, {{"ns_mode", 0}}, false,
       true, [](VoeStreamConfig&) {}},
      {"auto-unmute needs the feature", {}, {{"spk_auto_system_unmute", 1}}, false, false, [](VoeStreamConfig&) {}},
      {"and asks for it with the feature", {{"aec_enabled", 0}}, {{"spk_auto_system_unmute", 1}, {"aec_enabled", 0}},
       false, true, [](VoeStreamConfig&) {}, DevicePropertyOutcome{true, true, true}},
  };
  for (const auto& row : rows) {
    VoeStreamConfig got = defaultVoeStreamConfig(), expected = defaultVoeStreamConfig();
    DevicePropertyOutcome outcome;
    applyMicProperties(row.mic, row.customAec, got, outcome);
    applySpeakerProperties(row.spk, row.speakerAutoUnmute, got, outcome);
    row.expect(expected);
    EXPECT_TRUE(got == expected) << row.what;
    EXPECT_EQ(outcome.micAecDisabled, row.outcome.micAecDisabled) << row.what;
    EXPECT_EQ(outcome.spkAecDisabled, row.outcome.spkAecDisabled) << row.what;
    EXPECT_EQ(outcome.spkAutoUnmute, row.outcome.spkAutoUnmute) << row.what;
  }
}

class VoeStreamSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"mic", "spk", "spk2"}) {
      AudioDevice d;
      d.identifier = d.name = id;
      d.volume = 255;
      d.bus = "usb";
      d.vendorId = "046d";
      d.productId = std::string(id) == "mic" ? "0825" : "0a44";
      sound.addDevice(std::string(id) == "mic" ? Target::Source : Target::Sink, d);
    }
    sound.setDefault(Target::Source, "mic");
    sound.setDefault(Target::Sink, "spk");
    savedLevel = pj_log_get_level();
    pj_log_set_level(5);
    pj_log_set_log_func(KeepLine);
    takeLog();
    pjmedia_aud_subsys_init();
    ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(features, nullptr)), PJ_SUCCESS);
  }
  void TearDown() override {
    if (stream) pjmedia_aud_stream_destroy(stream);
    pjmedia_aud_subsys_shutdown();
    pj_log_set_log_func(nullptr);
    pj_log_set_level(savedLevel);
  }
  void usePool(const std::string& devices) {
    const std::string xml = "<config><devices>" + devices + "</devices></config>";
    pool.parseConfigXML(xml.data(), xml.size());
  }
  // A started stream on the microphone and the given speaker.
  void open(unsigned dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK, const char* speaker = "spk") {
    pjmedia_aud_param p;
    ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
    p.dir = dir;
    ASSERT_EQ(pjmedia_aud_dev_lookup(speaker, &p.play_id), PJ_SUCCESS);
    p.dev_config = &pool;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  }
  webrtc_voe_stream& voe() { return *static_cast<webrtc_voe_stream*>(stream); }
  pj_status_t setting(const std::string& key, std::int32_t value) {
    return webrtc_voe_stream_set_config_cap(&voe(), key, value);
  }

  FakeAudioService sound{kst::platform::clock()};
  AudioFeatures features;
  ConfigHandler pool{""};
  pjmedia_aud_stream* stream = nullptr;
  int savedLevel = 0;
};

// Every key of the table, with the engine's state after it. Keys that steer the audio processing
// fail visibly until the engine offers processing controls.
TEST_F(VoeStreamSettingsTest, EachSettingKeyReachesTheEngineOrFailsVisibly) {
  open();
  webrtc::VoEVolumeControl& volume = *voe().factory->volume;
  const auto outputMuted = [&] {
    bool muted = false;
    volume.GetOutputMute(voe().channel, muted);
    return muted;
  };
  const struct {
    const char* key;
    std::int32_t value;
    pj_status_t expected;
    std::function<bool()> state;  // true when the engine is as the key leaves it
  } rows[] = {
      {"debug", 1, PJ_ENOTSUP, nullptr},
      {"aec", 1, PJ_ENOTSUP, nullptr},
      {"aec_ms", 200, PJ_ENOTSUP, nullptr},
      {"aec_plotting", 1, PJ_SUCCESS, nullptr},
      {"aec_level", 2, PJ_SUCCESS, nullptr},
      {"aec_mode", 2, PJ_ENOTSUP, nullptr},
      {"aecm_mode", 3, PJ_ENOTSUP, nullptr},
      {"ns", 1, PJ_ENOTSUP, nullptr},
      {"ns_level", 1, PJ_ENOTSUP, nullptr},
      {"key_noise", 1, PJ_ENOTSUP, nullptr},
      {"key_mode", 1, PJ_ENOTSUP, nullptr},
      {"agc", 1, PJ_ENOTSUP, nullptr},
      {"agc_const_gain", 9, PJ_ENOTSUP, nullptr},
      {"agc_max_gain", 6, PJ_ENOTSUP, nullptr},
      {"delay_ms", 20, PJ_ENOTSUP, nullptr},
      {"esm", 1, PJ_ENOTSUP, nullptr},
      {"esm_mode", 2, PJ_ENOTSUP, nullptr},
      {"esm_level", 2, PJ_ENOTSUP, nullptr},
      {"dnm_mute", 1, PJ_ENOTSUP, nullptr},
      {"spk_mute", 1, PJ_SUCCESS, [&] { return outputMuted(); }},
      {"spk_mute", 0, PJ_SUCCESS, [&] { return !outputMuted(); }},
      {"cng_mode", 1, PJ_ENOTSUP, nullptr},
      {"typing_detection", 1, PJ_SUCCESS, [&] { return voe().typingDetection; }},
      {"typing_detection", 0, PJ_SUCCESS, [&] { return !voe().typingDetection; }},
      {"nlp_delay_filter", 1, PJ_ENOTSUP, nullptr},
      {"extra_delay", 100, PJ_SUCCESS, nullptr},
      {"aec_delay_mode", 1, PJ_ENOTSUP, nullptr},
      {"aec_delay_ms", 40, PJ_ENOTSUP, nullptr},
      {"set_animation_state", 1, PJ_ENOTSUP, nullptr},
      {"reset_driver", 1, PJ_SUCCESS, [&] { return voe().started; }},
      {"no_such_key", 1, PJMEDIA_EAUD_INVCAP, nullptr},
      {"AEC", 1, PJMEDIA_EAUD_INVCAP, nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(setting(row.key, row.value), row.expected) << row.key;
    if (row.state) EXPECT_TRUE(row.state()) << row.key << " " << row.value;
  }
  // A map goes on past keys that fail.
  const Properties map = {{"aec", 0}, {"bogus", 1}, {"spk_mute", 1}};
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &map), PJ_SUCCESS);
  EXPECT_TRUE(outputMuted());
}

// A 16 kHz mono WAV of a 1 kHz tone.
void writeTone(const std::string& path, int seconds) {
  const std::uint32_t samples = 16000u * unsigned(seconds), bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(bytes);
  for (std::uint32_t i = 0; i < samples; ++i) u16(std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 1000.0 * i / 16000))));
}

TEST_F(VoeStreamSettingsTest, TheTestSoundPlaysOnTheSpeakerUntilStopped) {
  open();
  webrtc::VoEFile& file = *voe().factory->file;
  const std::string tone = ::testing::TempDir() + "voe_test_sound.wav";
  writeTone(tone, 30);
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, tone.c_str()), PJ_SUCCESS);
  EXPECT_EQ(file.IsPlayingFileLocally(voe().channel), 1);
  // Bounded wait for the tone to reach the speaker (scaled by the stream's output scaling).
  bool heard = false;
  for (int i = 0; i < 600 && !heard; ++i) {
    const auto played = sound.played("spk");
    heard = std::any_of(played.begin(), played.end(), [](std::int16_t v) { return v > 12000; });
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(heard);
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, nullptr), PJ_SUCCESS);
  EXPECT_EQ(file.IsPlayingFileLocally(voe().channel), 0);
  std::remove(tone.c_str());

  // A file that is not a WAV image is logged; the capability still answers 0.
  takeLog();
  const std::string text = ::testing::TempDir() + "voe_not_a_wav.txt";
  std::ofstream(text) << "not a wave file";
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, text.c_str()), PJ_SUCCESS);
  EXPECT_EQ(file.IsPlayingFileLocally(voe().channel), 0);
  EXPECT_NE(takeLog().find("Failed to play file, test sound failed, last error: 10016"), std::string::npos);
  std::remove(text.c_str());
}

TEST_F(VoeStreamSettingsTest, AResetFindsTheSpeakerWhereTheRefreshedListPutsIt) {
  open(PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK, "spk2");
  const int before = voe().param.play_id;
  sound.removeDevice(Target::Sink, "spk");
  EXPECT_EQ(setting("reset_driver", 1), PJ_SUCCESS);
  pjmedia_aud_dev_info info;
  ASSERT_EQ(pjmedia_aud_dev_get_info(voe().param.play_id, &info), PJ_SUCCESS);
  EXPECT_STREQ(info.driver, "spk2");
  EXPECT_EQ(voe().param.play_id, before - 1);
  EXPECT_TRUE(voe().started);
  EXPECT_NE(takeLog().find("Found spk at index: " + std::to_string(before - 1)), std::string::npos);
}

TEST_F(VoeStreamSettingsTest, StartWorksOutEchoControlFromBothDevices) {
  usePool(R"(<device id="WIN:MIC:USB:046D:0825"><property name="aec_enabled" value="0"/>)"
          R"(<property name="esm_mode" value="2"/></device>)"
          R"(<device id="SPK:USB:046D"><property name="aec_enabled" value="0"/>)"
          R"(<property name="esm_mode" value="1"/><property name="aec_tail_length_ms" value="90"/></device>)");
  // Capture only: echo control stays on whatever the microphone says.
  open(PJMEDIA_AUD_DIR_CAPTURE);
  EXPECT_TRUE(voe().config.aecEnabled);
  EXPECT_EQ(voe().config.esmMode, 2);
  EXPECT_EQ(voe().config.aecTailLengthMs, 50);
  pjmedia_aud_stream_destroy(std::exchange(stream, nullptr));
  takeLog();
  open();
  EXPECT_FALSE(voe().config.aecEnabled);
  EXPECT_EQ(voe().config.aecTailLengthMs, 90);
  const std::string log = takeLog();
  for (const char* line : {"Parsing Device Properties Map for Micrphone", "XML Mic Property: esm_mode = Enabled",
                           "Parsing Device Properties Map for Speaker", "XML Spkr Property: aec_tail_length_ms = 90",
                           "XML Audio Property: aec_enabled = false"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(VoeStreamSettingsTest, WithoutAConfigurationPoolTheStartFails) {
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_start(stream), PJ_EUNKNOWN);
  EXPECT_EQ(voe().micId, "mic");  // the names were read first
}

TEST_F(VoeStreamSettingsTest, BothCustomEchoSwitchesSelectThePluginsEchoControl) {
  features.set(AudioFeature::EnableCustomAecWin, true);
  features.set(AudioFeature::EnableCustomAecExternal, true);
  usePool(R"(<device id="MIC"><property name="kst_esm_mode" value="1"/><property name="esm_mode" value="2"/></device>)");
  open();
  EXPECT_EQ(voe().config.aecMode, 5);
  EXPECT_EQ(voe().config.esmMode, 1);  // the plug-in's own ESM values take over
  EXPECT_NE(takeLog().find("KST AEC is enabled for internal and external devices."), std::string::npos);
}

TEST_F(VoeStreamSettingsTest, AutoMicUnmuteIsUndoneAtStopAndSkippedWhenDeviceChangeIsAsync) {
  features.set(AudioFeature::AutoMicUnmute, true);
  sound.changeMute(Target::Source, "mic", true);
  sound.changeVolume(Target::Source, "mic", 0);
  open(PJMEDIA_AUD_DIR_CAPTURE);
  bool muted = true;
  int level = 0;
  ASSERT_TRUE(sound.mute(Target::Source, "mic", &muted));
  ASSERT_TRUE(sound.volume(Target::Source, "mic", &level));
  EXPECT_FALSE(muted);
  EXPECT_EQ(level, 76);
  ASSERT_EQ(pjmedia_aud_stream_stop(stream), PJ_SUCCESS);
  ASSERT_TRUE(sound.mute(Target::Source, "mic", &muted));
  ASSERT_TRUE(sound.volume(Target::Source, "mic", &level));
  EXPECT_TRUE(muted);
  EXPECT_EQ(level, 0);
  std::string log = takeLog();
  for (const char* line : {"Original mic mute 1", "Successfully Unmuted mic endpoint",
                           "Successfully changed mic endpoint level from 0 to 76", "Mic endpoint mute restored to Muted",
                           "Mic endpoint vol restored to 0"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  features.set(AudioFeature::WinCoreAudioDevNotify2, true);
  ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  ASSERT_TRUE(sound.mute(Target::Source, "mic", &muted));
  EXPECT_TRUE(muted);
  EXPECT_NE(takeLog().find("Not executing auto unmute for mic since device change is async."), std::string::npos);
}

}  // namespace

namespace {

// The call manager's side of audio error reports.
class PairRecorder final : public AudioErrorPairTarget {
 public:
  bool queueAudioApiError(const AudioErrorPair& pair) override { return keep(pair); }
  int postPairMessage(std::uint32_t id, const AudioErrorPair& pair) override {
    EXPECT_EQ(id, kMsgForwardPair);
    return keep(pair) ? 1 : 0;
  }
  std::vector<AudioErrorPair> pairs() {
    std::lock_guard lock(mutex);
    return got;
  }

 private:
  bool keep(const AudioErrorPair& pair) {
    std::lock_guard lock(mutex);
    got.push_back(pair);
    return true;
  }
  std::mutex mutex;
  std::vector<AudioErrorPair> got;
};

// A microphone the server refuses to open: with "enable_audio_error_reporting" the stream is the
// reporting one and its factory's call manager gets the failing call's pair, once.
TEST(VoeAudioErrorReporting, AFailingCaptureOpenReachesTheCallManagerOnce) {
  FakeAudioService sound{kst::platform::clock()};
  for (const char* id : {"mic", "spk"}) {
    AudioDevice d;
    d.identifier = d.name = id;
    sound.addDevice(std::string(id) == "mic" ? Target::Source : Target::Sink, d);
  }
  sound.setDefault(Target::Source, "mic");
  sound.setDefault(Target::Sink, "spk");
  AudioFeatures features;
  features.set(AudioFeature::EnableAudioErrorReporting, true);
  features.set(AudioFeature::EnablePostForAudioCallbackMessages, true);
  PairRecorder manager;
  ConfigHandler pool("");
  pjmedia_aud_subsys_init();
  ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(features, &manager)), PJ_SUCCESS);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  ASSERT_EQ(pjmedia_aud_dev_lookup("spk", &p.play_id), PJ_SUCCESS);
  p.dev_config = &pool;
  pjmedia_aud_stream* stream = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  EXPECT_TRUE(manager.pairs().empty());

  // Sending opens the microphone.
  sound.failNextOpen(kst::platform::audio::AudioError::AccessDenied);
  pjsua_call_media media;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind);
  pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr);
  pjmedia_aud_stream_destroy(stream);
  pjmedia_aud_subsys_shutdown();

  const std::vector<AudioErrorPair> pairs = manager.pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "waveInOpen");
  EXPECT_NE(pairs[0].second, "MMSYSERR_NOERROR");
}

}  // namespace
