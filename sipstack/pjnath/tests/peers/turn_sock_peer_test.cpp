// The UDP TURN socket against coturn: allocation, an echo through turnutils_peer by Send
// indication and then by channel (seen on the wire by tshark), deallocation at
// destruction, the node id that the relay front end adds, and the socket buffers.
#include <pjnath/turn_sock.h>

#include <pj/errno.h>
#include <pj/log.h>

#include "nat_peers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

using namespace natpeers;

namespace {

// A TURN socket on an event loop of its own, with what its callbacks saw.
struct TurnClient {
    pj::EventLoop loop;
    pj_turn_sock *sock = nullptr;
    std::vector<int> states;
    std::vector<std::string> received;
    std::string channelPeer;

    explicit TurnClient(void *extra = nullptr, const char *hostName = "", int connType = PJ_TURN_TP_UDP,
                        const std::string &proxy = "", const std::string &proxyCred = "",
                        const pj_turn_sock_cfg *setting = nullptr) {
        pj_turn_sock_env env;
        env.stun_cfg.timer_heap = &loop.timers();
        env.stun_cfg.rto_msec = 300;
        env.loop = &loop;
        pj_turn_sock_cb cb;
        cb.on_state = [](pj_turn_sock *s, pj_turn_state_t, pj_turn_state_t n) {
            static_cast<TurnClient *>(pj_turn_sock_get_user_data(s))->states.push_back(n);
        };
        cb.on_rx_data = [](pj_turn_sock *s, void *pkt, unsigned len, const pj_sockaddr *, unsigned) {
            static_cast<TurnClient *>(pj_turn_sock_get_user_data(s))
                ->received.emplace_back(static_cast<const char *>(pkt), len);
        };
        pj_turn_sock_cfg cfg;
        pj_turn_sock_cfg_default(&cfg);
        if (setting) cfg = *setting;
        pj_str_t host = pj_str(const_cast<char *>(hostName));
        pj_str_t proxyText{const_cast<char *>(proxy.data()), static_cast<pj_ssize_t>(proxy.size())};
        pj_str_t credText{const_cast<char *>(proxyCred.data()), static_cast<pj_ssize_t>(proxyCred.size())};
        EXPECT_EQ(turn_sock_create_with_proxy(&env, pj_AF_INET(), connType, &cb, &cfg, this, &sock, &host, extra,
                                              &proxyText, &credText),
                  PJ_SUCCESS);
    }
    ~TurnClient() {
        if (sock && !destroyed()) {
            pj_turn_sock_destroy(sock);
            runUntil([this] { return destroyed(); });
        }
        // The socket itself goes on a timer just after its session.
        for (int i = 0; i < 5; ++i) loop.poll(10);
    }
    bool destroyed() const { return !states.empty() && states.back() == PJ_TURN_STATE_DESTROYING; }
    // Polls the loop until done() or about ten seconds.
    bool runUntil(const std::function<bool()> &done) {
        for (int i = 0; i < 1000 && !done(); ++i) loop.poll(10);
        return done();
    }
    pj_status_t alloc(const std::string &server, int port) {
        pj_stun_auth_cred cred;
        cred.type = pj_stun_auth_type::LongTerm;
        cred.username = "alice";
        cred.password = "secret";
        pj_str_t domain = pj_str(const_cast<char *>(server.c_str()));
        return pj_turn_sock_alloc(sock, &domain, port, nullptr, &cred, nullptr);
    }
    pj_turn_session_info info() {
        pj_turn_session_info i;
        // A socket that reported DESTROYING is freed on its next timer: it is not read again.
        if (destroyed()) {
            i.state = PJ_TURN_STATE_DESTROYING;
            return i;
        }
        pj_turn_sock_get_info(sock, &i);
        return i;
    }
    bool echo(const std::string &text, const pj_sockaddr &peer) {
        std::size_t before = received.size();
        if (pj_turn_sock_sendto(sock, reinterpret_cast<const pj_uint8_t *>(text.data()), unsigned(text.size()), &peer,
                                sizeof(sockaddr_in)) != PJ_SUCCESS)
            return false;
        return runUntil([&] { return received.size() > before; }) && received.back() == text;
    }
};

// Receive buffer sizes of this process's UDP sockets.
std::vector<int> udpReceiveBuffers() {
    std::vector<int> sizes;
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0, size = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
        len = sizeof(size);
        if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) sizes.push_back(size);
    }
    return sizes;
}

CoturnConfig withoutTls() {
    CoturnConfig cfg;
    cfg.tlsPort = 0;
    return cfg;
}

// tshark capturing `filter` on lo into pcap, returned once it says it captures (or after 30 s).
// Its log starts empty: a repeated test reuses the folder, and an earlier run's line would
// let the traffic start before the capture.
Child startCapture(const std::filesystem::path &dir, const std::string &filter, const std::filesystem::path &pcap) {
    std::filesystem::remove(dir / "tshark.out");
    Child capture({"tshark", "-i", "lo", "-f", filter, "-w", pcap.string()}, dir / "tshark.out");
    for (int i = 0; i < 300 && capture.output().find("Capturing on") == std::string::npos; ++i) usleep(100'000);
    return capture;
}

// What tshark reads from the capture once it holds every needle (or fifteen seconds have
// passed), read again after stopping it: the capturer takes packets from the kernel in
// batches, late on a loaded machine, and those it has not taken when stopped are lost.
std::string stopCaptureShowing(Child &capture, const std::filesystem::path &pcap, const std::string &args,
                               const std::vector<std::string> &needles) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    auto read = [&] {
        int st = -1;
        return run("tshark -r " + pcap.string() + " " + args + " 2>&1", &st);
    };
    auto holdsAll = [&](const std::string &out) {
        return std::all_of(needles.begin(), needles.end(), [&](const std::string &n) { return out.find(n) != std::string::npos; });
    };
    while (!holdsAll(read()) && std::chrono::steady_clock::now() < until) usleep(100'000);
    capture.stop();
    return read();
}

}  // namespace

TEST(TurnSockPeer, EchoesThroughTheRelayBySendIndicationThenByChannelAndDeallocates) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    Child echo({"turnutils_peer", "-L", "127.0.0.1", "-p", "3480"}, dir / "peer.out");
    ASSERT_TRUE(waitListening("udp", "127.0.0.1", 3480));
    const auto pcap = dir / "relay.pcap";
    Child capture = startCapture(dir, "udp port 3478", pcap);
    ASSERT_NE(capture.output().find("Capturing on"), std::string::npos) << capture.output();

    int extra = 0;
    {
        TurnClient c(&extra, "relay.example.test");
        ASSERT_EQ(c.alloc("127.0.0.1", 3478), PJ_SUCCESS);
        ASSERT_TRUE(c.runUntil([&] { return c.info().state == PJ_TURN_STATE_READY || c.destroyed(); })) << turn.log();
        pj_turn_session_info i = c.info();
        ASSERT_EQ(i.state, PJ_TURN_STATE_READY) << turn.log();
        EXPECT_EQ(pj_sockaddr_print(&i.relay_addr), "127.0.0.1");
        EXPECT_GE(pj_sockaddr_get_port(&i.relay_addr), 49160u);
        EXPECT_LE(pj_sockaddr_get_port(&i.relay_addr), 49200u);
        EXPECT_EQ(i.extra, &extra);
        EXPECT_EQ(i.host_name, "relay.example.test");
        EXPECT_EQ(i.via_proxy, 0);
        EXPECT_FALSE(i.has_node_id);
        // Linux doubles what was asked for (131072).
        auto buffers = udpReceiveBuffers();
        EXPECT_NE(std::find(buffers.begin(), buffers.end(), 262144), buffers.end());

        pj_sockaddr peer;
        pj_sockaddr_init(pj_AF_INET(), &peer, "127.0.0.1", 3480);
        EXPECT_TRUE(c.echo("by indication", peer)) << turn.log();
        ASSERT_EQ(pj_turn_sock_bind_channel(c.sock, &peer, sizeof(sockaddr_in)), PJ_SUCCESS);
        for (int i = 0; i < 50; ++i) c.loop.poll(10);  // the binding's answer comes back at once on loopback
        EXPECT_TRUE(c.echo("by channel", peer)) << turn.log();

        pj_turn_sock_destroy(c.sock);
        ASSERT_TRUE(c.runUntil([&] { return c.destroyed(); }));
        EXPECT_EQ(c.states, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    }
    const std::string channels = stopCaptureShowing(capture, pcap, "-Y stun.channel -T fields -e stun.channel", {"0x4000"});
    EXPECT_NE(channels.find("0x4000"), std::string::npos) << channels;
    EXPECT_NE(turn.log().find("lifetime=0"), std::string::npos) << turn.log();
}

TEST(TurnSockPeer, ReportsTheNodeIdTheRelayFrontEndAdds) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-nodeid");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    PtlsShim shim(dir, 443, 3478, {"--node-id", "4242", "--udp"});
    ASSERT_TRUE(shim.ready()) << shim.log();
    TurnClient c;
    ASSERT_EQ(c.alloc("127.0.0.1", 443), PJ_SUCCESS);
    ASSERT_TRUE(c.runUntil([&] { return c.info().state == PJ_TURN_STATE_READY || c.destroyed(); }));
    pj_turn_session_info i = c.info();
    EXPECT_TRUE(i.has_node_id) << shim.log();
    EXPECT_EQ(i.node_id, 4242u);
}

TEST(TurnSockPeer, AWrongPasswordEndsTheSocket) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-wrong");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    TurnClient c;
    pj_stun_auth_cred cred;
    cred.type = pj_stun_auth_type::LongTerm;
    cred.username = "alice";
    cred.password = "guess";
    pj_str_t domain = pj_str(const_cast<char *>("127.0.0.1"));
    ASSERT_EQ(pj_turn_sock_alloc(c.sock, &domain, 3478, nullptr, &cred, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(c.runUntil([&] { return c.destroyed(); }));
    EXPECT_EQ(c.states, (std::vector<int>{1, 2, 3, 6, 7}));
}

// A server that cannot be set (here: a second allocation on a running session) ends the session.
TEST(TurnSockPeer, AServerThatCannotBeSetEndsTheSocket) {
    TurnClient c;
    ASSERT_EQ(c.alloc("127.0.0.1", 9), PJ_SUCCESS);  // nothing answers there; the first stays pending
    ASSERT_FALSE(c.destroyed());
    EXPECT_EQ(c.alloc("127.0.0.1", 9), PJ_EINVALIDOP);
    // The session ends on its next zero-delay timer, long before the first ALLOCATE could time out.
    for (int i = 0; i < 3 && !c.destroyed(); ++i) c.loop.poll(10);
    EXPECT_TRUE(c.destroyed());
}

// Receive buffer size and TCP_NODELAY of this process's TCP sockets connected to `port`.
std::vector<std::pair<int, int>> tcpOptions(int port) {
    std::vector<std::pair<int, int>> found;
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0, size = 0, nodelay = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_in peer{};
        len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || ntohs(peer.sin_port) != port) continue;
        len = sizeof(size);
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
        len = sizeof(nodelay);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        found.emplace_back(size, nodelay);
    }
    return found;
}

TEST(TurnSockPeer, TcpRelaysStartWithThePseudoHelloDirectAndThroughProxies) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-tcp");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    PtlsShim shim(dir, 443, 3478);
    ASSERT_TRUE(shim.ready()) << shim.log();
    PtlsShim split(dir, 444, 3478, {"--split"});
    ASSERT_TRUE(split.ready()) << split.log();
    PtlsShim onHttpPort(dir, 80, 3478);
    ASSERT_TRUE(onHttpPort.ready()) << onHttpPort.log();
    PtlsShim byAddress(dir, 445, 3478);
    ASSERT_TRUE(byAddress.ready()) << byAddress.log();
    Tinyproxy tiny(dir / "tiny", 3128, {443, 80, 445});
    ASSERT_TRUE(tiny.ready());
    NtlmProxy ntlm(dir, 8080, "alice", "s3cret");
    ASSERT_TRUE(ntlm.ready()) << ntlm.log();

    struct Case {
        const char *name;
        int port;
        std::string proxy, cred;
        const char *host = "";
    } cases[] = {
        {"direct", 443, "", ""},
        {"answer in two parts", 444, "", ""},
        {"tinyproxy to the address and its port", 443, "127.0.0.1:3128", ""},
        {"tinyproxy to the host name, on port 80", 443, "127.0.0.1:3128", "", "localhost"},
        {"tinyproxy to the address given as the name, on its own port", 445, "127.0.0.1:3128", "", "127.0.0.1"},
        {"NTLM proxy", 443, "127.0.0.1:8080", "alice:s3cret"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TurnClient c(nullptr, tc.host, PJ_TURN_TP_TCP, tc.proxy, tc.cred);
        ASSERT_EQ(c.alloc("127.0.0.1", tc.port), PJ_SUCCESS);
        ASSERT_TRUE(c.runUntil([&] { return c.info().state == PJ_TURN_STATE_READY || c.destroyed(); }));
        pj_turn_session_info i = c.info();
        ASSERT_EQ(i.state, PJ_TURN_STATE_READY) << shim.log() << turn.log();
        EXPECT_EQ(i.via_proxy, tc.proxy.empty() ? 0 : 1);
        EXPECT_GE(pj_sockaddr_get_port(&i.relay_addr), 49160u);
        if (tc.proxy.empty()) {
            // Linux doubles what was asked for (16384).
            EXPECT_EQ(tcpOptions(tc.port), (std::vector<std::pair<int, int>>{{32768, 1}}));
        }
    }
    EXPECT_NE(ntlm.log().find("CONNECT 127.0.0.1:443 as alice"), std::string::npos) << ntlm.log();
    // The relay by name was reached on the proxy's default port.
    EXPECT_NE(onHttpPort.log().find("hello answered"), std::string::npos) << onHttpPort.log();
    EXPECT_NE(byAddress.log().find("hello answered"), std::string::npos) << byAddress.log();
}

TEST(TurnSockPeer, ChannelDataWhosePaddingComesLateIsJoined) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-padding");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    PtlsShim shim(dir, 443, 3478, {"--hold-padding"});
    ASSERT_TRUE(shim.ready()) << shim.log();
    Child echo({"turnutils_peer", "-L", "127.0.0.1", "-p", "3480"}, dir / "peer.out");
    ASSERT_TRUE(waitListening("udp", "127.0.0.1", 3480));
    TurnClient c(nullptr, "", PJ_TURN_TP_TCP);
    ASSERT_EQ(c.alloc("127.0.0.1", 443), PJ_SUCCESS);
    ASSERT_TRUE(c.runUntil([&] { return c.info().state == PJ_TURN_STATE_READY || c.destroyed(); }));
    ASSERT_EQ(c.info().state, PJ_TURN_STATE_READY) << shim.log() << turn.log();
    pj_sockaddr peer;
    pj_sockaddr_init(pj_AF_INET(), &peer, "127.0.0.1", 3480);
    ASSERT_EQ(pj_turn_sock_bind_channel(c.sock, &peer, sizeof(sockaddr_in)), PJ_SUCCESS);
    for (int i = 0; i < 50; ++i) c.loop.poll(10);
    // Each answer's padding (3, 2, 1 bytes, then none) arrives 50 ms after the packet: every
    // one must come out whole and alone, and the stream stay in step for the next.
    for (const char *text : {"a", "ab", "abc", "abcd", "abcde"}) EXPECT_TRUE(c.echo(text, peer)) << text;
    EXPECT_EQ(c.received, (std::vector<std::string>{"a", "ab", "abc", "abcd", "abcde"}));
}

TEST(TurnSockPeer, NoAllocationWithoutAWholeHandshakeAnswer) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-ptls");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    PtlsShim shortAnswer(dir, 443, 3478, {"--answer-len", "83"});
    ASSERT_TRUE(shortAnswer.ready()) << shortAnswer.log();
    PtlsShim alert(dir, 444, 3478, {"--first-byte", "0x15"});
    ASSERT_TRUE(alert.ready()) << alert.log();
    std::vector<std::string> lines;
    static std::vector<std::string> *sink = nullptr;
    sink = &lines;
    pj_log_set_log_func([](int, const char *data, int len) { sink->emplace_back(data, len); });
    const int savedLevel = pj_log_get_level();
    pj_log_set_level(4);
    for (int port : {443, 444}) {
        SCOPED_TRACE(port);
        lines.clear();
        TurnClient c(nullptr, "", PJ_TURN_TP_TCP);
        ASSERT_EQ(c.alloc("127.0.0.1", port), PJ_SUCCESS);
        for (int i = 0; i < 150; ++i) c.loop.poll(10);
        EXPECT_EQ(c.info().state, PJ_TURN_STATE_RESOLVED);
        bool alertLogged = false;
        for (const auto &l : lines) alertLogged |= l.find("cURL TURN pTLS rsp - TURN srv 0x15 (0x15 = Alert)") != std::string::npos;
        EXPECT_EQ(alertLogged, port == 444);
    }
    pj_log_set_log_func(nullptr);
    pj_log_set_level(savedLevel);
    EXPECT_EQ(turn.log().find("ALLOCATE"), std::string::npos) << turn.log();
}

TEST(TurnSockPeer, TlsRelaysMustShowTheNameAskedForDirectAndThroughTheProxy) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-tls");
    CoturnConfig tls;
    tls.tlsPort = 443;  // where tunnels ask to go; its certificate names localhost and 127.0.0.1
    Coturn turn(dir, tls);
    ASSERT_TRUE(turn.ready()) << turn.log();
    Tinyproxy tiny(dir / "tiny", 3128, {443});
    ASSERT_TRUE(tiny.ready());
    const std::string pem = readFile(dir / "cert.pem");
    const auto pcap = dir / "tls.pcap";
    Child capture = startCapture(dir, "tcp dst port 443", pcap);
    ASSERT_NE(capture.output().find("Capturing on"), std::string::npos) << capture.output();

    struct Case {
        const char *name;
        const char *host;
        const char *defaultName;
        std::string proxy;
        bool allocates;
    } cases[] = {
        {"by name", "localhost", PJ_TURN_DEFAULT_TLS_NAME, "", true},
        {"by address, asked for the default name", "127.0.0.1", "localhost", "", true},
        {"by address, a certificate without the default name", "127.0.0.1", PJ_TURN_DEFAULT_TLS_NAME, "", false},
        {"by name through tinyproxy", "localhost", PJ_TURN_DEFAULT_TLS_NAME, "127.0.0.1:3128", true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        pj_turn_sock_cfg cfg;
        pj_turn_sock_cfg_default(&cfg);
        cfg.use_tls = PJ_TRUE;
        cfg.ca_pem = pem.c_str();
        cfg.tls_default_name = tc.defaultName;
        TurnClient c(nullptr, tc.host, PJ_TURN_TP_TCP, tc.proxy, "", &cfg);
        ASSERT_EQ(c.alloc("127.0.0.1", 443), PJ_SUCCESS);
        ASSERT_TRUE(c.runUntil([&] { return c.info().state == PJ_TURN_STATE_READY || c.destroyed(); }));
        EXPECT_EQ(c.info().state == PJ_TURN_STATE_READY, tc.allocates) << turn.log();
        if (tc.allocates && tc.proxy.empty()) {
            EXPECT_EQ(tcpOptions(443), (std::vector<std::pair<int, int>>{{32768, 1}}));
            pj_sockaddr peer;
            pj_sockaddr_init(pj_AF_INET(), &peer, "127.0.0.1", 3480);
            Child echo({"turnutils_peer", "-L", "127.0.0.1", "-p", "3480"}, dir / "peer.out");
            ASSERT_TRUE(waitListening("udp", "127.0.0.1", 3480));
            EXPECT_TRUE(c.echo("over tls", peer)) << turn.log();
        }
        if (!tc.allocates) {
            EXPECT_EQ(c.states.back(), PJ_TURN_STATE_DESTROYING);
        }
    }
    // The relay by address is asked for the default name; the suites go in their order, less
    // the three OpenSSL 3 lacks, then the renegotiation marker.
    const std::string byAddress = "turn.example\t";
    const std::string suites = "localhost\t0x009d,0x009c,0xc014,0x0084,0x0035,0xc013,0x002f,0x0041,0x00ff";
    const std::string hellos = stopCaptureShowing(capture, pcap, "-d tcp.port==443,tls -Y tls.handshake.type==1 -T fields "
                                                  "-e tls.handshake.extensions_server_name -e tls.handshake.ciphersuite",
                                                  {byAddress, suites});
    EXPECT_NE(hellos.find(byAddress), std::string::npos) << hellos;
    EXPECT_NE(hellos.find(suites), std::string::npos) << hellos;
}

// The traffic class of this process's UDP sockets (the TURN socket's), and their priorities.
std::vector<std::pair<int, int>> udpQos() {
    std::vector<std::pair<int, int>> found;
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0, tos = 0, prio = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
        len = sizeof(tos);
        getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
        len = sizeof(prio);
        getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, &len);
        found.emplace_back(tos >> 2, prio);
    }
    return found;
}

// The QoS of the relay's socket before it connects: a traffic type's DSCP, explicit values in
// its place, and a value that cannot be set ending the socket only when errors count. The
// ALLOCATE requests on the wire carry each socket's DSCP.
TEST(TurnSockPeer, AppliesQosBeforeConnectingAndEndsOnAFailureThatCounts) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("turn-sock-qos");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    const auto pcap = dir / "qos.pcap";
    Child capture = startCapture(dir, "udp dst port 3478", pcap);
    // tshark says it captures a little before it does: a probe datagram, sent again until the
    // file holds it, shows that the ALLOCATE requests will be seen.
    {
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(3478);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool seen = false;
        for (int i = 0; i < 150 && !seen; ++i) {
            ::sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
            int st = -1;
            seen = run("tshark -r " + pcap.string() + " -T fields -e frame.number 2>/dev/null", &st).find('1') !=
                   std::string::npos;
            if (!seen) usleep(100'000);
        }
        ::close(probe);
        ASSERT_TRUE(seen) << capture.output();
    }
    std::set<std::string> dscpOnAllocate;
    struct Case {
        const char *name;
        pj_qos_type type;
        pj_uint8_t flags, dscp;
        pj_bool_t ignoreError;
        bool allocates;
        int dscpSeen, prioSeen;
    } cases[] = {
        {"best effort", PJ_QOS_TYPE_BEST_EFFORT, 0, 0, PJ_FALSE, true, 0, 0},
        {"voice", PJ_QOS_TYPE_VOICE, 0, 0, PJ_FALSE, true, 46, 6},
        {"video", PJ_QOS_TYPE_VIDEO, 0, 0, PJ_FALSE, true, 34, 5},
        {"explicit over the type", PJ_QOS_TYPE_VOICE, PJ_QOS_PARAM_HAS_DSCP | PJ_QOS_PARAM_HAS_SO_PRIO, 10, PJ_FALSE,
         true, 10, 3},
        {"DSCP 64 counted", PJ_QOS_TYPE_BEST_EFFORT, PJ_QOS_PARAM_HAS_DSCP, 64, PJ_FALSE, false, 0, 0},
        {"DSCP 64 ignored", PJ_QOS_TYPE_BEST_EFFORT, PJ_QOS_PARAM_HAS_DSCP, 64, PJ_TRUE, true, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        pj_turn_sock_cfg cfg;
        pj_turn_sock_cfg_default(&cfg);
        cfg.qos_type = k.type;
        cfg.qos_params.flags = k.flags;
        cfg.qos_params.dscp_val = k.dscp;
        cfg.qos_params.so_prio = 3;
        cfg.qos_ignore_error = k.ignoreError;
        TurnClient c(nullptr, "", PJ_TURN_TP_UDP, "", "", &cfg);
        ASSERT_EQ(c.alloc("127.0.0.1", 3478), PJ_SUCCESS);
        ASSERT_TRUE(c.runUntil([&] { return c.info().state == PJ_TURN_STATE_READY || c.destroyed(); }));
        EXPECT_EQ(c.info().state == PJ_TURN_STATE_READY, k.allocates) << turn.log();
        if (!k.allocates) continue;
        EXPECT_EQ(udpQos(), (std::vector<std::pair<int, int>>{{k.dscpSeen, k.prioSeen}}));
        dscpOnAllocate.insert(std::to_string(k.dscpSeen));
    }
    // ALLOCATE requests (STUN type 0x0003) with their DSCP, one value a line.
    const std::string seen = stopCaptureShowing(capture, pcap, "-Y 'stun.type == 0x0003' -T fields -e ip.dsfield.dscp",
                                                {"\n46\n", "\n34\n", "\n10\n"});
    std::set<std::string> values;
    std::istringstream lines(seen);
    for (std::string v; std::getline(lines, v);) {
        if (!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit)) values.insert(v);
    }
    EXPECT_EQ(values, dscpOnAllocate) << seen;
}
