// The MULTIPORT transport: the rewriting of each copy, the result of a send over its
// sub-transports and the single completion of a pending one, acquisition of TLS
// destinations, the clean-up of pending transports and the second listener.
#include <pjsip/sip_transport_multiport_kst.h>

#include "sip_test_util.h"

#include <deque>

using namespace siptest;

namespace {

// A sub-transport whose sends answer a preset status and keep what they carried.
struct FakeTransport final : pjsip_transport {
    pj_status_t answer = PJ_SUCCESS;
    std::vector<std::string> sent;
    struct Pending {
        pjsip_tx_data *tdata;
        void *token;
        pjsip_tp_send_callback cb;
    };
    std::deque<Pending> pending;
    pj_status_t send_msg(pjsip_tx_data *tdata, const pj_sockaddr *, int, void *token, pjsip_tp_send_callback cb) override {
        sent.push_back(tdata->buf);
        if (answer == PJ_EPENDING) {
            pjsip_tx_data_add_ref(tdata);
            pending.push_back({tdata, token, cb});
        }
        return answer;
    }
    void complete(pj_ssize_t bytes) {
        Pending p = pending.front();
        pending.pop_front();
        p.cb(this, p.token, bytes);
        pjsip_tx_data_dec_ref(p.tdata);
    }
};

// Makes FakeTransports of one type; the next one answers `answer` and starts in `state`.
struct FakeFactory final : pjsip_tpfactory {
    pj_status_t answer = PJ_SUCCESS;
    std::deque<pj_status_t> answers;  // of the next ones made, in order; then `answer`
    int state = PJSIP_TP_STATE_CONNECTED;
    std::vector<FakeTransport *> made;
    explicit FakeFactory(int t) { type = t; }
    pj_status_t create_transport(pjsip_tpmgr *mgr, pjsip_endpoint *, const pj_sockaddr *rem, int len, pjsip_tx_data *,
                                 pjsip_transport **out) override {
        auto *tp = new FakeTransport;
        tp->answer = answer;
        if (!answers.empty()) {
            tp->answer = answers.front();
            answers.pop_front();
        }
        tp->state = state;
        tp->key.type = type;
        std::memcpy(&tp->key.rem_addr, rem, static_cast<std::size_t>(len));
        tp->addr_len = len;
        tp->obj_name = "fake" + std::to_string(type) + ":" + std::to_string(pj_sockaddr_get_port(rem));
        tp->type_name = pjsip_transport_get_type_name(static_cast<pjsip_transport_type_e>(type));
        tp->flag = PJSIP_TRANSPORT_RELIABLE | PJSIP_TRANSPORT_SECURE;
        pjsip_transport_register(mgr, tp);
        made.push_back(tp);
        *out = tp;
        return PJ_SUCCESS;
    }
    pj_status_t destroy() override { return PJ_SUCCESS; }
};

pj_sockaddr at(const char *host, int port) {
    pj_sockaddr a;
    pj_sockaddr_parse(AF_UNSPEC, host, &a);
    pj_sockaddr_set_port(&a, static_cast<unsigned>(port));
    return a;
}

std::string rewritten(std::string text, bool viaProxy) {
    multiport_rewrite_msg(text.data(), text.size(), viaProxy);
    return text;
}

class MultiportTest : public ::testing::Test {
protected:
    void SetUp() override {
        mgr_ = pjsip_endpt_get_tpmgr(ep_.get());
        pjsip_tpmgr_register_tpfactory(mgr_, &tls_);
        pjsip_tpmgr_register_tpfactory(mgr_, &tlsvia_);
        ASSERT_EQ(pjsip_multiport_transport_start(ep_.get(), false), PJ_SUCCESS);
    }
    void TearDown() override {
        pjsip_tpmgr_unregister_tpfactory(mgr_, &tls_);
        pjsip_tpmgr_unregister_tpfactory(mgr_, &tlsvia_);
    }
    pjsip_transport *acquire(pjsip_transport_type_e type, const pj_sockaddr &a, pjsip_tx_data *tdata = nullptr) {
        pjsip_transport *tp = nullptr;
        EXPECT_EQ(pjsip_tpmgr_acquire_transport2(mgr_, type, &a, pj_sockaddr_get_len(&a), nullptr, tdata, &tp, 1),
                  PJ_SUCCESS);
        return tp;
    }
    pjsip_tx_data *request(const std::string &text) {
        pjsip_tx_data *t = nullptr;
        pjsip_tx_data_create(ep_.get(), &t);
        t->buf = text;
        t->buf_valid = true;
        return t;
    }

    pj::FakeClock clock_;
    Endpoint ep_{"multiport", clock_};
    pjsip_tpmgr *mgr_ = nullptr;
    FakeFactory tls_{PJSIP_TRANSPORT_TLS};
    FakeFactory tlsvia_{PJSIP_TRANSPORT_TLSVIA};
};

const char kInvite[] =
    "INVITE sip:svc@example.test;transport=multiport;ipv6 SIP/2.0\r\n"
    "Via: SIP/2.0/MULTIPORT 128.0.0.1:5061;branch=z9hG4bKPj1\r\n"
    "To: <sip:svc@example.test;transport=multiport;ipv6>\r\n"
    "X-Proxy-Transport: false\r\n\r\n";

}  // namespace

TEST(MultiportRewrite, TokensIpv6AndTheProxyHeader) {
    struct Case {
        const char *in;
        bool viaProxy;
        const char *out;
    } cases[] = {
        {kInvite, false,
         "INVITE sip:svc@example.test;transport=TLS            SIP/2.0\r\n"
         "Via: SIP/2.0/TLS       128.0.0.1:5061;branch=z9hG4bKPj1\r\n"
         "To: <sip:svc@example.test;transport=TLS      ;ipv6>\r\n"
         "X-Proxy-Transport: false\r\n\r\n"},
        {kInvite, true,
         "INVITE sip:svc@example.test;transport=TLS            SIP/2.0\r\n"
         "Via: SIP/2.0/TLS       128.0.0.1:5061;branch=z9hG4bKPj1\r\n"
         "To: <sip:svc@example.test;transport=TLS      ;ipv6>\r\n"
         "X-Proxy-Transport: true \r\n\r\n"},
        // Without MULTIPORT the tokens stay; the header is still set.
        {"OPTIONS sip:a;ipv6 SIP/2.0\r\nTo: <sip:a>\r\nX-PROXY-TRANSPORT: false\r\n", true,
         "OPTIONS sip:a;ipv6 SIP/2.0\r\nTo: <sip:a>\r\nX-PROXY-TRANSPORT: true \r\n"},
        // A ";ipv6" after "To:" stays; a text without "To:" blanks none.
        {"MESSAGE sip:a;transport=MultiPort SIP/2.0\r\nto: <sip:a>;ipv6\r\n", false,
         "MESSAGE sip:a;transport=TLS       SIP/2.0\r\nto: <sip:a>;ipv6\r\n"},
        {"x;transport=multiport;ipv6", false, "x;transport=TLS      ;ipv6"},
        // A header value cut short by the end of the text is left alone.
        {"X-Proxy-Transport: tr", true, "X-Proxy-Transport: tr"},
    };
    for (const Case &c : cases) EXPECT_EQ(rewritten(c.in, c.viaProxy), c.out) << c.in;
}

TEST(MultiportRewrite, TheRequestLinesPaddingIsClosedUp) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"INVITE sip:a;transport=TLS      \t SIP/2.0\r\nTo: <sip:a;transport=TLS      >\r\n",
         "INVITE sip:a;transport=TLS SIP/2.0\r\nTo: <sip:a;transport=TLS      >\r\n"},
        {"BYE sip:a SIP/2.0\r\n", "BYE sip:a SIP/2.0\r\n"},
        {"ACK sip:a  SIP/2.0", "ACK sip:a SIP/2.0"},
        // Status lines and fragments stay as they are.
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/TLS       a\r\n", "SIP/2.0 200 OK\r\nVia: SIP/2.0/TLS       a\r\n"},
        {" SIP/2.0", " SIP/2.0"},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string text = c.in;
        multiport_close_request_line(text);
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST_F(MultiportTest, AcquisitionOfTlsDestinations) {
    const pj_sockaddr a = at("192.0.2.7", 5061);
    // Nothing yet: a new MULTIPORT, with TLS sub-transports to 443 and 5061.
    pjsip_transport *mp = acquire(PJSIP_TRANSPORT_TLS, a);
    ASSERT_NE(mp, nullptr);
    EXPECT_EQ(mp->type_name, "MULTIPORT");
    EXPECT_EQ(mp->local_name.host, "128.0.0.1");
    EXPECT_EQ(mp->local_name.port, 5061);
    pjsip_multiport_slots slots;
    ASSERT_EQ(pjsip_multiport_get_slots(mp, &slots), PJ_SUCCESS);
    ASSERT_NE(slots.primary, nullptr);
    ASSERT_NE(slots.secondary, nullptr);
    EXPECT_EQ(slots.proxied, nullptr);  // no proxy configured
    EXPECT_EQ(pj_sockaddr_get_port(&slots.primary->key.rem_addr), 443u);
    EXPECT_EQ(pj_sockaddr_get_port(&slots.secondary->key.rem_addr), 5061u);

    // A connected TLS transport to the address is taken as it is.
    pjsip_transport *tls = acquire(PJSIP_TRANSPORT_TLS, at("192.0.2.7", 443));
    EXPECT_EQ(tls, slots.primary);
    // Not connected, with a TLSVIA to the same address: the TLSVIA.
    tls_.made[0]->state = PJSIP_TP_STATE_DISCONNECTED;
    pjsip_transport *via = nullptr;
    pj_sockaddr p443 = at("192.0.2.7", 443);
    ASSERT_EQ(pjsip_tpmgr_acquire_transport2(mgr_, PJSIP_TRANSPORT_TLSVIA, &p443, 16, nullptr, nullptr, &via, 0),
              PJ_SUCCESS);
    EXPECT_EQ(acquire(PJSIP_TRANSPORT_TLS, p443), via);
    // IPv6 TLS is never turned into MULTIPORT: without a TLS6 listener it fails.
    pjsip_transport *v6 = nullptr;
    pj_sockaddr a6 = at("2001:db8::7", 5061);
    EXPECT_EQ(pjsip_tpmgr_acquire_transport2(mgr_, PJSIP_TRANSPORT_TLS6, &a6, 28, nullptr, nullptr, &v6, 1),
              PJSIP_EUNSUPTRANSPORT);
    for (pjsip_transport *t : {mp, tls, via, via}) pjsip_transport_dec_ref(t);
    tls_.made[0]->state = PJSIP_TP_STATE_CONNECTED;

    // While the connection to 5061 stands, a TLS request to it takes it directly.
    pjsip_transport *direct = acquire(PJSIP_TRANSPORT_TLS, a);
    EXPECT_EQ(direct, slots.secondary);
    pjsip_transport_dec_ref(direct);
    // Once it failed and was shut down, a new MULTIPORT (IPv4 ones are keyed with 28
    // bytes and never found again) shares the primary and gets a new secondary.
    pjsip_transport_shutdown(slots.secondary);
    pjsip_transport *again = acquire(PJSIP_TRANSPORT_TLS, a);
    EXPECT_NE(again, mp);
    pjsip_multiport_slots slots2;
    ASSERT_EQ(pjsip_multiport_get_slots(again, &slots2), PJ_SUCCESS);
    EXPECT_EQ(slots2.primary, slots.primary);
    EXPECT_NE(slots2.secondary, nullptr);
    EXPECT_NE(slots2.secondary, slots.secondary);
    pjsip_transport_dec_ref(again);
}

TEST_F(MultiportTest, SendsOnEverySubTransportAndReportsThePrimarysResult) {
    ep_.get()->proxy_addr = "proxy.example.test:3128";
    struct Case {
        const char *what;
        pj_status_t primary, secondary, proxied;
        pj_status_t result;
    } cases[] = {
        {"all sent", PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS, PJ_SUCCESS},
        {"all pending", PJ_EPENDING, PJ_EPENDING, PJ_EPENDING, PJ_EPENDING},
        {"primary failing, others pending", PJSIP_ETPNOTAVAIL, PJ_EPENDING, PJ_EPENDING, PJSIP_ETPNOTAVAIL},
        {"primary pending, secondary failing", PJ_EPENDING, PJSIP_ETPNOTAVAIL, PJ_EPENDING, PJ_EPENDING},
        {"primary sent, others failing", PJ_SUCCESS, PJSIP_ETPNOTAVAIL, PJSIP_ETPNOTAVAIL, PJ_SUCCESS},
    };
    int host = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string ip = "192.0.2." + std::to_string(host++);
        pj_sockaddr dst = at(ip.c_str(), 5061);
        tls_.answers = {c.primary, c.secondary};
        tlsvia_.answers = {c.proxied};
        pjsip_transport *mp = acquire(PJSIP_TRANSPORT_TLS, dst);
        pjsip_multiport_slots slots;
        ASSERT_EQ(pjsip_multiport_get_slots(mp, &slots), PJ_SUCCESS);
        ASSERT_NE(slots.primary, nullptr);
        ASSERT_NE(slots.secondary, nullptr);
        ASSERT_NE(slots.proxied, nullptr);

        static int completions = 0;
        completions = 0;
        pjsip_tx_data *t = request(kInvite);
        pj_status_t st = mp->send_msg(t, &dst, 16, nullptr, [](pjsip_transport *, void *, pj_ssize_t) { ++completions; });
        EXPECT_EQ(st, c.result);
        auto *fp = static_cast<FakeTransport *>(slots.primary);
        auto *fs = static_cast<FakeTransport *>(slots.secondary);
        auto *fx = static_cast<FakeTransport *>(slots.proxied);
        ASSERT_EQ(fs->sent.size(), 1u);
        EXPECT_NE(fp->sent.at(0).find("X-Proxy-Transport: false"), std::string::npos);
        EXPECT_NE(fs->sent.at(0).find("X-Proxy-Transport: false"), std::string::npos);
        EXPECT_NE(fx->sent.at(0).find("X-Proxy-Transport: true "), std::string::npos);
        EXPECT_NE(fx->sent.at(0).find("Via: SIP/2.0/TLS       128.0.0.1:5061"), std::string::npos);
        // Every copy's request line has one blank before its version (a strict peer drops more).
        for (FakeTransport *f : {fp, fs, fx})
            EXPECT_EQ(f->sent.at(0).substr(0, f->sent.at(0).find('\n') + 1),
                      "INVITE sip:svc@example.test;transport=TLS SIP/2.0\r\n");
        // A pending send reports once, when its first copy completes.
        for (FakeTransport *f : {fs, fx, fp})
            while (!f->pending.empty()) f->complete(100);
        EXPECT_EQ(completions, c.result == PJ_EPENDING ? 1 : 0);
        pjsip_tx_data_dec_ref(t);
        pjsip_transport_dec_ref(mp);
    }
}

// A pending send reports the first copy that went out, though a refused one completed first;
// only when every copy failed does the caller hear the (last) failure.
TEST_F(MultiportTest, APendingSendReportsTheFirstCopySentOrTheLastFailure) {
    const pj_ssize_t kRefused = PJ_STATUS_FROM_OS(ECONNREFUSED);
    struct Case {
        const char *what;
        pj_ssize_t primary, secondary;  // completions in this order
        std::vector<pj_ssize_t> reported;
    } cases[] = {
        {"primary refused, secondary sent", -kRefused, 100, {100}},
        {"primary sent, secondary refused", 100, -kRefused, {100}},
        {"both refused", -kRefused, -PJ_ETIMEDOUT, {-PJ_ETIMEDOUT}},
    };
    int host = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pj_sockaddr dst = at(("192.0.2." + std::to_string(host++)).c_str(), 5061);
        tls_.answers = {PJ_EPENDING, PJ_EPENDING};
        pjsip_transport *mp = acquire(PJSIP_TRANSPORT_TLS, dst);
        pjsip_multiport_slots slots;
        ASSERT_EQ(pjsip_multiport_get_slots(mp, &slots), PJ_SUCCESS);
        static std::vector<pj_ssize_t> reported;
        reported.clear();
        pjsip_tx_data *t = request(kInvite);
        ASSERT_EQ(mp->send_msg(t, &dst, 16, nullptr, [](pjsip_transport *, void *, pj_ssize_t sent) {
            reported.push_back(sent);
        }), PJ_EPENDING);
        static_cast<FakeTransport *>(slots.primary)->complete(c.primary);
        static_cast<FakeTransport *>(slots.secondary)->complete(c.secondary);
        EXPECT_EQ(reported, c.reported);
        pjsip_tx_data_dec_ref(t);
        pjsip_transport_dec_ref(mp);
    }
}

TEST_F(MultiportTest, NoSubTransportAnswersTimedOut) {
    pjsip_tpmgr_unregister_tpfactory(mgr_, &tls_);
    pj_sockaddr dst = at("192.0.2.9", 5061);
    pjsip_transport *mp = acquire(PJSIP_TRANSPORT_TLS, dst);
    ASSERT_NE(mp, nullptr);
    pjsip_tx_data *t = request(kInvite);
    EXPECT_EQ(mp->send_msg(t, &dst, 16, nullptr, nullptr), PJ_ETIMEDOUT);
    pjsip_tx_data_dec_ref(t);
    pjsip_transport_dec_ref(mp);
}

TEST_F(MultiportTest, CleanupShutsReferencedTransportsAndDestroysTheRest) {
    pjsip_transport *mp = acquire(PJSIP_TRANSPORT_TLS, at("192.0.2.7", 5061));
    pjsip_multiport_slots slots;
    pjsip_multiport_get_slots(mp, &slots);
    pjsip_transport_add_ref(mp);  // referenced twice
    ASSERT_EQ(pjsip_tpmgr_cleanup_transports(mgr_), PJ_SUCCESS);
    EXPECT_TRUE(mp->is_shutdown);
    EXPECT_TRUE(slots.primary->is_shutdown);  // held by the multi-port transport
    pjsip_transport_dec_ref(mp);
    pjsip_transport_dec_ref(mp);
    // Unreferenced and shut down: destroyed on the loop, giving back the references on
    // its sub-transports, which then go too.
    pumpFor({ep_.get()}, 3);
    EXPECT_FALSE(pjsip_tpmgr_has_transport(mgr_, mp));
    EXPECT_FALSE(pjsip_tpmgr_has_transport(mgr_, slots.primary));
    EXPECT_FALSE(pjsip_tpmgr_has_transport(mgr_, slots.secondary));
    // A transport nobody references goes at once.
    pjsip_transport *lone = nullptr;
    pj_sockaddr b = at("192.0.2.8", 443);
    ASSERT_EQ(pjsip_tpmgr_acquire_transport2(mgr_, PJSIP_TRANSPORT_TLS, &b, 16, nullptr, nullptr, &lone, 0), PJ_SUCCESS);
    pjsip_transport_dec_ref(lone);
    ASSERT_TRUE(pjsip_tpmgr_has_transport(mgr_, lone));
    pjsip_tpmgr_cleanup_transports(mgr_);
    EXPECT_FALSE(pjsip_tpmgr_has_transport(mgr_, lone));
}

TEST_F(MultiportTest, ASecondListenerIsNotRegisteredButStartSucceeds) {
    const unsigned before = static_cast<unsigned>(mgr_->factories.size());
    EXPECT_EQ(pjsip_multiport_transport_start(ep_.get(), false), PJ_SUCCESS);
    EXPECT_EQ(mgr_->factories.size(), before);
    EXPECT_EQ(pjsip_multiport_transport_start(ep_.get(), true), PJ_SUCCESS);
    EXPECT_EQ(mgr_->factories.size(), before + 1);
    EXPECT_EQ(mgr_->factories.back()->type, PJSIP_TRANSPORT_MULTIPORT6);
    EXPECT_EQ(mgr_->factories.back()->obj_name, "multiportlis:5061");
}
