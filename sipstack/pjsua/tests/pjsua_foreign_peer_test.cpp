// The running user agent as a foreign SIP peer meets it: requests written by hand, sent over
// UDP and TCP from loopback sockets, and the answers read back off the wire.
#include <pjsua.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"

#include <arpa/inet.h>
#include <poll.h>

using namespace siptest;

namespace {

int gIncoming = 0;
bool gRing = false;  // incoming calls are left ringing instead of declined
bool gAnswer = false;  // incoming calls are answered 200 (pjsua_call_answer)
const pjsua_call_setting *gAnswerSetting = nullptr;  // answered with these settings (pjsua_call_answer2)
pj_status_t gAnswered = PJ_SUCCESS;
pjsua_call_id gLastIncoming = PJSUA_INVALID_ID;
int branches = 0;  // each request a new branch, unless its Via is given

// A peer on its own socket: 127.0.0.1 or another loopback address, a free port.
class RawPeer {
public:
    RawPeer(const char *address, int type) {
        fd_ = ::socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        host_ = address;
        port_ = ntohs(a.sin_port);
    }
    ~RawPeer() { ::close(fd_); }
    void write(const std::string &text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // A write that may meet a connection the agent already closed.
    void writeMaybe(const std::string &text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // True once the agent closed the connection, polling it meanwhile; what came before is kept.
    bool closedByAgent() {
        for (int i = 0; i < 500; ++i) {
            pjsua_handle_events(10);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return true;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }
    const std::string &unread() const { return pending_; }
    // The text of the answer answer() returned last.
    const std::string &lastAnswer() const { return lastAnswer_; }
    bool connectTo(int port) {
        sockaddr_in to = loopback(port);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    }
    void send(const std::string &text, int port) {
        sockaddr_in to = loopback(port);
        ASSERT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(text.size()));
    }
    // The next message, polling the user agent meanwhile; empty after about two seconds.
    std::string receive() {
        for (int i = 0; i < 200; ++i) {
            if (std::size_t size = 0; pjsip_find_msg(pending_, false, &size) == PJ_SUCCESS) {
                std::string msg = pending_.substr(0, size);
                pending_.erase(0, size);
                return msg;
            }
            pjsua_handle_events(10);
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
            if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
        }
        return {};
    }
    // The next final answer's status line and headers; a default message when none came.
    pjsip_msg finalAnswer() { return answer(200); }
    // The next answer with a code of at least `from`, to a request of the method when one is given.
    pjsip_msg answer(int from, std::string_view method = {}) {
        for (int i = 0; i < 8; ++i) {
            std::string text = receive();
            pjsip_msg msg;
            if (text.empty()) break;
            // An answer to a malformed request echoes the malformed headers: only its status line counts then.
            pjsip_parse_msg(text, msg);
            if (msg.type != PJSIP_RESPONSE_MSG || msg.res.code < from) continue;
            const auto *cseq = msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ);
            if (method.empty() || (cseq && cseq->method.name == method)) {
                lastAnswer_ = text;
                return msg;
            }
        }
        return {};
    }
    const std::string &host() const { return host_; }
    int port() const { return port_; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    int fd_ = -1;
    std::string host_;
    int port_ = 0;
    std::string pending_;
    std::string lastAnswer_;
};

// A request as a foreign peer writes it; each part can be replaced.
struct Request {
    std::string method = "OPTIONS";
    std::string uri;
    std::string version = "SIP/2.0";
    std::string via;  // the value; filled from the peer when empty
    std::string callId = "call-1@peer";
    std::string cseq;  // filled from the method when empty
    std::string extra;  // further header lines, each ending in CRLF
    std::string toTag;
    std::string from;  // the From value; the peer's own when empty
    std::string to;    // the To value; the Request-URI (with toTag) when empty
    std::string contentType;
    std::string body;

    std::string text(const RawPeer &peer, int uaPort, const char *transport = "UDP") const {
        std::string target = uri.empty() ? "sip:ua@127.0.0.1:" + std::to_string(uaPort) : uri;
        std::string top = via.empty() ? std::string("SIP/2.0/") + transport + " " + peer.host() + ":" +
                                            std::to_string(peer.port()) + ";branch=z9hG4bK-" + std::to_string(++branches)
                                      : via;
        return method + " " + target + " " + version + "\r\nVia: " + top + "\r\nMax-Forwards: 70\r\n" +
               "From: " + (from.empty() ? "<sip:peer@" + peer.host() + ">;tag=peer-tag" : from) + "\r\nTo: " +
               (to.empty() ? "<" + target + ">" + (toTag.empty() ? "" : ";tag=" + toTag) : to) +
               "\r\nCall-ID: " + callId + "\r\nCSeq: " + (cseq.empty() ? "1 " + method : cseq) + "\r\n" + extra +
               (contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

std::string headerValue(const pjsip_msg &msg, pjsip_hdr_e type) {
    const pjsip_hdr *h = msg.find_hdr(type);
    if (!h) return {};
    std::string line;
    pjsip_hdr_print(*h, line);
    return line.substr(line.find(':') + 2, line.size() - line.find(':') - 4);
}

std::string toTagOf(const pjsip_msg &msg) {
    const auto *to = msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
    const pjsip_param *tag = to ? pjsip_param_find(to->params, "tag") : nullptr;
    return tag ? tag->value : std::string();
}

class ForeignPeer : public ::testing::Test {
protected:
    void SetUp() override {
        gIncoming = 0;
        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        pjsua_config cfg;
        pjsua_config_default(&cfg);
        // Incoming calls are declined, as the call manager does when it takes none.
        gRing = false;
        gAnswer = false;
        gAnswerSetting = nullptr;
        cfg.cb.on_incoming_call = [](pjsua_acc_id, pjsua_call_id id, pjsip_rx_data *) {
            ++gIncoming;
            gLastIncoming = id;
            if (gAnswer) gAnswered = pjsua_call_answer2(id, gAnswerSetting, 200, nullptr, nullptr);
            else if (!gRing) pjsua_call_hangup(id, 0, nullptr, nullptr);
        };
        ASSERT_EQ(initPolledAgent(cfg), PJ_SUCCESS);
        for (int attempt = 0; attempt < 5 && udpPort == 0; ++attempt) {
            pjsua_transport_config udp = loopbackTransport(static_cast<unsigned>(freePort()));
            if (pjsua_transport_create(PJSIP_TRANSPORT_UDP, &udp, nullptr) == PJ_SUCCESS) udpPort = static_cast<int>(udp.port);
        }
        ASSERT_NE(udpPort, 0);
        pjsua_transport_config tcp = loopbackTransport();
        ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_TCP, &tcp, nullptr), PJ_SUCCESS);
        for (pjsip_tpfactory *f : pjsip_endpt_get_tpmgr(pjsua_get_pjsip_endpt())->factories)
            if (f->type == PJSIP_TRANSPORT_TCP) tcpPort = f->addr_name.port;
        ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
    }
    void TearDown() override { pjsua_destroy(); }

    // Sends the request over UDP and returns the final answer.
    pjsip_msg ask(RawPeer &peer, const Request &r) {
        peer.send(r.text(peer, udpPort), udpPort);
        return peer.finalAnswer();
    }

    int udpPort = 0;
    int tcpPort = 0;
};

}  // namespace

TEST_F(ForeignPeer, RequestsAreAnsweredOrRefusedWithTheRightCode) {
    struct Case {
        const char *what;
        Request request;
        int code;
        pjsip_hdr_e header;  // a header the answer must carry (OTHER: none)
        const char *headerHas;
    };
    auto with = [](auto change) {
        Request r;
        change(r);
        return r;
    };
    const Case cases[] = {
        {"plain OPTIONS", Request{}, 200, pjsip_hdr_e::OTHER, ""},
        {"Call-ID of every word character", with([](Request &r) { r.callId = "a<b>\"c\"(d)/e[f]{g}?h:i\\j@host"; }), 200,
         pjsip_hdr_e::CALL_ID, "a<b>\"c\"(d)/e[f]{g}?h:i\\j@host"},
        {"user part with ? and /", with([](Request &r) { r.uri = "sip:a?b/c;d=e@127.0.0.1"; }), 200, pjsip_hdr_e::OTHER, ""},
        {"Max-Forwards given twice alike", with([](Request &r) { r.extra = "Max-Forwards: 70\r\n"; }), 200,
         pjsip_hdr_e::OTHER, ""},
        {"Call-ID given twice", with([](Request &r) { r.extra = "Call-ID: other@peer\r\n"; }), 400, pjsip_hdr_e::CALL_ID,
         "call-1@peer"},
        {"CSeq given twice", with([](Request &r) { r.extra = "CSeq: 2 OPTIONS\r\n"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"From given twice", with([](Request &r) { r.extra = "From: <sip:other@peer>;tag=x\r\n"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"To given twice", with([](Request &r) { r.extra = "To: <sip:other@127.0.0.1>\r\n"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"Max-Forwards given twice", with([](Request &r) { r.extra = "Max-Forwards: 10\r\n"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"Content-Length given twice", with([](Request &r) { r.extra = "Content-Length: 5\r\n"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"malformed Expires", with([](Request &r) { r.extra = "Expires: soon\r\n"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"another SIP version", with([](Request &r) { r.version = "SIP/3.0"; }), 505, pjsip_hdr_e::OTHER, ""},
        {"CSeq method of another request", with([](Request &r) { r.cseq = "1 INVITE"; }), 400, pjsip_hdr_e::OTHER, ""},
        {"option tag required", with([](Request &r) { r.extra = "Require: 100rel, foo\r\n"; }), 420,
         pjsip_hdr_e::UNSUPPORTED, "100rel, foo"},
        {"tel: Request-URI", with([](Request &r) { r.uri = "tel:+15551234"; }), 416, pjsip_hdr_e::OTHER, ""},
        {"method not handled", with([](Request &r) { r.method = "MESSAGE"; }), 405, pjsip_hdr_e::ALLOW, "INVITE"},
        {"BYE outside a call", with([](Request &r) { r.method = "BYE"; r.toTag = "x"; }), 481, pjsip_hdr_e::OTHER, ""},
    };
    RawPeer peer("127.0.0.1", SOCK_DGRAM);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pjsip_msg answer = ask(peer, c.request);
        EXPECT_EQ(answer.res.code, c.code) << answer.res.reason;
        if (c.header != pjsip_hdr_e::OTHER) {
            EXPECT_NE(headerValue(answer, c.header).find(c.headerHas), std::string::npos);
        }
    }
}

TEST_F(ForeignPeer, BadRequestNamesTheFault) {
    RawPeer peer("127.0.0.1", SOCK_DGRAM);
    Request r;
    r.extra = "Call-ID: other@peer\r\n";
    pjsip_msg answer = ask(peer, r);
    EXPECT_EQ(answer.res.code, 400);
    EXPECT_NE(answer.res.reason.find("conflicting Call-ID"), std::string::npos) << answer.res.reason;
}

TEST_F(ForeignPeer, ReusedBranchFromAnotherHostIsANewTransaction) {
    RawPeer first("127.0.0.1", SOCK_DGRAM);
    RawPeer second("127.0.0.2", SOCK_DGRAM);
    Request invite;
    invite.method = "INVITE";
    invite.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(first.port()) + ";branch=z9hG4bK-shared";
    EXPECT_EQ(ask(first, invite).res.code, 603);
    invite.via = "SIP/2.0/UDP 127.0.0.2:" + std::to_string(second.port()) + ";branch=z9hG4bK-shared";
    invite.callId = "call-2@other-host";
    pjsip_msg answer = ask(second, invite);
    EXPECT_EQ(answer.res.code, 603);
    EXPECT_EQ(headerValue(answer, pjsip_hdr_e::CALL_ID), "call-2@other-host");
    EXPECT_EQ(gIncoming, 2);
}

TEST_F(ForeignPeer, RequestsOfOlderPeersAreMatchedByTheirHeaders) {
    // Without a branch, and with one lacking the magic cookie.
    for (auto [branch, callId] : {std::pair{"", "no-branch"}, std::pair{";branch=1234", "no-cookie"}}) {
        SCOPED_TRACE(callId);
        gIncoming = 0;
        RawPeer peer("127.0.0.1", SOCK_DGRAM);
        Request invite;
        invite.method = "INVITE";
        invite.callId = callId;
        invite.via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + branch;
        pjsip_msg answer = ask(peer, invite);
        ASSERT_EQ(answer.res.code, 603);
        // The retransmission is answered again by the same transaction, not taken for a new call.
        pjsip_msg again = ask(peer, invite);
        EXPECT_EQ(again.res.code, 603);
        EXPECT_EQ(toTagOf(again), toTagOf(answer));
        EXPECT_EQ(gIncoming, 1);
        Request options;
        options.via = invite.via;
        options.callId = invite.callId + "-options";
        EXPECT_EQ(ask(peer, options).res.code, 200);
    }
}

TEST_F(ForeignPeer, StreamFramingReadsFoldedAndZeroPaddedLengths) {
    RawPeer peer("127.0.0.1", SOCK_STREAM);
    ASSERT_TRUE(peer.connectTo(tcpPort));
    auto withLength = [&](const std::string &callId, const std::string &lengthLine, const std::string &body) {
        Request r;
        r.callId = callId;
        std::string text = r.text(peer, tcpPort, "TCP");
        text.replace(text.find("Content-Length: 0\r\n"), 19, lengthLine);
        return text + body;
    };
    // Both messages in one write: the first must be framed right for the second to be found.
    std::string text = withLength("folded", "Content-Length:\r\n   4\r\n", "abcd") +
                       withLength("zeros", "Content-Length: 000000000000000004\r\n", "wxyz");
    peer.write(text);
    // Each is read whole and answered (415: their bodies are of no type we read).
    for (const char *callId : {"folded", "zeros"}) {
        pjsip_msg answer = peer.finalAnswer();
        EXPECT_EQ(answer.res.code, 415) << callId;
        EXPECT_EQ(headerValue(answer, pjsip_hdr_e::CALL_ID), callId);
    }
}

// Faults in the headers a response must echo are named in the 400; another SIP version, in
// the start line or the top Via, is answered 505. Over UDP and over TCP.
TEST_F(ForeignPeer, MalformedEchoedHeadersAndOtherVersionsAreAnswered) {
    auto with = [](auto change) {
        Request r;
        change(r);
        return r;
    };
    const struct {
        const char *what;
        Request request;
        int code;
        const char *reasonHas;
    } cases[] = {
        {"CSeq without number", with([](Request &r) { r.cseq = "x OPTIONS"; }), 400, "CSeq"},
        {"From without closing bracket", with([](Request &r) { r.from = "<sip:peer@127.0.0.1;tag=a"; }), 400, "From"},
        {"To of a bad URI", with([](Request &r) { r.to = "<sip:>"; }), 400, "To"},
        {"start line of SIP/3.0", with([](Request &r) { r.version = "SIP/3.0"; }), 505, ""},
        {"SIP/3.0 top Via and a bad CSeq", with([](Request &r) { r.via = "3.0"; r.cseq = "x OPTIONS"; }), 505, ""},
    };
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        RawPeer peer("127.0.0.1", type);
        const bool stream = type == SOCK_STREAM;
        if (stream) ASSERT_TRUE(peer.connectTo(tcpPort));
        const int port = stream ? tcpPort : udpPort;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stream ? " over TCP" : " over UDP"));
            Request r = c.request;
            if (r.via == "3.0")
                r.via = std::string("SIP/3.0/") + (stream ? "TCP " : "UDP ") + peer.host() + ":" +
                        std::to_string(peer.port()) + ";branch=z9hG4bK-v3-" + std::to_string(++branches);
            const std::string text = r.text(peer, port, stream ? "TCP" : "UDP");
            if (stream) peer.write(text);
            else peer.send(text, port);
            pjsip_msg answer = peer.finalAnswer();
            EXPECT_EQ(answer.res.code, c.code) << answer.res.reason;
            EXPECT_NE(answer.res.reason.find(c.reasonHas), std::string::npos) << answer.res.reason;
            if (!r.cseq.empty()) {
                // The peer matches the answer by its CSeq, echoed as written.
                EXPECT_NE(peer.lastAnswer().find("\r\nCSeq: " + r.cseq + "\r\n"), std::string::npos) << peer.lastAnswer();
            }
        }
    }
}

// Datagrams up to 65,535 bytes are taken; a stream request larger than the receive buffer is
// answered 513 and the connection ends, so no byte of it is read as a message of its own.
TEST_F(ForeignPeer, LargeDatagramsAndOversizedStreamRequests) {
    Request big;
    big.callId = "big@peer";
    big.contentType = "text/plain";
    big.body = std::string(30000, 'p');
    RawPeer udp("127.0.0.1", SOCK_DGRAM);
    pjsip_msg answer = ask(udp, big);
    EXPECT_EQ(answer.res.code, 415) << answer.res.reason;  // read whole; a text body is not ours to read
    EXPECT_EQ(headerValue(answer, pjsip_hdr_e::CALL_ID), "big@peer");

    // A head that never ends within the buffer.
    big.contentType.clear();
    big.body.clear();
    big.extra = "X-Padding: " + std::string(30000, 'p') + "\r\n";
    {
        RawPeer tcp("127.0.0.1", SOCK_STREAM);
        ASSERT_TRUE(tcp.connectTo(tcpPort));
        std::string text = big.text(tcp, tcpPort, "TCP");
        tcp.writeMaybe(text.substr(0, text.find("\r\n\r\n")));
        pjsip_msg first = tcp.finalAnswer();
        EXPECT_EQ(first.res.code, 513) << first.res.reason;
        EXPECT_EQ(headerValue(first, pjsip_hdr_e::CALL_ID), "big@peer");
        EXPECT_TRUE(tcp.closedByAgent());
    }
    // A body longer than the buffer that carries a request of its own past the buffer's end.
    RawPeer tcp("127.0.0.1", SOCK_STREAM);
    ASSERT_TRUE(tcp.connectTo(tcpPort));
    Request hidden;
    hidden.callId = "hidden@peer";
    const std::string inner = hidden.text(tcp, tcpPort, "TCP");
    Request carrier;
    carrier.callId = "carrier@peer";
    carrier.contentType = "text/plain";
    carrier.body = std::string(30000 - inner.size(), 'x');
    std::string text = carrier.text(tcp, tcpPort, "TCP");
    const std::size_t cut = PJSIP_MAX_PKT_LEN;  // where a dropped buffer would have ended
    tcp.writeMaybe(text.substr(0, cut));
    pjsip_msg first = tcp.finalAnswer();
    EXPECT_EQ(first.res.code, 513) << first.res.reason;
    EXPECT_EQ(headerValue(first, pjsip_hdr_e::CALL_ID), "carrier@peer");
    tcp.writeMaybe(inner + text.substr(cut + inner.size()));
    EXPECT_TRUE(tcp.closedByAgent());
    EXPECT_EQ(tcp.unread().find("hidden@peer"), std::string::npos) << tcp.unread();
}

// A CANCEL ends only the INVITE it names: by branch and sent-by, or for an older peer by its
// headers; any other gets 481 and the pending INVITE stays. An INVITE left unanswered gets
// 100 Trying. Over UDP and TCP.
TEST_F(ForeignPeer, CancelEndsOnlyTheInviteItNames) {
    gRing = true;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const bool stream = type == SOCK_STREAM;
        const char *transport = stream ? "TCP" : "UDP";
        for (bool legacy : {false, true}) {
            SCOPED_TRACE(std::string(transport) + (legacy ? " without magic cookie" : " with magic cookie"));
            RawPeer peer("127.0.0.1", type);
            if (stream) ASSERT_TRUE(peer.connectTo(tcpPort));
            const int port = stream ? tcpPort : udpPort;
            auto send = [&](const Request &r) {
                if (stream) peer.write(r.text(peer, port, transport));
                else peer.send(r.text(peer, port, transport), port);
            };
            const std::string sentBy = std::string("SIP/2.0/") + transport + " " + peer.host() + ":" + std::to_string(peer.port());
            Request invite;
            invite.method = "INVITE";
            invite.callId = std::string("cancel-") + transport + (legacy ? "-legacy" : "");
            invite.via = sentBy + (legacy ? ";branch=1234" : ";branch=z9hG4bK-invite-" + invite.callId);
            send(invite);
            pjsip_msg trying = peer.answer(100, "INVITE");
            EXPECT_EQ(trying.res.code, 100);

            Request cancel = invite;
            cancel.method = "CANCEL";
            cancel.cseq = "1 CANCEL";
            std::vector<Request> strangers(2, cancel);
            if (legacy) {
                strangers[0].cseq = "2 CANCEL";  // another CSeq number
                strangers[1].from = "<sip:peer@" + peer.host() + ">;tag=other-tag";
            } else {
                strangers[0].via = sentBy + ";branch=z9hG4bK-other";  // same Call-ID, other branch
                strangers[1].via = std::string("SIP/2.0/") + transport + " 127.0.0.9:5999;rport;branch=z9hG4bK-invite-" +
                                   invite.callId;  // same branch, other sent-by
            }
            for (const Request &r : strangers) {
                send(r);
                EXPECT_EQ(peer.answer(200, "CANCEL").res.code, 481);
            }
            send(cancel);
            EXPECT_EQ(peer.answer(200, "CANCEL").res.code, 200);
            EXPECT_EQ(peer.answer(200, "INVITE").res.code, 487);
        }
    }
}

TEST_F(ForeignPeer, InviteWithABodyOtherThanSdpIsRefused415) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const bool stream = type == SOCK_STREAM;
        SCOPED_TRACE(stream ? "TCP" : "UDP");
        RawPeer peer("127.0.0.1", type);
        if (stream) ASSERT_TRUE(peer.connectTo(tcpPort));
        const int port = stream ? tcpPort : udpPort;
        Request invite;
        invite.method = "INVITE";
        invite.callId = std::string("text-body-") + (stream ? "tcp" : "udp");
        invite.contentType = "text/plain";
        invite.body = "hello";
        const std::string text = invite.text(peer, port, stream ? "TCP" : "UDP");
        if (stream) peer.write(text);
        else peer.send(text, port);
        pjsip_msg answer = peer.finalAnswer();
        EXPECT_EQ(answer.res.code, 415);
        EXPECT_EQ(headerValue(answer, pjsip_hdr_e::ACCEPT), "application/sdp");
    }
    EXPECT_EQ(gIncoming, 0);
}

// Answering an incoming call answers its offer from the agent's own (the default PCMU and
// PCMA audio): a common codec gives 200 with our answer and contact; an INVITE without offer
// or with nothing in common gets 488. Only an unanswered incoming call can be answered.
TEST_F(ForeignPeer, AnsweredCallsAnswerTheOfferOrRefuse488) {
    gAnswer = true;
    const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    struct Case {
        const char *name;
        std::string body;
        int code;
    } cases[] = {
        {"pcmu", head + "m=audio 4000 RTP/AVP 18 0\r\n", 200},
        {"no-offer", "", 488},
        {"nothing-common", head + "m=audio 4000 RTP/AVP 18\r\n", 488},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer("127.0.0.1", SOCK_DGRAM);
        Request invite;
        invite.method = "INVITE";
        invite.callId = std::string("answered-") + c.name;
        if (!c.body.empty()) invite.contentType = "application/sdp";
        invite.body = c.body;
        pjsip_msg answer = ask(peer, invite);
        EXPECT_EQ(answer.res.code, c.code);
        if (c.code != 200) continue;
        EXPECT_EQ(gAnswered, PJ_SUCCESS);
        EXPECT_NE(answer.find_hdr(pjsip_hdr_e::CONTACT), nullptr);
        ASSERT_TRUE(answer.body);
        EXPECT_NE(answer.body->data.find("m=audio"), std::string::npos) << answer.body->data;
        EXPECT_NE(answer.body->data.find(" RTP/AVP 0"), std::string::npos) << answer.body->data;
    }
    EXPECT_EQ(pjsua_call_answer(0, 200, nullptr, nullptr), PJ_EINVALIDOP);  // already answered
    EXPECT_EQ(pjsua_call_answer(-1, 200, nullptr, nullptr), PJ_EINVALIDOP);
}

// An answered call asks for key frames by its settings' method, narrowed by the offer's
// feedback: PLI by default; FIR and PLI (FIR first) when the settings allow FIR as well.
TEST_F(ForeignPeer, AnsweredCallsTakeTheKeyframeMethodOfTheirSettings) {
    gAnswer = true;
    pjsua_call_setting all;
    pjsua_call_setting_default(&all);
    all.req_keyframe_method = PJSUA_VID_REQ_KEYFRAME_SIP_INFO | PJSUA_VID_REQ_KEYFRAME_RTCP_PLI |
                              PJSUA_VID_REQ_KEYFRAME_RTCP_FIR;
    const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4000 RTP/AVP 0\r\na=rtcp-fb:* ccm fir\r\na=rtcp-fb:* nack pli\r\n";
    const std::pair<const pjsua_call_setting *, unsigned> cases[] = {{nullptr, PJSUA_VID_REQ_KEYFRAME_RTCP_PLI},
                                                                     {&all, PJSUA_VID_REQ_KEYFRAME_RTCP_FIR | PJSUA_VID_REQ_KEYFRAME_RTCP_PLI}};
    for (const auto &[setting, method] : cases) {
        gAnswerSetting = setting;
        RawPeer peer("127.0.0.1", SOCK_DGRAM);
        Request invite;
        invite.method = "INVITE";
        invite.callId = std::string("keyframe-method-") + std::to_string(method);
        invite.contentType = "application/sdp";
        invite.body = body;
        EXPECT_EQ(ask(peer, invite).res.code, 200);
        EXPECT_EQ(pjsua_call_get_keyframe_method(gLastIncoming), method);
    }
}

// Behind proxies that record their route, the answer returns every Record-Route value in the
// order it came (the caller's route set is built from it), and the agent's own BYE names that
// route and goes to its first hop, not to the caller's Contact.
TEST_F(ForeignPeer, AnsweredCallKeepsTheRecordedRoute) {
    gAnswer = true;
    RawPeer proxy("127.0.0.1", SOCK_DGRAM), caller("127.0.0.1", SOCK_DGRAM);
    const std::vector<std::string> route = {"<sip:127.0.0.1:" + std::to_string(proxy.port()) + ";lr>",
                                            "<sip:edge.example.test;lr>", "<sip:core.example.test;transport=tcp;lr>"};
    Request invite;
    invite.method = "INVITE";
    invite.callId = "recorded-route";
    // Two values on one line, one on a line of its own.
    invite.extra = "Record-Route: " + route[0] + ", " + route[1] + "\r\nRecord-Route: " + route[2] +
                   "\r\nContact: <sip:peer@127.0.0.1:" + std::to_string(caller.port()) + ">\r\n";
    invite.contentType = "application/sdp";
    invite.body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    pjsip_msg answer = ask(proxy, invite);
    ASSERT_EQ(answer.res.code, 200) << proxy.lastAnswer();
    std::vector<std::string> recorded;
    for (const pjsip_hdr &h : answer.hdrs)
        if (h.type == pjsip_hdr_e::RECORD_ROUTE) recorded.push_back("<" + pjsip_uri_print(h.as<pjsip_name_addr_value>()->addr.uri) + ">");
    EXPECT_EQ(recorded, route) << proxy.lastAnswer();

    Request ack = invite;
    ack.method = "ACK";
    ack.cseq = "1 ACK";
    ack.extra.clear();
    ack.contentType.clear();
    ack.body.clear();
    ack.toTag = toTagOf(answer);
    proxy.send(ack.text(proxy, udpPort), udpPort);
    pjsua_call_info info;
    for (int i = 0; i < 200 && (pjsua_call_get_info(gLastIncoming, &info) != PJ_SUCCESS ||
                                info.state != PJSIP_INV_STATE_CONFIRMED); ++i)
        pjsua_handle_events(10);
    ASSERT_EQ(info.state, PJSIP_INV_STATE_CONFIRMED);

    ASSERT_EQ(pjsua_call_hangup(gLastIncoming, 0, nullptr, nullptr), PJ_SUCCESS);
    pjsip_msg bye;
    std::string byeText;
    for (int i = 0; i < 8 && bye.req.method.id != PJSIP_BYE_METHOD; ++i) {
        byeText = proxy.receive();
        if (byeText.empty()) break;
        pjsip_parse_msg(byeText, bye);
    }
    ASSERT_EQ(bye.req.method.id, PJSIP_BYE_METHOD) << byeText;
    EXPECT_EQ(pjsip_uri_print(bye.req.uri), "sip:peer@127.0.0.1:" + std::to_string(caller.port()));
    std::vector<std::string> routes;
    for (const pjsip_hdr &h : bye.hdrs)
        if (h.type == pjsip_hdr_e::ROUTE) routes.push_back("<" + pjsip_uri_print(h.as<pjsip_name_addr_value>()->addr.uri) + ">");
    EXPECT_EQ(routes, route) << byeText;
}

// Inside a call the agent placed, the far end's re-INVITE with a body other than SDP gets 415
// naming SDP; the call stays up: a re-INVITE with SDP that follows is answered 200, a request
// reusing its sequence number 500, and the agent's hang-up reaches the peer as BYE.
TEST_F(ForeignPeer, ReinviteWithABodyOtherThanSdpIsRefused415AndTheCallStays) {
    pjsua_acc_config acc;
    pjsua_acc_config_default(&acc);
    acc.id = "<sip:ua@127.0.0.1>";
    pjsua_acc_id accId = -1;
    ASSERT_EQ(pjsua_acc_add(&acc, PJ_TRUE, &accId), PJ_SUCCESS);
    RawPeer peer("127.0.0.1", SOCK_DGRAM);
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:far@127.0.0.1:" + std::to_string(peer.port()), nullptr, nullptr, nullptr,
                                   &call),
              PJ_SUCCESS);
    pjsip_msg invite;
    const std::string inviteText = peer.receive();
    ASSERT_EQ(pjsip_parse_msg(inviteText, invite), PJ_SUCCESS) << inviteText;
    ASSERT_EQ(invite.req.method.id, PJSIP_INVITE_METHOD);
    const auto *contact = invite.find<pjsip_name_addr_value>(pjsip_hdr_e::CONTACT);
    ASSERT_NE(contact, nullptr);
    const std::string sdp = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    // The answer echoes the INVITE's Via, From, Call-ID and CSeq; its To gains the far tag.
    auto respond = [&](const pjsip_msg &request, int code, const std::string &reason, const std::string &body) {
        std::string text = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const pjsip_hdr &h : request.hdrs) {
            if (h.type == pjsip_hdr_e::VIA || h.type == pjsip_hdr_e::FROM || h.type == pjsip_hdr_e::CALL_ID ||
                h.type == pjsip_hdr_e::CSEQ || h.type == pjsip_hdr_e::TO) {
                std::string line;
                pjsip_hdr_print(h, line);
                if (h.type == pjsip_hdr_e::TO && !pjsip_param_find(h.as<pjsip_name_addr_value>()->params, "tag"))
                    line.insert(line.size() - 2, ";tag=far");
                text += line;
            }
        }
        text += "Contact: <sip:far@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n";
        if (!body.empty()) text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        peer.send(text, udpPort);
    };
    respond(invite, 200, "OK", sdp);
    pjsip_msg ack;
    ASSERT_EQ(pjsip_parse_msg(peer.receive(), ack), PJ_SUCCESS);
    ASSERT_EQ(ack.req.method.id, PJSIP_ACK_METHOD);
    pjsua_call_info info;
    ASSERT_EQ(pjsua_call_get_info(call, &info), PJ_SUCCESS);
    ASSERT_EQ(info.state, PJSIP_INV_STATE_CONFIRMED);

    // The far end's requests: its From is the agent's To with the far tag, its To the agent's From.
    Request reinvite;
    reinvite.method = "INVITE";
    reinvite.uri = pjsip_uri_print(contact->addr.uri);
    reinvite.callId = headerValue(invite, pjsip_hdr_e::CALL_ID);
    reinvite.from = headerValue(invite, pjsip_hdr_e::TO) + ";tag=far";
    reinvite.to = headerValue(invite, pjsip_hdr_e::FROM);
    reinvite.cseq = "7 INVITE";
    reinvite.contentType = "text/plain";
    reinvite.body = "not a session description";
    reinvite.via = "SIP/2.0/UDP " + peer.host() + ":" + std::to_string(peer.port()) + ";branch=z9hG4bK-reinvite-text";
    pjsip_msg refused = ask(peer, reinvite);
    EXPECT_EQ(refused.res.code, 415) << refused.res.reason;
    EXPECT_EQ(headerValue(refused, pjsip_hdr_e::ACCEPT), "application/sdp");
    // The 415 is acknowledged in its own transaction.
    Request ackRefused = reinvite;
    ackRefused.method = "ACK";
    ackRefused.cseq = "7 ACK";
    ackRefused.contentType.clear();
    ackRefused.body.clear();
    ackRefused.to = headerValue(refused, pjsip_hdr_e::TO);
    peer.send(ackRefused.text(peer, udpPort), udpPort);
    ASSERT_EQ(pjsua_call_get_info(call, &info), PJ_SUCCESS);
    EXPECT_EQ(info.state, PJSIP_INV_STATE_CONFIRMED);

    Request offer = reinvite;
    offer.cseq = "8 INVITE";
    offer.contentType = "application/sdp";
    offer.body = sdp;
    offer.via = "SIP/2.0/UDP " + peer.host() + ":" + std::to_string(peer.port()) + ";branch=z9hG4bK-reinvite-sdp";
    pjsip_msg accepted = ask(peer, offer);
    EXPECT_EQ(accepted.res.code, 200) << accepted.res.reason;
    EXPECT_NE(peer.lastAnswer().find("\r\nm=audio "), std::string::npos) << peer.lastAnswer();

    // A number used already, in a new transaction, is a request out of order: 500, whatever
    // the method; the next number is taken.
    Request options = reinvite;
    options.method = "OPTIONS";
    options.contentType.clear();
    options.body.clear();
    for (const auto &[cseq, code] : {std::pair<const char *, int>{"8 OPTIONS", 500}, {"9 OPTIONS", 200}}) {
        options.cseq = cseq;
        options.via = "SIP/2.0/UDP " + peer.host() + ":" + std::to_string(peer.port()) + ";branch=z9hG4bK-options-" +
                      std::string(cseq, 1);
        peer.send(options.text(peer, udpPort), udpPort);
        EXPECT_EQ(peer.answer(200, "OPTIONS").res.code, code) << cseq;
    }

    ASSERT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    pjsip_msg bye;
    for (int i = 0; i < 8 && bye.req.method.id != PJSIP_BYE_METHOD; ++i) {
        const std::string text = peer.receive();
        if (text.empty()) break;
        pjsip_parse_msg(text, bye);
    }
    ASSERT_EQ(bye.req.method.id, PJSIP_BYE_METHOD);
    respond(bye, 200, "OK", "");
    for (int i = 0; i < 100 && pjsua_call_is_active(call); ++i) pjsua_handle_events(10);
    EXPECT_FALSE(pjsua_call_is_active(call));
}
