// A voice-engine stream on a private PulseAudio daemon whose devices carry USB identities: the
// start reads their entries of config.xml and unmutes the microphone, the stop puts it back.
#include <gtest/gtest.h>

#include <pjsua.h>

#include <mutex>
#include <string>

#include "talk/base/config_handler.h"
#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "tests/peers/PulseAudioServer.h"

namespace {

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

int deviceIndex(const std::string& identifier) {
  for (unsigned i = 0; i < pjmedia_aud_dev_count(); ++i) {
    pjmedia_aud_dev_info info;
    if (pjmedia_aud_dev_get_info(int(i), &info) == PJ_SUCCESS && identifier == info.driver) return int(i);
  }
  return -1;
}

TEST(VoeStreamPulse, TheStartUnmutesAndRaisesMicrophoneAndSpeakerAndTheStopPutsThemBack) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  ASSERT_TRUE(pulse.pactl("load-module module-remap-source master=vsrc.monitor source_name=usbmic "
                          "'source_properties=\"device.bus=usb device.vendor.id=046d device.product.id=0825\"'"));
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=usbspk "
                          "'sink_properties=\"device.bus=usb device.vendor.id=046d device.product.id=0a44\"'"));
  ASSERT_TRUE(pulse.pactl("set-source-mute usbmic 1"));
  ASSERT_TRUE(pulse.pactl("set-source-volume usbmic 0"));
  ASSERT_TRUE(pulse.pactl("set-sink-mute usbspk 1"));
  ASSERT_TRUE(pulse.pactl("set-sink-volume usbspk 0"));

  ConfigHandler pool("");
  const std::string xml =
      R"(<config><devices><device id="WIN:SPK:USB:046D:0A44"><property name="spk_auto_system_unmute" value="1"/>)"
      R"(<property name="aec_tail_length_ms" value="90"/></device>)"
      R"(<device id="MIC:USB:046D"><property name="ns_mode" value="3"/></device></devices></config>)";
  pool.parseConfigXML(xml.data(), xml.size());
  AudioFeatures features;
  features.set(AudioFeature::AutoMicUnmute, true);
  features.set(AudioFeature::SpeakerAutoSystemUnmute, true);

  const int savedLevel = pj_log_get_level();
  pj_log_set_level(5);
  pj_log_set_log_func(KeepLine);
  pjmedia_aud_subsys_init();
  ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(features, nullptr)), PJ_SUCCESS);
  pjmedia_aud_param p;
  const int mic = deviceIndex("usbmic"), speaker = deviceIndex("usbspk");
  ASSERT_GE(mic, 0);
  ASSERT_GE(speaker, 0);
  ASSERT_EQ(pjmedia_aud_dev_default_param(mic, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = speaker;
  p.dev_config = &pool;
  pjmedia_aud_stream* stream = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
  takeLog();

  ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  EXPECT_NE(pulse.pactlOutput("get-source-mute usbmic").find("Mute: no"), std::string::npos);
  EXPECT_NE(pulse.pactlOutput("get-source-volume usbmic").find(" 30%"), std::string::npos)
      << pulse.pactlOutput("get-source-volume usbmic");
  EXPECT_NE(pulse.pactlOutput("get-sink-mute usbspk").find("Mute: no"), std::string::npos);
  EXPECT_NE(pulse.pactlOutput("get-sink-volume usbspk").find(" 30%"), std::string::npos)
      << pulse.pactlOutput("get-sink-volume usbspk");
  const std::string started = takeLog();
  for (const char* line : {"XML Mic Property: ns_mode = 6", "XML Spkr Property: spk_auto_system_unmute = true",
                           "XML Spkr Property: aec_tail_length_ms = 90", "Successfully Unmuted mic endpoint",
                           "Successfully changed mic endpoint level from 0 to 76", "Successfully Unmuted Speaker endpoint",
                           "Successfully changed Speaker endpoint level from 0 to 76"})
    EXPECT_NE(started.find(line), std::string::npos) << line;

  ASSERT_EQ(pjmedia_aud_stream_stop(stream), PJ_SUCCESS);
  EXPECT_NE(pulse.pactlOutput("get-source-mute usbmic").find("Mute: yes"), std::string::npos);
  EXPECT_NE(pulse.pactlOutput("get-source-volume usbmic").find(" 0%"), std::string::npos)
      << pulse.pactlOutput("get-source-volume usbmic");
  EXPECT_NE(pulse.pactlOutput("get-sink-mute usbspk").find("Mute: yes"), std::string::npos);
  EXPECT_NE(pulse.pactlOutput("get-sink-volume usbspk").find(" 0%"), std::string::npos)
      << pulse.pactlOutput("get-sink-volume usbspk");

  pjmedia_aud_stream_destroy(stream);
  pjmedia_aud_subsys_shutdown();
  pj_log_set_log_func(nullptr);
  pj_log_set_level(savedLevel);
}

}  // namespace
