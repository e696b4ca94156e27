// Subscriptions on an injected clock: refresh before expiry, timer N, the
// notifier's expiry with its final NOTIFY, and the Subscription-State reader.
// A raw UDP socket plays the far end of the dialog.
#include "sip_test_util.h"

#include <pjsip-simple/evsub.h>
#include <pjsip/sip_transport_udp.h>

using namespace siptest;

namespace {

// Binds a plain socket to a free loopback port, so tests see the exact messages the stack sends
// and can answer by hand.
class RawPeer {
public:
    RawPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        pj_sockaddr a;
        // Port 0 lets the system choose; getsockname below reads back the number that the dialog's
        // URIs and the Via headers need.
        pj_sockaddr_init(AF_INET, &a, "127.0.0.1", 0);
        ::bind(fd_, &a.addr, sizeof(sockaddr_in));
        socklen_t len = sizeof(a);
        getsockname(fd_, &a.addr, &len);
        port = static_cast<int>(pj_sockaddr_get_port(&a));
    }
    ~RawPeer() { ::close(fd_); }
    std::vector<pjsip_msg> drain() {
        std::vector<pjsip_msg> out;
        char buf[65536];
        // MSG_DONTWAIT ends the loop when the queue is empty, so call pump first. Datagrams that
        // do not parse are skipped and do not count in the size a test checks.
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
            pjsip_msg m;
            if (pjsip_parse_msg(std::string_view(buf, static_cast<size_t>(n)), m) == PJ_SUCCESS) out.push_back(std::move(m));
        }
        return out;
    }
    void send(int to, const std::string &text) {
        pj_sockaddr a;
        pj_sockaddr_init(AF_INET, &a, "127.0.0.1", static_cast<unsigned>(to));
        ::sendto(fd_, text.data(), text.size(), 0, &a.addr, sizeof(sockaddr_in));
    }
    int port = 0;

private:
    int fd_;
};

// The 200 to a request the peer received.
std::string okTo(const pjsip_msg &req, const std::string &extra = {}) {
    // Via, From, To, Call-ID and CSeq are copied unchanged because a SIP response is paired with
    // its request by them.
    pjsip_msg res;
    res.type = PJSIP_RESPONSE_MSG;
    res.res.code = 200;
    res.res.reason = "OK";
    for (const pjsip_hdr &h : req.hdrs)
        if (h.type == pjsip_hdr_e::VIA || h.type == pjsip_hdr_e::FROM || h.type == pjsip_hdr_e::TO ||
            h.type == pjsip_hdr_e::CALL_ID || h.type == pjsip_hdr_e::CSEQ)
            res.add_hdr(h);
    std::string text = pjsip_msg_print(res);
    // The extra header goes in front of Content-Length to stay within the header block. It is
    // given without its line break, as in "Expires: 30".
    if (!extra.empty()) text.insert(text.find("Content-Length"), extra + "\r\n");
    return text;
}

struct Log {
    std::vector<pjsip_evsub_state> states;
    int serverTimeouts = 0;
};
// Shared by the callbacks, which capture nothing; SetUp clears it so that no test sees another's
// states.
Log gLog;

pjsip_evsub_user user() {
    pjsip_evsub_user u;
    u.on_evsub_state = [](pjsip_evsub *sub, pjsip_event *) { gLog.states.push_back(pjsip_evsub_get_state(sub)); };
    u.on_server_timeout = [](pjsip_evsub *) { ++gLog.serverTimeouts; };
    return u;
}

class Subscriptions : public ::testing::Test {
protected:
    void SetUp() override {
        gLog = Log{};
        pj_sockaddr local;
        pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
        // The transport starts first, because the dialog's contact below names the port it was
        // given.
        ASSERT_EQ(pjsip_udp_transport_start(endpt.get(), &local, nullptr, 1, &tp), PJ_SUCCESS);
        ASSERT_EQ(pjsip_evsub_init_module(endpt.get()), PJ_SUCCESS);
        pkg.name = "mod-test";
        // The 60 is the default expiry a subscriber asks for when the test gives none.
        ASSERT_EQ(pjsip_evsub_register_pkg(&pkg, "kst-test", 60, {"text/plain"}), PJ_SUCCESS);
        std::string remote = "sip:b@127.0.0.1:" + std::to_string(peer.port);
        ASSERT_EQ(pjsip_dlg_create_uac(endpt.get(), "<sip:a@127.0.0.1>",
                                       "<sip:a@127.0.0.1:" + std::to_string(tp->local_name.port) + ">", "<" + remote + ">",
                                       remote, dlg),
                  PJ_SUCCESS);
        // pjsip_dlg_create_uac removes any remote tag, so the tag is set afterwards. It has to be
        // the "peer" that peerRequest writes in From. With established set as well, the dialog
        // stands without an INVITE.
        pjsip_param_set(dlg.remote.params, "tag", "peer");
        dlg.established = true;
    }
    void pump(int rounds = 3) { pumpFor({endpt.get()}, rounds); }

    // A request of the peer inside the dialog.
    std::string peerRequest(const std::string &method, int cseq, const std::string &headers) {
        // The dialog's own tag goes into To, since pjsip_dlg_matches looks for it there in
        // requests. The branch joins method and CSeq, NOTIFY 2 giving z9hG4bKNOTIFY2, so a new
        // number makes a new transaction.
        std::string fromTag = pjsip_dlg_local_tag(dlg);
        return method + " sip:a@127.0.0.1:" + std::to_string(tp->local_name.port) +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port) + ";branch=z9hG4bK" + method +
               std::to_string(cseq) + "\r\nFrom: <sip:b@127.0.0.1>;tag=peer\r\nTo: <sip:a@127.0.0.1>;tag=" + fromTag +
               "\r\nCall-ID: " + dlg.call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nMax-Forwards: 70\r\n" + headers + "Content-Length: 0\r\n\r\n";
    }

    // Declared before the endpoint, which is constructed with it: members are initialised in this
    // order.
    pj::FakeClock clock;
    Endpoint endpt{"evsub", clock};
    pjsip_transport *tp = nullptr;
    pjsip_module pkg;
    pjsip_dialog dlg;
    RawPeer peer;
};

}  // namespace

TEST_F(Subscriptions, SubscriberRefreshesBeforeExpiryAndEndsOnTerminatedNotify) {
    pjsip_evsub_user u = user();
    pjsip_evsub *sub = nullptr;
    ASSERT_EQ(pjsip_evsub_create_uac(&dlg, &u, "kst-test", 0, &sub), PJ_SUCCESS);
    pjsip_tx_data *tdata = nullptr;
    ASSERT_EQ(pjsip_evsub_initiate(sub, nullptr, -1, &tdata), PJ_SUCCESS);
    ASSERT_EQ(pjsip_evsub_send_request(sub, tdata), PJ_SUCCESS);
    pump();
    std::vector<pjsip_msg> got = peer.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find<pjsip_token_value>(pjsip_hdr_e::EVENT)->token, "kst-test");
    // Neither call named an expiry, so the package default of 60 is sent.
    EXPECT_EQ(got[0].find<pjsip_int_value>(pjsip_hdr_e::EXPIRES)->ivalue, 60u);
    // The 200 grants 30 s instead of 60 and goes ahead of the NOTIFY, which gives the order
    // ACCEPTED, ACTIVE below.
    peer.send(tp->local_name.port, okTo(got[0], "Expires: 30"));
    peer.send(tp->local_name.port, peerRequest("NOTIFY", 1, "Event: kst-test\r\nSubscription-State: active;expires=30\r\n"));
    pump();
    EXPECT_EQ(gLog.states, (std::vector<pjsip_evsub_state>{PJSIP_EVSUB_STATE_SENT, PJSIP_EVSUB_STATE_ACCEPTED,
                                                           PJSIP_EVSUB_STATE_ACTIVE}));
    ASSERT_EQ(peer.drain().size(), 1u);  // our 200 to the NOTIFY
    // The refresh goes 5 s before the 30 s run out.
    clock.advance(24999);
    pump();
    EXPECT_TRUE(peer.drain().empty());
    clock.advance(1);
    pump();
    got = peer.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].req.method.name, "SUBSCRIBE");
    peer.send(tp->local_name.port, okTo(got[0], "Expires: 30"));
    // A NOTIFY without Subscription-State is refused and changes nothing.
    peer.send(tp->local_name.port, peerRequest("NOTIFY", 2, "Event: kst-test\r\n"));
    pump();
    got = peer.drain();
    // The single message is the reply to the NOTIFY; the 200 to the refresh gets no answer of its
    // own.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].res.code, 400);
    peer.send(tp->local_name.port,
              peerRequest("NOTIFY", 3, "Event: kst-test\r\nSubscription-State: terminated;reason=deactivated\r\n"));
    pump();
    EXPECT_EQ(gLog.states.back(), PJSIP_EVSUB_STATE_TERMINATED);
    // A terminated subscription also leaves the stack's count, so nothing stays behind to refresh.
    EXPECT_EQ(pjsip_evsub_count(), 0u);
}

TEST_F(Subscriptions, SubscriberWithoutNotifyEndsAtTimerN) {
    pjsip_evsub_user u = user();
    pjsip_evsub *sub = nullptr;
    ASSERT_EQ(pjsip_evsub_create_uac(&dlg, &u, "kst-test", 0, &sub), PJ_SUCCESS);
    pjsip_tx_data *tdata = nullptr;
    ASSERT_EQ(pjsip_evsub_initiate(sub, nullptr, -1, &tdata), PJ_SUCCESS);
    ASSERT_EQ(pjsip_evsub_send_request(sub, tdata), PJ_SUCCESS);
    pump();
    std::vector<pjsip_msg> got = peer.drain();
    ASSERT_EQ(got.size(), 1u);
    // The SUBSCRIBE is answered so that only the missing NOTIFY can end it; the 60 s granted lie
    // beyond timer N.
    peer.send(tp->local_name.port, okTo(got[0], "Expires: 60"));
    pump();
    EXPECT_EQ(gLog.states.back(), PJSIP_EVSUB_STATE_ACCEPTED);
    // Timer N is 64 times T1, here 64 * 500 = 32000 ms.
    clock.advance(64 * 500);
    pump();
    EXPECT_EQ(gLog.states.back(), PJSIP_EVSUB_STATE_TERMINATED);
    EXPECT_EQ(pjsip_evsub_count(), 0u);
}

TEST_F(Subscriptions, NotifierEndsAnExpiredSubscriptionWithAFinalNotify) {
    pjsip_evsub *sub = nullptr;
    pjsip_evsub_user u = user();
    Recorder rec("app", endpt.get());
    // An ASSERT that fails here leaves only this lambda, not the test. The accept comes before the
    // notify so that the peer reads the 200 first and the NOTIFY second.
    rec.onRequest = [&](pjsip_rx_data *rdata) {
        ASSERT_EQ(pjsip_evsub_create_uas(&dlg, &u, rdata, 0, &sub), PJ_SUCCESS);
        ASSERT_EQ(pjsip_evsub_accept(sub, rdata, 200, nullptr), PJ_SUCCESS);
        pjsip_tx_data *notify = nullptr;
        ASSERT_EQ(pjsip_evsub_notify(sub, PJSIP_EVSUB_STATE_ACTIVE, nullptr, nullptr, &notify), PJ_SUCCESS);
        ASSERT_EQ(pjsip_evsub_send_request(sub, notify), PJ_SUCCESS);
    };
    peer.send(tp->local_name.port, peerRequest("SUBSCRIBE", 1, "Event: kst-test\r\nExpires: 20\r\n"));
    pump();
    std::vector<pjsip_msg> got = peer.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].res.code, 200);
    EXPECT_EQ(got[0].find<pjsip_int_value>(pjsip_hdr_e::EXPIRES)->ivalue, 20u);
    const auto *state = got[1].find<pjsip_token_value>(pjsip_hdr_e::SUBSCRIPTION_STATE);
    ASSERT_NE(state, nullptr);
    pjsip_sub_state_info info;
    ASSERT_EQ(pjsip_sub_state_parse(*state, info), PJ_SUCCESS);
    EXPECT_EQ(info.state, "active");
    // The clock has not moved since the SUBSCRIBE, so all 20 s are left.
    EXPECT_EQ(info.expires, 20);
    // SIP repeats an unanswered request over UDP. The 200 is there to stop that, as the drain
    // after the expiry expects a single message.
    peer.send(tp->local_name.port, okTo(got[1]));
    clock.advance(20000);
    pump();
    // The application was told and sent nothing: the stack ends it with reason "timeout".
    EXPECT_EQ(gLog.serverTimeouts, 1);
    got = peer.drain();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(pjsip_sub_state_parse(*got[0].find<pjsip_token_value>(pjsip_hdr_e::SUBSCRIPTION_STATE), info), PJ_SUCCESS);
    EXPECT_EQ(info.state, "terminated");
    EXPECT_EQ(info.reason, "timeout");
    // A notifier's log has no SENT, which belongs to the subscriber's own SUBSCRIBE.
    EXPECT_EQ(gLog.states, (std::vector<pjsip_evsub_state>{PJSIP_EVSUB_STATE_ACCEPTED, PJSIP_EVSUB_STATE_ACTIVE,
                                                           PJSIP_EVSUB_STATE_TERMINATED}));
    EXPECT_EQ(pjsip_evsub_count(), 0u);
}

TEST(SubscriptionState, ReadsStateReasonAndNumbers) {
    struct Case {
        const char *value;
        pj_status_t status;
        const char *state;
        const char *reason;
        // In this number and the next, -1 means that the parameter is absent from the text.
        int expires;
        int retry;
    };
    // The state is expected in lower case, "Terminated" giving "terminated", and 99999999999 is
    // cut to 0x7fffffff, which is 2147483647, instead of overflowing.
    const Case cases[] = {
        {"active;expires=600", PJ_SUCCESS, "active", "", 600, -1},
        {"Terminated;reason=noresource;retry-after=30", PJ_SUCCESS, "terminated", "noresource", -1, 30},
        {"pending", PJ_SUCCESS, "pending", "", -1, -1},
        {"active;expires=99999999999", PJ_SUCCESS, "active", "", 0x7fffffff, -1},
        {"active;expires=-1", PJSIP_EINVALIDHDR, "", "", -1, -1},
        {"active;expires=12x", PJSIP_EINVALIDHDR, "", "", -1, -1},
        {"active;expires", PJSIP_EINVALIDHDR, "", "", -1, -1},
        {"terminated;retry-after=soon", PJSIP_EINVALIDHDR, "", "", -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::vector<pjsip_hdr> hdrs;
        // The general header parser accepts each row, the bad numbers included; refusing them is
        // left to pjsip_sub_state_parse.
        ASSERT_EQ(pjsip_parse_hdr("Subscription-State", c.value, hdrs), PJ_SUCCESS);
        pjsip_sub_state_info info;
        EXPECT_EQ(pjsip_sub_state_parse(*hdrs.at(0).as<pjsip_token_value>(), info), c.status);
        if (c.status != PJ_SUCCESS) continue;
        EXPECT_EQ(info.state, c.state);
        EXPECT_EQ(info.reason, c.reason);
        EXPECT_EQ(info.expires, c.expires);
        EXPECT_EQ(info.retry_after, c.retry);
    }
}
