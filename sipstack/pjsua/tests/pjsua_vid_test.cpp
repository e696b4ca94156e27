// The user agent's video layer in a call with a peer that answers VP8 video: the stream made
// from the negotiated line, the video stream operations and the direct setters.
#include <pjsua.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"
#include "marrow/clientcore/callmanager/VideoCallHooks.h"
#include "video/VideoCodecFactory.h"

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace siptest;

namespace {

// State shared by the test's thread, the media hooks and the call-state callback. `lock` guards
// `confirmed` and `disconnected`, and `changed` is signalled after each state callback that could
// read the call's info.
struct Media {
    pjmedia_vid_codec_mgr mgr;
    VideoCodecFactory *factory = nullptr;
    pjmedia_endpt *endpt = nullptr;
    std::unique_ptr<pjmedia_transport_udp> tp[2];
    std::mutex lock;
    std::condition_variable changed;
    bool confirmed = false, disconnected = false;
};
// The hooks and the call-state callback capture nothing, so they reach the running fixture through
// this pointer. It has to be set before the agent starts and stay set until the agent is
// destroyed.
Media *gMedia = nullptr;

// Builds the hooks through which the agent gets its offer and its transports. Both use the same
// numbering, index 0 for audio and 1 for video, which is why the tests below address the video
// stream as media 1.
pjsua_media_hooks videoHooks() {
    pjsua_media_hooks h;
    h.create_offer = [](pjsua_call_id, pjmedia_sdp_session &offer) {
        offer = pjmedia_sdp_session{};
        offer.origin.addr = "127.0.0.1";
        offer.conn = pjmedia_sdp_conn{"IN", "IP4", "127.0.0.1"};
        offer.media.resize(2);
        // The transports were bound to port 0, so the real port is known only by asking each one
        // for its RTP address.
        unsigned port[2];
        for (int i = 0; i < 2; ++i) {
            pj_sockaddr a = gMedia->tp[i]->rtp_addr();
            port[i] = pj_sockaddr_get_port(&a);
        }
        pj_status_t st = pjmedia_endpt_create_audio_sdp(gMedia->endpt, {"127.0.0.1", uint16_t(port[0])}, 0, &offer.media[0]);
        if (st != PJ_SUCCESS) return st;
        return pjmedia_endpt_create_video_sdp(gMedia->endpt, {"127.0.0.1", uint16_t(port[1])}, 1, &offer.media[1]);
    };
    // Hands out a raw pointer and keeps ownership in `tp`, so the transports must outlive the
    // agent. An index past the two offered lines gets null.
    h.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        return idx < 2 ? static_cast<pjmedia_transport *>(gMedia->tp[idx].get()) : nullptr;
    };
    return h;
}

class VideoCall : public ::testing::Test {
 protected:
    // Brings up a confirmed video call before each test body. The order matters: codecs, endpoint
    // and transports first because the hooks use them, then the listening peer, then the agent and
    // the call. A failed ASSERT here skips the test body, but TearDown still runs, so each step
    // records what it has created.
    void SetUp() override {
        gMedia = &media_;
        media_.factory = createVideoCodecFactory(&media_.mgr, VideoCodecFactorySettings{});
        ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &media_.endpt), PJ_SUCCESS);
        // The endpoint is pointed at the manager the codec factory was created with, before an
        // offer is built from it.
        media_.endpt->vid_codec_mgr = &media_.mgr;
        int32_t on = 1;
        pjmedia_endpt_set_setting(media_.endpt, PJMEDIA_ENDPT_SETTING_NEW_NACK, &on);
        pjmedia_endpt_set_setting(media_.endpt, PJMEDIA_ENDPT_SETTING_RTX, &on);
        pj_sockaddr local;
        pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
        for (auto &tp : media_.tp) ASSERT_EQ(pjmedia_transport_udp::create(local, &tp), PJ_SUCCESS);

        port_ = freePort();
        // The peer takes one call over TCP and gives up with an error after 20 seconds, so a stuck
        // test doesn't leave it running.
        sipp_ = std::make_unique<Process>(
            std::vector<std::string>{"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/uas_video_call.xml", "-t",
                                     "t1", "-i", "127.0.0.1", "-p", std::to_string(port_), "-m", "1", "-nostdin",
                                     "-timeout", "20s", "-timeout_error"},
            dir_);
        // The INVITE goes over TCP, so calling before the peer listens would have the connection
        // refused.
        ASSERT_TRUE(waitListening(port_));

        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        // Set only once pjsua_create has succeeded, so TearDown doesn't destroy an agent that was
        // never created.
        created_ = true;
        pjsua_callback cb;
        // The agent polls on its own worker thread, so the flags are written under the lock. The
        // call's info is fetched before the lock is taken, which keeps agent calls out of the
        // locked section.
        cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
            pjsua_call_info info;
            if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
            std::lock_guard guard(gMedia->lock);
            // The flags are set and not cleared again, so a state that passes before the test
            // starts waiting is still seen.
            if (info.state == PJSIP_INV_STATE_CONFIRMED) gMedia->confirmed = true;
            if (info.state == PJSIP_INV_STATE_DISCONNECTED) gMedia->disconnected = true;
            gMedia->changed.notify_all();
        };
        pjsua_media_config mcfg;
        pjsua_media_config_default(&mcfg);
        mcfg.hooks = videoHooks();
        mcfg.vid_endpt = media_.endpt;
        pjsua_acc_id accId = -1;
        ASSERT_EQ(startLoopbackCaller(cb, mcfg, &accId), PJ_SUCCESS);
        pjsua_call_setting opt;
        pjsua_call_setting_default(&opt);
        // One video line, matching the single one that the offer hook writes.
        opt.vid_cnt = 1;
        ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port_) + ";transport=tcp", &opt,
                                       nullptr, nullptr, &call_),
                  PJ_SUCCESS);
        // Locked only after the call has been placed, as holding it during pjsua_call_make_call
        // could block the callback. A confirmation that came earlier isn't lost, because the
        // predicate is checked before the first wait.
        std::unique_lock guard(media_.lock);
        ASSERT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(20), [this] { return media_.confirmed; }))
            << readAll(dir_ / "sipp.out");
    }
    // Undoes SetUp in reverse, also after a partial one. The hang-up needs a running agent, and
    // the wait lets the disconnection arrive before the agent goes.
    void TearDown() override {
        if (call_ >= 0) {
            EXPECT_EQ(pjsua_call_hangup(call_, 0, nullptr, nullptr), PJ_SUCCESS);
            std::unique_lock guard(media_.lock);
            EXPECT_TRUE(media_.changed.wait_for(guard, std::chrono::seconds(20), [this] { return media_.disconnected; }));
        }
        // The agent goes before the transports and the endpoint, since it was given raw pointers
        // to them.
        if (created_) pjsua_destroy();
        for (auto &tp : media_.tp) tp.reset();
        if (media_.endpt) pjmedia_endpt_destroy(media_.endpt);
        destroyVideoCodecFactory(media_.factory);
        // Cleared last, when the agent that runs the callbacks is gone.
        gMedia = nullptr;
    }

    Media media_;
    ScratchDir dir_{"pjsua-vid"};
    int port_ = 0;
    // Declared after `dir_` and so destroyed before it: the process object is gone before the
    // directory it was given.
    std::unique_ptr<Process> sipp_;
    bool created_ = false;
    // Stays -1 until a call is placed, which tells TearDown there is nothing to hang up.
    pjsua_call_id call_ = -1;
};

TEST_F(VideoCall, StreamOperationsAndSetters) {
    pjmedia_vid_stream *stream = nullptr;
    ASSERT_EQ(pjsua_call_get_vid_stream(call_, &stream), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_get_vid_stream_idx(call_), 1);
    // Index -1 stands for the call's video stream, wherever it lies. The answer is 1, 0 or an
    // error code; PJ_EINVAL is not zero either, so the result has to be compared exactly and not
    // used as a boolean.
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, -1), 1);
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, 0), 0);
    EXPECT_EQ(pjsua_call_has_vid_stream(call_, 2), PJ_EINVAL);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, -1, PJMEDIA_DIR_ENCODING_DECODING), 1);
    pjmedia_vid_stream_info si;
    ASSERT_EQ(pjmedia_vid_stream_get_info(stream, &si), PJ_SUCCESS);
    EXPECT_EQ(si.tx_fec_pt, 122);
    EXPECT_EQ(si.rem_rtx_pt, 125);
    EXPECT_EQ(si.codec_param->enc_fmt.det.vid.max_bps, 500000u);  // the answer's TIAS

    // The table holds the addresses of these values, so they have to live until the loop has
    // finished.
    uint32_t delay = 200, retransmits = 2;
    float loss = 0.1f, badLoss = 2.f;
    // One operation and the status expected from it; `value` becomes the parameter's value_ptr.
    struct Case {
        pjsua_call_id call;
        int op;
        int med_idx;
        void *value;
        pj_status_t want;
    };
    // The rows run in order on one live stream, so a row can depend on those above it: RTX is
    // disabled and then enabled again before its delay is set.
    const Case cases[] = {
        {call_, 0, -1, nullptr, PJ_EINVAL},
        {call_, 18, -1, nullptr, PJ_EINVALIDOP},
        {PJSUA_MAX_CALLS, 10, -1, nullptr, PJ_EINVAL},
        {call_ + 1, 10, -1, nullptr, PJ_EINVAL},  // no such call
        {call_, PJSUA_CALL_VID_STRM_ADD, -1, nullptr, PJ_ENOTSUP},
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
    for (const Case &c : cases) {
        pjsua_call_vid_strm_op_param p;
        pjsua_call_vid_strm_op_param_default(&p);
        p.med_idx = c.med_idx;
        // Both numbers are the same in every row, so the rows differ only in call, operation,
        // media index and pointer.
        p.value1 = 300000;
        p.value2 = 40;
        p.value_ptr = c.value;
        EXPECT_EQ(pjsua_call_set_vid_strm(c.call, c.op, &p), c.want) << "op " << c.op << " media " << c.med_idx;
    }

    // Receive off and on again, and the same for capture.
    pjsua_call_vid_strm_op_param p;
    // Here `p` keeps its defaults, and START_RX below passes null instead. Both have to act on the
    // video stream, as the checks on media 1 show.
    pjsua_call_vid_strm_op_param_default(&p);
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_RX, &p), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 1, PJMEDIA_DIR_DECODING), 0);
    EXPECT_EQ(pjsua_call_vid_stream_is_running(call_, 1, PJMEDIA_DIR_ENCODING), 1);
    EXPECT_EQ(pjsua_call_vid_send_fir(call_, 1), PJ_EINVALIDOP);  // the paused side answers
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_RX, nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_vid_send_fir(call_, 1), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_STOP_TRANSMIT, &p), PJ_SUCCESS);
    // Refused only because transmission is stopped: the same call with the same bitrate succeeds
    // further down, after START_TRANSMIT.
    EXPECT_EQ(pjsua_call_vid_apply_bitrate(call_, 1, 400000), PJ_EINVALIDOP);
    EXPECT_EQ(pjsua_call_set_vid_strm(call_, PJSUA_CALL_VID_STRM_START_TRANSMIT, &p), PJ_SUCCESS);
    // Both directions have to run again here, since the setters below are expected to succeed on a
    // live stream.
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
    // Index 0 does exist, but it is the audio line, so it is an error and not ignored as index 5
    // is.
    EXPECT_EQ(pjsua_call_vid_set_encoder_flag(call_, 0, 1), PJ_EINVAL);
}

// The call manager's statistics job reaches the call's video stream through the user agent.
TEST_F(VideoCall, CallManagerHooksReachTheStream) {
    using namespace kst_loft;
    EXPECT_FALSE(videoCallSetRtcpStat(-1, 3, 70));  // no call
    EXPECT_FALSE(videoCallStepEncoder(-1, 1));
    EXPECT_TRUE(videoCallSetRtcpStat(call_, 3, 70));
    EXPECT_TRUE(videoCallSetRtcpStat(call_, 208, 0x40A00000));  // the fan speed's id is entry 80
    EXPECT_TRUE(videoCallStepEncoder(call_, 2));
    // Step 2 was accepted on this same call just above, so it is the value 0 that is refused.
    EXPECT_FALSE(videoCallStepEncoder(call_, 0));
    EXPECT_FALSE(videoCallSetRtcpStat(call_ + 1, 1, 50));
}

}  // namespace
