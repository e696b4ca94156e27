// The call layer against sipp on loopback: a call with an SDP offer answered,
// ACKed, INFO in the call, re-INVITE with a new offer, BYE; and an incoming
// call declined as the call manager does.
#include <pjsip-simple/evsub.h>
#include <pjsua.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

using namespace siptest;

namespace {

struct Events {
    std::vector<pjsip_inv_state> states;
    int lastStatus = 0;
    std::string lastStatusText;
    int mediaUpdates = 0;
    int sdpCreated = 0;
    int incoming = 0;
    std::vector<std::string> localFormats;  // audio formats of the active local SDP after each update
};
Events gEvents;
bool gReinviteWhenConfirmed = false;  // the application re-INVITEs as soon as the call is confirmed

void onCallState(pjsua_call_id id, pjsip_event *) {
    pjsua_call_info info;
    if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
    gEvents.states.push_back(info.state);
    gEvents.lastStatus = info.last_status;
    gEvents.lastStatusText = info.last_status_text;
    if (info.state == PJSIP_INV_STATE_CONFIRMED && std::exchange(gReinviteWhenConfirmed, false))
        pjsua_call_reinvite(id, 0, nullptr);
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

void onCallTsx(pjsua_call_id call, pjsip_transaction *tsx, pjsip_event *e);

// The user agent's resolver cache with one host of two addresses, and the address it
// hands out now (empty once the host is gone from the cache).
const pj_str_t kCachedHost = pj_str(const_cast<char *>("sip.example.test"));
void seedResolverCache() {
    pj_addrinfo ai[2]{};
    pj_sockaddr_init(pj_AF_INET(), &ai[0].ai_addr, "192.0.2.1", 0);
    pj_sockaddr_init(pj_AF_INET(), &ai[1].ai_addr, "192.0.2.2", 0);
    resolver_cache_update(&kCachedHost, 2, ai, pjsua_get_pjsip_endpt()->resolver_cache.load());
}
std::string cachedAddress() {
    pj_addrinfo ai[1]{};
    if (resolver_cache_lookup(pjsua_get_pjsip_endpt()->resolver_cache.load(), &kCachedHost, ai, 1) != PJ_SUCCESS)
        return "";
    return pj_sockaddr_print(&ai[0].ai_addr);
}

class CallLayer : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents = Events{};
        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        pjsua_config cfg;
        pjsua_config_default(&cfg);
        cfg.user_agent = "kst test agent";
        cfg.cb.on_call_state = &onCallState;
        cfg.cb.on_call_media_state = &onMediaState;
        cfg.cb.on_call_sdp_created = &onSdpCreated;
        cfg.cb.on_incoming_call = &onIncomingCall;
        cfg.cb.on_call_tsx_state = &onCallTsx;
        ASSERT_EQ(initPolledAgent(cfg, media ? &*media : nullptr), PJ_SUCCESS);
        pjsua_transport_config tcfg = loopbackTransport();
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

    // sipp playing tests/peers/<scenario>.xml on loopback `port` over `transport` ("t1" TCP, "u1" UDP).
    static Process startSipp(const ScratchDir &dir, const std::string &scenario, int port, const char *transport = "t1") {
        return Process({"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/" + scenario + ".xml", "-t", transport,
                        "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20s",
                        "-timeout_error"},
                       dir);
    }
    // sipp playing a scenario written into `dir` for this test.
    static Process startSippWith(const ScratchDir &dir, const std::string &xml, int port, const char *transport = "t1") {
        std::ofstream(dir / "scenario.xml") << xml;
        return Process({"sipp", "-sf", (dir / "scenario.xml").string(), "-t", transport, "-i", "127.0.0.1", "-p",
                        std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error"},
                       dir);
    }
    // baresip speaks PCMU and opus, with `withPcma` PCMA as well.
    void callBaresip(const std::string &transport, int proxyPort = 0, bool withPcma = false);

    pjsua_transport_id tid = -1;
    pjsua_acc_id accId = -1;
    std::optional<pjsua_media_config> media;  // the user agent's default media part when none
};

}  // namespace

TEST_F(CallLayer, CallIsAnsweredReinvitedAndEnded) {
    ScratchDir dir("pjsua-call");
    int port = freePort();
    Process sipp = startSipp(dir, "uas_sdp_call", port);
    ASSERT_TRUE(waitListening(port));
    seedResolverCache();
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
    // Its 503 left the call up and moved the cached hosts on to their next address.
    EXPECT_TRUE(pjsua_call_is_active(call));
    EXPECT_EQ(cachedAddress(), "192.0.2.2");

    EXPECT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates == 2; }));
    EXPECT_EQ(gEvents.localFormats.at(1), "8");
    EXPECT_EQ(gEvents.sdpCreated, 2);

    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    // A call that ended well flushes the cache.
    EXPECT_EQ(resolver_cache_size(pjsua_get_pjsip_endpt()->resolver_cache.load()), 0u);
}

TEST_F(CallLayer, ReinviteNeedsAConfirmedCall) {
    seedResolverCache();
    for (pjsua_call_id outside : {-1, 0, PJSUA_MAX_CALLS}) EXPECT_EQ(pjsua_call_reinvite3(outside, nullptr, nullptr), PJ_EINVAL);
    pjsua_call_id call = -1;
    // Nobody listens there: the call fails, and it is not confirmed meanwhile. The proxy the
    // destination names is the endpoint's while the call lives, with the setting's credentials.
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    std::strcpy(opt.proxyCredentials, "user:pass");
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:x@127.0.0.1:" + std::to_string(freePort()) +
                                              ";transport=tcp;httpproxy=192.0.2.9:8080",
                                   &opt, nullptr, nullptr, &call),
              PJ_SUCCESS);
    EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_addr, "192.0.2.9:8080");
    EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_cred, "user:pass");
    EXPECT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJSIP_ESESSIONSTATE);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
    EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_addr, "");
    EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_cred, "");
    // The failed call moved the cached hosts on once.
    EXPECT_EQ(cachedAddress(), "192.0.2.2");
}

// The proxy a sips destination names is the endpoint's while its call lives; a destination
// naming none leaves the endpoint without one.
TEST_F(CallLayer, DestinationProxyOfSipsAndPlainCalls) {
    pjsua_transport_config tls = loopbackTransport();
    ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_TLS, &tls, nullptr), PJ_SUCCESS);
    const std::string proxy = "127.0.0.1:" + std::to_string(freePort());
    struct Case {
        std::string uri;
        std::string proxy;
    } cases[] = {
        {"sips:x@127.0.0.1:" + std::to_string(freePort()) + ";httpproxy=" + proxy, proxy},
        {"sip:x@127.0.0.1:" + std::to_string(freePort()) + ";transport=tcp", ""},
    };
    for (const Case &c : cases) {
        pjsua_call_id call = -1;
        ASSERT_EQ(pjsua_call_make_call(accId, c.uri, nullptr, nullptr, nullptr, &call), PJ_SUCCESS) << c.uri;
        EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_addr, c.proxy) << c.uri;
        pjsua_call_hangup(call, 0, nullptr, nullptr);
        ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); })) << c.uri;
        EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_addr, "");
    }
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

// An incoming call declined while a call through an HTTP proxy runs takes a call record of its
// own for the moment; its end leaves the running call's proxy and credentials where they are.
TEST_F(CallLayer, AnIncomingCallDeclinedDuringACallKeepsTheCallsProxy) {
    // A far end that takes the connection and never answers: the call stays in its calling state.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    pj_sockaddr addr;
    pj_sockaddr_init(AF_INET, &addr, "127.0.0.1", 0);
    ASSERT_EQ(::bind(silent, &addr.addr, sizeof(sockaddr_in)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(silent, &addr.addr, &len);
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    std::strcpy(opt.proxyCredentials, "user:pass");
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:x@127.0.0.1:" + std::to_string(pj_sockaddr_get_port(&addr)) +
                                              ";transport=tcp;httpproxy=192.0.2.9:8080",
                                   &opt, nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_EQ(pjsua_get_pjsip_endpt()->proxy_addr, "192.0.2.9:8080");

    ScratchDir dir("pjsua-declined-in-call");
    pjsip_tpfactory *listener = pjsip_endpt_get_tpmgr(pjsua_get_pjsip_endpt())->factories.at(0);
    Process sipp({"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/uac_declined.xml", "-t", "t1", "-i",
                  "127.0.0.1", "-p", std::to_string(freePort()), "127.0.0.1:" + std::to_string(listener->addr_name.port),
                  "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error"},
                 dir);
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.incoming, 1);
    EXPECT_TRUE(pjsua_call_is_active(call));
    EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_addr, "192.0.2.9:8080");
    EXPECT_EQ(pjsua_get_pjsip_endpt()->proxy_cred, "user:pass");
    ::close(silent);
}

// A call to baresip over the transport named ("tcp" or "udp"), through the proxy
// at proxyPort when given; its answer is negotiated to the common codecs.
void CallLayer::callBaresip(const std::string &transport, int proxyPort, bool withPcma) {
    ScratchDir dir("pjsua-baresip-" + transport + std::to_string(proxyPort));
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
        accounts << "<sip:bob@127.0.0.1:" << port << ";transport=" << transport << ">;regint=0;answermode=auto;audio_codecs=pcmu,"
                 << (withPcma ? "pcma," : "") << "opus/48000/2\n";
        std::ofstream contacts(dir / "bob" / "contacts");
    }
    Process baresip({"baresip", "-4", "-f", (dir / "bob").string(), "-t", "30"}, dir);
    ASSERT_TRUE(waitListening(port)) << readAll(dir / "baresip.out");
    pjsua_msg_data route;
    pjsua_msg_data_init(&route);
    if (proxyPort) {
        ASSERT_EQ(pjsip_parse_hdr("Route", "<sip:127.0.0.1:" + std::to_string(proxyPort) + ";transport=" + transport + ";lr>",
                                  route.hdr_list),
                  PJ_SUCCESS);
    }
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=" + transport, nullptr,
                                   nullptr, &route, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates >= 1; })) << readAll(dir / "baresip.out");
    if (proxyPort) {
        // The proxy stays on the path: its Record-Route became the dialog's route set.
        pjsip_dialog *dlg = nullptr;
        ASSERT_EQ(pjsua_call_acquire_dialog(call, "test", &dlg), PJ_SUCCESS);
        EXPECT_FALSE(dlg->route_set.empty());
        pjsua_call_release_dialog(dlg);
    }
    // We offered PCMU, PCMA and telephone-event; baresip speaks PCMU and opus.
    const std::string &formats = gEvents.localFormats.at(0);
    EXPECT_EQ(formats.substr(0, 1), "0");
    if (withPcma) {
        // Its answer holds both G.711 codecs: a re-INVITE (its Allow has no UPDATE) keeps PCMU.
        EXPECT_NE(formats.find('8'), std::string::npos) << formats;
        ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates >= 2; })) << readAll(dir / "baresip.out");
        EXPECT_EQ(gEvents.localFormats.at(1).find('8'), std::string::npos) << gEvents.localFormats.at(1);
        pollUntil([] { return false; }, 30);
        EXPECT_EQ(gEvents.mediaUpdates, 2);
    } else {
        EXPECT_EQ(formats.find('8'), std::string::npos);
    }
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

TEST_F(CallLayer, BaresipAnswerWithTwoCodecsIsLockedDownByReinvite) { callBaresip("tcp", 0, true); }

TEST_F(CallLayer, CallThroughKamailioToBaresip) {
    ScratchDir dir("pjsua-kamailio");
    int port = freePort();
    std::filesystem::create_directories(dir / "run");
    {
        std::ofstream cfg(dir / "kamailio.cfg");
        cfg << "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=2\ntcp_children=2\nauto_aliases=no\n"
            << "listen=udp:127.0.0.1:" << port << "\nlisten=tcp:127.0.0.1:" << port << "\n"
            << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
        for (const char *m : {"kex", "corex", "tm", "sl", "rr", "pv", "maxfwd", "textops", "siputils", "xlog", "sanity"})
            cfg << "loadmodule \"" << m << ".so\"\n";
        cfg << "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\",\"Too Many Hops\"); exit; }\n"
               "  if (!sanity_check()) { exit; }\n"
               "  if (has_totag()) {\n"
               "    if (loose_route()) { t_relay(); exit; }\n"
               "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
               "    sl_send_reply(\"404\",\"Not here\"); exit;\n"
               "  }\n"
               "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
               "  t_check_trans();\n"
               "  loose_route();\n"
               "  record_route();\n"
               "  if (!t_relay()) { sl_reply_error(); }\n"
               "}\n";
    }
    Process kamailio({"kamailio", "-f", (dir / "kamailio.cfg").string(), "-DD", "-E", "-m", "64", "-M", "8", "-Y",
                      (dir / "run").string(), "-P", (dir / "run" / "kamailio.pid").string(), "-w", dir.path().string()},
                     dir);
    ASSERT_TRUE(waitListening(port)) << readAll(dir / "kamailio.out");
    for (const char *transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        gEvents = Events{};
        callBaresip(transport, port);
    }
}

namespace {

// A package as the call manager registers them, and what its subscriptions saw.
struct SubLog {
    std::vector<pjsip_evsub_state> states;
    std::vector<std::string> notifies;  // bodies
    std::string reason;
    int refreshes = 0;
    pjsip_evsub *sub = nullptr;
};
SubLog gSub;
pjsip_module gPkgMod;

pjsip_evsub_user subUser() {
    pjsip_evsub_user u;
    u.on_evsub_state = [](pjsip_evsub *sub, pjsip_event *) {
        gSub.states.push_back(pjsip_evsub_get_state(sub));
        if (pjsip_evsub_get_state(sub) == PJSIP_EVSUB_STATE_TERMINATED) gSub.reason = pjsip_evsub_get_termination_reason(sub);
    };
    u.on_rx_notify = [](pjsip_evsub *, pjsip_rx_data *rdata, int *, std::string *, std::vector<pjsip_hdr> *, pjsip_msg_body *) {
        const pjsip_msg &m = *rdata->msg_info.msg;
        gSub.notifies.push_back(m.body ? m.body->data : std::string());
    };
    u.on_rx_refresh = [](pjsip_evsub *, pjsip_rx_data *, int *, std::string *, std::vector<pjsip_hdr> *, pjsip_msg_body *) {
        ++gSub.refreshes;
    };
    return u;
}

std::vector<std::string> gTsxMethods;  // incoming requests the application saw in the call
struct EndedRequest {
    std::string method;
    int status = 0;
    bool transportShutDown = false;
};
std::vector<EndedRequest> gEndedRequests;  // our requests in the call, as each ended

// As the call manager: a SUBSCRIBE with an Event gets a notifier-side subscription, one without is answered 489.
void onCallTsx(pjsua_call_id call, pjsip_transaction *tsx, pjsip_event *e) {
    if (tsx->role == PJSIP_ROLE_UAC && tsx->state == PJSIP_TSX_STATE_TERMINATED)
        gEndedRequests.push_back({tsx->method.name, tsx->status_code, tsx->transport && tsx->transport->is_shutdown});
    if (tsx->role != PJSIP_ROLE_UAS || !e->tsx_state.rdata || tsx->state != PJSIP_TSX_STATE_TRYING) return;
    pjsip_rx_data *rdata = e->tsx_state.rdata;
    gTsxMethods.push_back(tsx->method.name);
    if (tsx->method.name != "SUBSCRIBE") return;
    if (!rdata->msg_info.msg->find_hdr(pjsip_hdr_e::EVENT)) {
        pjsip_endpt_respond_stateless(pjsua_get_pjsip_endpt(), rdata, 489, {});
        return;
    }
    pjsip_dialog *dlg = nullptr;
    ASSERT_EQ(pjsua_call_acquire_dialog(call, "HandleInviteSubscription()", &dlg), PJ_SUCCESS);
    pjsip_evsub_user u = subUser();
    EXPECT_EQ(pjsip_evsub_create_uas(dlg, &u, rdata, 0, &gSub.sub), PJ_SUCCESS);
    pjsua_call_release_dialog(dlg);
}

}  // namespace

TEST_F(CallLayer, SubscribesInTheCallAndReceivesNotifyUntilTerminated) {
    gSub = SubLog{};
    gTsxMethods.clear();
    ScratchDir dir("pjsua-subscriber");
    int port = freePort();
    Process sipp = startSipp(dir, "uas_notifier", port, "u1");
    ASSERT_TRUE(pollUntil([&] { return system(("ss -lun | grep -q '127.0.0.1:" + std::to_string(port) + " '").c_str()) == 0; }, 200));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port), nullptr, nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }))
        << readAll(dir / "sipp.out");

    gPkgMod = pjsip_module{};
    gPkgMod.name = "mod-test-pkg";
    gPkgMod.priority = PJSIP_MOD_PRIORITY_DIALOG_USAGE;
    ASSERT_EQ(pjsip_evsub_register_pkg(&gPkgMod, "kst-test", 600, {"text/plain"}), PJ_SUCCESS);
    EXPECT_EQ(pjsip_evsub_register_pkg(&gPkgMod, "kst-test", 60, {}), PJSIP_SIMPLE_EPKGEXISTS);
    pjsip_dialog *dlg = nullptr;
    ASSERT_EQ(pjsua_call_acquire_dialog(call, "subscribe()", &dlg), PJ_SUCCESS);
    pjsip_evsub_user u = subUser();
    EXPECT_EQ(pjsip_evsub_create_uac(dlg, &u, "no-such-package", 0, &gSub.sub), PJSIP_SIMPLE_ENOPKG);
    ASSERT_EQ(pjsip_evsub_create_uac(dlg, &u, "kst-test", 0, &gSub.sub), PJ_SUCCESS);
    pjsip_tx_data *subscribe = nullptr;
    ASSERT_EQ(pjsip_evsub_initiate(gSub.sub, nullptr, -1, &subscribe), PJ_SUCCESS);
    ASSERT_EQ(pjsip_evsub_send_request(gSub.sub, subscribe), PJ_SUCCESS);
    pjsua_call_release_dialog(dlg);

    ASSERT_TRUE(pollUntil([] { return !gSub.states.empty() && gSub.states.back() == PJSIP_EVSUB_STATE_TERMINATED; }))
        << readAll(dir / "sipp.out");
    EXPECT_EQ(gSub.states, (std::vector<pjsip_evsub_state>{PJSIP_EVSUB_STATE_SENT, PJSIP_EVSUB_STATE_ACCEPTED,
                                                           PJSIP_EVSUB_STATE_ACTIVE, PJSIP_EVSUB_STATE_TERMINATED}));
    EXPECT_EQ(gSub.notifies, (std::vector<std::string>{"first\r\n", "last\r\n"}));
    EXPECT_EQ(gSub.reason, "noresource");

    // The far end's INFO and OPTIONS reach the application; its UPDATE offer is answered.
    ASSERT_TRUE(pollUntil([] { return gEvents.mediaUpdates == 2; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gTsxMethods, (std::vector<std::string>{"INFO", "OPTIONS"}));
    EXPECT_EQ(gEvents.localFormats.at(1), "0");
    // Our own UPDATE with a new offer.
    EXPECT_EQ(pjsua_call_update(call, 0, nullptr), PJ_SUCCESS);
    EXPECT_EQ(pjsua_call_update(call, 0, nullptr), PJ_EBUSY);
    ASSERT_TRUE(pollUntil([] { return gEvents.mediaUpdates == 3; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.localFormats.at(2), "0");
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(pjsip_evsub_count(), 0u);
}

// A re-offer we cannot take is refused and leaves the session as it was: the next one is
// answered, keeping the call's codec where the offer still holds it.
TEST_F(CallLayer, RefusedReofferLeavesTheSessionForTheNext) {
    ScratchDir dir("pjsua-reoffers");
    int port = freePort();
    Process sipp = startSipp(dir, "uas_reoffers", port, "u1");
    ASSERT_TRUE(pollUntil([&] { return system(("ss -lun | grep -q '127.0.0.1:" + std::to_string(port) + " '").c_str()) == 0; }, 200));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port), nullptr, nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([] { return gEvents.mediaUpdates == 2; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.localFormats.at(1), "0");
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
}

TEST_F(CallLayer, AnswersEverySubscribeOfTheFarEnd) {
    gSub = SubLog{};
    gTsxMethods.clear();
    ScratchDir dir("pjsua-notifier");
    int port = freePort();
    Process sipp = startSipp(dir, "uas_subscriber", port);
    ASSERT_TRUE(waitListening(port));
    gPkgMod = pjsip_module{};
    gPkgMod.name = "mod-test-pkg";
    ASSERT_EQ(pjsip_evsub_register_pkg(&gPkgMod, "kst-test", 600, {"text/plain"}), PJ_SUCCESS);
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    // The stack accepts the subscription the application made and notifies; the unsubscribe ends it.
    ASSERT_TRUE(pollUntil([] { return !gSub.states.empty() && gSub.states.back() == PJSIP_EVSUB_STATE_TERMINATED; }))
        << readAll(dir / "sipp.out");
    EXPECT_EQ(gSub.states, (std::vector<pjsip_evsub_state>{PJSIP_EVSUB_STATE_ACCEPTED, PJSIP_EVSUB_STATE_ACTIVE,
                                                           PJSIP_EVSUB_STATE_TERMINATED}));
    EXPECT_EQ(gSub.refreshes, 1);
    // The SUBSCRIBE without Event (489) and the stray NOTIFY (481) come next.
    ASSERT_TRUE(pollUntil([] { return gTsxMethods.size() == 3; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gTsxMethods, (std::vector<std::string>{"SUBSCRIBE", "SUBSCRIBE", "NOTIFY"}));
    pollUntil([] { return false; }, 20);
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
}

TEST_F(CallLayer, KeyframeRequestsByInfoAreAnsweredByTheirBody) {
    gTsxMethods.clear();
    ScratchDir dir("pjsua-keyframe-info");
    int port = freePort();
    Process sipp = startSipp(dir, "uas_keyframe_info", port);
    ASSERT_TRUE(waitListening(port));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    // sipp checks each answer; the application saw every INFO first.
    ASSERT_TRUE(pollUntil([] { return gTsxMethods.size() == 3; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gTsxMethods, (std::vector<std::string>{"INFO", "INFO", "INFO"}));
    pollUntil([] { return false; }, 20);
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    // Without a call there is nothing to ask.
    EXPECT_EQ(pjsua_call_on_keyframe_info(call, "picture_fast_update"), PJ_EINVAL);
}

// In a call, an OPTIONS with a body of a type we do not read is answered 415 naming what we
// read (sipp checks the Accept); one with a description 200.
TEST_F(CallLayer, OptionsInTheCallWithABodyWeCannotReadGets415WithAccept) {
    ScratchDir dir("pjsua-options-body");
    int port = freePort();
    const std::string options = R"(
  <send>
    <![CDATA[

      OPTIONS [$target] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From:[$local];tag=[pid]peer[call_number]
      To:[$remote]
      Call-ID: [call_id]
      CSeq: CSEQ OPTIONS
      Max-Forwards: 70
      Content-Type: TYPE
      Content-Length: [len]

      BODY
    ]]>
  </send>)";
    auto request = [&](const char *cseq, const char *type, const char *body) {
        std::string r = options;
        r.replace(r.find("CSEQ"), 4, cseq);
        r.replace(r.find("TYPE"), 4, type);
        r.replace(r.find("BODY"), 4, body);
        return r;
    };
    Process sipp = startSippWith(dir, std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options with bodies">
  <recv request="INVITE" crlf="true">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="remote"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="local"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="target"/>
    </action>
  </recv>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]peer[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:[local_ip]:[local_port];transport=tcp>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=peer 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0
      a=rtpmap:0 PCMU/8000

    ]]>
  </send>
  <recv request="ACK"/>)") + request("1", "text/plain", "hello") + R"(
  <recv response="415">
    <action>
      <ereg regexp="application/sdp" search_in="hdr" header="Accept:" check_it="true" assign_to="accept"/>
    </action>
  </recv>)" + request("2", "application/sdp", "v=0") + R"(
  <recv response="200"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <Reference variables="accept"/>
</scenario>
)", port);
    ASSERT_TRUE(waitListening(port));
    gTsxMethods.clear();
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([] { return gTsxMethods.size() == 1; })) << readAll(dir / "sipp.out");
    pollUntil([] { return false; }, 20);
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
}

// A request of the call that waits on its connection when the network changes: the transport
// clean-up alone leaves it waiting; ending the call's SIP transport ends it with 487 at once
// and shuts that connection down, and the call's BYE goes on a fresh one.
TEST_F(CallLayer, EndingTheCallsSipTransportEndsItsWaitingRequestsWith487) {
    ScratchDir dir("pjsua-end-sip-transport");
    int port = freePort();
    Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="an INFO left unanswered">
  <recv request="INVITE" crlf="true"/>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]peer[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:[local_ip]:[local_port];transport=tcp>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=peer 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0
      a=rtpmap:0 PCMU/8000

    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="INFO"/>
  <recv request="BYE"/>
  <send>
    <![CDATA[

      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
</scenario>
)", port);
    ASSERT_TRUE(waitListening(port));
    gEndedRequests.clear();
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }))
        << readAll(dir / "sipp.out");
    gEndedRequests.clear();  // the INVITE's
    ASSERT_EQ(pjsua_call_send_request(call, "INFO", nullptr), PJ_SUCCESS);
    pollUntil([] { return false; }, 20);
    ASSERT_EQ(pjsua_cleanup_transports(), PJ_SUCCESS);
    pollUntil([] { return false; }, 20);
    EXPECT_TRUE(gEndedRequests.empty());
    EXPECT_EQ(pjsua_call_end_sip_transport(call, 487), PJ_SUCCESS);
    ASSERT_EQ(gEndedRequests.size(), 1u);
    EXPECT_EQ(gEndedRequests[0].method, "INFO");
    EXPECT_EQ(gEndedRequests[0].status, 487);
    EXPECT_TRUE(gEndedRequests[0].transportShutDown);
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(gEvents.lastStatus, 200);
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(pjsua_call_end_sip_transport(call, 487), PJ_EINVAL);
}

// sipp answers PCMU, PCMA and telephone-event and allows UPDATE: the call re-offers PCMU and
// telephone-event by UPDATE (sipp checks its offer); an account without lockdown keeps both.
TEST_F(CallLayer, AnswerWithTwoCodecsIsLockedDownToTheFirstByUpdate) {
    for (bool lock : {true, false}) {
        SCOPED_TRACE(lock ? "lockdown" : "no lockdown");
        gEvents = Events{};
        pjsua_acc_config acc;
        pjsua_acc_config_default(&acc);
        acc.id = "<sip:locker@127.0.0.1>";
        acc.lock_codec = lock;
        pjsua_acc_id lockAcc = -1;
        ASSERT_EQ(pjsua_acc_add(&acc, PJ_FALSE, &lockAcc), PJ_SUCCESS);
        ScratchDir dir("pjsua-lock-codec");
        int port = freePort();
        Process sipp = startSipp(dir, "uas_lock_codec", port);
        ASSERT_TRUE(waitListening(port));
        pjsua_call_id call = -1;
        ASSERT_EQ(pjsua_call_make_call(lockAcc, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp",
                                       nullptr, nullptr, nullptr, &call),
                  PJ_SUCCESS);
        ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates >= 1; })) << readAll(dir / "sipp.out");
        EXPECT_EQ(gEvents.localFormats.at(0), "0 8 101");
        if (lock) {
            ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates >= 2; })) << readAll(dir / "sipp.out");
            EXPECT_EQ(gEvents.localFormats.at(1), "0 101");
        }
        pollUntil([] { return false; }, 30);
        EXPECT_EQ(gEvents.mediaUpdates, lock ? 2 : 1) << "one lockdown, and its answer locks nothing further";
        EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
        ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
        EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
        ASSERT_EQ(pjsua_acc_del(lockAcc), PJ_SUCCESS);
    }
}

// What the user agent logs about codec lockdown.
std::vector<std::string> gLockLog;
void captureLockLog(int, const char *data, int len) {
    std::string line(data, static_cast<std::size_t>(len));
    if (line.find("lock codec") != std::string::npos || line.find("only one codec") != std::string::npos)
        gLockLog.push_back(line);
}

// The application's re-INVITE is in progress when the lockdown is due, and sipp holds its
// answer 1.5 s: the lockdown is tried every 200 ms and given up after five attempts. The
// answer, holding both codecs again, schedules a new lockdown, which goes by UPDATE.
TEST_F(CallLayer, LockdownWaitsBehindAnExchangeInProgress) {
    gLockLog.clear();
    const pj_log_func before = pj_log_get_log_func();
    pj_log_set_log_func(&captureLockLog);
    struct Restore {
        pj_log_func f;
        ~Restore() { pj_log_set_log_func(f); }
    } restore{before};
    ScratchDir dir("pjsua-lock-codec-busy");
    int port = freePort();
    Process sipp = startSipp(dir, "uas_lock_codec_busy", port);
    ASSERT_TRUE(waitListening(port));
    gReinviteWhenConfirmed = true;
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates >= 3; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.localFormats.at(2), "0 101");
    pjsua_call_hangup(call, 0, nullptr, nullptr);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    auto count = [](const char *text) {
        return std::count_if(gLockLog.begin(), gLockLog.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Got answer with multiple codecs"), 2);
    EXPECT_EQ(count("Error creating UPDATE/re-INVITE to lock codec"), 1);
    EXPECT_EQ(count("Updating media session to use only one codec.."), 1);
}

// A 2xx whose answer the call cannot use is acknowledged and ended with BYE; the call is never
// confirmed and ends with 488, whatever the BYE's own answer.
TEST_F(CallLayer, UnusableAnswerIsAcknowledgedAndEnded) {
    struct Answer {
        const char *name;
        const char *body;  // with Content-Type application/sdp when not empty
    } answers[] = {
        {"no body", ""},
        {"not SDP", "this is not a session description\n"},
        {"no version line", "o=peer 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n"},
        {"media refused", "v=0\no=peer 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 0 RTP/AVP 0\n"},
    };
    for (const Answer &answer : answers) {
        SCOPED_TRACE(answer.name);
        gEvents = Events{};
        ScratchDir dir("pjsua-unusable-answer");
        const std::string body = answer.body;
        const std::string xml = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="unusable answer">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:[local_ip]:[local_port];transport=tcp>
)") + (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body + R"(
]]></send>
  <recv request="ACK"/>
  <recv request="BYE"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
</scenario>
)";
        int port = freePort();
        Process sipp = startSippWith(dir, xml, port);
        ASSERT_TRUE(waitListening(port));
        pjsua_call_id call = -1;
        ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                       nullptr, nullptr, &call),
                  PJ_SUCCESS);
        ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
        EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
        EXPECT_EQ(std::count(gEvents.states.begin(), gEvents.states.end(), PJSIP_INV_STATE_CONFIRMED), 0);
        EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
        EXPECT_EQ(gEvents.lastStatus, 488);
        EXPECT_EQ(gEvents.lastStatusText, "Not Acceptable Here");
        EXPECT_EQ(gEvents.mediaUpdates, 0);
    }
}

// 100 Trying is a provisional answer: a call hung up before any ringing is cancelled as soon as
// it arrives, and ends with the 487 of its INVITE.
TEST_F(CallLayer, HangUpAfterOnlyTryingSendsCancel) {
    ScratchDir dir("pjsua-cancel-after-trying");
    int port = freePort();
    Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="trying only">
  <recv request="INVITE" crlf="true">
    <action><ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseq"/></action>
  </recv>
  <send><![CDATA[

SIP/2.0 100 Trying
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="CANCEL"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <send><![CDATA[

SIP/2.0 487 Request Terminated
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
CSeq: [$cseq] INVITE
Content-Length: 0

]]></send>
  <recv request="ACK"/>
</scenario>
)", port);
    ASSERT_TRUE(waitListening(port));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.lastStatus, 487);
}

// Pieces of the far end's scenarios below. A response that repeats the request's dialog and
// transaction lines, with no body:
std::string echoedAnswer(const std::string &status) {
    return "  <send><![CDATA[\n\nSIP/2.0 " + status +
           "\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n";
}
const std::string kByeAnswered = "  <recv request=\"BYE\"/>\n" + echoedAnswer("200 OK");
// A PCMU answer after a response's own lines; `contact` ends the Contact URI.
std::string pcmuAnswer(const std::string &contact) {
    return "Contact: <sip:[local_ip]:[local_port]" + contact + R"(>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=peer 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio 6000 RTP/AVP 0
a=rtpmap:0 PCMU/8000
)";
}

// Our CANCEL ended the INVITE with 487, and then a 2xx to it comes, with a tag of its own (a
// fork's answer forwarded by a proxy, or a far end that answered before it saw the CANCEL).
// Over UDP the INVITE's transaction is still in its Completed state then; it leaves the 2xx to
// the call layer, which acknowledges it and closes the session it opened with BYE. sipp checks
// the order of what arrives.
TEST_F(CallLayer, TwoXxAfterOurCancelEndedTheInviteIsAcknowledgedAndEnded) {
    ScratchDir dir("pjsua-2xx-after-487");
    int port = freePort();
    Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="2xx after the 487 of our CANCEL">
  <recv request="INVITE" crlf="true">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseq"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
    </action>
  </recv>
  <send><![CDATA[

SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="CANCEL"/>
)" + echoedAnswer("200 OK") + R"(  <send><![CDATA[

SIP/2.0 487 Request Terminated
Via: [$via]
From: [$from]
To: [$to];tag=[pid]peer[call_number]
[last_Call-ID:]
CSeq: [$cseq] INVITE
Content-Length: 0

]]></send>
  <recv request="ACK"/>
  <send><![CDATA[

SIP/2.0 200 OK
Via: [$via]
From: [$from]
To: [$to];tag=[pid]fork[call_number]
[last_Call-ID:]
CSeq: [$cseq] INVITE
)" + pcmuAnswer("") + R"(]]></send>
  <recv request="ACK"/>
)" + kByeAnswered + R"(</scenario>
)", port, "u1");
    ASSERT_TRUE(pollUntil([&] { return system(("ss -lun | grep -q '127.0.0.1:" + std::to_string(port) + " '").c_str()) == 0; }, 200));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port), nullptr, nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_EARLY; }))
        << readAll(dir / "sipp.out");
    ASSERT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); })) << readAll(dir / "sipp.out");
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.lastStatus, 487);
    EXPECT_EQ(std::count(gEvents.states.begin(), gEvents.states.end(), PJSIP_INV_STATE_CONFIRMED), 0);
    EXPECT_EQ(gEvents.mediaUpdates, 0);
}

// A control character would end the request line early or add header lines of the page's
// choosing: such a destination is refused and nothing is sent.
TEST_F(CallLayer, DestinationWithControlCharactersIsRefused) {
    using namespace std::string_literals;
    for (const std::string &uri : {"sip:bob@127.0.0.1\0x;transport=tcp"s, "sip:bob@127.0.0.1;transport=tcp\r\nX-Evil: 1"s,
                                   "sip:bob\n@127.0.0.1"s, "sip:bob@127.0.0.1\x7f"s}) {
        pjsua_call_id call = -1;
        EXPECT_EQ(pjsua_call_make_call(accId, uri, nullptr, nullptr, nullptr, &call), PJSIP_EINVALIDREQURI);
        EXPECT_EQ(call, -1);
        EXPECT_EQ(pjsua_call_get_count(), 0u);
    }
    pjsua_msg_data target;
    pjsua_msg_data_init(&target);
    target.target_uri = "sip:bob@127.0.0.1\r\nX: y";
    EXPECT_EQ(pjsua_call_make_call(accId, "sip:bob@127.0.0.1", nullptr, nullptr, &target, nullptr), PJSIP_EINVALIDREQURI);
}

// Our re-INVITE is open when the call ends. A hang-up's BYE waits for its final answer, so
// that a 2xx is acknowledged before it; a 2xx that comes only after the re-INVITE timed out and
// the BYE ended the call, or after the far end's own BYE, is acknowledged all the same. sipp
// checks the order of what arrives; the answer the hang-up waited for changes no media.
TEST_F(CallLayer, CallEndingDuringOurReinviteAcknowledgesItsAnswer) {
    const std::string answer = R"(Contact: <sip:[local_ip]:[local_port];transport=tcp>
Content-Type: application/sdp
Content-Length: [len]

v=0
o=peer 1 2 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio 6000 RTP/AVP 8
a=rtpmap:8 PCMA/8000
)";
    struct Case {
        const char *name;
        std::string reinvite;  // the far end's part from the re-INVITE on
        int t1;                // ms; the re-INVITE times out after 64*T1
        bool hangUp = true;    // else the far end ends the call
    } cases[] = {
        {"2xx held until the hang-up", R"(
  <recv request="INVITE"/>
  <pause milliseconds="500"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
)" + answer + R"(]]></send>
  <recv request="ACK"/>
)" + kByeAnswered,
         500},
        {"refused after the hang-up", R"(
  <recv request="INVITE"/>
  <pause milliseconds="500"/>
  <send><![CDATA[

SIP/2.0 491 Request Pending
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <recv request="ACK"/>
)" + kByeAnswered,
         500},
        {"2xx after the time-out and the BYE", R"(
  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseq"/>
    </action>
  </recv>)" + kByeAnswered + R"(
  <send><![CDATA[

SIP/2.0 200 OK
Via: [$via]
[last_From:]
[last_To:]
[last_Call-ID:]
CSeq: [$cseq] INVITE
)" + answer + R"(]]></send>
  <recv request="ACK"/>
)",
         50},
        {"2xx after the far end's BYE", R"(
  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseq"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
      <ereg regexp="sip:[^>]*" search_in="hdr" header="Contact:" assign_to="contact"/>
    </action>
  </recv>
  <send><![CDATA[

BYE [$contact] SIP/2.0
Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]
From: [$to]
To: [$from]
[last_Call-ID:]
CSeq: 1 BYE
Max-Forwards: 70
Content-Length: 0

]]></send>
  <recv response="200"/>
  <send><![CDATA[

SIP/2.0 200 OK
Via: [$via]
From: [$from]
To: [$to]
[last_Call-ID:]
CSeq: [$cseq] INVITE
)" + answer + R"(]]></send>
  <recv request="ACK"/>
)",
         500, false},
    };
    const int t1 = pjsip_tsx_cfg().t1;
    struct Restore {
        int t1;
        ~Restore() { pjsip_tsx_cfg().t1 = t1; }
    } restore{t1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gEvents = Events{};
        pjsip_tsx_cfg().t1 = c.t1;
        ScratchDir dir("pjsua-hangup-in-reinvite");
        int port = freePort();
        Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="hang-up during our re-INVITE">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
[last_CSeq:]
)" + answer + R"(]]></send>
  <recv request="ACK"/>)" + c.reinvite + "</scenario>\n",
                                     port);
        ASSERT_TRUE(waitListening(port));
        pjsua_call_id call = -1;
        ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                       nullptr, nullptr, &call),
                  PJ_SUCCESS);
        ASSERT_TRUE(pollUntil([&] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }))
            << readAll(dir / "sipp.out");
        ASSERT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJ_SUCCESS);
        if (c.hangUp) {
            EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
            // Nothing new goes in a dialog being ended; a second hang-up adds nothing.
            EXPECT_EQ(pjsua_call_update(call, 0, nullptr), PJSIP_ESESSIONSTATE);
            EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
        }
        ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); })) << readAll(dir / "sipp.out");
        EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
        EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
        EXPECT_EQ(std::count(gEvents.states.begin(), gEvents.states.end(), PJSIP_INV_STATE_CONFIRMED), 1);
        EXPECT_EQ(gEvents.mediaUpdates, 1);
    }
}

// Our INVITE timed out (only 100 Trying came) and the call ended; the far end's 2xx comes
// later: it is acknowledged and the session it opened closed with BYE.
TEST_F(CallLayer, LateTwoXxToATimedOutInviteIsAcknowledgedAndEnded) {
    const int t1 = pjsip_tsx_cfg().t1;
    struct Restore {
        int t1;
        ~Restore() { pjsip_tsx_cfg().t1 = t1; }
    } restore{t1};
    pjsip_tsx_cfg().t1 = 25;  // the INVITE times out after 1.6 s, well before the 2xx
    ScratchDir dir("pjsua-late-2xx");
    int port = freePort();
    Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="2xx after the INVITE timed out">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[

SIP/2.0 100 Trying
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

]]></send>
  <pause milliseconds="4000"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
[last_CSeq:]
)" + pcmuAnswer(";transport=tcp") + R"(]]></send>
  <recv request="ACK"/>
)" + kByeAnswered + R"(</scenario>
)", port);
    ASSERT_TRUE(waitListening(port));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); })) << readAll(dir / "sipp.out");
    EXPECT_EQ(gEvents.lastStatus, 408);
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(std::count(gEvents.states.begin(), gEvents.states.end(), PJSIP_INV_STATE_CONFIRMED), 0);
    EXPECT_EQ(gEvents.mediaUpdates, 0);
}

// The agent is destroyed while a hang-up waits for our re-INVITE's answer: the BYE goes then.
TEST_F(CallLayer, HangUpWaitingForOurReinviteByesWhenTheAgentGoes) {
    ScratchDir dir("pjsua-hangup-destroyed");
    int port = freePort();
    Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="agent destroyed during our re-INVITE">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
[last_CSeq:]
)" + pcmuAnswer(";transport=tcp") + R"(]]></send>
  <recv request="ACK"/>
  <recv request="INVITE"/>
  <recv request="BYE"/>
</scenario>
)", port);
    ASSERT_TRUE(waitListening(port));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }))
        << readAll(dir / "sipp.out");
    ASSERT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    pjsua_destroy();
    int code = -1;
    for (int i = 0; i < 300 && (code = sipp.waitExit({}, 1)) < 0; ++i) usleep(50000);
    EXPECT_EQ(code, 0) << readAll(dir / "sipp.out");
}

namespace {

// The call layer with ICE media transports, gathering on the polled loop itself (a media
// endpoint without workers): the test's polls decide when a gathering ends and when its report
// reaches the call.
class IceCallLayer : public CallLayer {
protected:
    void SetUp() override {
        ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &medEndpt), PJ_SUCCESS);
        pjsua_media_config mc;
        pjsua_media_config_default(&mc);
        mc.enable_ice = true;
        mc.med_endpt = medEndpt;
        media = mc;
        CallLayer::SetUp();
        logBefore = pj_log_get_log_func();
        gMediaLog.clear();
        pj_log_set_log_func(&captureMediaLog);
    }
    void TearDown() override {
        pj_log_set_log_func(logBefore);
        CallLayer::TearDown();
        if (medEndpt) pjmedia_endpt_destroy(medEndpt);
    }

    // What the user agent logged about transports it made for a call, with `text`.
    static int logged(const char *text) {
        return static_cast<int>(std::count_if(gMediaLog.begin(), gMediaLog.end(),
                                              [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }
    static void captureMediaLog(int, const char *data, int len) { gMediaLog.emplace_back(data, static_cast<std::size_t>(len)); }
    static inline std::vector<std::string> gMediaLog;

    pjmedia_endpt *medEndpt = nullptr;
    pj_log_func logBefore = nullptr;
};

int gInvitesSent = 0;
pj_status_t countInvites(pjsip_tx_data *tdata) {
    if (tdata->msg.req.method.name == "INVITE") ++gInvitesSent;
    return PJ_SUCCESS;
}

// The application hangs up while the new call's transports gather, their report already on
// its way: the call ends at once and no INVITE goes out; the report finds the call gone.
TEST_F(IceCallLayer, AHangUpWhileTheTransportsGatherEndsTheCallBeforeItsInvite) {
    gInvitesSent = 0;
    static pjsip_module spy;
    spy.name = "invite-counter";
    spy.priority = PJSIP_MOD_PRIORITY_TRANSPORT_LAYER - 1;
    spy.on_tx_request = &countInvites;
    ASSERT_EQ(pjsip_endpt_register_module(pjsua_get_pjsip_endpt(), &spy), PJ_SUCCESS);
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(freePort()) + ";transport=tcp",
                                   nullptr, nullptr, nullptr, &call),
              PJ_SUCCESS);
    pjsua_handle_events(0);  // the gathering ends; its report waits for the next poll
    EXPECT_EQ(logged("Candidate gathering ended"), 1);
    ASSERT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_FALSE(pjsua_call_is_active(call));
    ASSERT_FALSE(gEvents.states.empty());
    EXPECT_EQ(gEvents.states.back(), PJSIP_INV_STATE_DISCONNECTED);
    EXPECT_TRUE(pollUntil([] { return logged("Call has been hung up or media channel has been deinitialized") == 1; }));
    EXPECT_EQ(gInvitesSent, 0);
}

// New transports of a re-INVITE are ready while the application's own re-INVITE is open (sipp
// answers it only after an INFO): theirs cannot be made, which is logged, and the call goes on.
TEST_F(IceCallLayer, NewTransportsWhoseReinviteCannotBeMadeAreLogged) {
    ScratchDir dir("pjsua-ice-reinvite-busy");
    int port = freePort();
    Process sipp = startSippWith(dir, R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="re-INVITE answered after an INFO">
  <recv request="INVITE" crlf="true"/>
  <send><![CDATA[

SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]peer[call_number]
[last_Call-ID:]
[last_CSeq:]
)" + pcmuAnswer(";transport=tcp") + R"(]]></send>
  <recv request="ACK"/>
  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="cseq"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
    </action>
  </recv>
  <recv request="INFO"/>
)" + echoedAnswer("200 OK") + R"(  <send><![CDATA[

SIP/2.0 200 OK
Via: [$via]
From: [$from]
To: [$to]
[last_Call-ID:]
CSeq: [$cseq] INVITE
)" + pcmuAnswer(";transport=tcp") + R"(]]></send>
  <recv request="ACK"/>
)" + kByeAnswered + "</scenario>\n",
                                 port);
    ASSERT_TRUE(waitListening(port));
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !gEvents.states.empty() && gEvents.states.back() == PJSIP_INV_STATE_CONFIRMED; }))
        << readAll(dir / "sipp.out");
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    ASSERT_EQ(pjsua_call_reinvite3(call, &opt, nullptr), PJ_SUCCESS);
    pjsua_handle_events(0);  // the new transports are ready; their report waits for the next poll
    ASSERT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJ_SUCCESS);  // a re-INVITE on the old ones
    ASSERT_TRUE(pollUntil([] { return logged("Unable to create re-INVITE") == 1; })) << readAll(dir / "sipp.out");
    EXPECT_TRUE(pjsua_call_is_active(call));

    pjsua_msg_data info;
    pjsua_msg_data_init(&info);
    info.content_type = "application/media_control+xml";
    info.msg_body = "<media_control/>";
    ASSERT_EQ(pjsua_call_send_request(call, "INFO", &info), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return gEvents.mediaUpdates == 2; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(pollUntil([&] { return !pjsua_call_is_active(call); }));
    EXPECT_EQ(waitExit(sipp), 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(logged("Unable to create re-INVITE"), 1);
}

}  // namespace
