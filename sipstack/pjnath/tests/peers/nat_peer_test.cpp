// The STUN session against coturn, directly and through the pseudo-TLS front end; the
// test peers themselves told good from bad by standard clients; the two-NAT topology.
// Each test runs in a network namespace of its own (in_netns), so 443 and 3478 are ours.
#include <pjnath/errno.h>
#include <pjnath/stun_session.h>

#include "nat_peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

using namespace natpeers;

namespace {

// A STUN session over one UDP or TCP socket, polled until its request completes.
class StunClient {
public:
    // A TCP socket connects here and keeps the outcome for connected() instead of failing; a UDP
    // socket stays unconnected and names its destination on each send.
    StunClient(int type, const std::string &server, int port) : reliable_(type == SOCK_STREAM) {
        pj_sockaddr_init(AF_INET, &server_, server, static_cast<unsigned>(port));
        fd_ = ::socket(AF_INET, type, 0);
        if (reliable_) connected_ = ::connect(fd_, &server_.addr, sizeof(sockaddr_in)) == 0;
        pj_stun_config cfg;
        cfg.timer_heap = &heap_;
        cfg.rto_msec = 300;
        pj_stun_session::Callbacks cb;
        cb.on_send_msg = [this](pj_stun_session &, void *, std::span<const std::uint8_t> pkt, const pj_sockaddr &dst) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE
            // would end the whole test program.
            ssize_t n = reliable_ ? ::send(fd_, pkt.data(), pkt.size(), MSG_NOSIGNAL)
                                  : ::sendto(fd_, pkt.data(), pkt.size(), 0, &dst.addr, sizeof(sockaddr_in));
            return n == ssize_t(pkt.size()) ? PJ_SUCCESS : pj_get_netos_error();
        };
        cb.on_request_complete = [this](pj_stun_session &, pj_status_t st, void *, const pj_stun_msg &,
                                        const pj_stun_msg *res, const pj_sockaddr *) {
            // Setting the status is what ends the loop in transact(). The message is copied for
            // use after the callback; when none comes, the previous response stays, so look at the
            // status first.
            status = st;
            if (res) response = *res;
        };
        session_ = std::make_unique<pj_stun_session>(cfg, "test", cb, true);
    }
    ~StunClient() {
        // The session goes first because its send callback writes to this socket.
        session_.reset();
        ::close(fd_);
    }
    int fd() const { return fd_; }
    bool connected() const { return connected_ || !reliable_; }
    void credential(const std::string &user, const std::string &password) {
        pj_stun_auth_cred cred;
        cred.type = pj_stun_auth_type::LongTerm;
        cred.username = user;
        cred.password = password;
        session_->set_credential(cred);
    }
    // Sends the request and handles what arrives until it completes (at most ~10 s).
    pj_status_t transact(const pj_stun_msg &request) {
        // Clears the result of an earlier request on the same client, which would otherwise end
        // the loop before the new one is answered.
        status.reset();
        pj_status_t st = session_->send_msg(request, nullptr, server_, reliable_);
        if (st != PJ_SUCCESS) return st;
        for (int i = 0; i < 1000 && !status; ++i) {
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 10) > 0) readSome();
            // Nothing else drives the timers: without this call in each round no retransmission
            // would go out and the session could not time out by itself.
            heap_.poll();
        }
        // An empty status means that neither an answer nor the session's own timeout came within
        // the rounds above.
        return status.value_or(PJ_ETIMEDOUT);
    }
    std::optional<pj_status_t> status;
    std::optional<pj_stun_msg> response;

private:
    void readSome() {
        std::uint8_t chunk[4096];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        // A close by the other end and a read error both end the transaction as a connection
        // reset.
        if (n <= 0) {
            status = PJ_STATUS_FROM_OS(ECONNRESET);
            return;
        }
        // A datagram holds a whole message, so it goes straight to the session without buffering.
        if (!reliable_) {
            session_->on_rx_pkt({chunk, static_cast<std::size_t>(n)}, PJ_STUN_IS_DATAGRAM, nullptr, server_);
            return;
        }
        // A TCP read may end inside a message or hold several, so bytes collect here. Each
        // consumed message is cut from the front; the loop stops when less than a header is left,
        // the session reports the length error or nothing was used. If a read brings one whole
        // message and 30 bytes of the next, those 30 wait for the following read.
        stream_.insert(stream_.end(), chunk, chunk + n);
        unsigned used = 0;
        while (stream_.size() >= PJ_STUN_HEADER_SIZE &&
               session_->on_rx_pkt(stream_, 0, nullptr, server_, &used) != PJNATH_EINSTUNMSGLEN && used > 0) {
            stream_.erase(stream_.begin(), stream_.begin() + used);
            used = 0;
        }
    }

    bool reliable_;
    int fd_ = -1;
    bool connected_ = false;
    pj_sockaddr server_{};
    pj_timer_heap_t heap_{pj::SystemClock::instance()};
    std::unique_ptr<pj_stun_session> session_;
    std::vector<std::uint8_t> stream_;
};

CoturnConfig withoutTls() {
    CoturnConfig cfg;
    cfg.tlsPort = 0;
    return cfg;
}

// The transport is given as an IP protocol number; 17 is UDP, the kind of relayed address the
// tests ask for.
pj_stun_msg allocateRequest(std::uint8_t transport = 17) {
    pj_stun_msg m = pj_stun_msg_create(PJ_STUN_ALLOCATE_METHOD, PJ_STUN_REQUEST_CLASS);
    m.add_uint(PJ_STUN_ATTR_REQ_TRANSPORT, transport);
    return m;
}

// The 52 bytes every relay connection opens with.
std::vector<std::uint8_t> pseudoHello() {
    std::vector<std::uint8_t> h = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x29, 0x03, 0x01, 0xaa, 0xbb, 0xcc, 0xdd};
    // Writes the decimal digits of i as two hex digits: 9 gives 0x09, 10 gives 0x10 and 28 gives 2
    // * 16 + 8 = 0x28. With 15 bytes before and 9 after, these 28 make up the 52.
    for (int i = 1; i <= 28; ++i) h.push_back(static_cast<std::uint8_t>((i / 10) * 16 + i % 10));
    for (int b : {0x00, 0x00, 0x02, 0x00, 0x18, 0x01, 0x00, 0x00, 0x00}) h.push_back(static_cast<std::uint8_t>(b));
    return h;
}

// What arrives within `ms` after the last byte, in the reads it came in; stops at the close.
std::vector<std::size_t> readBursts(int fd, int ms, std::vector<std::uint8_t> *all, bool *closed) {
    std::vector<std::size_t> reads;
    *closed = false;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // The timeout starts anew after each read, so it measures silence and not total time.
        // Returning here leaves *closed false, which tells a quiet line from a closed one.
        if (::poll(&pfd, 1, ms) <= 0) return reads;
        // One recv counts as one burst, so the buffer must be larger than any answer whose reads
        // are counted; the tests expect at most 84 bytes. Two writes that arrive before the recv
        // count as one.
        std::uint8_t buf[512];
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
            *closed = true;
            return reads;
        }
        reads.push_back(static_cast<std::size_t>(n));
        all->insert(all->end(), buf, buf + n);
    }
}

// Sends a hello (the intact one by default) and answers what came back before the line
// went quiet or closed.
struct HelloAnswer {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> reads;
    bool closed = false;
};
HelloAnswer sayHello(int fd, std::vector<std::uint8_t> hello = pseudoHello(), int quietMs = 300) {
    HelloAnswer a;
    // A failed or short send gives an empty answer that is not marked closed, so it cannot pass
    // for a refusal, where closed is set.
    if (::send(fd, hello.data(), hello.size(), 0) != ssize_t(hello.size())) return a;
    a.reads = readBursts(fd, quietMs, &a.bytes, &a.closed);
    return a;
}

}  // namespace

TEST(CoturnPeer, AuthenticatedAllocatePassesTheChallengeOverUdpAndTcp) {
    KST_SKIP_WITHOUT_NETNS();
    Coturn turn(scratch("coturn"));
    ASSERT_TRUE(turn.ready()) << turn.log();
    // The same account and port are used over both transports, with a new socket and session for
    // each.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
        StunClient c(type, "127.0.0.1", 3478);
        ASSERT_TRUE(c.connected());
        c.credential("alice", "secret");
        ASSERT_EQ(c.transact(allocateRequest()), PJ_SUCCESS) << pj::errorText(c.status.value_or(0)) << turn.log();
        const pj_stun_attr *relayed = c.response->find(PJ_STUN_ATTR_XOR_RELAYED_ADDR);
        // Stops here if the attribute is missing, because the lines below dereference it.
        ASSERT_NE(relayed, nullptr);
        EXPECT_EQ(pj_sockaddr_print(&relayed->addr), "127.0.0.1");
        EXPECT_GE(pj_sockaddr_get_port(&relayed->addr), 49160u);
        EXPECT_LE(pj_sockaddr_get_port(&relayed->addr), 49200u);
    }
    // A wrong password answers the challenge once and ends with its 401.
    StunClient wrong(SOCK_DGRAM, "127.0.0.1", 3478);
    wrong.credential("alice", "guess");
    EXPECT_EQ(wrong.transact(allocateRequest()), PJ_STATUS_FROM_STUN_CODE(401));
    // The TLS port completes a handshake with a standard client.
    int st = -1;
    // Empty input lets s_client finish once the handshake is done instead of waiting for the
    // terminal. The status starts at -1, so it can only be 0 if the command reported it.
    run("openssl s_client -connect 127.0.0.1:5349 -brief </dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
}

TEST(PtlsShimPeer, AnswersAnIntactHelloAndClosesOnAChangedByte) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("shim");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    PtlsShim shim(dir, 443, 3478);
    ASSERT_TRUE(shim.ready()) << shim.log();

    // Intact: 84 bytes starting 0x16, then STUN over the same connection reaches coturn.
    StunClient c(SOCK_STREAM, "127.0.0.1", 443);
    ASSERT_TRUE(c.connected());
    // The hello goes over the client's own socket, past its session. Its answer has to be read
    // completely here, or the 84 bytes would land in front of the first STUN response in the
    // stream buffer.
    HelloAnswer answer = sayHello(c.fd());
    ASSERT_EQ(answer.bytes.size(), 84u);
    EXPECT_EQ(answer.bytes[0], 0x16);
    EXPECT_FALSE(answer.closed);
    c.credential("alice", "secret");
    EXPECT_EQ(c.transact(allocateRequest()), PJ_SUCCESS) << shim.log();

    // One byte changed anywhere: no answer, the connection closes.
    for (std::size_t at : {0u, 13u, 51u}) {
        // Every changed byte needs a new connection, since the refusal closes the one it came on.
        StunClient bad(SOCK_STREAM, "127.0.0.1", 443);
        auto changed = pseudoHello();
        // Flips the lowest bit, so 0x16 at position 0 becomes 0x17. The positions are the first
        // byte, one near the start and the last of the 52.
        changed[at] ^= 0x01;
        // Waits longer than the default 300 ms so that a slow close is still seen; running into
        // silence would leave closed false.
        HelloAnswer refused = sayHello(bad.fd(), changed, 2000);
        EXPECT_TRUE(refused.bytes.empty()) << at;
        EXPECT_TRUE(refused.closed) << at;
    }
}

TEST(PtlsShimPeer, SwitchesShapeTheAnswer) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("shim-switches");
    // The expected length, first byte and number of reads of the answer. Each switch changes one
    // of them and leaves the others as in the first case.
    struct Case {
        std::vector<std::string> switches;
        std::size_t length;
        std::uint8_t first;
        std::size_t reads;
    } cases[] = {
        {{}, 84, 0x16, 1},
        {{"--answer-len", "83"}, 83, 0x16, 1},
        {{"--first-byte", "0x15"}, 84, 0x15, 1},
        {{"--split"}, 84, 0x16, 2},
    };
    // The four cases listen on 443 to 446, so none has to bind a port that the one before has just
    // given up. No coturn runs, as only the answer to the hello is examined.
    int port = 443;
    for (const Case &c : cases) {
        PtlsShim shim(dir, port++, 3478, c.switches);
        ASSERT_TRUE(shim.ready()) << shim.log();
        StunClient client(SOCK_STREAM, "127.0.0.1", shim.port());
        HelloAnswer answer = sayHello(client.fd());
        EXPECT_EQ(answer.bytes.size(), c.length);
        // The check for an empty answer makes a silent front end a plain mismatch instead of a
        // read past the end.
        EXPECT_EQ(answer.bytes.empty() ? 0 : answer.bytes[0], c.first);
        EXPECT_EQ(answer.reads.size(), c.reads);
    }
}

TEST(PtlsShimPeer, AddsTheNodeIdToAllocateSuccessesWithValidIntegrity) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("shim-nodeid");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    // With --udp the front end takes datagrams on the same port, so both transports can be tried
    // against one instance.
    PtlsShim shim(dir, 443, 3478, {"--node-id", "4242", "--udp"});
    ASSERT_TRUE(shim.ready()) << shim.log();
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
        StunClient c(type, "127.0.0.1", 443);
        // Only a TCP connection opens with the hello; over UDP the first packet is already STUN.
        if (type == SOCK_STREAM) {
            ASSERT_EQ(sayHello(c.fd()).bytes.size(), 84u);
        }
        c.credential("alice", "secret");
        // The session drops successes whose integrity fails: completing proves it holds.
        ASSERT_EQ(c.transact(allocateRequest()), PJ_SUCCESS) << shim.log();
        const pj_stun_attr *node = c.response->find(X_TURN_NODEID);
        ASSERT_NE(node, nullptr);
        // The value given with --node-id above, carried in a response that coturn itself wrote
        // without it.
        EXPECT_EQ(node->value, 4242u);
        EXPECT_NE(c.response->find(PJ_STUN_ATTR_FINGERPRINT), nullptr);
    }
}

TEST(PtlsShimPeer, HoldsBackChannelDataPaddingWhenAsked) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("shim-padding");
    Coturn turn(dir, withoutTls());
    ASSERT_TRUE(turn.ready()) << turn.log();
    for (bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held back" : "in one piece");
        // The second round listens on another port, so it does not depend on 443 being free again
        // right after the first.
        PtlsShim shim(dir, hold ? 444 : 443, 3478, hold ? std::vector<std::string>{"--hold-padding"} : std::vector<std::string>{});
        ASSERT_TRUE(shim.ready()) << shim.log();
        StunClient c(SOCK_STREAM, "127.0.0.1", shim.port());
        ASSERT_EQ(sayHello(c.fd()).bytes.size(), 84u);
        c.credential("alice", "secret");
        ASSERT_EQ(c.transact(allocateRequest()), PJ_SUCCESS);
        // Copied out now because the channel binding below replaces the stored response.
        pj_sockaddr relayed = c.response->find(PJ_STUN_ATTR_XOR_RELAYED_ADDR)->addr;

        // A peer on loopback sends 5 bytes to the relayed address over a bound channel.
        int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
        pj_sockaddr peerAddr;
        // Port 0 lets the system choose; getsockname then tells the real port, which the channel
        // binding must name for the peer's packets to travel over the channel.
        pj_sockaddr_init(AF_INET, &peerAddr, "127.0.0.1", 0);
        ASSERT_EQ(::bind(peer, &peerAddr.addr, sizeof(sockaddr_in)), 0);
        socklen_t len = sizeof(sockaddr_in);
        getsockname(peer, &peerAddr.addr, &len);
        pj_stun_msg bind = pj_stun_msg_create(PJ_STUN_CHANNEL_BIND_METHOD, PJ_STUN_REQUEST_CLASS);
        bind.add_uint(PJ_STUN_ATTR_CHANNEL_NUMBER, 0x4001);
        bind.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, peerAddr);
        // The binding goes over the connection that made the allocation, as it applies to that
        // allocation only.
        ASSERT_EQ(c.transact(bind), PJ_SUCCESS);
        const std::uint8_t five[] = {1, 2, 3, 4, 5};
        ASSERT_EQ(::sendto(peer, five, sizeof(five), 0, &relayed.addr, sizeof(sockaddr_in)), 5);
        ::close(peer);

        std::vector<std::uint8_t> data;
        bool closed = false;
        // Read from the socket directly, since the session handles STUN messages and would hide
        // how the bytes were split. Padding held back longer than 300 ms would be missed.
        auto reads = readBursts(c.fd(), 300, &data, &closed);
        ASSERT_EQ(data.size(), 12u);  // header, five bytes, three of padding
        EXPECT_EQ(data[0], 0x40);
        // The length field counts the five data bytes and leaves out the padding.
        EXPECT_EQ(data[3], 5);
        // 4 + 5 = 9 bytes are padded to the next multiple of four, 12. Held back, the last three
        // arrive in a read of their own.
        EXPECT_EQ(reads, hold ? (std::vector<std::size_t>{9, 3}) : (std::vector<std::size_t>{12}));
    }
}

TEST(ProxyPeer, CurlTunnelsThroughTheNtlmProxyOnlyWithTheRightPassword) {
    KST_SKIP_WITHOUT_NETNS();
    auto dir = scratch("proxy");
    ASSERT_TRUE(makeCertificate(dir));
    // A local TLS server is the target behind the proxies, so the test needs nothing outside its
    // namespace.
    Child tls({"openssl", "s_server", "-accept", "127.0.0.1:443", "-cert", (dir / "cert.pem").string(), "-key",
               (dir / "key.pem").string(), "-www", "-quiet"},
              dir / "s_server.out");
    ASSERT_TRUE(waitListening("tcp", "127.0.0.1", 443));
    NtlmProxy ntlm(dir, 3128, "bob", "pw1");
    ASSERT_TRUE(ntlm.ready()) << ntlm.log();
    Tinyproxy open(dir / "open", 8888, {443});
    Tinyproxy basic(dir / "basic", 8889, {443}, "carol", "pw2");
    ASSERT_TRUE(open.ready() && basic.ready());

    struct Case {
        const char *what;
        std::string args;
        // The exit status of curl: 0 when the page came through the tunnel, 56 (failure receiving
        // data) when the proxy refused the CONNECT.
        int exit;
    } cases[] = {
        {"NTLM, right password", "--proxy-ntlm -U bob:pw1 -x http://127.0.0.1:3128", 0},
        {"NTLM, wrong password", "--proxy-ntlm -U bob:pw2 -x http://127.0.0.1:3128", 56},
        {"NTLM proxy, Basic offered", "--proxy-basic -U bob:pw1 -x http://127.0.0.1:3128", 56},
        {"tinyproxy without authentication", "-x http://127.0.0.1:8888", 0},
        {"tinyproxy with Basic, no credentials", "-x http://127.0.0.1:8889", 56},
        {"tinyproxy with Basic, right password", "--proxy-basic -U carol:pw2 -x http://127.0.0.1:8889", 0},
    };
    for (const Case &c : cases) {
        int st = -1;
        // An https address makes curl ask the proxy for a tunnel. -k accepts the certificate made
        // for this test, so that a failure points to the proxy and not to the certificate.
        std::string out = run("curl -sS -k -o /dev/null --max-time 10 " + c.args + " https://127.0.0.1:443/ 2>&1", &st);
        EXPECT_EQ(st, c.exit) << c.what << ": " << out << ntlm.log();
    }
}

TEST(TwoNatPeer, BindingFromTheClientReturnsRouterAsAddress) {
    KST_SKIP_WITHOUT_NETNS();
    TwoNat net;
    ASSERT_TRUE(net.up()) << net.setupOutput();
    auto dir = scratch("two-nat");
    CoturnConfig cfg = withoutTls();
    cfg.ip = "203.0.113.2";
    cfg.netns = net.ns("srv");
    Coturn turn(dir, cfg);
    ASSERT_TRUE(turn.ready()) << turn.log();

    std::string out;
    // A standard client asks first, so a fault in the topology shows up apart from one in our own
    // session.
    EXPECT_EQ(net.exec("cli", "turnutils_stunclient -p 3478 203.0.113.2", &out), 0) << out;
    EXPECT_NE(out.find("203.0.113.10:"), std::string::npos) << out;

    // From here on the sockets opened by this thread belong to the client's side of the topology.
    ASSERT_TRUE(net.enter("cli"));
    {
        StunClient c(SOCK_DGRAM, "203.0.113.2", 3478);
        ASSERT_EQ(c.transact(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS)), PJ_SUCCESS);
        pj_sockaddr mapped;
        ASSERT_EQ(pj_stun_msg_get_mapped_addr(*c.response, &mapped), PJ_SUCCESS);
        EXPECT_EQ(pj_sockaddr_print(&mapped), "203.0.113.10");
        c.credential("alice", "secret");
        EXPECT_EQ(c.transact(allocateRequest()), PJ_SUCCESS);
    }
    // Blocked, the client reaches the relay but no longer router B (whose closed port
    // otherwise answers the connect with a reset).
    auto connectToRouterB = [] {
        // Non-blocking, so the poll below limits the wait to one second instead of the system's
        // much longer connect timeout.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        pj_sockaddr b;
        pj_sockaddr_init(AF_INET, &b, "203.0.113.20", 9);
        ::connect(fd, &b.addr, sizeof(sockaddr_in));
        pollfd pfd{fd, POLLOUT, 0};
        // Stays ETIMEDOUT when the poll sees nothing, which is the blocked case. Otherwise
        // SO_ERROR replaces it with the real outcome, such as ECONNREFUSED after a reset.
        int err = ETIMEDOUT;
        if (::poll(&pfd, 1, 1000) > 0) {
            socklen_t len = sizeof(err);
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        ::close(fd);
        return err;
    };
    // Checked before the block as well, so the timeout that follows is known to come from the
    // block and not from a path that never worked.
    EXPECT_EQ(connectToRouterB(), ECONNREFUSED);
    ASSERT_TRUE(net.block(true));
    EXPECT_EQ(connectToRouterB(), ETIMEDOUT);
    {
        StunClient c(SOCK_DGRAM, "203.0.113.2", 3478);
        EXPECT_EQ(c.transact(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS)), PJ_SUCCESS);
    }
    // The relay silent for 2 s: the first sends are lost, a retransmission gets through.
    {
        ASSERT_TRUE(net.silence(3478, 2));
        StunClient c(SOCK_DGRAM, "203.0.113.2", 3478);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.transact(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS)), PJ_SUCCESS);
        // With a first interval of 300 ms that doubles each time, sends fall at 0, 300, 900 and
        // 2100 ms, and the last is the first after the silence. The bound lies below 2 s because
        // the silence began a little before the clock was read.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    // The client's link down: nothing gets out; back up, the binding works again.
    ASSERT_TRUE(net.link(false));
    {
        StunClient c(SOCK_DGRAM, "203.0.113.2", 3478);
        // Any failure will do: the send may be refused at once or the request may run out of time.
        EXPECT_NE(c.transact(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS)), PJ_SUCCESS);
    }
    ASSERT_TRUE(net.link(true));
    StunClient c(SOCK_DGRAM, "203.0.113.2", 3478);
    EXPECT_EQ(c.transact(pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS)), PJ_SUCCESS);
}
