// The voice-engine sound device over the scripted sound server, and its external transport.
#include <gtest/gtest.h>

#include <pjsua.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "talk/base/config_handler.h"
#include "talk/tests/LogCapture.h"
#include "platform/audio/FakeAudioService.h"
#include "sipstack/voe_dev/KSTExternalTranport.h"
#include "audio/voice_engine/voice_engine_impl.h"
#include "sipstack/voe_dev/KSTObserver.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"
#include "sipstack/pjmedia/tests/test_support.h"

namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;

// Records what is sent; fails on demand.
class RecordingTransport final : public pjmedia_transport {
 public:
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void* pkt, size_t size) override { return keep(pkt, size); }
  pj_status_t send_rtcp(const void* pkt, size_t size) override { return keep(nullptr, size); }
  // The first RTP packet, waited for as an event (the guard only ends a broken run).
  std::vector<std::uint8_t> firstRtp() {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return !rtp.empty(); });
    return rtp.empty() ? std::vector<std::uint8_t>{} : rtp.front();
  }
  bool fail = false;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::uint8_t>> rtp;

 private:
  pj_status_t keep(const void* pkt, size_t size) {
    if (fail) return PJ_EUNKNOWN;
    if (pkt) {
      std::lock_guard lock(mutex);
      auto* b = static_cast<const std::uint8_t*>(pkt);
      rtp.emplace_back(b, b + size);
      cv.notify_all();
    }
    return PJ_SUCCESS;
  }
};

TEST(KSTExternalTranport, UnboundSendsNothingAndFailuresAreLoggedEveryFiftieth) {
  KSTExternalTranport transport;
  const char pkt[12] = {};
  EXPECT_EQ(transport.SendPacket(0, pkt, sizeof pkt), 1);
  RecordingTransport tp;
  tp.fail = true;
  pjsua_call_media media;
  media.tp = &tp;
  transport.setCallMedia(&media);
  EXPECT_EQ(transport.SendPacket(0, pkt, sizeof pkt), 1);  // media not active
  EXPECT_EQ(transport.failures(), 0);
  media.tp_active = true;
  // The logged failures go to the plug-in's log.
  auto log = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  std::vector<int> answers;
  for (int i = 0; i < 102; ++i)
    answers.push_back(i % 2 ? transport.SendRTCPPacket(0, pkt, sizeof pkt) : transport.SendPacket(0, pkt, sizeof pkt));
  for (int i = 0; i < 102; ++i) EXPECT_EQ(answers[size_t(i)], i % 50 == 0 ? 0 : 1) << "failure " << i + 1;
  const std::string lines = log->take();
  talk_base::testing::resetLogging();
  const std::string line = "Error sending RTP: " + pj::errorText(PJ_EUNKNOWN) + " [err:" + std::to_string(PJ_EUNKNOWN) + "]";
  std::size_t logged = 0;
  for (std::size_t at = lines.find(line); at != std::string::npos; at = lines.find(line, at + 1)) ++logged;
  EXPECT_EQ(logged, 3u) << lines;
}

class VoeDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"mic", "spk", "spk2"}) {
      AudioDevice d;
      d.identifier = d.name = id;
      d.volume = 255;
      sound.addDevice(std::string(id) == "mic" ? Target::Source : Target::Sink, d);
    }
    sound.setDefault(Target::Source, "mic");
    sound.setDefault(Target::Sink, "spk");
    pjmedia_aud_subsys_init();
    factory = pjmedia_webrtc_voe_factory(features, nullptr);
    ASSERT_EQ(pjmedia_aud_register_factory(factory), PJ_SUCCESS);
  }
  void TearDown() override { pjmedia_aud_subsys_shutdown(); }
  FakeAudioService sound{kst::platform::clock()};
  AudioFeatures features;
  pjmedia_aud_dev_factory* factory = nullptr;
};

TEST_F(VoeDevTest, RecordingDevicesComeFirstAndDefaultParametersFollowTheirSide) {
  const unsigned n = pjmedia_aud_dev_count();
  ASSERT_GE(n, 3u);
  pjmedia_aud_dev_info info;
  ASSERT_EQ(pjmedia_aud_dev_get_info(0, &info), PJ_SUCCESS);
  EXPECT_EQ(info.input_count, 2u);
  EXPECT_EQ(info.output_count, 0u);
  EXPECT_EQ(info.default_samples_per_sec, 16000u);
  EXPECT_EQ(info.caps, unsigned(PJMEDIA_AUD_DEV_CAP_EC));
  pjmedia_aud_dev_index spk2 = -1;
  ASSERT_EQ(pjmedia_aud_dev_lookup("spk2", &spk2), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_dev_get_info(spk2, &info), PJ_SUCCESS);
  EXPECT_EQ(info.output_count, 2u);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  EXPECT_EQ(p.dir, PJMEDIA_AUD_DIR_CAPTURE);
  EXPECT_EQ(p.play_id, PJMEDIA_AUD_INVALID_DEV);
  EXPECT_EQ(p.samples_per_frame, 320u);
  EXPECT_EQ(p.vad, 1);
  ASSERT_EQ(pjmedia_aud_dev_default_param(spk2, &p), PJ_SUCCESS);
  EXPECT_EQ(p.dir, PJMEDIA_AUD_DIR_PLAYBACK);
  EXPECT_EQ(p.rec_id, PJMEDIA_AUD_INVALID_DEV);
  EXPECT_EQ(pjmedia_aud_dev_default_param(int(n), &p), PJMEDIA_EAUD_INVDEV);
}

TEST_F(VoeDevTest, TheFirstBindingSendsFromTheKeptSequenceAndASecondIsIgnored) {
  features.set(AudioFeature::CacheAudioRtpSeqTs, true);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
  ConfigHandler pool("");
  p.dev_config = &pool;
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);

  RecordingTransport first, second;
  pjsua_call_media a, b;
  a.tp = &first;
  a.tp_active = true;
  a.ssrc = 0x11223344;
  a.rtp_tx_seq = 4242;
  a.rtp_tx_seq_ts_set = 1;
  b.tp = &second;
  b.tp_active = true;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &a;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
  EXPECT_EQ(a.rtp_tx_seq_ts_set.load(), 0u);  // applied once
  bind.call_med = &b;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);

  const std::vector<std::uint8_t> pkt = first.firstRtp();
  ASSERT_GE(pkt.size(), 12u);
  EXPECT_EQ(pkt[1] & 0x7f, 0);
  EXPECT_EQ((pkt[2] << 8) | pkt[3], 4242);
  EXPECT_EQ((std::uint32_t(pkt[8]) << 24) | (pkt[9] << 16) | (pkt[10] << 8) | pkt[11], 0x11223344u);
  {
    std::lock_guard lock(second.mutex);
    EXPECT_TRUE(second.rtp.empty());
  }
  // Each read is also published ('AUDI'/'NSTA') for the call manager's loss monitor.
  std::vector<std::uint32_t> publishedSsrcs;
  const auto keep = [](pjmedia_event* event, void* user) -> pj_status_t {
    if (event->type == PJMEDIA_EVENT_AUDIO && event->subtype == PJMEDIA_FOURCC('N', 'S', 'T', 'A'))
      static_cast<std::vector<std::uint32_t>*>(user)->push_back(static_cast<const pjmedia_aud_dev_stats*>(event->data)->local_ssrc);
    return PJ_SUCCESS;
  };
  ASSERT_EQ(pjmedia_event_subscribe(nullptr, keep, &publishedSsrcs, nullptr), PJ_SUCCESS);
  pjmedia_aud_dev_stats stats;
  ASSERT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_STATS, &stats), PJ_SUCCESS);
  pjmedia_event_unsubscribe(nullptr, keep, &publishedSsrcs, nullptr);
  EXPECT_EQ(publishedSsrcs, std::vector<std::uint32_t>{0x11223344u});
  EXPECT_EQ(stats.local_ssrc, 0x11223344u);
  EXPECT_EQ(stats.rx_jitter_ms, 0u);  // nothing received: no division by a missing codec rate
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// The far end's receiver report about our stream fills the send side of the statistics, which
// is what the call manager's loss monitor reads as what we send.
TEST_F(VoeDevTest, TheFarEndsReportAboutOurStreamFillsTheSendLoss) {
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
  ConfigHandler pool("");
  p.dev_config = &pool;
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
  RecordingTransport tp;
  pjsua_call_media media;
  media.tp = &tp;
  media.tp_active = true;
  media.ssrc = 0x11223344;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
  // One PCMU packet from the far end (SSRC 0x55667788) names the received codec.
  std::uint8_t rtp[12 + 160] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(pjmedia_aud_stream_put_rtp(s, &media, rtp, sizeof rtp), PJ_SUCCESS);
  pjmedia_aud_dev_stats stats;
  ASSERT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_STATS, &stats), PJ_SUCCESS);
  EXPECT_EQ(stats.tx_fraction_lost, 0u);  // no report yet
  EXPECT_EQ(stats.tx_cumulative_lost, 0u);
  // Its receiver report: one block about our SSRC, a quarter lost (64/256), 700 in all, jitter
  // 160 ticks of 8 kHz.
  const std::uint8_t rr[] = {0x81, 201, 0, 7,   0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44, 64, 0, 0x02, 0xBC,
                             0,    0,   0, 1,   0,    0,    0,    160,  0,    0,    0,    0,    0,  0, 0,    0};
  ASSERT_EQ(pjmedia_aud_stream_put_rtcp(s, &media, rr, sizeof rr), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_STATS, &stats), PJ_SUCCESS);
  EXPECT_EQ(stats.tx_fraction_lost, 64u);
  EXPECT_EQ(stats.tx_cumulative_lost, 700u);
  EXPECT_EQ(stats.tx_jitter_ms, 20u);
  EXPECT_EQ(stats.rx_fraction_lost, 0u);  // the other way is ours to measure
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// Every received audio packet reaches the media endpoint's packet hook as audio (kind 0), the
// bound call's and any other, as the video stream hands it its packets.
TEST_F(VoeDevTest, ReceivedAudioPacketsReachThePacketHook) {
  pjmedia_endpt* endpoint = nullptr;
  ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &endpoint), PJ_SUCCESS);
  struct Seen {
    std::vector<std::pair<int, size_t>> packets;
  } seen;
  pjmedia_endpt_set_rtp_callback(endpoint, &seen, [](void* data, int kind, const void*, size_t size, int extra) {
    static_cast<Seen*>(data)->packets.push_back({kind + extra, size});
  });
  pjmedia_webrtc_voe_set_media_endpoint(factory, endpoint);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
  ConfigHandler pool("");
  p.dev_config = &pool;
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  RecordingTransport tp;
  pjsua_call_media media, other;
  media.tp = &tp;
  media.tp_active = true;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;
  ASSERT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
  std::uint8_t rtp[12 + 160] = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(pjmedia_aud_stream_put_rtp(s, &media, rtp, sizeof rtp), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_put_rtp(s, &other, rtp, 12 + 80), PJ_SUCCESS);
  EXPECT_EQ(seen.packets, (std::vector<std::pair<int, size_t>>{{0, sizeof rtp}, {0, 12 + 80}}));
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  pjmedia_webrtc_voe_set_media_endpoint(factory, nullptr);
  pjmedia_endpt_destroy(endpoint);
}

// A media transport whose send waits on a lock its receive thread holds while it hands the
// stream a packet, as an ICE transport's group lock does.
class GatedTransport final : public pjmedia_transport {
 public:
  pj_status_t attach(void*, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
  void detach() override {}
  pj_status_t send_rtp(const void*, size_t) override {
    entered = true;
    std::lock_guard lock(gate);
    return PJ_SUCCESS;
  }
  pj_status_t send_rtcp(const void*, size_t) override { return PJ_SUCCESS; }
  std::mutex gate;
  std::atomic<bool> entered{false};
};

// A restart stops sending, which joins the capture thread; with that thread waiting in a send on
// the receive thread's lock, the receive thread's packet must still get into the engine, or
// neither thread ever goes on (seen as a hang when the page moved a device mid-call).
TEST_F(VoeDevTest, APacketArrivingWhileARestartWaitsForTheSenderGetsIn) {
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  p.dir = PJMEDIA_AUD_DIR_CAPTURE_PLAYBACK;
  p.play_id = PJMEDIA_AUD_DEFAULT_PLAYBACK_DEV;
  ConfigHandler pool("");
  p.dev_config = &pool;
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
  GatedTransport tp;
  pjsua_call_media media;
  media.tp = &tp;
  media.tp_active = true;
  pjmedia_aud_call_med bind;
  bind.pt = 0;
  bind.clock_rate = 8000;
  std::snprintf(bind.codec_name, sizeof bind.codec_name, "PCMU");
  bind.call_med = &media;

  std::unique_lock receiving(tp.gate);
  ASSERT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, &bind), PJ_SUCCESS);
  while (!tp.entered) std::this_thread::yield();  // the capture thread waits in its send
  const webrtc_voe_stream& voe = *static_cast<webrtc_voe_stream*>(s);
  pjmedia_aud_restart_param restart;
  restart.dir = voe.param.dir;
  // A microphone named anew: a speaker moved alone keeps the capture thread running and so
  // never waits for it.
  restart.rec_id = voe.param.rec_id == PJMEDIA_AUD_DEFAULT_CAPTURE_DEV ? 0 : PJMEDIA_AUD_DEFAULT_CAPTURE_DEV;
  restart.play_id = voe.param.play_id;
  std::thread sip([&] { pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_RESTART, &restart); });
  // The restart holds the engine's lock while it waits for the capture thread.
  std::mutex& api = static_cast<webrtc::VoiceEngineImpl*>(voe.factory->engine)->shared().api_mutex();
  while (api.try_lock()) {
    api.unlock();
    std::this_thread::yield();
  }
  std::uint8_t packet[12 + 160] = {0x80, 0x00, 0x00, 0x01};
  EXPECT_EQ(pjmedia_aud_stream_put_rtp(s, &media, packet, sizeof packet), PJ_SUCCESS);
  receiving.unlock();
  sip.join();
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_CALL_MED, nullptr), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// The echo-control mode the call manager sends in its INFO comes from the engine's processing:
// with no canceller chosen yet, the echo/noise control's mode, switched off.
TEST_F(VoeDevTest, TheStreamAnswersTheEnginesEchoControl) {
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  std::int32_t mode = -1;
  ASSERT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_EC_MODE, &mode), PJ_SUCCESS);
  EXPECT_EQ(mode, 5);
  pj_bool_t on = PJ_TRUE;
  ASSERT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_EC, &on), PJ_SUCCESS);
  EXPECT_EQ(on, PJ_FALSE);
  pjmedia_aud_param read;
  ASSERT_EQ(pjmedia_aud_stream_get_param(s, &read), PJ_SUCCESS);
  EXPECT_NE(read.flags & PJMEDIA_AUD_DEV_CAP_EC_MODE, 0u);
  // The parameters name every volume, mute and meter that reads, the microphone's mute too.
  std::uint8_t micMuted = 0;
  ASSERT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, &micMuted), PJ_SUCCESS);
  EXPECT_NE(read.flags & PJMEDIA_AUD_DEV_CAP_MIC_MUTE, 0u);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

// A stream started after the configuration an earlier stream brought is gone (its call manager
// was destroyed while the device stayed) reads the configuration it was created with.
// The call manager's endpoint road, as a stream's start takes it.
struct FakeEndpointHost final : VoeEndpointHost {
  bool control = true, statsRead = false, setsAccepted = true;
  int applied = 0, statsAsked = 0;
  Volumes cached;
  std::vector<std::pair<unsigned, unsigned>> sets;
  bool coreAudioEndpointControl() const override { return control; }
  void applySelectedDeviceGuids() override { ++applied; }
  bool getVolumeStats() override {
    ++statsAsked;
    return statsRead;
  }
  Volumes cachedVolumes() const override { return cached; }
  bool selectedSpeakerVolume(float* volume) override {
    *volume = 0.2f;
    return true;
  }
  bool selectedSpeakerMute(bool*) override { return false; }
  bool setEndpointCapability(unsigned cap, unsigned value) override {
    sets.emplace_back(cap, value);
    return setsAccepted;
  }
};

// Under endpoint control the volume and mute capabilities are the call manager's: read from
// its cached statistics (x 255, truncated; a volume never read fails) and set through it.
TEST_F(VoeDevTest, UnderEndpointControlVolumesAndMutesAreTheCallManagers) {
  FakeEndpointHost host;
  host.cached.mic_volume = 0.5f;
  host.cached.session_volume = 1.0f;
  host.cached.mic_mute = true;
  host.cached.speaker_endpoint_mute = true;
  pjmedia_webrtc_voe_set_endpoint_host(factory, &host);
  features.set(AudioFeature::WinCoreAudioDevNotify2, true);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  unsigned level = 0;
  std::uint8_t mute = 0;
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &level), PJ_SUCCESS);
  EXPECT_EQ(level, 127u);
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_OUTPUT_VOLUME_SETTING, &level), PJ_SUCCESS);
  EXPECT_EQ(level, 255u);
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME, &level), PJ_EUNKNOWN);
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_MIC_MUTE, &mute), PJ_SUCCESS);
  EXPECT_EQ(mute, 1);
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, &mute), PJ_SUCCESS);
  EXPECT_EQ(mute, 0);
  const unsigned seventySix = 76;
  const std::uint8_t on = 1;
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &seventySix), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, &on), PJ_SUCCESS);
  host.setsAccepted = false;
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, &on), PJ_EUNKNOWN);
  EXPECT_EQ(host.sets, (std::vector<std::pair<unsigned, unsigned>>{{PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, 76},
                                                                   {PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, 1},
                                                                   {PJMEDIA_AUD_DEV_CAP_SESSION_MUTE, 1}}));
  // Without "win_core_audio_dev_notify2" the manager still reads the selected speaker's endpoint.
  features.set(AudioFeature::WinCoreAudioDevNotify2, false);
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_VOLUME, &level), PJ_SUCCESS);
  EXPECT_EQ(level, 51u);
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_SPK_ENDPOINT_MUTE, &mute), PJ_EUNKNOWN);
  // Without the control the engine answers again, and nothing goes to the manager.
  host.control = false;
  EXPECT_EQ(pjmedia_aud_stream_get_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &level), PJ_SUCCESS);
  int engineLevel = 0;
  ASSERT_TRUE(sound.volume(Target::Source, "mic", &engineLevel));
  EXPECT_EQ(level, unsigned(engineLevel));
  EXPECT_EQ(pjmedia_aud_stream_set_cap(s, PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, &seventySix), PJ_SUCCESS);
  EXPECT_EQ(host.sets.size(), 3u);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  pjmedia_webrtc_voe_set_endpoint_host(factory, nullptr);
}

// Where the call manager controls the endpoints, a starting stream first has the chosen devices
// selected there and then the manager's volume statistics read (a failed read is logged);
// without that control, or without "win_core_audio_dev_notify2", it asks neither.
TEST_F(VoeDevTest, AStartUnderEndpointControlSelectsTheChosenDevicesAndReadsTheStatistics) {
  FakeEndpointHost host;
  pjmedia_webrtc_voe_set_endpoint_host(factory, &host);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  ConfigHandler config("");
  p.dev_config = &config;
  const auto startOnce = [&] {
    pjmedia_aud_stream* s = nullptr;
    ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
    pjmedia_aud_stream_start(s);
    EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  };
  // The failed read is an ERROR of the plug-in's log.
  auto errors = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(errors), talk_base::LS_ERROR);
  const auto failedReads = [&errors] {
    return errors->take().find("Not able to get the initial volume stats from core audio") !=
           std::string::npos;
  };
  startOnce();
  EXPECT_EQ(host.applied + host.statsAsked, 0) << "the feature is off";
  features.set(AudioFeature::WinCoreAudioDevNotify2, true);
  startOnce();
  EXPECT_EQ(host.applied, 1);
  EXPECT_EQ(host.statsAsked, 1);
  EXPECT_TRUE(failedReads());
  host.statsRead = true;
  startOnce();
  EXPECT_EQ(host.statsAsked, 2);
  EXPECT_FALSE(failedReads());
  host.control = false;
  startOnce();
  EXPECT_EQ(host.applied, 2);
  talk_base::testing::resetLogging();
  pjmedia_webrtc_voe_set_endpoint_host(factory, nullptr);
}

// Under endpoint control the microphone endpoint's volume at start is the call manager's cached
// one, as its mute is: a cached 0 is raised to 76 through the manager, whatever the engine reads.
TEST_F(VoeDevTest, UnderEndpointControlTheMicrophoneVolumeAtStartIsTheCachedOne) {
  media_test::LogRecorder log;
  FakeEndpointHost host;
  host.statsRead = true;
  host.cached.mic_volume = 0.0f;
  pjmedia_webrtc_voe_set_endpoint_host(factory, &host);
  features.set(AudioFeature::WinCoreAudioDevNotify2, true);
  features.set(AudioFeature::WinCoreAudioDevNotifyImprovement, true);  // device changes not async
  features.set(AudioFeature::AutoMicUnmute, true);
  sound.changeVolume(Target::Source, "mic", 200);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  ConfigHandler config("");
  p.dev_config = &config;
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
  EXPECT_EQ(log.count("Original mic volume 0"), 1u) << log.all();
  EXPECT_EQ(log.count("Successfully changed mic endpoint level from 0 to 76"), 1u) << log.all();
  EXPECT_NE(std::find(host.sets.begin(), host.sets.end(),
                      std::pair<unsigned, unsigned>{PJMEDIA_AUD_DEV_CAP_INPUT_VOLUME_SETTING, 76}),
            host.sets.end());
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  pjmedia_webrtc_voe_set_endpoint_host(factory, nullptr);
}

// A new stream logs the echo-control switches the meeting's features gave it.
TEST_F(VoeDevTest, ANewStreamLogsItsEchoControlSwitches) {
  media_test::LogRecorder log;
  features.set(AudioFeature::EnableCustomAecWin, true);
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  EXPECT_EQ(log.count("custom_aec = true external_aec = false"), 1u) << log.all();
}

// A stream that goes ends the engine's audio-processing debug recording, as the "debug" key
// with 0 does.
TEST_F(VoeDevTest, ADestroyedStreamEndsTheDebugRecording) {
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  media_test::LogRecorder log;
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  EXPECT_EQ(log.count("JS_AUDIO_CMD: enableAudioDebug(0)"), 1u) << log.all();
}

TEST_F(VoeDevTest, AStreamReadsTheConfigurationItWasCreatedWith) {
  AudioDevice usbMic;  // a device with a hardware id, so its start looks its model up
  usbMic.identifier = usbMic.name = "mic";
  usbMic.bus = "usb";
  usbMic.vendorId = "046d";
  usbMic.productId = "0a44";
  sound.removeDevice(Target::Source, "mic");
  sound.addDevice(Target::Source, usbMic);
  sound.setDefault(Target::Source, "mic");
  pjmedia_aud_param p;
  ASSERT_EQ(pjmedia_aud_dev_default_param(0, &p), PJ_SUCCESS);
  auto first = std::make_unique<ConfigHandler>("");
  p.dev_config = first.get();
  pjmedia_aud_stream* s = nullptr;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
  first.reset();

  ConfigHandler second("");
  p.dev_config = &second;
  ASSERT_EQ(pjmedia_aud_stream_create(&p, nullptr, &s), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_start(s), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_aud_stream_destroy(s), PJ_SUCCESS);
}

}  // namespace
