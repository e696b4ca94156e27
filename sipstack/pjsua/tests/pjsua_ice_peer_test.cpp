// A call to baresip (ice module) whose media run over ICE, our side relay-only through
// coturn behind the pseudo-TLS front end that adds a relay node id: the INVITE offers only
// relayed candidates and names the node, a re-offer follows completion and RTP flows both
// ways; a re-INVITE with new transports offers a new relayed port and names the node again;
// a codec lockdown before ICE completes does not keep the re-offer of the chosen pair back.
#include <pjsua.h>

#include "nat_peers.h"
#include "pjsua_test_util.h"
#include "video/VideoCodecFactory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <sstream>

using namespace natpeers;

namespace {

// Sends a PCMU packet every 20 ms on the line's transport and counts what comes back.
struct Stream {
    pjmedia_transport *tp = nullptr;
    std::thread sender;
    std::atomic<bool> quit{false};
    std::atomic<int> sent{0}, received{0};

    static void onRtp(void *self, void *, long) { ++static_cast<Stream *>(self)->received; }
    static void onRtcp(void *, void *, long) {}
    void start() {
        tp->attach(this, &onRtp, &onRtcp);
        sender = std::thread([this] {
            std::uint8_t pkt[172] = {0x80, 0x00};
            std::uint32_t ts = 0;
            for (std::uint16_t seq = 0; !quit; ++seq, ts += 160) {
                pkt[2] = static_cast<std::uint8_t>(seq >> 8);
                pkt[3] = static_cast<std::uint8_t>(seq);
                for (int i = 0; i < 4; ++i) pkt[4 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
                pkt[11] = 0x42;
                if (tp->send_rtp(pkt, sizeof pkt) == PJ_SUCCESS) ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void stop() {
        quit = true;
        if (sender.joinable()) sender.join();
        tp->detach();
    }
};

struct Seen {
    std::mutex m;
    std::vector<std::string> sentRequests;  // whole text of every INVITE and UPDATE sent
    int negotiations = 0;
    bool confirmed = false, disconnected = false;
    Stream *stream = nullptr;
    std::vector<pj_status_t> monitorReports;  // the ICE transports' silence monitor, in order
};
Seen *gSeen = nullptr;

pjsua_media_config iceMedia() {
    pjsua_media_config mc;
    pjsua_media_config_default(&mc);
    mc.enable_ice = true;
    mc.hooks.create_stream = [](pjsua_call_id, unsigned idx, pjmedia_transport *tp, const pjmedia_sdp_session &,
                                const pjmedia_sdp_session &) -> void * {
        if (idx != 0) return nullptr;
        auto *s = new Stream;
        s->tp = tp;
        s->start();
        std::lock_guard l(gSeen->m);
        gSeen->stream = s;
        return s;
    };
    mc.hooks.destroy_stream = [](pjsua_call_id, unsigned, void *stream) {
        auto *s = static_cast<Stream *>(stream);
        s->stop();
        {
            std::lock_guard l(gSeen->m);
            if (gSeen->stream == s) gSeen->stream = nullptr;
        }
        delete s;
    };
    return mc;
}

pjsua_callback callbacks() {
    pjsua_callback cb;
    cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
        pjsua_call_info info;
        if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
        std::lock_guard l(gSeen->m);
        if (info.state == PJSIP_INV_STATE_CONFIRMED) gSeen->confirmed = true;
        if (info.state == PJSIP_INV_STATE_DISCONNECTED) gSeen->disconnected = true;
    };
    cb.on_call_media_state = [](pjsua_call_id) {
        std::lock_guard l(gSeen->m);
        ++gSeen->negotiations;
    };
    cb.on_ice_transport_error = [](pjsua_call_id, pj_ice_strans_op, pj_status_t status, void *) {
        std::lock_guard l(gSeen->m);
        gSeen->monitorReports.push_back(status);
    };
    return cb;
}

// Every INVITE and UPDATE the user agent sends, as written on the wire.
pj_status_t onTxRequest(pjsip_tx_data *tdata) {
    const std::string &m = tdata->msg.req.method.name;
    if (m == "INVITE" || m == "UPDATE") {
        std::string text;
        pjsip_msg_print(tdata->msg, text);
        std::lock_guard l(gSeen->m);
        gSeen->sentRequests.push_back(text);
    }
    return PJ_SUCCESS;
}

template <class Pred>
bool waitFor(Pred done, int seconds = 20) {
    for (int i = 0; i < seconds * 50; ++i) {
        {
            std::lock_guard l(gSeen->m);
            if (done()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard l(gSeen->m);
    return done();
}

std::vector<std::string> lines(const std::string &text, const std::string &prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// Relay-only over TCP through `server`, a front end before coturn's TCP port.
pjsua_call_setting relaySetting(const char *server = "10.77.0.2:3479") {
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    opt.turnEnabled = 1;
    opt.turnCount = 1;
    pjsua_turn_config &t = opt.turn[0];
    t.server = server;
    t.conn_type = PJ_TURN_TP_TCP;
    t.auth_cred.type = pj_stun_auth_type::LongTerm;
    t.auth_cred.username = "alice";
    t.auth_cred.password = "secret";
    t.priority = 7;
    t.media[0].relay_only = true;
    return opt;
}

// baresip's folder for bob, auto-answering `codecs` with ICE media on `ip`:5080 over TCP; `nat`
// adds account parameters (a TURN server of its own).
void writeBob(const std::filesystem::path &bob, const std::string &ip, const std::string &nat,
              const std::string &codecs = "pcmu") {
    std::filesystem::create_directories(bob);
    std::ofstream config(bob / "config");
    config << "poll_method\tepoll\nsip_listen\t" << ip << ":5080\n"
           << "audio_player\taufile,/dev/null\naudio_source\tausine,440\nausrc_srate\t48000\nausrc_channels\t2\n"
           << "audio_alert\taufile,/dev/null\nrtp_ports\t40000-40099\n"
           << "module_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule\tausine.so\nmodule\taufile.so\n"
           << "module\tice.so\nmodule\tturn.so\nmodule_tmp\tuuid.so\nmodule_tmp\taccount.so\n";
    std::ofstream accounts(bob / "accounts");
    accounts << "<sip:bob@" << ip << ":5080;transport=tcp>;regint=0;answermode=auto;audio_codecs=" << codecs << ";medianat=ice" << nat
             << "\n";
    std::ofstream contacts(bob / "contacts");
}

// The ICE entry of a call's first media transport.
pjmedia_ice_transport_info iceInfo(pjsua_call_id call) {
    pjmedia_transport_info info;
    pjmedia_transport *tp = pjsua_call_get_media_transport(call, 0);
    if (!tp || tp->get_info(&info) != PJ_SUCCESS) return {};
    const auto *e = pjmedia_transport_info_get_spec_info(info, PJMEDIA_TRANSPORT_TYPE_ICE);
    return e ? std::get<pjmedia_ice_transport_info>(e->data) : pjmedia_ice_transport_info{};
}

std::string sentRequest(Seen &seen, std::size_t i) {
    std::lock_guard l(seen.m);
    return i < seen.sentRequests.size() ? seen.sentRequests[i] : std::string();
}

// An offer naming relayed candidates only, and the relay's node once.
void expectRelayOnlyOffer(const std::string &offer, const std::string &nodeId) {
    EXPECT_EQ(lines(offer, "X-TURN-NODEID:").size(), 1u) << offer;
    EXPECT_NE(offer.find("X-TURN-NODEID: " + nodeId + "\r\n"), std::string::npos) << offer;
    auto cands = lines(offer, "a=candidate:");
    ASSERT_FALSE(cands.empty()) << offer;
    for (const auto &c : cands) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
}

// Waits until the call has negotiated `n` times and its current stream has sent and received
// more than `packets`.
bool rtpBothWays(Seen &seen, int n, int packets) {
    return waitFor([&] {
        return seen.negotiations >= n && seen.stream && seen.stream->received > packets && seen.stream->sent > packets;
    });
}

// In a namespace with a second address for the relay (coturn behind the front end adding
// node id 4242), our user agent calls baresip, which answers `codecs`, relay-only.
class RelayCallToBaresip : public ::testing::Test {
protected:
    void SetUp() override {
        KST_SKIP_WITHOUT_NETNS();
        // Addresses besides loopback: baresip's host candidates and the relay.
        ASSERT_EQ(std::system("ip link add kstv0 type veth peer name kstv1 && ip addr add 10.77.0.1/24 dev kstv0 && ip addr add 10.77.0.2/24 dev kstv0 && ip link set kstv1 up && ip link set kstv0 up"), 0);
        linkAdded = true;
        gSeen = &seen;
    }
    void TearDown() override {
        if (agentCreated) pjsua_destroy();
        if (vidEndpt) pjmedia_endpt_destroy(vidEndpt);
        if (vidCodecs) destroyVideoCodecFactory(vidCodecs);
        if (linkAdded) std::system("ip link del kstv0");
    }
    // Video lines may be added to the call: a media endpoint with the video codecs.
    void withVideo() {
        vidCodecs = createVideoCodecFactory(&vidMgr, VideoCodecFactorySettings{});
        ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &vidEndpt), PJ_SUCCESS);
        vidEndpt->vid_codec_mgr = &vidMgr;
    }
    void start(const std::string &codecs) {
        dir = scratch("pjsua-ice-call");
        CoturnConfig cc;
        cc.ip = "10.77.0.2";
        cc.tlsPort = 0;
        turn.emplace(dir, cc);
        ASSERT_TRUE(turn->ready()) << turn->log();
        shim.emplace(dir, 3479, 3478, std::vector<std::string>{"--node-id", "4242"}, cc.ip);
        ASSERT_TRUE(shim->ready()) << shim->log();
        writeBob(dir / "bob", "127.0.0.1", "", codecs);
        baresip.emplace(std::vector<std::string>{"baresip", "-4", "-f", (dir / "bob").string(), "-t", "60"}, dir / "baresip.out");
        ASSERT_TRUE(waitListening("tcp", "127.0.0.1", 5080)) << readFile(dir / "baresip.out");

        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        agentCreated = true;
        pjsua_acc_id acc = -1;
        pjsua_media_config mc = iceMedia();
        mc.vid_endpt = vidEndpt;
        ASSERT_EQ(siptest::startLoopbackCaller(callbacks(), mc, &acc), PJ_SUCCESS);
        static pjsip_module spy;
        spy.name = "ice-test-spy";
        spy.priority = PJSIP_MOD_PRIORITY_TRANSPORT_LAYER - 1;
        spy.on_tx_request = &onTxRequest;
        ASSERT_EQ(pjsip_endpt_register_module(pjsua_get_pjsip_endpt(), &spy), PJ_SUCCESS);
        pjsua_msg_data md;
        pjsua_msg_data_init(&md);
        ASSERT_EQ(pjsua_call_make_call(acc, "sip:bob@127.0.0.1:5080;transport=tcp", &opt, nullptr, &md, &call), PJ_SUCCESS);
        ASSERT_TRUE(waitFor([&] { return seen.confirmed; })) << readFile(dir / "baresip.out") << turn->log();
    }

    // After a failed change: the call stays confirmed and its audio keeps arriving.
    void expectCallGoesOnThenHangUp() {
        pjsua_call_info ci;
        ASSERT_EQ(pjsua_call_get_info(call, &ci), PJ_SUCCESS);
        EXPECT_EQ(ci.state, PJSIP_INV_STATE_CONFIRMED);
        const int received = seen.stream ? seen.stream->received.load() : 0;
        EXPECT_TRUE(waitFor([&] { return seen.stream && seen.stream->received > received + 10; }));
        EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
        EXPECT_TRUE(waitFor([&] { return seen.disconnected; }));
    }

    Seen seen;
    std::filesystem::path dir;
    std::optional<Coturn> turn;
    std::optional<PtlsShim> shim;
    std::optional<Child> baresip;
    pjsua_call_setting opt = relaySetting();
    pjsua_call_id call = -1;
    bool linkAdded = false, agentCreated = false;
    pjmedia_vid_codec_mgr vidMgr;
    VideoCodecFactory *vidCodecs = nullptr;
    pjmedia_endpt *vidEndpt = nullptr;
};

TEST_F(RelayCallToBaresip, CompletesIceReoffersAndCarriesRtpBothWays) {
    ASSERT_NO_FATAL_FAILURE(start("pcmu"));
    const std::string invite = sentRequest(seen, 0);
    expectRelayOnlyOffer(invite, "4242");
    EXPECT_TRUE(lines(invite, "a=rtcp-mux").empty());

    // After ICE the offerer re-offers the chosen pairs: by re-INVITE, as baresip's Allow has
    // no UPDATE. RTP then flows both ways over the relay.
    ASSERT_TRUE(waitFor([&] { return seen.sentRequests.size() >= 2 && seen.negotiations >= 2; }))
        << readFile(dir / "baresip.out");
    std::string reoffer;
    {
        std::lock_guard l(seen.m);
        reoffer = seen.sentRequests[1];
    }
    EXPECT_EQ(reoffer.rfind("INVITE ", 0), 0u) << reoffer;
    EXPECT_EQ(lines(reoffer, "a=candidate:").size(), 2u) << reoffer;
    EXPECT_EQ(lines(reoffer, "a=remote-candidates:").size(), 1u) << reoffer;
    ASSERT_TRUE(waitFor([&] { return seen.stream && seen.stream->received > 25 && seen.stream->sent > 25; }))
        << readFile(dir / "baresip.out");
    EXPECT_NE(readFile(dir / "baresip.out").find("incoming rtp for 'audio' established"), std::string::npos);

    const pjmedia_ice_transport_info ice = iceInfo(call);
    EXPECT_TRUE(ice.ice_complete);
    EXPECT_TRUE(ice.has_turn);
    EXPECT_EQ(ice.turn_node_id, 4242u);
    EXPECT_EQ(ice.conn_type, PJ_TURN_TP_TCP);
    EXPECT_EQ(ice.via_proxy, 0);
    EXPECT_EQ(ice.priority, 7);

    // New transports with the same setting: a new allocation and again one node header.
    const std::size_t before = seen.sentRequests.size();
    ASSERT_EQ(pjsua_call_reinvite3(call, &opt, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return seen.sentRequests.size() > before; }));
    std::string reinvite;
    {
        std::lock_guard l(seen.m);
        reinvite = seen.sentRequests[before];
    }
    EXPECT_EQ(reinvite.rfind("INVITE ", 0), 0u);
    EXPECT_EQ(lines(reinvite, "X-TURN-NODEID:").size(), 1u) << reinvite;
    EXPECT_NE(lines(reinvite, "m=audio")[0], lines(invite, "m=audio")[0]) << "a new relayed port";
    ASSERT_TRUE(waitFor([&] { return seen.negotiations >= 3 && seen.stream && seen.stream->received > 25; }))
        << readFile(dir / "baresip.out");
    // Right after it, once more: the header of the new allocation replaces the last one.
    const std::size_t second = seen.sentRequests.size();
    ASSERT_EQ(pjsua_call_reinvite3(call, &opt, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return seen.sentRequests.size() > second; }));
    expectRelayOnlyOffer(sentRequest(seen, second), "4242");
    EXPECT_NE(lines(sentRequest(seen, second), "m=audio")[0], lines(reinvite, "m=audio")[0]) << "a new relayed port";
    ASSERT_TRUE(waitFor([&] { return seen.negotiations >= 4 && seen.stream && seen.stream->received > 25; }))
        << readFile(dir / "baresip.out");

    // A setting whose TURN entry cannot be read fails the media step: the call keeps its media.
    pjsua_call_setting bad = opt;
    bad.turn[0].server = ":3479";
    EXPECT_EQ(pjsua_call_reinvite3(call, &bad, nullptr), PJ_EINVAL);
    expectCallGoesOnThenHangUp();
}

// A video line added to the running call gets its ICE transport at once: the caller waits
// until the line's relay is allocated, and the re-INVITE offers it. A line reset through a
// relay that refuses answers the gathering's failure, and the call goes on.
TEST_F(RelayCallToBaresip, VideoLineAddedLaterWaitsForItsRelay) {
    ASSERT_NO_FATAL_FAILURE(withVideo());
    opt.turn[0].media[1].relay_only = true;
    ASSERT_NO_FATAL_FAILURE(start("pcmu"));
    ASSERT_TRUE(waitFor([&] { return seen.sentRequests.size() >= 2 && seen.negotiations >= 2; }))
        << readFile(dir / "baresip.out");
    const std::size_t before = seen.sentRequests.size();
    pjsua_call_vid_strm_op_param p;
    pjsua_call_vid_strm_op_param_default(&p);
    ASSERT_EQ(pjsua_call_set_vid_strm(call, PJSUA_CALL_VID_STRM_ADD, &p), PJ_SUCCESS);
    const std::string reinvite = sentRequest(seen, before);
    ASSERT_EQ(reinvite.rfind("INVITE ", 0), 0u) << reinvite;
    const std::size_t video = reinvite.find("m=video ");
    ASSERT_NE(video, std::string::npos) << reinvite;
    const std::string videoLine = reinvite.substr(video);
    EXPECT_EQ(lines(videoLine, "a=ice-ufrag:").size(), 1u) << videoLine;
    const auto cands = lines(videoLine, "a=candidate:");
    ASSERT_FALSE(cands.empty()) << videoLine;
    for (const auto &c : cands) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    EXPECT_NE(pjsua_call_get_media_transport(call, 1), nullptr);
    ASSERT_TRUE(waitFor([&] { return seen.negotiations >= 3; })) << readFile(dir / "baresip.out");

    pjsua_call_setting refused = opt;
    refused.turn[0].server = "10.77.0.2:3999";  // nothing listens there
    p.med_idx = 1;
    p.reset_transport = 1;
    p.value_ptr = &refused;
    const std::size_t sent = seen.sentRequests.size();
    // The relay connection is refused, seen as its end or as the refusal itself depending on
    // when the socket learns it: that is the gathering's answer.
    const pj_status_t st = pjsua_call_set_vid_strm(call, PJSUA_CALL_VID_STRM_CHANGE_DIR, &p);
    EXPECT_TRUE(st == PJ_EEOF || st == PJ_STATUS_FROM_OS(ECONNREFUSED)) << st;
    EXPECT_EQ(seen.sentRequests.size(), sent) << "no offer without a transport";
    expectCallGoesOnThenHangUp();
}

// baresip answers PCMU and PCMA: the codec is locked down by re-INVITE before ICE completes,
// and the re-offer naming the chosen pair still follows, after that exchange.
TEST_F(RelayCallToBaresip, LockdownAndIceReofferBothGoOut) {
    ASSERT_NO_FATAL_FAILURE(start("pcmu,pcma"));
    EXPECT_NE(sentRequest(seen, 0).find("RTP/AVP 0 8 101\r\n"), std::string::npos) << sentRequest(seen, 0);
    ASSERT_TRUE(waitFor([&] {
        return std::any_of(seen.sentRequests.begin(), seen.sentRequests.end(),
                           [](const std::string &r) { return !lines(r, "a=remote-candidates:").empty(); });
    })) << readFile(dir / "baresip.out");
    const std::string lockdown = sentRequest(seen, 1);
    EXPECT_EQ(lockdown.rfind("INVITE ", 0), 0u) << lockdown;
    EXPECT_NE(lockdown.find("RTP/AVP 0 101\r\n"), std::string::npos) << lockdown;
    EXPECT_TRUE(lines(lockdown, "a=rtpmap:8 ").empty()) << lockdown;
    EXPECT_TRUE(lines(lockdown, "a=remote-candidates:").empty()) << "ICE had not completed yet";
    ASSERT_TRUE(waitFor([&] { return seen.stream && seen.stream->received > 25 && seen.stream->sent > 25; }))
        << readFile(dir / "baresip.out");
    EXPECT_TRUE(iceInfo(call).ice_complete);
    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return seen.disconnected; }));
}

// Puts the calling thread back into the namespace it started in.
struct BackToOwnNamespace {
    int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ~BackToOwnNamespace() {
        if (fd >= 0) ::setns(fd, CLONE_NEWNET), ::close(fd);
    }
};

// Our user agent behind router A, baresip behind router B gathering a relayed candidate of
// its own; client-peer traffic through the relay host is dropped, so media cross the relay.
// The call starts on the front end at 3479 (node 4242); the re-INVITE with new transports
// moves to the front end at 443 (node 4243), which the destination's HTTP proxy tunnels.
TEST(IceCall, BehindTwoNatsRelayOnlyThenTunnelledThroughTheHttpProxyOnReinvite) {
    KST_SKIP_WITHOUT_NETNS();
    BackToOwnNamespace back;
    TwoNat net;
    ASSERT_TRUE(net.up()) << net.setupOutput();
    ASSERT_TRUE(net.block(true));
    ASSERT_TRUE(net.signallingLink());
    Seen seen;
    gSeen = &seen;
    auto dir = scratch("pjsua-ice-two-nat");
    CoturnConfig cc;
    cc.ip = "203.0.113.2";
    cc.netns = net.ns("srv");
    cc.tlsPort = 0;
    Coturn turn(dir, cc);
    ASSERT_TRUE(turn.ready()) << turn.log();
    ASSERT_TRUE(net.enter("srv"));
    PtlsShim direct(dir, 3479, 3478, {"--node-id", "4242"}, cc.ip);
    PtlsShim behindProxy(dir, 443, 3478, {"--node-id", "4243"}, cc.ip);
    ASSERT_TRUE(direct.ready() && behindProxy.ready()) << direct.log() << behindProxy.log();
    ASSERT_TRUE(net.enter("cli"));
    Tinyproxy proxy(dir / "tiny", 3128, {443});
    ASSERT_TRUE(proxy.ready());

    writeBob(dir / "bob", "10.99.0.2", ";stunserver=turn:203.0.113.2:3478;stunuser=alice;stunpass=secret");
    Child baresip({"ip", "netns", "exec", net.ns("peer"), "baresip", "-4", "-f", (dir / "bob").string(), "-t", "90"},
                  dir / "baresip.out");
    ASSERT_TRUE(waitListening("tcp", "10.99.0.2", 5080, net.ns("peer"))) << readFile(dir / "baresip.out");

    pjsua_acc_id acc = -1;
    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    struct Stop {
        ~Stop() { pjsua_destroy(); }
    } stopAgent;
    ASSERT_EQ(siptest::startLoopbackCaller(callbacks(), iceMedia(), &acc, nullptr, "10.99.0.1"), PJ_SUCCESS);
    static pjsip_module spy;
    spy.name = "ice-test-spy";
    spy.priority = PJSIP_MOD_PRIORITY_TRANSPORT_LAYER - 1;
    spy.on_tx_request = &onTxRequest;
    ASSERT_EQ(pjsip_endpt_register_module(pjsua_get_pjsip_endpt(), &spy), PJ_SUCCESS);

    pjsua_call_setting opt = relaySetting("203.0.113.2:3479");
    pjsua_msg_data md;
    pjsua_msg_data_init(&md);
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(acc, "sip:bob@10.99.0.2:5080;transport=tcp;httpproxy=127.0.0.1:3128", &opt, nullptr,
                                   &md, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return seen.confirmed; }, 30)) << readFile(dir / "baresip.out") << turn.log();
    const std::string invite = sentRequest(seen, 0);
    expectRelayOnlyOffer(invite, "4242");

    // ICE completes across both NATs; the re-offer goes by re-INVITE (baresip's Allow has no
    // UPDATE) and RTP flows both ways.
    ASSERT_TRUE(rtpBothWays(seen, 2, 25)) << readFile(dir / "baresip.out") << turn.log();
    EXPECT_EQ(sentRequest(seen, 1).rfind("INVITE ", 0), 0u) << sentRequest(seen, 1);
    auto ice = iceInfo(call);
    EXPECT_TRUE(ice.ice_complete);
    EXPECT_EQ(ice.turn_node_id, 4242u);
    EXPECT_EQ(ice.conn_type, PJ_TURN_TP_TCP);
    EXPECT_EQ(ice.via_proxy, 0);

    // New transports on the relay at 443: tunnelled through the proxy, the next node named.
    const std::size_t before = seen.sentRequests.size();
    pjsua_call_setting tunnelled = relaySetting("203.0.113.2:443");
    ASSERT_EQ(pjsua_call_reinvite3(call, &tunnelled, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return seen.sentRequests.size() > before; }));
    const std::string reinvite = sentRequest(seen, before);
    EXPECT_EQ(reinvite.rfind("INVITE ", 0), 0u) << reinvite;
    expectRelayOnlyOffer(reinvite, "4243");
    EXPECT_NE(lines(reinvite, "m=audio")[0], lines(invite, "m=audio")[0]) << "a new relayed port";
    // baresip answers and sends to the new relayed address, but runs no new checks (it dropped
    // its relayed candidates after the first re-offer), so this ICE session stays incomplete.
    ASSERT_TRUE(rtpBothWays(seen, 3, 25)) << readFile(dir / "baresip.out").substr(0, 6000);
    ice = iceInfo(call);
    EXPECT_EQ(ice.turn_node_id, 4243u);
    EXPECT_EQ(ice.conn_type, 6);
    EXPECT_EQ(ice.via_proxy, 1);
    EXPECT_NE(readFile(dir / "tiny" / "tinyproxy.log").find("CONNECT 203.0.113.2:443"), std::string::npos)
        << readFile(dir / "tiny" / "tinyproxy.log");

    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return seen.disconnected; }));
}


// Behind the two NATs, relay-only over UDP straight to coturn: the relay's port goes dark
// mid-call. The monitor reports the RTP line silent and, with a 5 s limit, asks for a re-ICE at
// that same tick; the re-ICE (as the call manager sends it: new transports by re-INVITE) goes
// out while still dark, gathers once the port is back, and RTP flows both ways again. The port
// stays dark until the report: the monitor ticks every 5 s, so a fixed 8 s outage holds a
// silent tick only when it happens to span one.
TEST(IceCall, BehindTwoNatsARelaySilenceAsksForAReIceThatBringsMediaBack) {
    KST_SKIP_WITHOUT_NETNS();
    BackToOwnNamespace back;
    TwoNat net;
    ASSERT_TRUE(net.up()) << net.setupOutput();
    ASSERT_TRUE(net.block(true));
    ASSERT_TRUE(net.signallingLink());
    Seen seen;
    gSeen = &seen;
    auto dir = scratch("pjsua-ice-two-nat-silence");
    CoturnConfig cc;
    cc.ip = "203.0.113.2";
    cc.netns = net.ns("srv");
    cc.tlsPort = 0;
    Coturn turn(dir, cc);
    ASSERT_TRUE(turn.ready()) << turn.log();
    ASSERT_TRUE(net.enter("cli"));

    writeBob(dir / "bob", "10.99.0.2", ";stunserver=turn:203.0.113.2:3478;stunuser=alice;stunpass=secret");
    Child baresip({"ip", "netns", "exec", net.ns("peer"), "baresip", "-4", "-f", (dir / "bob").string(), "-t", "120"},
                  dir / "baresip.out");
    ASSERT_TRUE(waitListening("tcp", "10.99.0.2", 5080, net.ns("peer"))) << readFile(dir / "baresip.out");

    pjsua_acc_id acc = -1;
    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    struct Stop {
        ~Stop() { pjsua_destroy(); }
    } stopAgent;
    pjsua_media_config mc = iceMedia();
    mc.networkMonitorRetry = 5;
    ASSERT_EQ(siptest::startLoopbackCaller(callbacks(), mc, &acc, nullptr, "10.99.0.1"), PJ_SUCCESS);
    static pjsip_module spy;
    spy.name = "ice-test-spy";
    spy.priority = PJSIP_MOD_PRIORITY_TRANSPORT_LAYER - 1;
    spy.on_tx_request = &onTxRequest;
    ASSERT_EQ(pjsip_endpt_register_module(pjsua_get_pjsip_endpt(), &spy), PJ_SUCCESS);

    pjsua_call_setting opt = relaySetting("203.0.113.2:3478");
    opt.turn[0].conn_type = PJ_TURN_TP_UDP;
    // The call's setting carries the limit into the media configuration (as the call manager
    // sends it): without it the default 20 s replaced the 5 s above and the re-ICE came at the
    // fourth silent tick.
    opt.networkMonitorRetry = mc.networkMonitorRetry;
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(acc, "sip:bob@10.99.0.2:5080;transport=tcp", &opt, nullptr, nullptr, &call),
              PJ_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return seen.confirmed; }, 30)) << readFile(dir / "baresip.out") << turn.log();
    ASSERT_TRUE(rtpBothWays(seen, 2, 25)) << readFile(dir / "baresip.out") << turn.log();

    ASSERT_TRUE(net.dark(3478, true));
    struct Light {
        const TwoNat &net;
        ~Light() { net.dark(3478, false); }
    } light{net};
    const auto reIceAsked = [&] {
        return std::find(seen.monitorReports.begin(), seen.monitorReports.end(), PJ_REICE_STREAM) !=
               seen.monitorReports.end();
    };
    ASSERT_TRUE(waitFor(reIceAsked, 30));
    {
        // The RTP line's silence is reported at the tick that asks for the re-ICE, before it.
        std::lock_guard l(seen.m);
        auto reIce = std::find(seen.monitorReports.begin(), seen.monitorReports.end(), PJ_REICE_STREAM);
        ASSERT_NE(reIce, seen.monitorReports.begin());
        EXPECT_NE(std::find(seen.monitorReports.begin(), reIce, PJ_RTP_COMP_TIMEOUT), reIce);
    }

    const std::size_t before = seen.sentRequests.size();
    const int negotiated = seen.negotiations;
    pjsua_call_setting again = relaySetting("203.0.113.2:3478");
    again.turn[0].conn_type = PJ_TURN_TP_UDP;
    again.networkMonitorRetry = mc.networkMonitorRetry;
    ASSERT_EQ(pjsua_call_reinvite3(call, &again, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(net.dark(3478, false));

    ASSERT_TRUE(waitFor([&] { return seen.sentRequests.size() > before; }, 30)) << turn.log();
    const std::string first = sentRequest(seen, 0), reinvite = sentRequest(seen, before);
    EXPECT_EQ(reinvite.rfind("INVITE ", 0), 0u) << reinvite;
    const auto cands = lines(reinvite, "a=candidate:");
    ASSERT_FALSE(cands.empty()) << reinvite;
    for (const auto &c : cands) EXPECT_NE(c.find(" typ relay"), std::string::npos) << c;
    EXPECT_NE(lines(reinvite, "a=ice-ufrag:"), lines(first, "a=ice-ufrag:")) << "a new ICE round";
    // The answer brings a fresh stream on the new transports, fed both ways.
    ASSERT_TRUE(rtpBothWays(seen, negotiated + 1, 25)) << readFile(dir / "baresip.out").substr(0, 6000) << turn.log();

    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return seen.disconnected; }));
}

}  // namespace

namespace {

// The status of making a call whose ICE transports use `stun` as STUN server.
pj_status_t callWithStunServer(const std::string &stun) {
    Seen seen;
    gSeen = &seen;
    pjsua_acc_id acc = -1;
    if (pjsua_create() != PJ_SUCCESS) return -1;
    struct Stop {
        ~Stop() { pjsua_destroy(); }
    } stopAgent;
    pjsua_media_config mc;
    pjsua_media_config_default(&mc);
    mc.enable_ice = true;
    mc.stun_srv = stun;
    if (siptest::startLoopbackCaller(callbacks(), mc, &acc) != PJ_SUCCESS) return -1;
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    pjsua_call_id call = -1;
    // Nothing answers in the test's own namespace: the call stays pending until the agent goes.
    return pjsua_call_make_call(acc, "sip:bob@127.0.0.1:5099;transport=tcp", &opt, nullptr, nullptr, &call);
}

}  // namespace

TEST(IceCall, StunServerNamesAreResolvedBeforeGathering) {
    KST_SKIP_WITHOUT_NETNS();
    // A host address to gather on.
    ASSERT_EQ(std::system("ip link add kstv2 type veth peer name kstv3 && ip addr add 10.78.0.1/24 dev kstv2 && ip link set kstv3 up && ip link set kstv2 up"), 0);
    // A name gathers like an address; a name without an address ends the call before any offer.
    const std::pair<const char *, pj_status_t> rows[] = {
        {"127.0.0.1", PJ_SUCCESS},
        {"localhost:3478", PJ_SUCCESS},
        {"no-such-host.invalid", PJ_ERESOLVE},
        {"localhost:0", PJ_ERESOLVE},
    };
    for (const auto &[stun, expected] : rows) EXPECT_EQ(callWithStunServer(stun), expected) << stun;
    std::system("ip link del kstv2");
}
