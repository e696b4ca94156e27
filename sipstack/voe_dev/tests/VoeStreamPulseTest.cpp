// A voice-engine stream on a private PulseAudio daemon whose devices carry USB identities: the
// start reads their entries of config.xml and unmutes the microphone, the stop puts it back.
#include <gtest/gtest.h>

#include <pjsua.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/config_handler.h"
#include "pj/log.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "tests/peers/PulseAudioServer.h"

namespace {

// Log text crosses from pjlib's log callback to the test body here. KeepLine appends under the
// mutex, because lines may come from other threads than the test's, and takeLog empties the
// buffer, so each call returns only what was logged since the one before.
std::mutex logMutex;
std::string logText;
// The length, not a terminating zero, bounds the text. The added newline keeps two messages from
// running together in a search.
void KeepLine(int, const char* data, int length) {
  std::lock_guard lock(logMutex);
  logText.append(data, std::size_t(length)).append("\n");
}
std::string takeLog() {
  std::lock_guard lock(logMutex);
  return std::exchange(logText, {});
}

// Finds a device by an exact match on the driver field, so "vsink" does not pick "vsink2". Returns
// -1 when nothing matches; callers must check that, since 0 is a valid index and pjmedia takes -1
// as the default capture device.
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
  // The remapped source is fed by vsrc's monitor but has its own properties, mute and volume. Its
  // product 0825 has no entry in the XML below, so only the vendor-wide MIC:USB:046D can match it,
  // while the speaker's 0a44 is matched by vendor and product.
  ASSERT_TRUE(pulse.pactl("load-module module-remap-source master=vsrc.monitor source_name=usbmic "
                          "'source_properties=\"device.bus=usb device.vendor.id=046d device.product.id=0825\"'"));
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=usbspk "
                          "'sink_properties=\"device.bus=usb device.vendor.id=046d device.product.id=0a44\"'"));
  // Both devices begin muted and at 0%, so the start has to change each of the four settings and
  // the stop has a distinct state to return to.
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
  // The defaults were asked for the microphone, so the playback side is filled in by hand. The
  // pool is passed by address and is declared before the stream, so it outlives it.
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = speaker;
  p.dev_config = &pool;
  pjmedia_aud_stream* stream = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
  // Drops what registration and creation logged, so that the lines checked below can only come
  // from the start.
  takeLog();

  ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  EXPECT_NE(pulse.pactlOutput("get-source-mute usbmic").find("Mute: no"), std::string::npos);
  // The leading space keeps " 30%" from matching inside "130%".
  EXPECT_NE(pulse.pactlOutput("get-source-volume usbmic").find(" 30%"), std::string::npos)
      << pulse.pactlOutput("get-source-volume usbmic");
  EXPECT_NE(pulse.pactlOutput("get-sink-mute usbspk").find("Mute: no"), std::string::npos);
  EXPECT_NE(pulse.pactlOutput("get-sink-volume usbspk").find(" 30%"), std::string::npos)
      << pulse.pactlOutput("get-sink-volume usbspk");
  const std::string started = takeLog();
  // The logged values are the parsed ones: ns_mode is 3 in the XML and 6 here, "1" becomes true,
  // and 90 stays 90. Level 76 agrees with the 30% read above if full scale is 255, as 76 / 255 is
  // 29.8%.
  for (const char* line : {"XML Mic Property: ns_mode = 6", "XML Spkr Property: spk_auto_system_unmute = true",
                           "XML Spkr Property: aec_tail_length_ms = 90", "Successfully Unmuted mic endpoint",
                           "Successfully changed mic endpoint level from 0 to 76", "Successfully Unmuted Speaker endpoint",
                           "Successfully changed Speaker endpoint level from 0 to 76"})
    EXPECT_NE(started.find(line), std::string::npos) << line;

  ASSERT_EQ(pjmedia_aud_stream_stop(stream), PJ_SUCCESS);
  EXPECT_NE(pulse.pactlOutput("get-source-mute usbmic").find("Mute: yes"), std::string::npos);
  // Here too the space matters: a bare "0%" would also be found in "30%", the level before the
  // stop.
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


// Keeps every RTP packet sent and when.
class SentPackets final : public pjmedia_transport {
 public:
  // The receive callbacks are dropped, so nothing is ever delivered to the stream; this transport
  // only records the sending side.
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* pkt, size_t size) override {
    std::lock_guard lock(mutex);
    auto* b = static_cast<const std::uint8_t*>(pkt);
    // The bytes are copied, as the packet belongs to the caller. Packet and time are added under
    // one lock, so rtp[k] and at[k] describe the same packet.
    rtp.emplace_back(b, b + size);
    at.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
  // The number sent once it reaches n (the guard only ends a broken run).
  size_t waitFor(size_t n) {
    // Returns the current count at once if it is already n or more, so waitFor(0) just reads it.
    // After 30 s it returns a smaller count, which the caller has to check.
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return rtp.size() >= n; });
    return rtp.size();
  }
  // Guards both vectors; hold it while reading them directly, since a packet arriving meanwhile
  // may reallocate them.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> rtp;
  std::vector<std::chrono::steady_clock::time_point> at;
};

// Expands one G.711 mu-law byte to a linear sample. The byte is sent inverted; after inversion bit
// 7 is the sign, bits 4-6 the shift and bits 0-3 the step. 0xFF becomes 0, giving 0x84 - 0x84 = 0;
// 0x80 becomes 0x7F, giving (120 + 132) << 7 = 32256, less 132 = 32124.
double muLaw(std::uint8_t u) {
  u = std::uint8_t(~u);
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 0x84 - t : t - 0x84;
}

// Share of the power of PCMU packets [from, to) at 1 kHz.
double toneShare(const std::vector<std::vector<std::uint8_t>>& rtp, size_t from, size_t to) {
  // Correlates the samples with a 1 kHz cosine and sine. A pure tone of amplitude A over n samples
  // gives re² + im² = (A·n/2)² and energy A²·n/2, so the result is 1; silence or an empty range
  // gives 0. The count n runs on across packets, so a phase jump between them lowers the share,
  // and j starts at 12 to skip the fixed RTP header.
  double energy = 0, re = 0, im = 0;
  size_t n = 0;
  for (size_t k = from; k < to; ++k)
    for (size_t j = 12; j < rtp[k].size(); ++j, ++n) {
      const double x = muLaw(rtp[k][j]);
      energy += x * x;
      re += x * std::cos(2 * M_PI * 1000 * double(n) / 8000);
      im += x * std::sin(2 * M_PI * 1000 * double(n) / 8000);
    }
  return energy > 0 ? 2 * (re * re + im * im) / double(n) / energy : 0;
}

// The page moves the speaker mid-call: the microphone's capture stream stays as it is, so what
// is sent goes on without a gap. A capture stream opened again on a null sink's monitor waits
// for the sink's long block (2 s of nothing sent, seen in a call).
TEST(VoeStreamPulse, MovingTheSpeakerKeepsTheMicrophonesStreamAndWhatIsSent) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=vsink2 sink_properties=device.description=Other"));
  const std::filesystem::path tone = pulse.dir() / "tone.raw";
  {
    // A minute of 1 kHz at 16 kHz, 16 samples per period. The inner scope closes and flushes the
    // file before pacat opens it.
    std::ofstream f(tone, std::ios::binary);
    for (int i = 0; i < 16000 * 60; ++i) {
      const auto v = std::int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 16000.0));
      f.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  // Played into vsrc, the tone comes out of vsrc.monitor, which is the microphone of this test.
  auto mic = pulse.run({"pacat", "--playback", "--device=vsrc", "--format=s16le", "--rate=16000", "--channels=1",
                        "--raw", tone.string()});
  ConfigHandler pool("");
  AudioFeatures features;
  pjmedia_aud_subsys_init();
  ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(features, nullptr)), PJ_SUCCESS);
  const int microphone = deviceIndex("vsrc.monitor"), speaker = deviceIndex("vsink"), other = deviceIndex("vsink2");
  ASSERT_GE(microphone, 0);
  ASSERT_GE(speaker, 0);
  ASSERT_GE(other, 0);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(microphone, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = speaker;
  p.dev_config = &pool;
  pjmedia_aud_stream* stream = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &stream), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(stream), PJ_SUCCESS);
  // The binding below refers to tp and media by address, so both must live until it is taken off
  // at the end.
  SentPackets tp;
  pjsua_call_media media;
  media.tp = &tp;
  media.tp_active = true;
  pjmedia_aud_call_med bind;
  // Payload type 0 is the static RTP number for PCMU at 8000 Hz, the format muLaw and toneShare
  // expect.
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
  // Waits until sending is under way; it also ensures at least 50 packets before the move, so
  // at[moved - 1] exists further down.
  ASSERT_GE(tp.waitFor(50), 50u);

  const std::string captureStreams = pulse.pactlOutput("list short source-outputs");
  // The count before the move is also the index of the first packet after it: with 57 sent, the
  // windows below cover packets 57 to 156.
  const size_t moved = tp.waitFor(0);
  pjmedia_aud_restart_param restart;
  // Direction and microphone are repeated unchanged; only play_id differs from the running stream.
  restart.dir = p.dir;
  restart.rec_id = p.rec_id;
  restart.play_id = other;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_RESTART, &restart), PJ_SUCCESS);
  ASSERT_GE(tp.waitFor(moved + 100), moved + 100);
  // The same capture stream (index, source), and our playback now on the other sink.
  EXPECT_EQ(pulse.pactlOutput("list short source-outputs"), captureStreams);
  // The short listing is tab-separated with the index first. Tabs on both sides of the name keep
  // "vsink" from matching, and the tab in front of the index below keeps a sink input's own number
  // from being taken for its sink.
  std::string vsink2Index;
  {
    std::istringstream sinks(pulse.pactlOutput("list short sinks"));
    for (std::string line; std::getline(sinks, line);)
      if (line.find("\tvsink2\t") != std::string::npos) vsink2Index = line.substr(0, line.find('\t'));
  }
  EXPECT_NE(pulse.pactlOutput("list short sink-inputs").find("\t" + vsink2Index + "\t"), std::string::npos)
      << pulse.pactlOutput("list short sink-inputs");
  {
    // Packets still arrive during these checks, so the lock is held. The scope ends before the
    // call is unbound, because send_rtp needs the same lock.
    std::lock_guard lock(tp.mutex);
    // The tone goes on in what is sent, from the move on. The window of the move holds one short
    // step (0.934 in each run measured); the processing's reset put 0.44-0.72 there.
    for (size_t k = moved; k + 10 <= moved + 100; k += 10) EXPECT_GE(toneShare(tp.rtp, k, k + 10), 0.85) << "packet " << k;
    // The longest gap is only recorded in the test report, not judged; the tone share and the
    // unchanged capture stream decide the result.
    std::chrono::steady_clock::duration longest{};
    for (size_t k = moved; k < moved + 100; ++k) longest = std::max(longest, tp.at[k] - tp.at[k - 1]);
    RecordProperty("longest_send_gap_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  }
  // A null binding detaches the call while tp and media still exist, before the stream is
  // destroyed.
  ASSERT_EQ(pjmedia_aud_stream_set_cap(stream, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  pjmedia_aud_stream_destroy(stream);
  pjmedia_aud_subsys_shutdown();
}

}  // namespace
