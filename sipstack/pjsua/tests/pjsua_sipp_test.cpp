// The call layer against sipp on loopback: a call with an SDP offer answered,
// ACKed, INFO in the call, re-INVITE with a new offer, BYE; and an incoming
// call declined as the call manager does.
#include <pjsua.h>

#include "sip_test_util.h"

#include <fstream>
#include <sstream>

using namespace siptest;

namespace {

struct Events {
    std::vector<pjsip_inv_state> states;
    int mediaUpdates = 0;
    int sdpCreated = 0;
    int incoming = 0;
    std::vector<std::string> localFormats;  // audio formats of the active local SDP after each update
};
Events gEvents;

void onCallState(pjsua_call_id id, pjsip_event *) {
    pjsua_call_info info;
    if (pjsua_call_get_info(id, &info) == PJ_SUCCESS) gEvents.states.push_back(info.state);
}
void onMediaState(pjsua_call_id id) {
    ++gEvents.mediaUpdates;
    const pjmedia_sdp_session *local = nullptr;
    if (pjmedia_sdp_neg_get_active_local(*pjsua_call_get_sdp_neg(id), &local) == PJ_SUCCESS) {
        std::string fmts;
        for (const std::string &f : local->media.at(0).desc.fmt) fmts += (fmts.empty() ? "" : " ") + f;
        gEvents.localFormats.push_back(fmts);
    }
}
void onSdpCreated(pjsua_call_id, pjmedia_sdp_session *sdp, const pjmedia_sdp_session *) {
    ++gEvents.sdpCreated;
    sdp->attr.push_back(pjmedia_sdp_attr{"X-RDC:version=1.0; controller=true; controllee=true", "", false});
}
void onIncomingCall(pjsua_acc_id, pjsua_call_id id, pjsip_rx_data *) {
    ++gEvents.incoming;
    pjsua_call_hangup(id, 0, nullptr, nullptr);  // as the call manager: no status code, the stack declines
}

class CallLayer : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents = Events{};
        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        pjsua_config cfg;
        pjsua_config_default(&cfg);
        cfg.thread_cnt = 0;
        cfg.user_agent = "kst test agent";
        cfg.cb.on_call_state = &onCallState;
        cfg.cb.on_call_media_state = &onMediaState;
        cfg.cb.on_call_sdp_created = &onSdpCreated;
        cfg.cb.on_incoming_call = &onIncomingCall;
        pjsua_logging_config log;
        pjsua_logging_config_default(&log);
        ASSERT_EQ(pjsua_init(&cfg, &log, nullptr), PJ_SUCCESS);
        pjsua_transport_config tcfg;
        pjsua_transport_config_default(&tcfg);
        tcfg.bound_addr = "127.0.0.1";
        ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_TCP, &tcfg, &tid), PJ_SUCCESS);
        ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_UDP, &tcfg, nullptr), PJ_SUCCESS);
        ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
        pjsua_acc_config acc;
        pjsua_acc_config_default(&acc);
        acc.id = "<sip:caller@127.0.0.1>";
        ASSERT_EQ(pjsua_acc_add(&acc, PJ_TRUE, &accId), PJ_SUCCESS);
    }
    void TearDown() override { pjsua_destroy(); }

    // Polls as the call manager's poll message does: 10 ms at a time.
    bool pollUntil(const std::function<bool()> &done, int rounds = 1000) {
        for (int i = 0; i < rounds && !done(); ++i) pjsua_handle_events(10);
        return done();
    }
    int waitExit(Process &p) {
        int code = -1;
        pollUntil([&] {
            if (code < 0) code = p.waitExit({}, 1);
            return code >= 0;
        }, 1500);
        return code;
    }

    void callBaresip(const std::string &transport);

    pjsua_transport_id tid = -1;
    pjsua_acc_id accId = -1;
};

std::string readAll(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(CallLayer, CallIsAnsweredReinvitedAndEnded) {
    ScratchDir dir("pjsua-call");
    int port = freePort();
    Process sipp({"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/uas_sdp_call.xml", "-t", "t1", "-i", "127.0.0.1",
                  "-p", std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error"},
                 dir);
    ASSERT_TRUE(waitListening(port));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates == 1; }));
    ASSERT_TRUE(pollUntil([&] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }));
    // The answer kept PCMU and telephone-event of our offer.
    EXPECT_EQ(gEvents.localFormats.at(0), "0 101");

    pjsua_msg_data info;
    pjsua_msg_data_init(&info);
    info.content_type = "application/media_control+xml";
    info.msg_body = "<media_control/>";
    EXPECT_EQ(pjsua_call_send_request(call, "INFO", &info), PJ_SUCCESS);
    pollUntil([] { return false; }, 20);

    EXPECT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates == 2; }));
    EXPECT_EQ(gEvents.localFormats.at(1), "8");
    EXPECT_EQ(gEvents.sdpCreated, 2);

    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
}

TEST_F(CallLayer, ReinviteNeedsAConfirmedCall) {
    EXPECT_EQ(pjsua_call_reinvite3(0, nullptr, nullptr), PJ_EINVAL);
    pjsua_call_id call = -1;
    // Nobody listens there: the call fails, and it is not confirmed meanwhile.
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:x@127.0.0.1:" + std::to_string(freePort()) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJSIP_ESESSIONSTATE);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
}

TEST_F(CallLayer, IncomingCallIsDeclined) {
    ScratchDir dir("pjsua-declined");
    // The listener the transport id stands for.
    pjsip_tpfactory *listener = pjsip_endpt_get_tpmgr(pjsua_get_pjsip_endpt())->factories.at(0);
    Process sipp({"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/uac_declined.xml", "-t", "t1", "-i",
                  "127.0.0.1", "-p", std::to_string(freePort()), "127.0.0.1:" + std::to_string(listener->addr_name.port),
                  "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error"},
                 dir);
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.incoming, 1);
    EXPECT_EQ(pjsua_call_get_count(), 0u);
}

// A call to baresip over the transport named ("tcp" or "udp"); its answer is negotiated to the common codecs.
void CallLayer::callBaresip(const std::string &transport) {
    ScratchDir dir("pjsua-baresip-" + transport);
    int port = freePort();
    int rtp = 20000 + (getpid() % 200) * 20;
    std::filesystem::create_directories(dir / "bob");
    {
        std::ofstream config(dir / "bob" / "config");
        config << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << port << "\nnet_interface\t127.0.0.1\n"
               << "audio_player\taufile,/dev/null\naudio_source\tausine,440\nausrc_srate\t48000\nausrc_channels\t2\n"
               << "audio_alert\taufile,/dev/null\nrtp_ports\t" << rtp << "-" << rtp + 19 << "\n"
               << "module_path\t/usr/lib/baresip/modules\nmodule\topus.so\nmodule\tg711.so\nmodule\tausine.so\n"
               << "module\taufile.so\nmodule_tmp\tuuid.so\nmodule_tmp\taccount.so\n";
        std::ofstream accounts(dir / "bob" / "accounts");
        accounts << "<sip:bob@127.0.0.1:" << port << ";transport=" << transport << ">;regint=0;answermode=auto;audio_codecs=pcmu,opus/48000/2\n";
        std::ofstream contacts(dir / "bob" / "contacts");
    }
    Process baresip({"baresip", "-4", "-f", (dir / "bob").string(), "-t", "30"}, dir);
    ASSERT_TRUE(waitListening(port)) << readAll(dir / "baresip.out");
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=" + transport, nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates == 1; })) << readAll(dir / "baresip.out");
    // We offered PCMU, PCMA and telephone-event; baresip speaks PCMU and opus.
    const std::string &formats = gEvents.localFormats.at(0);
    EXPECT_EQ(formats.substr(0, 1), "0");
    EXPECT_EQ(formats.find('8'), std::string::npos);
    ASSERT_TRUE(pollUntil([&] { return gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }));
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
}

TEST_F(CallLayer, BaresipAnswerIsNegotiatedToTheCommonCodecs) {
    for (const char *transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        gEvents = Events{};
        callBaresip(transport);
    }
}
