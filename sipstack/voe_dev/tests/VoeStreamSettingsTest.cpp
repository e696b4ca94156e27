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
#include <iterator>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "talk/base/config_handler.h"
#include "talk/tests/LogCapture.h"
#include "pj/log.h"
#include "platform/audio/FakeAudioService.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"
#include "audio/audio_processing/include/audio_processing.h"
#include "audio/audio_processing/include/processing_component.h"
#include "audio/voice_engine/voice_engine_impl.h"
#include "audio/voice_engine/file_player.h"
#include "BuildPath.h"

namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;
using Properties = std::map<std::string, std::int32_t>;

// Guards logText: the logging library calls KeepLine on whichever thread writes a log line, while
// the test thread takes the text out.
std::mutex logMutex;
std::string logText;
// Has the signature of pjlib's log callback. The length argument decides how much is copied, not a
// terminating zero, and the added newline keeps neighbouring entries apart when a test searches
// the joined text.
void KeepLine(int, const char* data, int length) {
  std::lock_guard lock(logMutex);
  logText.append(data, std::size_t(length)).append("\n");
}
// Hands over what was logged since the previous call and leaves the buffer empty under the same
// lock, so no line falls between reading and clearing. Tests also call it just to drop earlier
// text before the step they want to look at.
std::string takeLog() {
  std::lock_guard lock(logMutex);
  return std::exchange(logText, {});
}

// Each row changes the default values the way its properties should.
TEST(VoeStreamConfig, DevicePropertiesChangeTheProcessingValues) {
  // A row's expect function edits a copy of the defaults, so a row with an empty function states
  // that its properties must change nothing at all.
  const struct {
    const char* what;
    Properties mic, spk;
    bool customAec = false, speakerAutoUnmute = false;
    std::function<void(VoeStreamConfig&)> expect;
    // Left at its default, a row expects none of the three flags; just the last row sets them,
    // with echo control disabled on both devices and the unmute asked for by the speaker.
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
         // The level 7 is not a known one and falls to 1, while 2 is kept as 2; the two ESM level
         // keys land in separate fields.
         c.esmLevel = 1;
         c.kstEsmLevel = 2;
       }},
      {"delay offsets add up", {{"audio_delay_offset_ms", 10}}, {{"audio_delay_offset_ms", 20}}, false, false,
       [](VoeStreamConfig& c) { c.audioDelayOffsetMs = 30; }},
      {"gain: constant mode and its limit", {{"agc_const_gain_enabled", 1}, {"agc_max_gain_db", 30}}, {}, false, false,
       [](VoeStreamConfig& c) {
         // Constant gain alone selects mode 4, and the requested 30 dB is cut to the limit of 24.
         c.agcMode = 4;
         c.agcConstGain = true;
         c.agcMaxGainDb = 24;
       }},
      {"noise suppression modes and switches",
       {{"ns_mode", 3}, {"ns_enabled", 0}, {"keynoise_mode", 7}, {"cng_mode", 5}}, {}, false, false,
       [](VoeStreamConfig& c) {
         // The property's noise suppression number is not the stored one: 3 becomes 6. The
         // out-of-range values fall back, keyboard-noise mode 7 to 2 and comfort-noise mode 5 to
         // 0.
         c.nsMode = 6;
         c.nsEnabled = false;
         c.keyNoiseMode = 2;
         c.cngMode = 0;
       }},
      {"a speaker never switches the filter or estimator off", {{"aec_nlp_delay_filter", 1}, {"delay_estimator_enabled", 1}},
       {{"aec_nlp_delay_filter", 0}, {"delay_estimator_enabled", 0}, {"aec_delay_mode", 2}}, false, false,
       [](VoeStreamConfig& c) {
         // The microphone's 1 survives the speaker's 0 for both switches, yet the same speaker
         // entry does get its delay mode of 2 through, so the speaker's properties were read and
         // not skipped as a whole.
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
    // Both values start from the same defaults, so the comparison below also notices a property
    // that changes a field its row does not mention.
    VoeStreamConfig got = defaultVoeStreamConfig(), expected = defaultVoeStreamConfig();
    DevicePropertyOutcome outcome;
    // The microphone goes first because the speaker's properties are merged into what it left: a
    // tail of 30 ms from the microphone is lengthened to 80 by the speaker, while 100 stays 100
    // against the speaker's 40. Both calls write into the same outcome.
    applyMicProperties(row.mic, row.customAec, got, outcome);
    applySpeakerProperties(row.spk, row.speakerAutoUnmute, got, outcome);
    row.expect(expected);
    EXPECT_TRUE(got == expected) << row.what;
    EXPECT_EQ(outcome.micAecDisabled, row.outcome.micAecDisabled) << row.what;
    EXPECT_EQ(outcome.spkAecDisabled, row.outcome.spkAecDisabled) << row.what;
    EXPECT_EQ(outcome.spkAutoUnmute, row.outcome.spkAutoUnmute) << row.what;
  }
}

// Gives each test a scripted sound server with one microphone and two speakers, a captured log and
// a registered voice-engine factory. A test sets devices, features and properties first and then
// calls open, since a start works from what it finds at that moment. The stream member must be
// either null or a live stream, because TearDown destroys whatever it holds.
class VoeStreamSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"mic", "spk", "spk2"}) {
      AudioDevice d;
      // Identifier and name are the same text, so a test can use "spk" both for the pjmedia lookup
      // by name and for the calls on the sound server.
      d.identifier = d.name = id;
      d.volume = 255;
      d.bus = "usb";
      d.vendorId = "046d";
      // Vendor and product numbers take part in matching the device ids of the configuration: the
      // microphone answers to USB:046D:0825, while a speaker entry may give the vendor alone.
      d.productId = std::string(id) == "mic" ? "0825" : "0a44";
      sound.addDevice(std::string(id) == "mic" ? Target::Source : Target::Sink, d);
    }
    sound.setDefault(Target::Source, "mic");
    sound.setDefault(Target::Sink, "spk");
    // The log level is global to the process, so the old one is kept for TearDown to put back.
    savedLevel = pj_log_get_level();
    // The level is raised before the factory is made so that the detailed lines the tests search
    // for are not filtered out.
    pj_log_set_level(5);
    pj_log_set_log_func(KeepLine);
    // Drops text an earlier test may have left in the shared buffer.
    takeLog();
    pjmedia_aud_subsys_init();
    // Tests switch features on after this point and expect the stream to follow them, so the
    // features member has to stay the object the factory was given. The null second argument means
    // no receiver for audio error reports; the error reporting test at the end passes one.
    factory = pjmedia_webrtc_voe_factory(features, nullptr);
    ASSERT_EQ(pjmedia_aud_register_factory(factory), PJ_SUCCESS);
  }
  void TearDown() override {
    // Null when a test created no stream or gave it up with std::exchange. The stream has to go
    // before the subsystem that owns its factory is shut down.
    if (stream) pjmedia_aud_stream_destroy(stream);
    pjmedia_aud_subsys_shutdown();
    // Detached only after the shutdown, so lines logged while shutting down still reach KeepLine.
    pj_log_set_log_func(nullptr);
    pj_log_set_level(savedLevel);
  }
  // Wraps device elements in the document the pool parses. Call it before open: the device
  // properties are worked out when the stream starts, so a later change would not show in the
  // stream's config.
  void usePool(const std::string& devices) {
    const std::string xml = "<config><devices>" + devices + "</devices></config>";
    pool.parseConfigXML(xml.data(), xml.size());
  }
  // A started stream on the microphone and the given speaker.
  void open(unsigned dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK, const char* speaker = "spk") {
    pjmedia_aud_param p;
    // A fatal assertion in a helper returns from the helper alone. If a step here fails, the test
    // body goes on, possibly with a null stream.
    ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
    p.dir = dir;
    // Looked up by name because the index depends on the order of the device list, which a test
    // may change.
    ASSERT_EQ(pjmedia_aud_dev_lookup(speaker, &p.play_id), PJ_SUCCESS);
    // Required for a start: without a pool pjmedia_aud_stream_start answers PJ_EUNKNOWN. The
    // stream gets a pointer, so the pool has to outlive it.
    p.dev_config = &pool;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  }
  // The cast holds because the streams of this fixture come from the voice-engine factory. It
  // needs a created stream, so call it after open.
  webrtc_voe_stream& voe() { return *static_cast<webrtc_voe_stream*>(stream); }
  // The engine's processing module, for the settings its interface has no getter of.
  webrtc::AudioProcessing& module() {
    return *static_cast<webrtc::VoiceEngineImpl*>(voe().factory->engine)->shared().audio_processing();
  }
  // Goes straight to the stream's key handler, so the caller sees the status of this one key. The
  // config-map capability answers success even when one of its keys fails.
  pj_status_t setting(const std::string& key, std::int32_t value) {
    return webrtc_voe_stream_set_config_cap(&voe(), key, value);
  }

  // TearDown runs before the members are destroyed, so the sound server, the features and the pool
  // are all still there while the stream is taken down.
  FakeAudioService sound{kst::platform::clock()};
  AudioFeatures features;
  ConfigHandler pool{""};
  pjmedia_aud_stream* stream = nullptr;
  pjmedia_aud_dev_factory* factory = nullptr;
  int savedLevel = 0;
};

// Every key of the table, with the engine's state after it: rows run in order on one stream, so
// a row may depend on what the rows before it left.
TEST_F(VoeStreamSettingsTest, EachSettingKeyLeavesTheEngineAsItSays) {
  open();
  webrtc::VoEVolumeControl& volume = *voe().factory->volume;
  webrtc::VoEAudioProcessing& ap = *voe().factory->processing;
  webrtc::AudioProcessing& apm = module();
  const auto outputMuted = [&] {
    bool muted = false;
    volume.GetOutputMute(voe().channel, muted);
    return muted;
  };
  // Builds a check that is run later, after its key was set. The mode is compared only when echo
  // control should be on, so rows that expect it off pass kEcUnchanged as a filler.
  const auto ec = [&](bool on, webrtc::EcModes want) {
    // The returned check outlives this call, so the parameters are captured by value; ap refers to
    // the engine's own object, which lives as long as the stream's factory.
    return [&ap, on, want] {
      bool enabled = false;
      webrtc::EcModes mode = webrtc::kEcUnchanged;
      return ap.GetEcStatus(enabled, mode) == 0 && enabled == on && (!on || mode == want);
    };
  };
  // Also demands comfort noise on. The starting mode is one that no row expects, so a getter that
  // wrote nothing could not pass.
  const auto aecm = [&](webrtc::AecmModes want) {
    return [&ap, want] {
      webrtc::AecmModes mode = webrtc::kAecmQuietEarpieceOrHeadset;
      bool cng = false;
      return ap.GetAECMMode(mode, cng) == 0 && mode == want && cng;
    };
  };
  const auto ns = [&](bool on, webrtc::NsModes want) {
    return [&ap, on, want] {
      bool enabled = false;
      webrtc::NsModes mode = webrtc::kNsUnchanged;
      return ap.GetNsStatus(enabled, mode) == 0 && enabled == on && (!on || mode == want);
    };
  };
  // Compares target level and compression gain together, because the gain keys move different
  // ones: agc_const_gain 12 gives target 0 and gain 12 in fixed digital mode, while agc_max_gain 4
  // then gives target 4 and gain 9. The limiter must be on in each case.
  const auto agc = [&](webrtc::AgcModes want, int target, int gain) {
    return [&ap, want, target, gain] {
      bool enabled = false;
      webrtc::AgcModes mode = webrtc::kAgcUnchanged;
      webrtc::AgcConfig config;
      return ap.GetAgcStatus(enabled, mode) == 0 && enabled && mode == want && ap.GetAgcConfig(config) == 0 &&
             config.targetLeveldBOv == target && config.digitalCompressionGaindB == gain && config.limiterEnable;
    };
  };
  // Typing detection itself needs a device that reports key presses, which the test's has not.
  const auto typing = [&](bool on) {
    // Looks at the switch in the DSP controller rather than at any detection result, so it works
    // without key presses.
    return [&apm, on] { return apm.kst_dsp_controller()->is_keynoise_suppression_enabled() == on; };
  };
  const auto cng = [&](int want) {
    return [&ap, want] {
      // Starts at a value no row asks for, so a mode the getter failed to fill in cannot match.
      int mode = -1;
      return ap.GetCngMode(mode) == 0 && mode == want;
    };
  };
  const auto esmOn = [&](bool on) {
    return [&ap, on] {
      // Starts as the opposite of what is wanted, so the check passes only if the getter really
      // wrote the value.
      bool enabled = !on;
      int mode = 0;
      return ap.GetEsmStatus(enabled, mode) == 0 && enabled == on;
    };
  };
  // A null state means that only the returned status is checked. Several keys succeed without
  // doing anything, such as aec_ms with echo control off, so the status alone does not show that a
  // value was taken. Do not reorder rows: aec_mode 5 needs the ns 0 before it, and the second
  // key_noise 1 works only after typing_detection 1.
  const struct {
    const char* key;
    std::int32_t value;
    pj_status_t expected;
    std::function<bool()> state;  // true when the engine is as the key leaves it
  } rows[] = {
      {"debug", 0, PJ_SUCCESS, nullptr},
      {"aec", 0, PJ_SUCCESS, ec(false, webrtc::kEcUnchanged)},
      {"aec_ms", 200, PJ_SUCCESS, ec(false, webrtc::kEcUnchanged)},  // nothing while echo control is off
      {"aec", 1, PJ_SUCCESS, ec(true, webrtc::kEcAec)},
      {"aec_ms", 5, PJ_SUCCESS, ec(true, webrtc::kEcAec)},
      {"aec_plotting", 1, PJ_SUCCESS, nullptr},
      {"aec_level", 2, PJ_SUCCESS, nullptr},
      {"aec_mode", 2, PJ_SUCCESS, [&] { return ec(true, webrtc::kEcAecm)() && aecm(webrtc::kAecmSpeakerphone)(); }},
      {"aec_mode", 0, PJ_SUCCESS, ec(true, webrtc::kEcAec)},
      {"aec_mode", 9, PJ_SUCCESS, ec(true, webrtc::kEcAec)},  // conference reads back as AEC
      {"aecm_mode", 1, PJ_SUCCESS, [&] { return ec(true, webrtc::kEcAecm)() && aecm(webrtc::kAecmEarpiece)(); }},
      {"aecm_mode", 8, PJ_SUCCESS, aecm(webrtc::kAecmLoudSpeakerphone)},
      // The plug-in's echo control refuses to run beside noise suppression.
      {"ns", 0, PJ_SUCCESS, ns(false, webrtc::kNsUnchanged)},
      {"aec_mode", 5, PJ_SUCCESS, ec(true, webrtc::kEcKstEnc)},
      {"aec_delay_mode", 2, PJ_SUCCESS, [&] { return apm.kst_echo_noise_control()->delay_mode() == 2; }},
      {"aec_delay_mode", 7, PJ_SUCCESS, [&] { return apm.kst_echo_noise_control()->delay_mode() == 0; }},
      {"aec_delay_ms", 40, PJ_SUCCESS, [&] { return apm.kst_echo_noise_control()->delay_mode() == 1; }},
      {"nlp_delay_filter", 1, PJ_SUCCESS, nullptr},
      {"aec", 0, PJ_SUCCESS, ec(false, webrtc::kEcUnchanged)},
      {"ns", 1, PJ_SUCCESS, ns(true, webrtc::kNsHighSuppression)},
      {"ns_level", 1, PJ_SUCCESS, ns(true, webrtc::kNsHighSuppression)},
      {"agc", 1, PJ_SUCCESS, agc(webrtc::kAgcAdaptiveAnalog, 6, 9)},
      {"agc_const_gain", 12, PJ_SUCCESS, agc(webrtc::kAgcFixedDigital, 0, 12)},
      // The maximum gain goes to the target level.
      {"agc_max_gain", 4, PJ_SUCCESS, agc(webrtc::kAgcFixedDigital, 4, 9)},
      {"delay_ms", 20, PJ_SUCCESS, [&] { return ap.DelayOffsetMs() == 20; }},
      {"esm", 0, PJ_SUCCESS, esmOn(false)},
      // Mode and level change nothing while the echo state machine is off.
      {"esm_mode", 2, PJ_SUCCESS, [&] { return ap.GetEsmMode() == 0; }},
      {"esm_level", 2, PJ_SUCCESS, [&] { return ap.GetEsmLevel() == 0; }},
      {"esm", 1, PJ_SUCCESS, esmOn(true)},
      {"esm_mode", 2, PJ_SUCCESS, [&] { return ap.GetEsmMode() == 2; }},
      {"esm_mode", 5, PJ_SUCCESS, [&] { return ap.GetEsmMode() == 0; }},
      {"esm_level", 2, PJ_SUCCESS, [&] { return ap.GetEsmLevel() == 2; }},
      {"esm_level", 7, PJ_SUCCESS, [&] { return ap.GetEsmLevel() == 1; }},
      // Keyboard-noise suppression needs the echo state machine on, and follows the typing-detection
      // switch, switched off first.
      {"typing_detection", 0, PJ_SUCCESS, [&] { return !voe().typingDetection; }},
      {"key_noise", 1, PJ_SUCCESS, typing(false)},
      {"typing_detection", 1, PJ_SUCCESS, [&] { return voe().typingDetection; }},
      {"key_noise", 1, PJ_SUCCESS, typing(true)},
      {"key_mode", 3, PJ_SUCCESS, [&] { return apm.kst_dsp_controller()->keynoise_suppression_level() == 3; }},
      {"key_mode", 9, PJ_SUCCESS, [&] { return apm.kst_dsp_controller()->keynoise_suppression_level() == 2; }},
      {"key_noise", 0, PJ_SUCCESS, typing(false)},
      {"typing_detection", 0, PJ_SUCCESS, [&] { return !voe().typingDetection; }},
      {"dnm_mute", 1, PJ_SUCCESS, [&] { return apm.kst_dsp_controller()->remote_mute_status(); }},
      {"dnm_mute", 0, PJ_SUCCESS, [&] { return !apm.kst_dsp_controller()->remote_mute_status(); }},
      {"spk_mute", 1, PJ_SUCCESS, [&] { return outputMuted(); }},
      {"spk_mute", 0, PJ_SUCCESS, [&] { return !outputMuted(); }},
      {"cng_mode", 2, PJ_SUCCESS, cng(2)},
      {"cng_mode", 7, PJ_SUCCESS, cng(0)},
      {"extra_delay", 100, PJ_SUCCESS, nullptr},
      {"set_animation_state", 1, PJ_SUCCESS, nullptr},
      {"reset_driver", 1, PJ_SUCCESS, [&] { return voe().started; }},
      {"no_such_key", 1, PJMEDIA_EAUD_INVCAP, nullptr},
      {"AEC", 1, PJMEDIA_EAUD_INVCAP, nullptr},
  };
  // Uses non-fatal checks, so one wrong row does not hide the rest, though a row that fails can
  // make later ones fail with it. Key names are case-sensitive: "aec" is known and "AEC" is
  // answered with PJMEDIA_EAUD_INVCAP.
  for (const auto& row : rows) {
    EXPECT_EQ(setting(row.key, row.value), row.expected) << row.key << " " << row.value;
    if (row.state) EXPECT_TRUE(row.state()) << row.key << " " << row.value;
  }
  // A map goes on past keys that fail.
  ASSERT_EQ(setting("aec", 1), PJ_SUCCESS);
  // A std::map is walked in key order, here aec, bogus, spk_mute. The unknown key sits between two
  // known ones, so the mute can arrive only if the walk goes on after the failure.
  const Properties map = {{"aec", 0}, {"bogus", 1}, {"spk_mute", 1}};
  // The capability takes the address of the map itself and reports success although bogus was
  // refused.
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CONFIG_MAP, &map), PJ_SUCCESS);
  EXPECT_TRUE(outputMuted());
  EXPECT_TRUE(ec(false, webrtc::kEcUnchanged)());
}

// A 16 kHz mono WAV of a 1 kHz tone.
void writeTone(const std::string& path, int seconds) {
  // For 30 seconds this makes 480000 samples and 960000 bytes, at two bytes a sample.
  const std::uint32_t samples = 16000u * unsigned(seconds), bytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  // Writes the value as it lies in memory. WAV fields are little-endian, so this relies on a
  // little-endian machine.
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out << "RIFF";
  // The RIFF size counts what follows the field: 4 bytes of "WAVE", 24 of the format chunk, 8 of
  // the data chunk's header, then the samples, which gives 36 plus the data.
  u32(36 + bytes);
  out << "WAVEfmt ";
  // The format chunk is 16 bytes: PCM, one channel, 16000 samples a second, 32000 bytes a second
  // (16000 times 2), 2 bytes a frame and 16 bits a sample. The fields depend on each other, so a
  // change of rate or width has to touch them all.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out << "data";
  u32(bytes);
  // At 16000 samples a second one period of the tone is 16 samples, with the peak of 8000 at i =
  // 4. The value goes through int16 first so that negative samples keep their two's complement
  // bits.
  for (std::uint32_t i = 0; i < samples; ++i) u16(std::uint16_t(std::int16_t(8000 * std::sin(2 * M_PI * 1000.0 * i / 16000))));
}

TEST_F(VoeStreamSettingsTest, TheTestSoundPlaysOnTheSpeakerUntilStopped) {
  open();
  webrtc::VoEFile& file = *voe().factory->file;
  const std::string tone = ::testing::TempDir() + "voe_test_sound.wav";
  // Thirty seconds, so the tone is still playing when the test stops it, unless the wait below
  // runs to its very end.
  writeTone(tone, 30);
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, tone.c_str()), PJ_SUCCESS);
  EXPECT_EQ(file.IsPlayingFileLocally(voe().channel), 1);
  // Bounded wait for the tone to reach the speaker (scaled by the stream's output scaling).
  bool heard = false;
  for (int i = 0; i < 600 && !heard; ++i) {
    const auto played = sound.played("spk");
    // The file peaks at 8000, so a sample above 12000 shows both that the tone arrived and that
    // the output scaling raised it, by more than 1.5 times.
    heard = std::any_of(played.begin(), played.end(), [](std::int16_t v) { return v > 12000; });
    // Up to 600 sleeps of 50 ms make about 30 seconds at most; the loop ends with the first loud
    // sample.
    if (!heard) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(heard);
  // A null path is the request to stop. The file is deleted only after that, when the player is
  // done with it.
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, nullptr), PJ_SUCCESS);
  EXPECT_EQ(file.IsPlayingFileLocally(voe().channel), 0);
  std::remove(tone.c_str());

  // A file that is not a WAV image is logged; the capability still answers 0.
  takeLog();
  const std::string text = ::testing::TempDir() + "voe_not_a_wav.txt";
  // The temporary stream closes the file at the end of this statement, so the text is on disk
  // before the engine opens it.
  std::ofstream(text) << "not a wave file";
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_TEST_SOUND, text.c_str()), PJ_SUCCESS);
  EXPECT_EQ(file.IsPlayingFileLocally(voe().channel), 0);
  // The log is the only place where the failure shows, because the capability reported success.
  // The number at the end is the engine's last error.
  EXPECT_NE(takeLog().find("Failed to play file, test sound failed, last error: 10016"), std::string::npos);
  std::remove(text.c_str());
}

// The speaker test sound the build puts in the plug-in's config/ folder is a WAV image the
// engine's file player takes and mixes as it is, and it ends within the four seconds the test
// gives it.
TEST(SpeakerTestSound, TheBuiltFilePlaysAsItIsWithinTheTest) {
  std::ifstream in(kst::testing::BuildPath(KST_SPEAKER_TEST_WAV), std::ios::binary);
  // Reads the whole file into memory, because ParseWav works on a complete image rather than on a
  // path.
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), {}};
  webrtc::voe::WavPcm file;
  ASSERT_TRUE(webrtc::voe::ParseWav(image, file)) << kst::testing::BuildPath(KST_SPEAKER_TEST_WAV);
  EXPECT_EQ(file.sampleRate, 16000);
  // Together with the next check this keeps the length between 2 and 4 seconds, that is between
  // 32000 and 64000 samples.
  EXPECT_GT(file.mono.size(), 2u * 16000);
  EXPECT_LT(file.mono.size(), 4u * 16000);
  // Finds the sample farthest from zero on either side. The widening to int matters: the absolute
  // value of -32768 does not fit in 16 bits.
  const int peak = std::abs(int(*std::max_element(file.mono.begin(), file.mono.end(), [](auto a, auto b) {
    return std::abs(int(a)) < std::abs(int(b));
  })));
  // Loud enough to hear, with room left for the stream's output scaling.
  EXPECT_GT(peak, 8000);
  EXPECT_LT(peak, 24000);

  auto player = webrtc::voe::FilePlayer::OpenWav(kst::testing::BuildPath(KST_SPEAKER_TEST_WAV), false, 1.0f, 0, 0);
  ASSERT_NE(player, nullptr);
  std::vector<std::int16_t> mixed;
  // One frame is 10 ms at 16 kHz, so 160 samples.
  std::vector<std::int16_t> frame(160);
  // The limit of 5 seconds, 80000 samples, ends the loop even if the player never reports its end.
  for (bool more = true; more && mixed.size() < 5u * 16000;) {
    // Cleared each time round, so a frame holds what the player mixed into silence and nothing of
    // the frame before.
    std::fill(frame.begin(), frame.end(), 0);
    more = player->MixInto(frame);
    // Appended before the loop looks at more, so the last frame counts even when the player
    // reports the end along with it.
    mixed.insert(mixed.end(), frame.begin(), frame.end());
  }
  // Whole frames are collected, so mixed may be longer than the file by the silent rest of the
  // last frame. This has to be fatal: std::equal below reads as many samples from mixed as the
  // file has.
  ASSERT_GE(mixed.size(), file.mono.size());
  EXPECT_TRUE(std::equal(file.mono.begin(), file.mono.end(), mixed.begin()));
}

TEST_F(VoeStreamSettingsTest, AResetFindsTheSpeakerWhereTheRefreshedListPutsIt) {
  // Uses the second speaker, which was added after "spk", so that removing "spk" moves it up in
  // the device list.
  open(PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK, "spk2");
  const int before = voe().param.play_id;
  // After the removal the index stored in the stream no longer fits the list: the speaker that
  // stood at before now belongs at before - 1.
  sound.removeDevice(Target::Sink, "spk");
  EXPECT_EQ(setting("reset_driver", 1), PJ_SUCCESS);
  pjmedia_aud_dev_info info;
  // Asks pjmedia what stands at the stream's new index, which checks the refreshed list and the
  // stored index against each other.
  ASSERT_EQ(pjmedia_aud_dev_get_info(voe().param.play_id, &info), PJ_SUCCESS);
  EXPECT_STREQ(info.driver, "spk2");
  EXPECT_EQ(voe().param.play_id, before - 1);
  EXPECT_TRUE(voe().started);
  EXPECT_NE(takeLog().find("Found spk at index: " + std::to_string(before - 1)), std::string::npos);
}

TEST_F(VoeStreamSettingsTest, StartWorksOutEchoControlFromBothDevices) {
  // The microphone entry names vendor and product, the speaker entry the vendor only. Both match
  // although the devices report the vendor in lower case. Each entry disables echo control, so the
  // two starts below differ only in whether the speaker is taken into account.
  usePool(R"(<device id="WIN:MIC:USB:046D:0825"><property name="aec_enabled" value="0"/>)"
          R"(<property name="esm_mode" value="2"/></device>)"
          R"(<device id="SPK:USB:046D"><property name="aec_enabled" value="0"/>)"
          R"(<property name="esm_mode" value="1"/><property name="aec_tail_length_ms" value="90"/></device>)");
  // Capture only: echo control stays on whatever the microphone says.
  open(PJMEDIA_AUD_DIR_CAPTURE);
  EXPECT_TRUE(voe().config.aecEnabled);
  // The microphone's own entry was read, so echo control staying on is not due to a device that
  // failed to match.
  EXPECT_EQ(voe().config.esmMode, 2);
  // The default tail of 50 ms: the speaker's 90 is not read for a capture-only stream.
  EXPECT_EQ(voe().config.aecTailLengthMs, 50);
  // Sets the member to null in the same step, so open can store a new stream and TearDown does not
  // destroy the old one again.
  pjmedia_aud_stream_destroy(std::exchange(stream, nullptr));
  takeLog();
  open();
  // With both directions open both devices ask for echo control to be off, and now it is.
  EXPECT_FALSE(voe().config.aecEnabled);
  // The speaker's 90 ms is longer than the default 50 and therefore wins.
  EXPECT_EQ(voe().config.aecTailLengthMs, 90);
  const std::string log = takeLog();
  // The lines are matched character by character, so their wording and spelling are part of what
  // is checked. A change of the log text has to be made here too.
  for (const char* line : {"Parsing Device Properties Map for Micrphone", "XML Mic Property: esm_mode = Enabled",
                           "Parsing Device Properties Map for Speaker", "XML Spkr Property: aec_tail_length_ms = 90",
                           "XML Audio Property: aec_enabled = false"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(VoeStreamSettingsTest, WithoutAConfigurationPoolTheStartFails) {
  pjmedia_aud_param p;
  // Does not use open, which always hands over the pool; here dev_config stays as the default
  // parameters leave it. The stream is created all the same, and TearDown destroys it after the
  // failed start.
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_start(stream), PJ_EUNKNOWN);
  EXPECT_EQ(voe().micId, "mic");  // the names were read first
}

TEST_F(VoeStreamSettingsTest, BothCustomEchoSwitchesSelectThePluginsEchoControl) {
  // Both features are set and no aec_mode property is given, so mode 5 can come only from the
  // features.
  features.set(AudioFeature::EnableCustomAecWin, true);
  features.set(AudioFeature::EnableCustomAecExternal, true);
  // The two ESM keys carry different values, 1 and 2, so the checks below can tell which of them
  // was used.
  usePool(R"(<device id="MIC"><property name="kst_esm_mode" value="1"/><property name="esm_mode" value="2"/></device>)");
  open();
  EXPECT_EQ(voe().config.aecMode, 5);
  EXPECT_EQ(voe().config.esmMode, 1);  // the plug-in's own ESM values take over
  bool enabled = false;
  webrtc::EcModes mode{};
  ASSERT_EQ(voe().factory->processing->GetEcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, webrtc::kEcKstEnc);
  // Read back from the engine as well, to show that the value in the stream's config was really
  // applied.
  EXPECT_EQ(voe().factory->processing->GetEsmMode(), 1);
  EXPECT_NE(takeLog().find("KST AEC is enabled for internal and external devices."), std::string::npos);
}

// The start's worked-out values reach the engine, the echo mode goes out as a media event, and
// the stop leaves every processing step off.
TEST_F(VoeStreamSettingsTest, StartAppliesTheProcessingPublishesTheEchoModeAndStopResetsIt) {
  usePool(R"(<device id="MIC"><property name="ns_mode" value="3"/><property name="agc_const_gain_enabled" value="1"/>)"
          R"(<property name="agc_max_gain_db" value="20"/><property name="cng_mode" value="2"/>)"
          R"(<property name="esm_mode" value="2"/><property name="audio_delay_offset_ms" value="15"/></device>)");
  // Passed to the subscriber as its user pointer. It keeps each published mode in order, so a
  // second event would show up as an extra entry.
  struct Published {
    std::vector<std::int32_t> modes;
    const void* publisher = nullptr;
  } published;
  // Captures nothing, so it converts to the plain function pointer pjmedia wants; the results
  // travel through the user argument.
  const auto keep = [](pjmedia_event* event, void* user) -> pj_status_t {
    if (event->type == PJMEDIA_EVENT_AUDIO && event->subtype == PJMEDIA_EVENT_AUDIO_EC_MODE) {
      auto* p = static_cast<Published*>(user);
      // Copies the mode during the callback instead of keeping the event's data pointer.
      p->modes.push_back(*static_cast<const std::int32_t*>(event->data));
      p->publisher = event->epub;
    }
    return PJ_SUCCESS;
  };
  // Subscribed before open, because the mode is published while the stream starts. The null
  // manager stands for pjmedia's default one, and the null publisher takes events from any source,
  // which is why the callback filters by type and subtype.
  ASSERT_EQ(pjmedia_event_subscribe(nullptr, keep, &published, nullptr), PJ_SUCCESS);
  open();
  // The same function, user pointer and publisher identify the subscription. It has to end here,
  // since published is a local variable of this test.
  pjmedia_event_unsubscribe(nullptr, keep, &published, nullptr);
  webrtc::VoEAudioProcessing& ap = *voe().factory->processing;
  bool enabled = false;
  webrtc::EcModes ecMode{};
  ASSERT_EQ(ap.GetEcStatus(enabled, ecMode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(ecMode, webrtc::kEcAec);  // the default conference mode reads back as AEC
  // Exactly one event, carrying the mode as the engine reads it back.
  EXPECT_EQ(published.modes, std::vector<std::int32_t>{webrtc::kEcAec});
  EXPECT_EQ(published.publisher, stream);
  EXPECT_TRUE(ap.IsHighPassFilterEnabled());
  EXPECT_TRUE(ap.DriftCompensationEnabled());
  ASSERT_EQ(ap.GetEcMetricsStatus(enabled), 0);
  EXPECT_TRUE(enabled);
  webrtc::NsModes nsMode{};
  ASSERT_EQ(ap.GetNsStatus(enabled, nsMode), 0);
  EXPECT_TRUE(enabled);
  // The property value 3 travels through the stream's own numbering and arrives as very high
  // suppression.
  EXPECT_EQ(nsMode, webrtc::kNsVeryHighSuppression);
  webrtc::AgcModes agcMode{};
  webrtc::AgcConfig agc;
  ASSERT_EQ(ap.GetAgcStatus(enabled, agcMode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(agcMode, webrtc::kAgcFixedDigital);
  ASSERT_EQ(ap.GetAgcConfig(agc), 0);
  // No property set the target level, so this is the value a start uses by default.
  EXPECT_EQ(agc.targetLeveldBOv, 6);
  EXPECT_EQ(agc.digitalCompressionGaindB, 20);  // constant gain takes the maximum gain
  int cng = -1, esmMode = 0;
  ASSERT_EQ(ap.GetCngMode(cng), 0);
  EXPECT_EQ(cng, 2);
  ASSERT_EQ(ap.GetEsmStatus(enabled, esmMode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(ap.GetEsmMode(), 2);
  EXPECT_EQ(ap.DelayOffsetMs(), 15);
  // One line that joins several worked-out values. The tail of 50 ms is the default, as the entry
  // above sets none.
  EXPECT_NE(takeLog().find("AEC Settings mode = 2 delay_mode = 0 delay_ms = 60 tail = 50 ms nlp_filtering = false drift = true"),
            std::string::npos);

  // Stops without destroying, so the engine interface in ap can still be asked about the state
  // left behind.
  ASSERT_EQ(pjmedia_aud_stream_stop(stream), PJ_SUCCESS);
  EXPECT_FALSE(ap.IsHighPassFilterEnabled());
  ASSERT_EQ(ap.GetEcStatus(enabled, ecMode), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(ap.GetEcMetricsStatus(enabled), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(ap.GetNsStatus(enabled, nsMode), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(ap.GetAgcStatus(enabled, agcMode), 0);
  EXPECT_FALSE(enabled);
  ASSERT_EQ(ap.GetEsmStatus(enabled, esmMode), 0);
  EXPECT_FALSE(enabled);
  // No property here dealt with keyboard-noise suppression; the stop is expected to leave it off
  // as well.
  EXPECT_FALSE(ap.IsKeyNoiseSuppEnabled());
}

// The page's local mute reaches both the channel and the processing's mute state.
TEST_F(VoeStreamSettingsTest, LocalMuteMutesTheChannelAndTheProcessing) {
  open();
  webrtc::KstDspController& dsp = *module().kst_dsp_controller();
  // The capability's flag says whether audio is on, the getters say whether it is muted, so the
  // expected value is the inverse: 0 gives muted, 1 gives not muted. Ending with 1 also shows that
  // the mute can be lifted.
  for (const std::uint8_t audioOn : {0, 1}) {
    ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MUTE_AUDIO, &audioOn), PJ_SUCCESS);
    bool muted = !audioOn;
    ASSERT_EQ(voe().factory->volume->GetInputMute(voe().channel, muted), 0);
    EXPECT_EQ(muted, !audioOn);
    EXPECT_EQ(dsp.mute_status(), !audioOn);
  }
}

// Observers that only exist, and a source that counts what it made.
struct QuietObservers final : VoeStreamObservers {
  struct Vad final : webrtc::VoERxVadCallback {
    void OnRxVad(int, int) override {}
  } vad_;
  struct Esm final : webrtc::VoEEsmStateCallback {
    void onEsmState(std::uint8_t, float, float, float, float) override {}
  } esm_;
  struct Starvation final : webrtc::VoeEcStarvationCallback {
    void onEcStarvation(std::int32_t, std::int32_t) override {}
  } starvation_;
  struct Warning final : webrtc::VoEUnsupportedDeviceCallback {
    void onUnsupportedDevice(std::int32_t) override {}
  } warning_;
  struct Notification final : webrtc::VoEAudioNotificationCallback {
    void onNotification(const std::vector<std::string>&) override {}
  } notification_;
  struct Stats final : webrtc::VoEAudioStatsCallback {
    void onStats(webrtc::AudioDspMetrics*) override {}
  } stats_;
  struct Mic final : webrtc::VoEAudioMicAnimationCallback {
    void onMicLevel(std::int32_t) override {}
  } mic_;
  // Hands out references to members, so what the stream registers with the engine stays valid only
  // as long as this object lives. The stream receives it as a unique_ptr.
  webrtc::VoERxVadCallback& rxVad() override { return vad_; }
  webrtc::VoEEsmStateCallback& esmState() override { return esm_; }
  webrtc::VoeEcStarvationCallback& ecStarvation() override { return starvation_; }
  webrtc::VoEUnsupportedDeviceCallback& deviceWarning() override { return warning_; }
  webrtc::VoEAudioNotificationCallback& notification() override { return notification_; }
  webrtc::VoEAudioStatsCallback& stats() override { return stats_; }
  webrtc::VoEAudioMicAnimationCallback& micAnimation() override { return mic_; }
};

struct CountingSource final : VoeStreamObserverSource {
  std::unique_ptr<VoeStreamObservers> makeStreamObservers(const void* stream, webrtc::VoiceEngine*, int) override {
    // Noted at each request, so the length of the list tells how often a stream asked for
    // observers. The pointers are only compared, never followed.
    streams.push_back(stream);
    return std::make_unique<QuietObservers>();
  }
  std::vector<const void*> streams;
};

// Binding registers the stream's observers (made once per stream) and unbinding lets them go.
TEST_F(VoeStreamSettingsTest, BindingRegistersTheStreamsObserversUntilUnbound) {
  CountingSource source;
  pjmedia_webrtc_voe_set_observer_source(factory, &source);
  open();
  webrtc::VoEAudioProcessing& ap = *voe().factory->processing;
  // A probe: whether the engine accepts it tells if the channel's place for such an observer is
  // taken.
  QuietObservers::Vad other;
  pjsua_call_media media;
  pjmedia_aud_call_med bind;
  // PCMU at 8000 Hz is RTP's static payload type 0, so name, type and clock rate have to agree.
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  // The second round shows that binding works again after an unbind, and that it does not ask the
  // source for new observers.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
    EXPECT_EQ(ap.RegisterRxVadObserver(voe().channel, other), -1) << "the stream's own is registered";
    ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
    EXPECT_EQ(ap.RegisterRxVadObserver(voe().channel, other), 0);
    // Takes the probe out again; otherwise it would occupy the place the stream's own observer
    // needs in the next round.
    ap.DeRegisterRxVadObserver(voe().channel);
  }
  // One entry after two bindings: the observers are made once and used again.
  EXPECT_EQ(source.streams, std::vector<const void*>{stream});
}

// Binding switches the microphone monitor off; the sequence and timestamp kept from the call's
// previous stream are applied, once, only under either of their two features.
TEST_F(VoeStreamSettingsTest, BindingEndsTheMonitorAndAppliesTheKeptSequenceOnlyUnderItsFeatures) {
  // The first case keeps its feature off and is the control: the same kept values must then have
  // no effect.
  struct Case {
    const char* what;
    AudioFeature feature;
    bool on;
  } cases[] = {{"no feature", AudioFeature::CacheAudioRtpSeqTs, false},
               {"cache_audio_rtp_seq_ts", AudioFeature::CacheAudioRtpSeqTs, true},
               {"enable_disable_audio_engine", AudioFeature::EnableDisableAudioEngine, true}};
  open();
  pjsua_call_media media;
  media.rtp_tx_seq = 4242;
  media.rtp_tx_ts = 777000;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    features.set(c.feature, c.on);
    // The previous case's binding ended the monitor, so it is switched on again to give this
    // binding something to end.
    ASSERT_TRUE(webrtc_voe_stream_set_monitor(&voe(), true));
    // Marks both kept values as present. A binding that applies them sets this to 0, which is why
    // it is renewed for each case.
    media.rtp_tx_seq_ts_set = 3;
    takeLog();
    ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
    EXPECT_FALSE(voe().monitor);
    std::uint16_t seq = 0;
    // Fetched in each case but compared only when the feature is on, since otherwise the test has
    // no number to expect.
    ASSERT_EQ(voe().factory->rtp->GetLocalSequenceNumber(voe().channel, seq), 0);
    const std::string log = takeLog();
    // Cleared to 0 once applied, so a later binding would not use the values again; left at 3 when
    // no feature allowed them.
    EXPECT_EQ(media.rtp_tx_seq_ts_set.load(), c.on ? 0u : 3u);
    EXPECT_EQ(log.find("Setting RTP tx sequence number to 4242") != std::string::npos, c.on) << log;
    EXPECT_EQ(log.find("Setting RTP tx timestamp to 777000") != std::string::npos, c.on) << log;
    if (c.on) EXPECT_EQ(seq, 4242);
    // Unbound, and the feature switched off, before the next case, so that each feature is tested
    // on its own.
    ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
    features.set(c.feature, false);
  }
}

TEST_F(VoeStreamSettingsTest, AutoMicUnmuteIsUndoneAtStopAndSkippedWhenDeviceChangeIsAsync) {
  features.set(AudioFeature::AutoMicUnmute, true);
  // Muted and at level 0 before the start, because the start reads this state to know what to
  // restore later.
  sound.changeMute(Target::Source, "mic", true);
  sound.changeVolume(Target::Source, "mic", 0);
  open(PJMEDIA_AUD_DIR_CAPTURE);
  bool muted = true;
  int level = 0;
  ASSERT_TRUE(sound.mute(Target::Source, "mic", &muted));
  ASSERT_TRUE(sound.volume(Target::Source, "mic", &level));
  EXPECT_FALSE(muted);
  // Raised to 76 rather than to full volume, from the 0 set above.
  EXPECT_EQ(level, 76);
  // The stop undoes both changes, although the stream itself stays alive for the second start
  // below.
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

  // The stop put the microphone back to muted at 0, so the second start meets the same state and
  // only this feature differs.
  features.set(AudioFeature::WinCoreAudioDevNotify2, true);
  // The skipped unmute is a WARNING of the plug-in's log.
  auto warnings = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(warnings), talk_base::LS_WARNING);
  ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  ASSERT_TRUE(sound.mute(Target::Source, "mic", &muted));
  EXPECT_TRUE(muted);
  // Taken before the logging is reset, which ends the capture and keeps later tests from writing
  // into it.
  const std::string warned = warnings->take();
  talk_base::testing::resetLogging();
  EXPECT_NE(warned.find("Not executing auto unmute for mic since device change is async."), std::string::npos);
}

// The speaker endpoint is the sink: a muted sink at 0 is unmuted and raised for the call, and
// left as it was found at the stop.
TEST_F(VoeStreamSettingsTest, AutoSpeakerUnmuteRaisesTheSinkUntilTheStop) {
  // This feature is enough by itself: no device property asks for the unmute here, unlike
  // spk_auto_system_unmute in the properties table.
  features.set(AudioFeature::GlobalAutoSpeakerUnmute, true);
  sound.changeMute(Target::Sink, "spk", true);
  sound.changeVolume(Target::Sink, "spk", 0);
  // Playback only, so what changes is the work of the speaker side of the start.
  open(PJMEDIA_AUD_DIR_PLAYBACK);
  bool muted = true;
  int level = 0;
  ASSERT_TRUE(sound.mute(Target::Sink, "spk", &muted));
  ASSERT_TRUE(sound.volume(Target::Sink, "spk", &level));
  EXPECT_FALSE(muted);
  EXPECT_EQ(level, 76);
  ASSERT_EQ(pjmedia_aud_stream_stop(stream), PJ_SUCCESS);
  ASSERT_TRUE(sound.mute(Target::Sink, "spk", &muted));
  ASSERT_TRUE(sound.volume(Target::Sink, "spk", &level));
  EXPECT_TRUE(muted);
  EXPECT_EQ(level, 0);
  const std::string log = takeLog();
  for (const char* line : {"Original spk endpoint mute status 1", "Original spk endpoint level 0",
                           "Successfully Unmuted Speaker endpoint", "Successfully changed Speaker endpoint level from 0 to 76",
                           "Spk endpoint mute restored to Muted", "Spk endpoint vol restored to 0"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The checks above would still pass if a failed reading were logged as well; this one rules that
  // out.
  EXPECT_EQ(log.find("Unable to get original spk"), std::string::npos);
}

// The monitor keeps the microphone recording from the start while nothing is sent.
TEST_F(VoeStreamSettingsTest, TheMicrophoneMonitorRecordsFromTheStartUntilTheStop) {
  open(PJMEDIA_AUD_DIR_CAPTURE);
  // The engine's own device module, so the test sees whether the microphone is really recording
  // and not just the stream's monitor flag.
  webrtc::AudioDeviceModule& adm = *static_cast<webrtc::VoiceEngineImpl*>(voe().factory->engine)->shared().audio_device();
  EXPECT_TRUE(adm.Recording());
  const std::uint8_t on = 1, off = 0;
  // A second switch on opens no second recording: one switch off ends it.
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, &on), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, &off), PJ_SUCCESS);
  EXPECT_FALSE(adm.Recording());
  // Switching off a monitor that is already off counts as success.
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, &off), PJ_SUCCESS);
  // The value is read through the pointer, so null is refused as a bad argument instead of being
  // taken as off.
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, nullptr), PJ_EINVAL);
  // A microphone that cannot open is the caller's failure, and leaves no monitor behind.
  sound.failNextOpen(kst::platform::audio::AudioError::NoEntity);
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, &on), PJ_EUNKNOWN);
  EXPECT_FALSE(voe().monitor);
  // Only the next open was set to fail, so the same request now succeeds and shows that the
  // failure left nothing in the way.
  EXPECT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, &on), PJ_SUCCESS);
  EXPECT_TRUE(adm.Recording());
  ASSERT_EQ(pjmedia_aud_stream_stop(stream), PJ_SUCCESS);
  EXPECT_FALSE(adm.Recording());
  EXPECT_FALSE(voe().monitor);
}

}  // namespace

namespace {

// The call manager's side of audio error reports.
class PairRecorder final : public AudioErrorPairTarget {
 public:
  bool queueAudioApiError(const AudioErrorPair& pair) override { return keep(pair); }
  int postPairMessage(std::uint32_t id, const AudioErrorPair& pair) override {
    // The posted route must carry the message id meant for forwarded pairs. Both routes end in
    // keep, so the final count covers a report whichever way it came.
    EXPECT_EQ(id, kMsgForwardPair);
    return keep(pair) ? 1 : 0;
  }
  std::vector<AudioErrorPair> pairs() {
    // Returns a copy made under the lock, so the caller can look at it while reports might still
    // arrive.
    std::lock_guard lock(mutex);
    return got;
  }

 private:
  bool keep(const AudioErrorPair& pair) {
    std::lock_guard lock(mutex);
    got.push_back(pair);
    return true;
  }
  // Reports may come from a thread other than the test's, so the list is touched only with this
  // held.
  std::mutex mutex;
  std::vector<AudioErrorPair> got;
};

// A microphone the server refuses to open: with "enable_audio_error_reporting" the stream is the
// reporting one and its factory's call manager gets the failing call's pair, once.
TEST(VoeAudioErrorReporting, AFailingCaptureOpenReachesTheCallManagerOnce) {
  // Built by hand instead of with the fixture, whose factory has no receiver for error reports.
  FakeAudioService sound{kst::platform::clock()};
  for (const char* id : {"mic", "spk"}) {
    AudioDevice d;
    d.identifier = d.name = id;
    sound.addDevice(std::string(id) == "mic" ? Target::Source : Target::Sink, d);
  }
  sound.setDefault(Target::Source, "mic");
  sound.setDefault(Target::Sink, "spk");
  AudioFeatures features;
  // Set before the factory is made, since they decide which kind of stream it creates.
  features.set(AudioFeature::EnableAudioErrorReporting, true);
  features.set(AudioFeature::EnablePostForAudioCallbackMessages, true);
  // Declared before the subsystem starts and still alive after its shutdown, as the factory is
  // given its address.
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
  // The start opened the microphone for the monitor without an error, so a pair found later
  // belongs to the failure set up below.
  EXPECT_TRUE(manager.pairs().empty());

  // Without the monitor, sending opens the microphone.
  const std::uint8_t off = 0;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_MIC_MONITOR, &off), PJ_SUCCESS);
  sound.failNextOpen(kst::platform::audio::AudioError::AccessDenied);
  pjsua_call_media media;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  // The returned status is left unchecked on purpose of the count below: what matters here is the
  // pair the failed open reports.
  pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind);
  pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr);
  pjmedia_aud_stream_destroy(stream);
  pjmedia_aud_subsys_shutdown();

  // Read after the stream is destroyed and the subsystem shut down, so a repeated report during
  // either would be counted too.
  const std::vector<AudioErrorPair> pairs = manager.pairs();
  ASSERT_EQ(pairs.size(), 1u);
  // The pair names the failing call first and its result second. The result is checked only for
  // not being the success name, so the mapping from AccessDenied to an exact code is not fixed
  // here.
  EXPECT_EQ(pairs[0].first, "waveInOpen");
  EXPECT_NE(pairs[0].second, "MMSYSERR_NOERROR");
}

}  // namespace
