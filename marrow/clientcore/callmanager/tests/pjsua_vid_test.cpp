// The user agent's video layer in a call with a peer that answers VP8 video: the stream made
// from the negotiated line, the video stream operations and the direct setters.
#include <pjsua.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"
#include "marrow/clientcore/callmanager/VideoCallHooks.h"
#include "pjmedia/videodev_standin.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "video/tests/pattern_node.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/fake/FakeClock.h"
#include "conformance/pcap_writer.h"
#include "video/VideoCodecFactory.h"
#include "video/tests/video_test_support.h"

#include <netinet/in.h>
#include <pj/log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

using namespace siptest;

namespace {

struct Media {
    pjmedia_vid_codec_mgr mgr;
    VideoCodecFactory *factory = nullptr;
    pjmedia_endpt *endpt = nullptr;
    std::unique_ptr<pjmedia_vid_dev_factory> devices = pjmedia_standin_factory_create();
    std::unique_ptr<pjmedia_transport_udp> tp[3];
    std::mutex lock;
    std::condition_variable changed;
    bool confirmed = false, disconnected = false;
    std::vector<std::pair<unsigned, pjmedia_event_type>> events;  // media index, type
    std::map<unsigned, void *> streams;                           // running, by media index
};
Media *gMedia = nullptr;
constexpr uint32_t kAccountBandwidth = 4032000;

pjsua_media_hooks videoHooks() {
    pjsua_media_hooks h;
    h.create_offer = [](pjsua_call_id, pjmedia_sdp_session &offer) {
        return siptest::loopbackAudioVideoOffer(gMedia->endpt, *gMedia->tp[0], *gMedia->tp[1], offer);
    };
    h.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        return idx < 3 ? static_cast<pjmedia_transport *>(gMedia->tp[idx].get()) : nullptr;
    };
    return h;
}

class VideoCall : public ::testing::Test {
 protected:
    virtual const char *scenario() const { return "uas_video_call.xml"; }
    // More of sipp's arguments, asked once the call's own transports exist.
    virtual std::vector<std::string> sippArgs() { return {}; }
    virtual void adjustSetting(pjsua_call_setting &) {}
    void SetUp() override {
        gMedia = &media_;
        ASSERT_EQ(pjmedia_vid_register_factory(media_.devices.get()), PJ_SUCCESS);
        media_.factory = createVideoCodecFactory(&media_.mgr, VideoCodecFactorySettings{});
        ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &media_.endpt), PJ_SUCCESS);
        media_.endpt->vid_codec_mgr = &media_.mgr;
        int32_t on = 1;
        pjmedia_endpt_set_setting(media_.endpt, PJMEDIA_ENDPT_SETTING_NEW_NACK, &on);
        pjmedia_endpt_set_setting(media_.endpt, PJMEDIA_ENDPT_SETTING_RTX, &on);
        pj_sockaddr local;
        pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
        for (auto &tp : media_.tp) ASSERT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);

        port_ = freePort();
        std::vector<std::string> args{"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/" + scenario(), "-t",
                                      "t1", "-i", "127.0.0.1", "-p", std::to_string(port_), "-m", "1", "-nostdin",
                                      "-timeout", "20s", "-timeout_error"};
        for (std::string &a : sippArgs()) args.push_back(std::move(a));
        sipp_ = std::make_unique<Process>(args, dir_);
        ASSERT_TRUE(waitListening(port_)) << readAll(dir_ / "sipp.out");

        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        created_ = true;
        pjsua_callback cb;
        cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
            pjsua_call_info info;
            if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
            std::lock_guard guard(gMedia->lock);
            if (info.state == PJSIP_INV_STATE_CONFIRMED) gMedia->confirmed = true;
            if (info.state == PJSIP_INV_STATE_DISCONNECTED) gMedia->disconnected = true;
            gMedia->changed.notify_all();
        };
        cb.on_stream_created = [](pjsua_call_id, void *stream, unsigned idx) {
            std::lock_guard guard(gMedia->lock);
            gMedia->streams[idx] = stream;
        };
        cb.on_stream_destroyed = [](pjsua_call_id, void *stream, unsigned idx) {
            std::lock_guard guard(gMedia->lock);
            if (gMedia->streams[idx] == stream) gMedia->streams.erase(idx);
        };
        cb.on_media_event = [](pjsua_call_id, unsigned idx, const pjmedia_event *ev) {
            std::lock_guard guard(gMedia->lock);
            gMedia->events.emplace_back(idx, ev->type);
            gMedia->changed.notify_all();
        };
        pjsua_media_config mcfg;
        pjsua_media_config_default(&mcfg);
        mcfg.hooks = videoHooks();
        mcfg.vid_endpt = media_.endpt;
        pjsua_acc_config acc;
        pjsua_acc_config_default(&acc);
        acc.vid_rc_bandwidth = kAccountBandwidth;
        pjsua_acc_id accId = -1;
        ASSERT_EQ(startLoopbackCaller(cb, mcfg, &accId, &acc), PJ_SUCCESS);
        pjsua_call_setting opt;
        pjsua_call_setting_default(&opt);
        opt.vid_cnt = 1;
        adjustSetting(opt);
        ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port_) + ";transport=tcp", &opt,
                                       nullptr, nullptr, &call_),
                  PJ_SUCCESS);
        std::unique_lock guard(media_.lock);
        ASSERT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(20), [this] { return media_.confirmed; }))
            << readAll(dir_ / "sipp.out");
    }
    void TearDown() override {
        if (call_ >= 0) {
            EXPECT_EQ(pjsua_call_hangup(call_, 0, nullptr, nullptr), PJ_SUCCESS);
            std::unique_lock guard(media_.lock);
            EXPECT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(20), [this] { return media_.disconnected; }));
        }
        if (created_) pjsua_destroy();
        for (auto &tp : media_.tp) tp.reset();
        if (media_.endpt) pjmedia_endpt_destroy(media_.endpt);
        destroyVideoCodecFactory(media_.factory);
        pjmedia_vid_unregister_factory(media_.devices.get());
        gMedia = nullptr;
    }

    Media media_;
    ScratchDir dir_{"pjsua-vid"};
    int port_ = 0;
    std::unique_ptr<Process> sipp_;
    bool created_ = false;
    pjsua_call_id call_ = -1;
};

struct PjLines {
    static PjLines *current;
    std::mutex lock;
    std::vector<std::string> lines;
    int level = pj_log_get_level();
    pj_log_func func = pj_log_get_log_func();
    explicit PjLines(int wanted = 5) {
        current = this;
        pj_log_set_level(wanted);
        pj_log_set_log_func([](int, const char *data, int len) {
            std::lock_guard guard(current->lock);
            current->lines.emplace_back(data, std::size_t(len));
        });
    }
    ~PjLines() {
        pj_log_set_log_func(func);
        pj_log_set_level(level);
        current = nullptr;
    }
    int count(const std::string &text) {
        std::lock_guard guard(lock);
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }
};
PjLines *PjLines::current = nullptr;

TEST_F(VideoCall, StreamOperationsAndSetters) {
    pjmedia_vid_stream *stream = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &stream), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_get_vid_stream_idx(call_), 1);
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, -1), 1);
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, 0), 0);
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, 2), PJ_EINVAL);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, -1, PJMEDIA_DIR_ENCODING_DECODING), 1);
    pjmedia_vid_stream_info si;
    ASSERT_EQ(pjmedia_vid_stream_get_info(stream, &si), PJ_SUCCESS);
    EXPECT_EQ(si.tx_fec_pt, 122);
    EXPECT_EQ(si.rem_rtx_pt, 125);
    EXPECT_EQ(si.codec_param->enc_fmt.det.vid.max_bps, 500000u);  // the answer's TIAS
    EXPECT_EQ(si.rc_method, 0u);  // the account's rate control
    EXPECT_EQ(si.rc_bandwidth, kAccountBandwidth);

    uint32_t delay = 200, retransmits = 2;
    float loss = 0.1f, badLoss = 2.f;
    struct Case {
        pjsua_call_id call;
        int op;
        int med_idx;
        void *value;
        pj_status_t want;
    };
    const Case cases[] = {
        {call_, 0, -1, nullptr, PJ_EINVAL},
        {call_, 18, -1, nullptr, PJ_EINVALIDOP},
        {PJSUA_MAX_CALLS, 10, -1, nullptr, PJ_EINVAL},
        {call_ + 1, 10, -1, nullptr, PJ_EINVAL},  // no such call
        {call_, PJSUA_CALL_VID_STRM_REMOVE, 0, nullptr, PJ_EINVAL},      // the audio media
        {call_, PJSUA_CALL_VID_STRM_CHANGE_DIR, 1, nullptr, PJ_SUCCESS},  // its direction already
        {call_, PJSUA_CALL_VID_STRM_SEND_KEYFRAME, 0, nullptr, PJ_EINVAL},  // the audio media
        {call_, PJSUA_CALL_VID_STRM_SEND_KEYFRAME, 3, nullptr, PJ_EINVAL},
        {call_, PJSUA_CALL_VID_STRM_SEND_KEYFRAME, -1, nullptr, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_SEND_TMMBR, 1, nullptr, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_SEND_TMMBN, 1, nullptr, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_DISABLE_RTX, 1, nullptr, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_ENABLE_RTX, 1, nullptr, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_SET_RTX_DELAY, 1, &delay, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_SET_RTX_DELAY, 1, nullptr, PJ_EINVAL},
        {call_, PJSUA_CALL_VID_STRM_SET_OUTBOUND_LOSS_RATE, 1, &loss, PJ_SUCCESS},
        {call_, PJSUA_CALL_VID_STRM_SET_OUTBOUND_LOSS_RATE, 1, &badLoss, PJ_EINVAL},
        {call_, PJSUA_CALL_VID_STRM_SET_NACK_RETRANSMITS, 1, &retransmits, PJ_SUCCESS},
    };
    {
        PjLines log(6);
        for (const Case &c : cases) {
            pjsua_call_vid_strm_op_param p;
            pjsua_call_vid_strm_op_param_default(&p);
            p.med_idx = c.med_idx;
            p.value1 = 300000;
            p.value2 = 40;
            p.value_ptr = c.value;
            EXPECT_EQ(pjsua_call_set_vid_strm(c.call, c.op, &p), c.want) << "op " << c.op << " media " << c.med_idx;
        }
        // The repair settings name the operation, the media and the value; the delay also names
        // the media's type and stream (a refused value logs nothing).
        EXPECT_EQ(log.count("call_send_vid_enable_rtx: med_idx 1, enable=0"), 1);
        EXPECT_EQ(log.count("call_send_vid_enable_rtx: med_idx 1, enable=1"), 1);
        EXPECT_EQ(log.count("call_send_vid_set_rtx_delay: med_idx 1, delay=200"), 1);
        EXPECT_EQ(log.count("call_send_vid_set_rtx_delay: call_med->type=" + std::to_string(int(PJMEDIA_TYPE_VIDEO)) +
                            ", call_med->strm.v.stream="),
                  1);
    }

    // Receive off and on again, and the same for capture.
    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_RX, &p), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 1, PJMEDIA_DIR_DECODING), 0);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 1, PJMEDIA_DIR_ENCODING), 1);
    EXPECT_EQ(pjsua_call_vid_send_fir(call_, 1), PJ_EINVALIDOP);  // the paused side answers
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_RX, nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_send_fir(call_, 1), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_apply_bitrate(call_, 1, 400000), PJ_EINVALIDOP);
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, -1, PJMEDIA_DIR_ENCODING_DECODING), 1);

    // The direct setters reach the stream; appliers ignore an index the call lacks.
    EXPECT_EQ(pjsua_call_vid_set_rtcp_stat(call_, {3, 80}), 3);
    EXPECT_EQ(pjsua_call_vid_set_rtcp_stat_once(call_, {17, 2400}), 17);
    const sta1_item stats[] = {{1, 20}, {2, 5}};
    EXPECT_EQ(pjsua_call_vid_set_rtcp_stats(call_, stats, 2), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_set_rtcp_stat(call_ + 1, {3, 80}), PJ_EINVAL);
    EXPECT_EQ(pjsua_call_vid_apply_bitrate(call_, 1, 400000), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_apply_size(call_, 1, 320, 180, 15), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_apply_temporal_layers(call_, 1, 2), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_enable_fec(call_, 1, false), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_set_encoder_flag(call_, 1, 1), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_set_encoder_flag(call_, 5, 1), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_set_encoder_flag(call_, 0, 1), PJ_EINVAL);

    // The media's next stream starts at the rate applied last.
    ASSERT_EQ(pjsua_call_vid_stream_create(call_, PJMEDIA_DIR_ENCODING_DECODING, 1, nullptr, nullptr), PJ_SUCCESS);
    pjmedia_vid_stream *made = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &made), PJ_SUCCESS);
    pjmedia_vid_stream_info made_info;
    ASSERT_EQ(pjmedia_vid_stream_get_info(made, &made_info), PJ_SUCCESS);
    ASSERT_TRUE(made_info.codec_param.has_value());
    EXPECT_EQ(made_info.codec_param->enc_fmt.det.vid.avg_bps, 400000u);
}

// The call manager's statistics job reaches the call's video stream through the user agent.
TEST_F(VideoCall, CallManagerHooksReachTheStream) {
    using namespace kst_loft;
    EXPECT_FALSE(videoCallSetRtcpStat(-1, 3, 70));  // no call
    EXPECT_FALSE(videoCallStepEncoder(-1, 1));
    EXPECT_TRUE(videoCallSetRtcpStat(call_, 3, 70));
    EXPECT_TRUE(videoCallSetRtcpStat(call_, 208, 0x40A00000));  // the fan speed's id is entry 80
    EXPECT_TRUE(videoCallStepEncoder(call_, 2));
    EXPECT_FALSE(videoCallStepEncoder(call_, 0));
    EXPECT_FALSE(videoCallSetRtcpStat(call_ + 1, 1, 50));
}

// The call manager's statistics job on the call it placed, with a scripted CPU load: the loads go
// out in the call's "STA1" report, read by tshark from what the peer's RTCP port received, and a
// load held high steps the encoder down, with no error line from the job.
std::string runCommand(const std::string &cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
    return out;
}

class ScriptedLoadManager : public kst_loft::tamberSipManager {
 public:
    ScriptedLoadManager() : tamberSipManager(nullptr, nullptr, nullptr, {}) {}
    using SipManager::setPlacedCallId;
    std::int32_t systemCpuLoad() override { return 90; }
    std::int32_t processCpuLoad() override { return 33; }
    void wifiSignalQuality(std::int32_t &strength, bool &error) override {
        strength = 0;
        error = true;
    }
};

TEST_F(VideoCall, StatisticsJobReachesTheCallsReportAndEncoder) {
    if (runCommand("command -v tshark").empty()) GTEST_SKIP() << "tshark not installed";
    // The peer's video RTCP port of the answer; sipp itself does not listen there.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(6003);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << "port 6003 taken";
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    PjLines log;
    ScriptedLoadManager manager;
    manager.setPlacedCallId(call_);
    manager.meetingFeatures = {"enable_new_cpu_monitor"};
    const int sizeUpdatesBefore = log.count("getDynamicSize");
    {
        kst::platform::FakeClock clock;
        for (int i = 0; i < 7; ++i) {
            manager.updateSystemStats();
            clock.advanceMs(1000);
        }
    }
    EXPECT_EQ(manager.cpuMonitor.dropCount(), 1);  // 90 % held five seconds
    EXPECT_EQ(log.count("ERROR IN UPDATING CPU LOAD TO RTCP"), 0);
    EXPECT_EQ(log.count("ERROR IN UPDATING PROCESS LOAD TO RTCP"), 0);

    // What reaches the peer's port until a "STA1" report with the system load came (reports
    // are at least 2 s apart; the stream's own "STA1" reports carry other items).
    const std::filesystem::path pcapPath = dir_ / "rtcp.pcap";
    {
        media_test::PcapWriter pcap(pcapPath.string());
        ASSERT_TRUE(pcap.ok());
        uint8_t buf[1500];
        const uint8_t systemLoad[] = {0x01, 0x00, 0x00, 0x00, 0x5a};
        bool sta1 = false;
        for (int i = 0; i < 100 && !sta1; ++i) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            pcap.udp(6003, buf, size_t(n));
            for (ssize_t at = 0; at + 12 <= n; at += 4 * ((buf[at + 2] << 8 | buf[at + 3]) + 1))
                if (buf[at + 1] == 204 && std::memcmp(buf + at + 8, "STA1", 4) == 0 &&
                    std::search(buf + at + 12, buf + n, std::begin(systemLoad), std::end(systemLoad)) != buf + n)
                    sta1 = true;
        }
    }
    close(fd);
    const std::string out = runCommand("tshark -r " + pcapPath.string() +
                                       " -d udp.port==6003,rtcp -T fields -E occurrence=a -e rtcp.app.name"
                                       " -e rtcp.app.data 2>/dev/null");
    // STA1 data: a count, then (id, 32-bit value) items: the system load 90 under id 1, the
    // process load 33 under id 2.
    std::string hex;
    for (char c : out)
        if (std::isxdigit(static_cast<unsigned char>(c)) || c == '\n') hex += char(std::tolower(c));
    EXPECT_NE(out.find("STA1"), std::string::npos) << out;
    EXPECT_NE(hex.find("010000005a"), std::string::npos) << out;
    EXPECT_NE(hex.find("0200000021"), std::string::npos) << out;

    // The step reaches the encoder with its next frame, which sizes itself again.
    for (int i = 0; i < 250 && log.count("getDynamicSize") <= sizeUpdatesBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(log.count("getDynamicSize"), sizeUpdatesBefore);
}

// A receiver report about our stream, as the peer would send it.
void sendReceiverReport(const pj_sockaddr &to, uint32_t ourSsrc) {
    uint8_t rr[32] = {0x81, 201, 0, 7, 0x0B, 0xAD, 0xF0, 0x0D};
    for (int i = 0; i < 4; ++i) rr[8 + i] = uint8_t(ourSsrc >> (24 - 8 * i));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sendto(fd, rr, sizeof rr, 0, &to.addr, socklen_t(pj_sockaddr_get_len(&to)));
    close(fd);
}

// The stream's events reach on_media_event on the polling thread. They are posted, not
// published under the user agent's lock, which the SIP side may hold while it waits for the
// stream's threads (destroying a stream joins its encoder thread).
TEST_F(VideoCall, StreamEventsArePostedWithoutTheUserAgentLock) {
    pjmedia_vid_stream *stream = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &stream), PJ_SUCCESS);
    pjmedia_vid_stream_info si;
    ASSERT_EQ(pjmedia_vid_stream_get_info(stream, &si), PJ_SUCCESS);
    // Subscribed after the user agent, so it runs once the user agent's subscriber returned.
    std::atomic<bool> passed{false};
    auto mark = [](pjmedia_event *, void *flag) {
        static_cast<std::atomic<bool> *>(flag)->store(true);
        return PJ_SUCCESS;
    };
    pjmedia_event_subscribe(nullptr, mark, &passed, stream);

    pjsip_dialog *dlg = nullptr;
    ASSERT_EQ(pjsua_call_acquire_dialog(call_, "test", &dlg), PJ_SUCCESS);  // holds the lock
    sendReceiverReport(media_.tp[1]->rtcp_addr(), si.ssrc);
    for (int i = 0; i < 500 && !passed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pjsua_call_release_dialog(dlg);
    pjmedia_event_unsubscribe(nullptr, mark, &passed, stream);
    EXPECT_TRUE(passed);

    const std::pair<unsigned, pjmedia_event_type> want{1, PJMEDIA_EVENT_RTCP_RX_STATS};
    std::unique_lock guard(media_.lock);
    EXPECT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(5), [&] {
        return std::find(media_.events.begin(), media_.events.end(), want) != media_.events.end();
    }));
}

unsigned captured(pjsua_call_id call) {
    pjmedia_vid_stream *stream = nullptr;
    pjmedia_vid_stream_counters c;
    if (pjsua_call_get_vid_stream(call, &stream) != PJ_SUCCESS) return 0;
    pjmedia_vid_stream_get_counters(stream, &c);
    return c.frames_captured;
}

// Waits (at most 5 s) until the stream has counted more captured frames than given.
bool capturesBeyond(pjsua_call_id call, unsigned n) {
    for (int i = 0; i < 250 && captured(call) <= n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return captured(call) > n;
}

// The video line's statistics come from its own stream, in the audio record's terms.
TEST_F(VideoCall, StreamStatisticsOfTheVideoLineAreItsStreams) {
    pjmedia_vid_stream *stream = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &stream), PJ_SUCCESS);
    pjmedia_vid_stream_info si;
    ASSERT_EQ(pjmedia_vid_stream_get_info(stream, &si), PJ_SUCCESS);
    pjmedia_aud_dev_stats st;
    const auto sent = [&] {
        return pjsua_call_get_stream_stat(call_, 1, &st) == PJ_SUCCESS && st.packets_sent > 0;
    };
    for (int i = 0; i < 250 && !sent(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(sent());
    EXPECT_EQ(st.local_ssrc, si.ssrc);
    EXPECT_GT(st.bytes_sent, st.packets_sent);
    EXPECT_EQ(pjsua_call_get_stream_stat(call_, 2, &st), PJ_EINVAL);  // no such line
}

// The capture device feeds the stream through its port while the transmit side is set up;
// the capture device can be changed, the view is the device's answer, and stored sizes
// reach the stream made again without renegotiation.
TEST_F(VideoCall, CaptureSideFollowsTheOperations) {
    ASSERT_TRUE(capturesBeyond(call_, 5));
    pjmedia_vid_stream *stream = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &stream), PJ_SUCCESS);
    // The encoder thread takes frames after the capture side counted them; on a busy machine
    // it may still be opening the encoder when the sixth frame arrives.
    pjmedia_vid_stream_counters c;
    for (int i = 0; i < 250; ++i) {
        pjmedia_vid_stream_get_counters(stream, &c);
        if (c.frames_taken > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(c.frames_taken, 0u);

    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    const unsigned stopped = captured(call_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(captured(call_), stopped);  // the capture port is gone
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_TRUE(capturesBeyond(call_, stopped));

    pjmedia_vid_dev_index recorder = 0;
    ASSERT_EQ(pjmedia_vid_dev_lookup(STANDIN_DRIVER, STANDIN_RECORDER_NAME, &recorder), PJ_SUCCESS);
    struct Case {
        int op;
        int cap_dev;
        int med_idx;
        pj_status_t want;
    };
    const Case cases[] = {
        {PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV, recorder, -1, PJ_EINVAL},  // not a capture device
        {PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV, -1, 0, PJ_EINVAL},          // the audio media
        {PJSUA_CALL_VID_STRM_CHANGE_CAP_DEV, -1, -1, PJ_SUCCESS},        // the device already capturing
        {PJSUA_CALL_VID_STRM_SET_CAP_VIEW, recorder, -1, PJ_EINVAL},
        {PJSUA_CALL_VID_STRM_SET_CAP_VIEW, -1, -1, PJMEDIA_EVID_INVCAP},  // the device's own answer
    };
    for (const Case &k : cases) {
        p.cap_dev = k.cap_dev;
        p.med_idx = k.med_idx;
        EXPECT_EQ(pjsua_call_set_vid_strm(call_, k.op, &p), k.want) << "op " << k.op << " device " << k.cap_dev;
    }
    EXPECT_TRUE(capturesBeyond(call_, 0));

    EXPECT_EQ(pjsua_call_vid_find_and_apply(call_ + 1, -1, 320, 180, 15, 1), PJ_ENOTFOUND);
    EXPECT_EQ(pjsua_call_vid_find_and_apply(call_, 0, 320, 180, 15, 1), PJ_ENOTFOUND);
    ASSERT_EQ(pjsua_call_vid_find_and_apply(call_, -1, 320, 180, 15, 1), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_vid_find_and_apply2(call_, -1, -1, -2, -1), PJ_SUCCESS);
    pjmedia_vid_stream_get_counters(stream, &c);
    ASSERT_NE(c.last_tx_seq, 0);
    pjmedia_vid_stream_info before;
    ASSERT_EQ(pjmedia_vid_stream_get_info(stream, &before), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_vid_stream_create(call_, PJMEDIA_DIR_ENCODING_DECODING, -1, nullptr, nullptr), PJ_SUCCESS);
    pjmedia_vid_stream *again = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &again), PJ_SUCCESS);
    pjmedia_vid_stream_info si;
    ASSERT_EQ(pjmedia_vid_stream_get_info(again, &si), PJ_SUCCESS);
    // The new stream goes on as the same source, from the sequence and timestamp where the
    // old one stopped.
    EXPECT_EQ(si.ssrc, before.ssrc);
    EXPECT_EQ(si.cont_mask, 3u);
    EXPECT_GT(uint16_t(si.cont_seq - c.last_tx_seq), 0);
    EXPECT_LT(uint16_t(si.cont_seq - c.last_tx_seq), 200);
    EXPECT_LT(si.cont_ts - c.last_tx_ts, 90000u);
    EXPECT_EQ(si.codec_param->enc_fmt.det.vid.size.w, 320u);
    EXPECT_EQ(si.codec_param->enc_fmt.det.vid.size.h, 180u);
    EXPECT_EQ(si.codec_param->enc_fmt.det.vid.fps.num, 15);
    EXPECT_TRUE(capturesBeyond(call_, 0));
    // Receive only: no capture side.
    ASSERT_EQ(pjsua_call_vid_stream_create(call_, PJMEDIA_DIR_DECODING, -1, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, -1, PJMEDIA_DIR_ENCODING), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(captured(call_), 0u);
}

// Restarting the stream on a codec that cannot be had never costs the call its camera: a
// payload type the negotiated line lacks stops nothing, and a codec the factory refuses to
// make brings the stream that ran back on its own payload type, encoding again.
TEST_F(VideoCall, AFailedRestartKeepsTheCameraSending) {
    ASSERT_TRUE(capturesBeyond(call_, 0));
    pjmedia_vid_stream *before = nullptr, *after = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &before), PJ_SUCCESS);
    pjmedia_vid_stream_info was, now;
    ASSERT_EQ(pjmedia_vid_stream_get_info(before, &was), PJ_SUCCESS);

    EXPECT_NE(pjsua_call_vid_stream_create(call_, PJMEDIA_DIR_ENCODING_DECODING, -1, "97", "97"), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &after), PJ_SUCCESS);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(capturesBeyond(call_, captured(call_)));

    static std::atomic<int> refusals;
    static pjmedia_vid_codec_factory_op refusing;
    const pjmedia_vid_codec_factory_op *own = media_.factory->base.op;
    refusing = *own;
    refusing.alloc_codec = [](pjmedia_vid_codec_factory *f, const pjmedia_vid_codec_info *info,
                              pjmedia_vid_codec **codec) -> pj_status_t {
        if (refusals.fetch_sub(1) > 0) return PJMEDIA_CODEC_EFAILED;
        return videoCodecFactory_allocCodec(f, info, codec);
    };
    refusals = 1;
    media_.factory->base.op = &refusing;
    const pj_status_t st = pjsua_call_vid_stream_create(call_, PJMEDIA_DIR_ENCODING_DECODING, -1, "102", "102");
    media_.factory->base.op = own;
    EXPECT_NE(st, PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &after), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_stream_get_info(after, &now), PJ_SUCCESS);
    EXPECT_EQ(now.tx_pt, was.tx_pt);
    EXPECT_EQ(now.ssrc, was.ssrc);
    EXPECT_EQ(now.dir, unsigned(PJMEDIA_DIR_ENCODING_DECODING));
    {
        std::lock_guard guard(media_.lock);
        EXPECT_EQ(media_.streams[1], static_cast<void *>(after));  // announced like any new stream
    }
    EXPECT_TRUE(capturesBeyond(call_, 0));
    pjmedia_vid_stream_counters c;
    for (int i = 0; i < 250; ++i) {
        pjmedia_vid_stream_get_counters(after, &c);
        if (c.frames_encoded > 0 && c.last_tx_seq != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(c.frames_encoded, 0u);
    EXPECT_NE(c.last_tx_seq, 0);
}

// The capture device's own events reach the call like the stream's: a shared screen that
// changed its size announces it from the device and waits for the call to restart it; the
// restarted device is heard as well.
TEST_F(VideoCall, CaptureDeviceEventsReachTheCall) {
    ASSERT_TRUE(capturesBeyond(call_, 0));
    const pjmedia_event_type resized = PJMEDIA_FOURCC('O', 'R', 'N', 'T');
    const auto heard = [&](size_t times) {
        std::unique_lock guard(media_.lock);
        return media_.changed.wait_for(guard, std::chrono::seconds(5), [&] {
            return size_t(std::count(media_.events.begin(), media_.events.end(), std::make_pair(1u, resized))) >= times;
        });
    };
    const auto publishFromDevice = [&] {
        pjmedia_vid_dev_stream *dev = nullptr;
        const pjsua_vid_win_id wid = pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV);
        if (pjsua_vid_win_get_dev_stream(wid, true, &dev) != PJ_SUCCESS) return false;
        pjmedia_event ev;
        pjmedia_event_init(&ev, resized, 0, dev);
        ev.values[0] = 1728;
        ev.values[1] = 1080;
        pjmedia_event_publish(nullptr, dev, &ev, PJMEDIA_EVENT_PUBLISH_DEFAULT);
        return true;
    };
    ASSERT_TRUE(publishFromDevice());
    EXPECT_TRUE(heard(1));

    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    ASSERT_TRUE(publishFromDevice());
    EXPECT_TRUE(heard(2));
}

// Windows hold the media's ports: a capture window is found by its preview device, which the
// window can be told; capture off tears down only the capture window of the media's device.
TEST_F(VideoCall, WindowsHoldTheMediaPorts) {
    ASSERT_TRUE(capturesBeyond(call_, 0));
    const pjsua_vid_win_id cap = pjsua_vid_preview_get_win(PJMEDIA_VID_DEFAULT_CAPTURE_DEV);
    const pjsua_vid_win_id rend = pjsua_call_get_vid_win(call_);
    ASSERT_GE(cap, 0);
    ASSERT_GE(rend, 0);
    EXPECT_NE(cap, rend);
    struct Case {
        pjsua_vid_win_id wid;
        bool capSide, out;
        pj_status_t want;
        unsigned dir;
    };
    const Case cases[] = {
        {cap, true, true, PJ_SUCCESS, PJMEDIA_DIR_CAPTURE},
        {rend, false, true, PJ_SUCCESS, PJMEDIA_DIR_RENDER},
        {cap, false, true, PJ_EINVAL, 0},  // a capture window has no render port
        {cap, true, false, PJ_EINVAL, 0},
        {PJSUA_MAX_VID_WINS, true, true, PJ_EINVAL, 0},
        {-1, true, true, PJ_EINVAL, 0},
    };
    for (const Case &c : cases) {
        pjmedia_vid_dev_stream *ds = nullptr;
        EXPECT_EQ(pjsua_vid_win_get_dev_stream(c.wid, c.capSide, c.out ? &ds : nullptr), c.want) << c.wid;
        if (c.want == PJ_SUCCESS) {
            EXPECT_EQ(ds->param.dir, c.dir);
        }
    }

    pjmedia_vid_dev_index bars = 0, recorder = 0;
    ASSERT_EQ(pjmedia_vid_dev_resolve(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &bars), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_dev_lookup(STANDIN_DRIVER, STANDIN_RECORDER_NAME, &recorder), PJ_SUCCESS);
    EXPECT_EQ(pjsua_vid_win_set_cap_dev(PJSUA_MAX_VID_WINS, bars), PJ_EINVAL);
    ASSERT_EQ(pjsua_vid_win_set_cap_dev(cap, recorder), PJ_SUCCESS);
    EXPECT_EQ(pjsua_vid_preview_get_win(bars), -1);
    EXPECT_EQ(pjsua_vid_preview_get_win(recorder), cap);

    // No window of the media's device: the encoder pauses while capture goes on.
    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, -1, PJMEDIA_DIR_ENCODING), 0);
    EXPECT_TRUE(capturesBeyond(call_, captured(call_)));
    // Found again: capture off releases the window with its port.
    ASSERT_EQ(pjsua_vid_win_set_cap_dev(cap, bars), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(pjsua_vid_preview_get_win(bars), -1);
    pjmedia_vid_dev_stream *ds = nullptr;
    EXPECT_EQ(pjsua_vid_win_get_dev_stream(cap, true, &ds), PJ_EINVAL);
}

// Windows with a camera port: self views and the media's own capture ports.
int cameraWindows() {
    int n = 0;
    for (pjsua_vid_win_id wid = 0; wid < PJSUA_MAX_VID_WINS; ++wid) {
        pjmedia_vid_dev_stream *ds = nullptr;
        if (pjsua_vid_win_get_dev_stream(wid, true, &ds) == PJ_SUCCESS && ds && ds->param.dir == PJMEDIA_DIR_CAPTURE) ++n;
    }
    return n;
}

// A camera streams to one opener: sending starts on the camera port of a self view already
// showing it, and gets a port of its own when the self view goes.
TEST_F(VideoCall, SendingSharesTheCameraOfASelfView) {
    pjmedia_vid_dev_index bars = 0, recorder = 0;
    ASSERT_EQ(pjmedia_vid_dev_resolve(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &bars), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_dev_lookup(STANDIN_DRIVER, STANDIN_RECORDER_NAME, &recorder), PJ_SUCCESS);
    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(cameraWindows(), 0);
    ASSERT_EQ(pjsua_vid_preview_start(bars, recorder), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(cameraWindows(), 1);
    EXPECT_TRUE(capturesBeyond(call_, captured(call_)));

    ASSERT_EQ(pjsua_vid_preview_stop(bars), PJ_SUCCESS);
    EXPECT_EQ(cameraWindows(), 1);  // the stream's own
    EXPECT_TRUE(capturesBeyond(call_, captured(call_)));
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_EQ(cameraWindows(), 0);
}

unsigned encoded(pjsua_call_id call) {
    pjmedia_vid_stream *stream = nullptr;
    pjmedia_vid_stream_counters c;
    if (pjsua_call_get_vid_stream(call, &stream) == PJ_SUCCESS) pjmedia_vid_stream_get_counters(stream, &c);
    return c.frames_encoded;
}

// The pictures a self view of the camera was shown (its render device is the recorder).
unsigned selfViewShown(pjmedia_vid_dev_index camera) {
    pjmedia_vid_dev_stream *ds = nullptr;
    if (pjsua_vid_win_get_dev_stream(pjsua_vid_preview_get_win(camera), false, &ds) != PJ_SUCCESS || !ds) return 0;
    return static_cast<standin_recorder_stream *>(ds)->frames();
}

// Waits (at most 5 s) until the count goes beyond what it is now.
bool grows(const std::function<unsigned()> &count) {
    const unsigned start = count();
    for (int i = 0; i < 250 && count() <= start; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count() > start;
}

// Sending paused while it shares a self view's camera: the view shows on and the stream is fed
// nothing until sending resumes on the same view.
TEST_F(VideoCall, PausedSendingLetsGoOfTheSelfViewItShares) {
    pjmedia_vid_dev_index bars = 0, recorder = 0;
    ASSERT_EQ(pjmedia_vid_dev_resolve(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &bars), PJ_SUCCESS);
    ASSERT_EQ(pjmedia_vid_dev_lookup(STANDIN_DRIVER, STANDIN_RECORDER_NAME, &recorder), PJ_SUCCESS);
    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    ASSERT_EQ(pjsua_vid_preview_start(bars, recorder), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_TRUE(capturesBeyond(call_, captured(call_)));

    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    const unsigned paused = captured(call_);
    const unsigned shown = selfViewShown(bars);
    for (int i = 0; i < 250 && selfViewShown(bars) < shown + 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(selfViewShown(bars), shown + 5);
    EXPECT_EQ(captured(call_), paused);
    EXPECT_EQ(cameraWindows(), 1);  // the view's

    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    EXPECT_TRUE(capturesBeyond(call_, paused));
    EXPECT_EQ(cameraWindows(), 1);
    ASSERT_EQ(pjsua_vid_preview_stop(bars), PJ_SUCCESS);
}

// The call's camera is a node of the scripted V4L2 layer, which streams to one opener (a
// second format set while it streams gets EBUSY), as a real camera does.
class VideoCallFromNode : public VideoCall {
 protected:
    void SetUp() override {
        camera_ = pjmedia_webrtc_capture_factory(webrtc_cap_host{[] { return webrtc_cap_settings{}; }, {}});
        ASSERT_EQ(pjmedia_vid_register_factory(camera_.get()), PJ_SUCCESS);  // the default camera
        VideoCall::SetUp();
    }
    void TearDown() override {
        VideoCall::TearDown();
        pjmedia_vid_unregister_factory(camera_.get());
    }
    webrtc::PatternNode node_;
    std::unique_ptr<pjmedia_vid_dev_factory> camera_;
};

// A self view started while the call sends from its own port on the camera: the call lets the
// camera go and shares the self view's port; the call sends on when the view stops, and the
// view shows on when the call ends.
TEST_F(VideoCallFromNode, ASelfViewStartedDuringTheCallSharesItsCamera) {
    pjmedia_vid_dev_index node = 0, recorder = 0;
    ASSERT_EQ(pjmedia_vid_dev_resolve(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &node), PJ_SUCCESS);
    pjmedia_vid_dev_info info;
    ASSERT_EQ(pjmedia_vid_dev_get_info(node, &info), PJ_SUCCESS);
    ASSERT_EQ(info.name, webrtc::kPatternCameraName);
    ASSERT_EQ(pjmedia_vid_dev_lookup(STANDIN_DRIVER, STANDIN_RECORDER_NAME, &recorder), PJ_SUCCESS);
    const auto sent = [this] { return encoded(call_); };
    ASSERT_TRUE(grows(sent));
    EXPECT_EQ(cameraWindows(), 1);

    ASSERT_EQ(pjsua_vid_preview_start(node, recorder), PJ_SUCCESS);
    EXPECT_EQ(cameraWindows(), 1);
    EXPECT_TRUE(grows([node] { return selfViewShown(node); }));
    EXPECT_TRUE(grows(sent));  // pictures of the encoder's size

    ASSERT_EQ(pjsua_vid_preview_stop(node), PJ_SUCCESS);
    EXPECT_EQ(cameraWindows(), 1);  // the call's own again
    EXPECT_TRUE(grows(sent));

    ASSERT_EQ(pjsua_vid_preview_start(node, recorder), PJ_SUCCESS);
    EXPECT_TRUE(grows(sent));
    ASSERT_EQ(pjsua_call_hangup(call_, 0, nullptr, nullptr), PJ_SUCCESS);
    {
        std::unique_lock guard(media_.lock);
        ASSERT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(20), [this] { return media_.disconnected; }));
    }
    call_ = -1;
    EXPECT_EQ(cameraWindows(), 1);
    EXPECT_TRUE(grows([node] { return selfViewShown(node); }));
    EXPECT_EQ(pjsua_vid_preview_stop(node), PJ_SUCCESS);
}

// Waits (at most 10 s) for the call to reach a state, as it does once the peer answered.
bool eventually(const std::function<bool()> &done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

// A peer that answers four re-offers: the content line added, turned to send-only on our
// side, removed, taken up again.
class VideoLineChanges : public VideoCall {
 protected:
    const char *scenario() const override { return "uas_video_ops.xml"; }
    void *streamAt(unsigned idx) {
        std::lock_guard guard(media_.lock);
        auto it = media_.streams.find(idx);
        return it == media_.streams.end() ? nullptr : it->second;
    }
    // The active local line and the negotiator's state, read under the user agent's lock.
    std::optional<pjmedia_sdp_media> activeLine(unsigned idx) {
        pjsip_dialog *dlg = nullptr;
        if (pjsua_call_acquire_dialog(call_, "test", &dlg) != PJ_SUCCESS) return std::nullopt;
        const pjmedia_sdp_session *local = nullptr;
        std::optional<pjmedia_sdp_media> line;
        if (pjmedia_sdp_neg_get_active_local(*pjsua_call_get_sdp_neg(call_), &local) == PJ_SUCCESS && idx < local->media.size())
            line = local->media[idx];
        pjsua_call_release_dialog(dlg);
        return line;
    }
    pjmedia_sdp_neg_state negState() {
        pjsip_dialog *dlg = nullptr;
        if (pjsua_call_acquire_dialog(call_, "test", &dlg) != PJ_SUCCESS) return PJMEDIA_SDP_NEG_STATE_NULL;
        const pjmedia_sdp_neg_state st = pjsua_call_get_sdp_neg(call_)->state;
        pjsua_call_release_dialog(dlg);
        return st;
    }
};

TEST_F(VideoLineChanges, ContentLineAddedTurnedAndRemovedAlone) {
    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_ADD, &p), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return streamAt(2) != nullptr; })) << readAll(dir_ / "sipp.out");
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, 2), 1);
    // The content stream blocks to its bandwidth, capped for content, at least 3 x its average.
    pjmedia_vid_stream_info si;
    ASSERT_EQ(pjmedia_vid_stream_get_info(static_cast<pjmedia_vid_stream *>(streamAt(2)), &si), PJ_SUCCESS);
    EXPECT_EQ(si.rc_method, PJMEDIA_VID_STREAM_RC_SIMPLE_BLOCKING);
    EXPECT_EQ(si.rc_bandwidth, std::max<uint32_t>(1024000, 3 * si.codec_param->enc_fmt.det.vid.avg_bps));

    void *camera = streamAt(1);
    void *content = streamAt(2);
    ASSERT_NE(camera, nullptr);
    p.med_idx = 2;
    p.dir = PJMEDIA_DIR_ENCODING;
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_CHANGE_DIR, &p), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return streamAt(2) && streamAt(2) != content; })) << readAll(dir_ / "sipp.out");
    EXPECT_EQ(streamAt(1), camera);  // the camera line was left alone
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 2, PJMEDIA_DIR_ENCODING), 1);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 2, PJMEDIA_DIR_DECODING), 0);
    const std::optional<pjmedia_sdp_media> line = activeLine(2);
    ASSERT_TRUE(line);
    EXPECT_NE(pjmedia_sdp_attr_find(line->attr, "sendonly"), nullptr);
    EXPECT_EQ(pjmedia_sdp_attr_find(line->attr, "sendrecv"), nullptr);
    const pjmedia_sdp_attr *slides = pjmedia_sdp_attr_find(line->attr, "content");
    ASSERT_NE(slides, nullptr);
    EXPECT_EQ(slides->value, "slides");
    // The same direction again: nothing to renegotiate.
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_CHANGE_DIR, &p), PJ_SUCCESS);
    EXPECT_EQ(negState(), PJMEDIA_SDP_NEG_STATE_DONE);

    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_REMOVE, &p), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return streamAt(2) == nullptr; })) << readAll(dir_ / "sipp.out");
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, 2), 0);
    EXPECT_EQ(streamAt(1), camera);
    // Removed already: no re-offer.
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_REMOVE, &p), PJ_SUCCESS);
    EXPECT_EQ(negState(), PJMEDIA_SDP_NEG_STATE_DONE);

    // Taken up again on a transport made anew: a fresh line in the removed one's place.
    p.dir = PJMEDIA_DIR_ENCODING_DECODING;
    p.reset_transport = 1;
    ASSERT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_CHANGE_DIR, &p), PJ_SUCCESS);
    ASSERT_TRUE(eventually([&] { return streamAt(2) != nullptr; })) << readAll(dir_ / "sipp.out");
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 2, PJMEDIA_DIR_ENCODING_DECODING), 1);
    EXPECT_EQ(streamAt(1), camera);
    const std::optional<pjmedia_sdp_media> again = activeLine(2);
    ASSERT_TRUE(again);
    EXPECT_NE(again->desc.port, 0);
    EXPECT_NE(pjmedia_sdp_attr_find(again->attr, "sendrecv"), nullptr);
    EXPECT_NE(pjmedia_sdp_attr_find(again->attr, "content"), nullptr);
}

}  // namespace

namespace {

// Forwards datagrams from its own port to a destination. Its rule sees each datagram, says
// whether it goes on, and may hand over an earlier one to go out after it.
class TapRelay {
 public:
    struct Verdict {
        bool pass = true;
        std::vector<uint8_t> also;
    };
    using Rule = std::function<Verdict(const uint8_t *, size_t)>;
    explicit TapRelay(Rule rule) : rule_(std::move(rule)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        pj_sockaddr_init(AF_INET, &addr_, "127.0.0.1", 0);
        ::bind(fd_, &addr_.addr, sizeof(addr_.ipv4));
        socklen_t len = sizeof(addr_);
        ::getsockname(fd_, &addr_.addr, &len);
        wake_ = ::eventfd(0, 0);
    }
    ~TapRelay() {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        ::close(wake_);
    }
    void start(const pj_sockaddr &to) {
        to_ = to;
        thread_ = std::thread([this] {
            uint8_t buf[2048];
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            while (::poll(fds, 2, -1) >= 0 && !fds[1].revents) {
                const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
                if (n <= 0) continue;
                Verdict v = rule_(buf, size_t(n));
                if (v.pass) ::sendto(fd_, buf, size_t(n), 0, &to_.addr, sizeof(to_.ipv4));
                if (!v.also.empty()) ::sendto(fd_, v.also.data(), v.also.size(), 0, &to_.addr, sizeof(to_.ipv4));
            }
        });
    }
    uint16_t port() const { return uint16_t(pj_sockaddr_get_port(&addr_)); }
    const pj_sockaddr &addr() const { return addr_; }

 private:
    Rule rule_;
    int fd_ = -1, wake_ = -1;
    pj_sockaddr addr_{}, to_{};
    std::thread thread_;
};

// The RTCP feedback messages of a compound by name ("FIR", "PLI").
unsigned feedbackCount(const uint8_t *p, size_t n, uint8_t pt, uint8_t fmt) {
    unsigned count = 0;
    for (size_t off = 0; off + 4 <= n;) {
        const size_t size = (size_t(p[off + 2] << 8 | p[off + 3]) + 1) * 4;
        if (off + size > n) break;
        count += p[off + 1] == pt && (p[off] & 0x1F) == fmt;
        off += size;
    }
    return count;
}

unsigned keyframesMissing(pjsua_call_id call) {
    pjmedia_vid_stream_counters c;
    pjmedia_vid_stream *stream = nullptr;
    if (pjsua_call_get_vid_stream(call, &stream) == PJ_SUCCESS) pjmedia_vid_stream_get_counters(stream, &c);
    return c.keyframe_missing;
}

// The pictures the call's video window was shown (its render device is the recorder).
unsigned picturesShown(pjsua_call_id call) {
    pjmedia_vid_dev_stream *ds = nullptr;
    if (pjsua_vid_win_get_dev_stream(pjsua_call_get_media_vid_win(call, 1), false, &ds) != PJ_SUCCESS || !ds) return 0;
    return static_cast<standin_recorder_stream *>(ds)->frames();
}

}  // namespace

// A far end of our own (a VP8 stream that makes no key frame unless asked) sends to the call
// through a relay that loses one packet of a frame and lets it through only long after the
// decoder gave up on it. The call asks for a key frame in the way the answer offers: with
// "ccm fir" an RTCP FIR, after which the far end's key frame brings the picture back;
// without feedback a SIP INFO.
class KeyframeRequests : public VideoCall {
 protected:
    const char *scenario() const override { return "uas_video_keyframe.xml"; }
    virtual const char *feedback() const { return "fir"; }
    std::vector<std::string> sippArgs() override {
        pj_sockaddr local;
        pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
        EXPECT_EQ(pjmedia_transport_udp::create(local, &farTp_), PJ_SUCCESS);
        // The far end's RTP to the call through the lossy relay, the call's RTCP through the tap.
        toCall_ = std::make_unique<TapRelay>([this](const uint8_t *p, size_t n) { return lateRepair(p, n); });
        toFar_ = std::make_unique<TapRelay>([this](const uint8_t *p, size_t n) {
            firs_ += feedbackCount(p, n, 206, 4);
            return TapRelay::Verdict{};
        });
        toCall_->start(media_.tp[1]->rtp_addr());
        toFar_->start(farTp_->rtcp_addr());
        farTp_->set_remote(toCall_->addr(), media_.tp[1]->rtcp_addr());
        const pj_sockaddr farRtp = farTp_->rtp_addr();
        // The far end's encoding runs slow on a loaded machine: sipp waits longer than for the
        // other calls (the later -timeout holds).
        return {"-set", "vport", std::to_string(pj_sockaddr_get_port(&farRtp)), "-set", "vrtcp",
                std::to_string(toFar_->port()), "-set", "fb", feedback(), "-trace_msg", "-timeout", "120s"};
    }
    void adjustSetting(pjsua_call_setting &opt) override { opt.req_keyframe_method = 7; }
    void TearDown() override {
        VideoCall::TearDown();
        toCall_.reset();
        toFar_.reset();
        farTp_.reset();
    }

    // From the 45th frame: its first packet is held back (and any copy of it dropped) until
    // 90 more packets have passed, then it goes through, long after its frame was due.
    TapRelay::Verdict lateRepair(const uint8_t *p, size_t n) {
        if (n < 12 || (p[1] & 0x7F) != kVp8Pt) return {};
        const uint32_t ts = uint32_t(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]);
        const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
        if (ts != lastTs_) {
            lastTs_ = ts;
            ++frames_;
        }
        if (!victim_ && frames_ == 45) {
            victim_ = seq;
            held_.assign(p, p + n);
            return {false, {}};
        }
        if (victim_ && seq == *victim_) return {false, {}};
        TapRelay::Verdict v;
        if (!held_.empty() && ++after_ == 90) v.also = std::exchange(held_, {});
        return v;
    }

    // Runs the far end at 30 frames a second until the call's decoder has lost a frame and its
    // window has then been shown the given number of pictures more, or until the given number
    // of frames passed since the loss (the loss comes late on a loaded machine, whose encoder
    // falls behind: at most 900 frames in all).
    bool runUntilRecovered(unsigned moreShown, int framesAfterLoss) {
        pjmedia_vid_codec_info ci;
        EXPECT_EQ(media_.mgr.get_codec_info(kVp8Pt, &ci), PJ_SUCCESS);
        pjmedia_vid_codec_param param;
        EXPECT_EQ(media_.mgr.get_default_param(&ci, &param), PJ_SUCCESS);
        param.enc_fmt.det.vid.size = {640, 360};
        param.enc_fmt.det.vid.avg_bps = 800000;
        param.dec_fmt.det.vid.size = {640, 360};
        pjmedia_vid_stream_info info;
        info.codec_info = ci;
        info.codec_param = param;
        info.tx_pt = info.rx_pt = kVp8Pt;
        info.dir = PJMEDIA_DIR_ENCODING;
        info.ssrc = 0x4444;
        pjmedia_vid_stream *far = nullptr;
        EXPECT_EQ(pjmedia_vid_stream_create(media_.endpt, &info, farTp_.get(), nullptr, &far), PJ_SUCCESS);
        if (!far) return false;
        pjmedia_vid_stream_start(far);
        std::optional<unsigned> shownAtLoss;
        bool recovered = false;
        const auto t0 = std::chrono::steady_clock::now();
        int lossAt = 0;
        for (int n = 0; n < 900 && !recovered && (!shownAtLoss || n - lossAt < framesAfterLoss); ++n) {
            webrtc::I420VideoFrame *pic = videotest::newFrame(640, 360, n);
            pjmedia_frame f;
            f.type = PJMEDIA_FRAME_TYPE_VIDEO;
            f.timestamp = uint64_t(n) * 1000 / 30 + 1;
            f.image = pic;
            pjmedia_vid_stream_put_frame(far, &f);
            pic->Release();
            std::this_thread::sleep_until(t0 + std::chrono::microseconds((n + 1) * 33333));
            const unsigned shown = picturesShown(call_);
            if (!shownAtLoss && keyframesMissing(call_)) {
                shownAtLoss = shown;
                lossAt = n;
            }
            recovered = shownAtLoss && shown >= *shownAtLoss + moreShown;
        }
        pjmedia_vid_stream_destroy(far);
        EXPECT_TRUE(shownAtLoss) << "the loss never reached the decoder";
        return recovered;
    }

    std::unique_ptr<pjmedia_transport_udp> farTp_;
    std::unique_ptr<TapRelay> toCall_, toFar_;
    std::atomic<unsigned> firs_{0};
    uint32_t lastTs_ = 0;
    unsigned frames_ = 0, after_ = 0;
    std::optional<uint16_t> victim_;
    std::vector<uint8_t> held_;
};

TEST_F(KeyframeRequests, AFirBringsThePictureBackAfterALateRepair) {
    EXPECT_EQ(pjsua_call_get_keyframe_method(call_), PJSUA_VID_REQ_KEYFRAME_RTCP_FIR);
    // The far end makes no key frame of its own after its first, so only a request brings
    // the picture back.
    EXPECT_TRUE(runUntilRecovered(15, 600)) << "FIRs sent: " << firs_;
    EXPECT_GE(firs_, 1u);
}

class KeyframeRequestsByInfo : public KeyframeRequests {
 protected:
    const char *feedback() const override { return "none"; }
};

TEST_F(KeyframeRequestsByInfo, WithoutFeedbackTheFarEndIsAskedByInfo) {
    EXPECT_EQ(pjsua_call_get_keyframe_method(call_), PJSUA_VID_REQ_KEYFRAME_SIP_INFO);
    // No FIR reaches the far end, so the picture stays lost; sipp checks the INFO's body.
    EXPECT_FALSE(runUntilRecovered(15, 90));
    EXPECT_EQ(firs_, 0u);
    ASSERT_EQ(pjsua_call_hangup(call_, 0, nullptr, nullptr), PJ_SUCCESS);
    {
        std::unique_lock guard(media_.lock);
        EXPECT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(20), [this] { return media_.disconnected; }));
    }
    call_ = -1;
    int code = -1;
    for (int i = 0; i < 1000 && code < 0; ++i) {
        code = sipp_->waitExit({}, 1);
        if (code < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(code, 0) << readAll(dir_ / "sipp.out");
    std::string messages;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        if (e.path().string().find("_messages.log") != std::string::npos) messages += readAll(e.path());
    EXPECT_NE(messages.find("INFO sip:"), std::string::npos) << messages.substr(0, 2000);
}
