// Transport manager and stream transports: acquisition and reference counts,
// idle destruction, state reports, framing of the received stream, keep-alives
// and TLS verification.
#include "sip_test_util.h"

#include <pj/log.h>

#include <arpa/inet.h>

#include <fstream>
#include <optional>
#include <sstream>

using namespace siptest;

namespace {

// Port 0 leaves the choice to the kernel at bind time. Callers that pass it read the real port
// back afterwards, from the listener's addr_name or with getsockname.
pj_sockaddr loopback(int port) {
    pj_sockaddr a;
    pj_sockaddr_init(AF_INET, &a, "127.0.0.1", static_cast<unsigned>(port));
    return a;
}

// A raw TCP client of our listener.
int connectTo(int port) {
    // The connect is a blocking one, yet it returns before the server endpoint has been pumped:
    // the kernel finishes the handshake from the listen backlog. Callers can therefore send at
    // once, and they own and close the descriptor.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    pj_sockaddr a = loopback(port);
    EXPECT_EQ(::connect(fd, &a.addr, sizeof(sockaddr_in)), 0);
    return fd;
}

// The number goes into both the Via branch and the CSeq, so requests with different numbers count
// as different transactions and can be told apart after parsing. Content-Length is taken from the
// body: options(1, "abc") announces 3, and a call without a body announces 0.
std::string options(int cseq, std::string_view body = {}) {
    return "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK" + std::to_string(cseq) +
           "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: framing\r\nCSeq: " +
           std::to_string(cseq) + " OPTIONS\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// State callbacks carry no captured context, so the events go into one list shared by the whole
// process. A test has to clear it before it registers cb, or it would count the events of an
// earlier test. The stored transport pointers may outlive their transports; the tests read just
// the states.
struct StateLog {
    static std::vector<std::pair<pjsip_transport *, int>> &entries() {
        static std::vector<std::pair<pjsip_transport *, int>> e;
        return e;
    }
    static void cb(pjsip_transport *tp, pjsip_transport_state state, const pjsip_transport_state_info *) {
        entries().push_back({tp, state});
    }
};

}  // namespace

TEST(TransportManager, FactoriesAcquisitionAndReferenceCounts) {
    // One fake clock drives both endpoints, so no timer falls due until the test advances it. It
    // is declared ahead of them and is thus destroyed after them.
    pj::FakeClock clock;
    Endpoint server("server", clock);
    Endpoint client("client", clock);
    pjsip_tpfactory *listener = startTcp(server.get());
    // The client needs a TCP factory of its own, because outgoing connections are made through the
    // factory registered for the type.
    pjsip_tpfactory *clientListener = startTcp(client.get());
    pjsip_tpmgr *mgr = pjsip_endpt_get_tpmgr(client.get());
    StateLog::entries().clear();
    pjsip_tpmgr_set_state_cb(mgr, &StateLog::cb);

    // One factory per type.
    EXPECT_EQ(pjsip_tpmgr_register_tpfactory(mgr, clientListener), PJSIP_ETYPEEXISTS);
    pj_sockaddr remote = loopback(listener->addr_name.port);
    pjsip_transport *tp = nullptr;
    // The client has started nothing for UDP, so there is neither a transport to share nor a
    // factory to make one.
    EXPECT_EQ(pjsip_tpmgr_acquire_transport(mgr, PJSIP_TRANSPORT_UDP, &remote, 16, nullptr, &tp), PJSIP_EUNSUPTRANSPORT);
    pjsip_tpselector byListener;
    byListener.type = pjsip_tpselector::LISTENER;
    byListener.listener = clientListener;
    // The selector names a TCP listener while the type asked for is TLS. The client has no TLS
    // factory either, so this status, rather than PJSIP_EUNSUPTRANSPORT, shows that the mismatch
    // with the selector decides the result.
    EXPECT_EQ(pjsip_tpmgr_acquire_transport(mgr, PJSIP_TRANSPORT_TLS, &remote, 16, &byListener, &tp),
              PJSIP_ETPNOTSUITABLE);

    ASSERT_EQ(pjsip_tpmgr_acquire_transport(mgr, PJSIP_TRANSPORT_TCP, &remote, 16, nullptr, &tp), PJ_SUCCESS);
    // The connect runs in the background, and the state cannot move on until the endpoint is
    // pumped.
    EXPECT_EQ(tp->state, PJSIP_TP_STATE_CREATED);
    EXPECT_EQ(tp->type_name, "TCP");
    pjsip_transport *again = nullptr;
    ASSERT_EQ(pjsip_tpmgr_acquire_transport(mgr, PJSIP_TRANSPORT_TCP, &remote, 16, nullptr, &again), PJ_SUCCESS);
    // The same type and remote address give the same object, even while it is still connecting.
    // Each successful acquire adds one reference, so two calls make 2, and each must be paid back
    // with a pjsip_transport_dec_ref.
    EXPECT_EQ(again, tp);
    EXPECT_EQ(tp->ref_cnt.load(), 2);
    ASSERT_TRUE(pumpUntil({client.get(), server.get()}, [&] { return tp->state == PJSIP_TP_STATE_CONNECTED; }));
    // One entry in all: the two refused acquisitions and the shared one reported no state.
    ASSERT_EQ(StateLog::entries().size(), 1u);
    EXPECT_EQ(StateLog::entries()[0].second, PJSIP_TP_STATE_CONNECTED);

    // Unused outgoing transports live on for 25 s.
    pjsip_transport_dec_ref(again);
    // The count goes from 2 to 0 here, which starts the idle period. The transport stays
    // registered meanwhile and could be acquired again.
    pjsip_transport_dec_ref(tp);
    EXPECT_EQ(pjsip_tpmgr_get_transport_count(mgr), 1u);
    // The limit is tested from both sides: after 24999 ms the transport must still be listed, and
    // 1 ms later it must be gone. Moving the clock is not enough by itself, as the endpoint has to
    // be pumped to run a timer that is due.
    clock.advance(PJSIP_TRANSPORT_IDLE_TIME_OUTGOING_MS - 1);
    pumpFor({client.get()}, 2);
    EXPECT_EQ(pjsip_tpmgr_get_transport_count(mgr), 1u);
    clock.advance(1);
    pumpFor({client.get()}, 2);
    EXPECT_EQ(pjsip_tpmgr_get_transport_count(mgr), 0u);
}

TEST(TransportManager, DumpListsEveryTransportWithItsReferences) {
    pj::FakeClock clock;
    Endpoint server("server", clock);
    Endpoint client("client", clock);
    pjsip_tpfactory *listener = startTcp(server.get());
    startTcp(client.get());
    pjsip_tpmgr *mgr = pjsip_endpt_get_tpmgr(client.get());
    // The log function is a lambda without captures, so it can reach the lines only through a
    // static. The clear is needed because a static keeps its content if the test is repeated in
    // one process.
    static std::vector<std::string> lines;
    lines.clear();
    // Level and function belong to the whole process. Both are saved here and put back before the
    // expectations are checked, so that later tests log as before.
    const int level = pj_log_get_level();
    const pj_log_func func = pj_log_get_log_func();
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char *data, int len) { lines.emplace_back(data, static_cast<std::size_t>(len)); });
    pjsip_tpmgr_dump_transports(mgr);
    // With no transport yet, this dump gives the size of the heading alone, to be checked once
    // logging is restored.
    const std::size_t emptyLines = lines.size();
    pj_sockaddr remote = loopback(listener->addr_name.port);
    pjsip_transport *tp = nullptr;
    ASSERT_EQ(pjsip_tpmgr_acquire_transport(mgr, PJSIP_TRANSPORT_TCP, &remote, 16, nullptr, &tp), PJ_SUCCESS);
    // Acquiring the transport may have logged lines with its name in them. Dropping those leaves
    // just the second dump to be counted.
    lines.clear();
    pjsip_tpmgr_dump_transports(mgr);
    pj_log_set_log_func(func);
    pj_log_set_level(level);
    EXPECT_EQ(emptyLines, 1u) << "only the heading without transports";
    // A line counts when it holds both the object name and refcnt=1, the single reference taken by
    // the acquire above. A sum of 1 means the transport is listed, and listed once.
    int named = 0;
    for (const std::string &line : lines)
        named += line.find(tp->obj_name) != std::string::npos && line.find("refcnt=1") != std::string::npos;
    EXPECT_EQ(named, 1);
    pjsip_transport_dec_ref(tp);
}

TEST(TransportManager, QueuedSendCompletesAndPeerCloseIsReported) {
    pj::FakeClock clock;
    Endpoint client("client", clock);
    // The server and its recorder sit in optionals so that the test can destroy them midway, while
    // the client lives on to notice it.
    std::optional<Endpoint> server(std::in_place, "server", clock);
    pjsip_tpfactory *listener = startTcp(server->get());
    startTcp(client.get());
    std::optional<Recorder> rec(std::in_place, "rx", server->get());
    pjsip_tpmgr *mgr = pjsip_endpt_get_tpmgr(client.get());
    pj_sockaddr remote = loopback(listener->addr_name.port);
    pjsip_transport *tp = nullptr;
    ASSERT_EQ(pjsip_tpmgr_acquire_transport(mgr, PJSIP_TRANSPORT_TCP, &remote, 16, nullptr, &tp), PJ_SUCCESS);
    pjsip_tp_state_listener_key key = 0;
    StateLog::entries().clear();
    // This listener hangs on the one transport and not on the manager. It is added before any
    // pumping, so the coming connection is its first event.
    ASSERT_EQ(pjsip_transport_add_state_listener(tp, &StateLog::cb, nullptr, &key), PJ_SUCCESS);

    pjsip_tx_data *tdata = nullptr;
    ASSERT_EQ(pjsip_endpt_create_request(client.get(), pjsip_method_from_name("OPTIONS"), "sip:b@127.0.0.1",
                                         "<sip:a@127.0.0.1>", "<sip:b@127.0.0.1>", {}, {}, 1, {}, &tdata),
              PJ_SUCCESS);
    // The message is handed straight to pjsip_transport_send, without a transaction, so the test
    // itself writes the transport and host into the top Via before the message is printed.
    auto *via = tdata->msg.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    via->transport = "TCP";
    via->host = "127.0.0.1";
    // The completion callback captures nothing, so the byte count has to be static. The separate
    // assignment resets it on a repeated run, when the initializer no longer executes.
    static pj_ssize_t sent = 0;
    sent = 0;
    // Not connected yet: the send waits in the queue and reports later.
    ASSERT_EQ(pjsip_transport_send(tp, tdata, &remote, 16, nullptr,
                                   [](pjsip_transport *, void *, pj_ssize_t bytes) { sent = bytes; }),
              PJ_EPENDING);
    // The same tdata cannot be queued twice: while its first send is pending, a second one is
    // refused. The server therefore sees one request, not two.
    EXPECT_EQ(pjsip_transport_send(tp, tdata, &remote, 16, nullptr, nullptr), PJSIP_EPENDINGTX);
    ASSERT_TRUE(pumpUntil({client.get(), server->get()}, [&] { return rec->requests.size() == 1; }));
    // The callback has run by the time the request has arrived, and it reports the full length of
    // the printed message. The check precedes the release below because it still reads tdata->buf.
    EXPECT_EQ(sent, static_cast<pj_ssize_t>(tdata->buf.size()));
    pjsip_tx_data_dec_ref(tdata);

    // The server side goes away: the client reports the disconnection once.
    rec.reset();
    // The recorder was built on the server's endpoint, so it is destroyed before it. Destroying
    // the endpoint closes its side of the connection, which the client notices at its next polls.
    server.reset();
    // Two events are awaited: the connection that completed during the queued send, then the
    // disconnection.
    ASSERT_TRUE(pumpUntil({client.get()}, [&] { return StateLog::entries().size() >= 2; }));
    EXPECT_EQ(StateLog::entries().back().second, PJSIP_TP_STATE_DISCONNECTED);
    // The transport can still be inspected after the peer has gone because the test holds a
    // reference to it.
    EXPECT_EQ(tp->state, PJSIP_TP_STATE_DISCONNECTED);
    EXPECT_TRUE(tp->is_shutdown);
    pjsip_transport_dec_ref(tp);
    // The clock has not moved, so the transport does not sit out the idle time here: once it is
    // shut down, it goes soon after its last reference.
    pumpFor({client.get()}, 2);
    EXPECT_EQ(pjsip_tpmgr_get_transport_count(mgr), 0u);
}

TEST(StreamFraming, SplitPipelinedAndBrokenStreams) {
    Endpoint server("server");
    pjsip_tpfactory *listener = startTcp(server.get());
    Recorder rec("rx", server.get());
    int port = listener->addr_name.port;

    // One message split byte by byte, then two in one write, with keep-alives between.
    int fd = connectTo(port);
    std::string first = options(1, "abc");
    // Pumping after each byte makes the server look at a partial message at every possible cut:
    // inside the start line, between CR and LF, in the blank line and in the body. None of these
    // may yield a request early or lose a byte.
    for (char c : first) {
        ASSERT_EQ(::send(fd, &c, 1, 0), 1);
        pumpFor({server.get()}, 1);
    }
    // The write holds a double CRLF, request 2, a single CRLF and request 3 with a three-byte
    // body. The receiver has to skip the blank lines and keep parsing what is left after a
    // complete message instead of waiting for more input.
    std::string two = "\r\n\r\n" + options(2) + "\r\n" + options(3, "xyz");
    ASSERT_EQ(::send(fd, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return rec.requests.size() == 3; }));
    EXPECT_EQ(rec.requests[0].body->data, "abc");
    EXPECT_EQ(rec.requests[2].body->data, "xyz");

    // A malformed message is dropped; the connection stays.
    std::string bad = "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nFrom: <sip:a@h\r\nContent-Length: 0\r\n\r\n" + options(4);
    // The From header lacks its closing bracket, so the message does not parse. Its blank line and
    // Content-Length of 0 still show where it ends, which is why the request behind it can be
    // found.
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return rec.requests.size() == 4; }));
    // The fourth recorded request has CSeq 4, so the broken one was not delivered and did not
    // swallow its successor.
    EXPECT_EQ(rec.requests[3].find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ)->cseq, 4u);

    // A head without Content-Length can never frame on a stream: the connection closes.
    std::string unframed = "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nCall-ID: x\r\n\r\n";
    ASSERT_EQ(::send(fd, unframed.data(), unframed.size(), 0), static_cast<ssize_t>(unframed.size()));
    char buf[64];
    // A recv of 0 is the peer's orderly close, while an open connection with nothing to read gives
    // -1. MSG_DONTWAIT matters because this same thread pumps the server: a blocking read would
    // stop the very work it waits for.
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0; }));
    ::close(fd);

    // More than the receive buffer without a complete message is not buffered forever: where
    // the next message would start is unknown, so the connection closes.
    fd = connectTo(port);
    // The header line has no end, and the x's alone fill PJSIP_MAX_PKT_LEN, so with the start line
    // in front the text exceeds the limit without ever reaching a blank line.
    std::string huge = "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nX-Big: " + std::string(PJSIP_MAX_PKT_LEN, 'x');
    ASSERT_EQ(::send(fd, huge.data(), huge.size(), 0), static_cast<ssize_t>(huge.size()));
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) == 0; }));
    ::close(fd);
    fd = connectTo(port);
    std::string next = options(5);
    // A fresh connection is served as before, so closing the two broken ones left the listener
    // working. The count of 5 is requests 1 to 5, without the malformed, the unframed and the huge
    // one.
    ASSERT_EQ(::send(fd, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
    ASSERT_TRUE(pumpUntil({server.get()}, [&] { return rec.requests.size() == 5; }));
    ::close(fd);
}

TEST(StreamFraming, IdleConnectionsSendKeepAlives) {
    pj::FakeClock clock;
    Endpoint client("client", clock);
    startTcp(client.get());
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    pj_sockaddr a = loopback(0);
    ::bind(lfd, &a.addr, sizeof(sockaddr_in));
    ::listen(lfd, 1);
    socklen_t len = sizeof(sockaddr_in);
    // The socket was bound to port 0. The address read back holds the real port and then serves as
    // the remote address of the acquire.
    getsockname(lfd, &a.addr, &len);
    pjsip_transport *tp = nullptr;
    ASSERT_EQ(pjsip_tpmgr_acquire_transport(pjsip_endpt_get_tpmgr(client.get()), PJSIP_TRANSPORT_TCP, &a, 16, nullptr, &tp),
              PJ_SUCCESS);
    ASSERT_TRUE(pumpUntil({client.get()}, [&] { return tp->state == PJSIP_TP_STATE_CONNECTED; }));
    // The blocking accept does not hang, as the client has already reported the connection and it
    // waits in the backlog.
    int peer = ::accept(lfd, nullptr, nullptr);
    char buf[16];
    // The test keeps its reference all this time, so the 25 s idle destruction does not apply. At
    // 89 s nothing may have been sent; a negative recv means no data, where 0 would mean a closed
    // connection. One more second makes 90 s and brings the keep-alive.
    clock.advance(89 * 1000);
    pumpFor({client.get()}, 2);
    EXPECT_LT(::recv(peer, buf, sizeof(buf), MSG_DONTWAIT), 0);
    clock.advance(1000);
    pumpFor({client.get()}, 2);
    ssize_t n = 0;
    ASSERT_TRUE(pumpUntil({client.get()}, [&] { return (n = ::recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0; }));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\r\n\r\n");
    pjsip_transport_dec_ref(tp);
    ::close(peer);
    ::close(lfd);
}

TEST(Tls, ServerCertificateIsVerifiedByTrustAndName) {
    ScratchDir dir("tls-verify");
    ASSERT_TRUE(makeCertificate(dir.path()));
    ScratchDir other("tls-other");
    ASSERT_TRUE(makeCertificate(other.path(), "DNS:other.example"));
    // A development certificate: named for no server, its subject from the common name on is the waiver's.
    ScratchDir dev("tls-dev");
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + (dev / "key.pem").string() + " -out " +
                           (dev / "cert.pem").string() +
                           " -days 2 -subj /CN=devcert.example/emailAddress=dev@example.test >/dev/null 2>&1")
                              .c_str()),
              0);
    const char *waiver = "devcert.example/emailAddress=dev@example.test";
    // Each row combines a certificate with the client's settings. The server answers 200 to any
    // request it receives, so an expected 503 has to come from the client's own transaction when
    // the handshake is refused. The paths are pointers into the scratch directories above, which
    // outlive the table.
    struct Case {
        const char *name;
        const std::filesystem::path *serverCert;
        bool trust;
        bool verify;
        int expectCode;
        pj_status_t expectError;
        const char *devSubject = "";
    } cases[] = {
        {"trusted by setting", &dir.path(), true, true, 200, PJ_SUCCESS},
        {"untrusted", &dir.path(), false, true, 503, PJSIP_TLS_ECERTVERIF},
        {"name does not match 127.0.0.1", &other.path(), true, true, 503, PJSIP_TLS_ECERTVERIF},
        {"verification off", &other.path(), false, false, 200, PJ_SUCCESS},
        {"development certificate without the waiver", &dev.path(), true, true, 503, PJSIP_TLS_ECERTVERIF},
        {"development certificate with the waiver", &dev.path(), true, true, 200, PJ_SUCCESS, waiver},
        {"the waiver leaves other faults", &dev.path(), false, true, 503, PJSIP_TLS_ECERTVERIF, waiver},
        {"the waiver covers no other certificate", &other.path(), true, true, 503, PJSIP_TLS_ECERTVERIF, waiver},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // New endpoints for each row, since a TLS connection left from an earlier row could be
        // shared and would skip the verification under test.
        Endpoint server("tls-server");
        Endpoint client("tls-client");
        pjsip_tls_setting serverSetting;
        serverSetting.cert_file = (*c.serverCert / "cert.pem").string();
        serverSetting.privkey_file = (*c.serverCert / "key.pem").string();
        pj_sockaddr local = loopback(0);
        pjsip_tpfactory *listener = nullptr;
        ASSERT_EQ(pjsip_tls_transport_start2(server.get(), &serverSetting, &local, nullptr, 1, &listener), PJ_SUCCESS);
        Recorder serverRec("tls-rx", server.get());
        serverRec.onRequest = [&](pjsip_rx_data *rdata) { pjsip_endpt_respond_stateless(server.get(), rdata, 200, {}); };

        pjsip_tls_setting clientSetting;
        // The certificates are self-signed, so the server's own certificate is also the authority
        // to trust. Without trust the list keeps its default.
        if (c.trust) clientSetting.ca_list_pem = readAll(*c.serverCert / "cert.pem");
        clientSetting.verify_server = c.verify;
        clientSetting.dev_cert_subject = c.devSubject;
        pjsip_tpfactory *clientListener = nullptr;
        ASSERT_EQ(pjsip_tls_transport_start2(client.get(), &clientSetting, &local, nullptr, 1, &clientListener), PJ_SUCCESS);
        Recorder clientRec("tls-tx", client.get());
        pjsip_tx_data *tdata = nullptr;
        // The port and the transport parameter in the request URI lead the request to the TLS
        // listener just started.
        ASSERT_EQ(pjsip_endpt_create_request(client.get(), pjsip_method_from_name("OPTIONS"),
                                             "sip:b@127.0.0.1:" + std::to_string(listener->addr_name.port) + ";transport=tls",
                                             "<sip:a@127.0.0.1>", "<sip:b@127.0.0.1>", {}, {}, 1, {}, &tdata),
                  PJ_SUCCESS);
        pjsip_transaction *tsx = nullptr;
        ASSERT_EQ(pjsip_tsx_create_uac(&clientRec.mod, tdata, &tsx), PJ_SUCCESS);
        ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
        pj_status_t error = PJ_SUCCESS;
        // Setting the handler after the send is early enough, because events that follow from the
        // connection need the pumping below. The lambda keeps the status that comes with the
        // termination, which is where a refused certificate shows.
        clientRec.onTsx = [&](pjsip_transaction *t, pjsip_event *e) {
            if (t->state == PJSIP_TSX_STATE_TERMINATED) error = e->tsx_state.status;
        };
        ASSERT_TRUE(pumpUntil({client.get(), server.get()}, [&] {
            const Recorder::TsxEvent *e = clientRec.last(tsx);
            // The comparison covers both endings: a 200 brings the transaction to COMPLETED, a
            // failed connection takes it to TERMINATED. Before the first event there is no record,
            // hence the null check.
            return e && e->state >= PJSIP_TSX_STATE_COMPLETED;
        }));
        EXPECT_EQ(clientRec.last(tsx)->status_code, c.expectCode);
        // On a 200 the loop may stop before any termination is seen, so the saved status has
        // meaning just for the failing rows.
        if (c.expectError != PJ_SUCCESS) {
            EXPECT_EQ(error, c.expectError);
        }
    }
}

TEST(Tls, BadTrustTextIsRefused) {
    Endpoint endpt("tls");
    pjsip_tls_setting s;
    // The PEM markers are right but the text between them cannot be decoded, so the failure arises
    // in reading the certificate.
    s.ca_list_pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    pj_sockaddr local = loopback(0);
    // The listener is not made; the status is OpenSSL's reason.
    pj_status_t status = pjsip_tls_transport_start2(endpt.get(), &s, &local, nullptr, 1, nullptr);
    EXPECT_GE(status, 470000);
    EXPECT_LT(status, 520000);
    // A failed start must leave nothing registered with the manager.
    EXPECT_TRUE(pjsip_endpt_get_tpmgr(endpt.get())->factories.empty());
}

TEST(Tls, ListenerStartRefusesNoAcceptorsAndAnUnresolvablePublishedName) {
    // The top-level domain .invalid is reserved and does not resolve, while a literal address
    // needs no lookup.
    const struct {
        const char *what;
        unsigned asyncCount;
        const char *published;
        pj_status_t expect;
    } cases[] = {
        {"no acceptors", 0, "", PJ_EINVAL},
        {"published name without address", 1, "nosuch.invalid", PJ_EINVAL},
        {"published literal", 1, "127.0.0.1", PJ_SUCCESS},
    };
    for (const auto &c : cases) {
        // Both start functions have the same signature and must refuse the same input, so the
        // three rows give six runs, each on an endpoint of its own.
        for (auto start : {&pjsip_tls_transport_start2, &pjsip_tls_via_transport_start2}) {
            Endpoint endpt("tls");
            pjsip_tls_setting s;
            pj_sockaddr local = loopback(0);
            pjsip_host_port published{c.published, 0};
            pjsip_tpfactory *factory = nullptr;
            EXPECT_EQ(start(endpt.get(), &s, &local, &published, c.asyncCount, &factory), c.expect) << c.what;
            EXPECT_EQ(pjsip_endpt_get_tpmgr(endpt.get())->factories.size(), c.expect == PJ_SUCCESS ? 1u : 0u) << c.what;
        }
    }
    // A missing endpoint is refused as an argument error too, even with a valid acceptor count.
    EXPECT_EQ(pjsip_tls_transport_start2(nullptr, nullptr, nullptr, nullptr, 1, nullptr), PJ_EINVAL);
}

TEST(Tls, AnIpv6ProxiedListenerTunnelsLikeTheIpv4One) {
    // A proxy port that refuses: a tunnel cannot open, while a direct connect would start.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    pj_sockaddr any = loopback(0);
    // The kernel picks a free port, and the socket is closed without ever listening. Connections
    // to that port are then refused at once instead of timing out.
    ASSERT_EQ(::bind(probe, &any.addr, sizeof(sockaddr_in)), 0);
    socklen_t len = sizeof(sockaddr_in);
    ASSERT_EQ(::getsockname(probe, &any.addr, &len), 0);
    const int deadPort = static_cast<int>(pj_sockaddr_get_port(&any));
    ::close(probe);

    static std::vector<std::string> lines;
    pj_log_set_log_func([](int, const char *data, int len) { lines.emplace_back(data, static_cast<std::size_t>(len)); });
    const int savedLevel = pj_log_get_level();
    pj_log_set_level(4);
    for (bool proxied : {false, true}) {
        SCOPED_TRACE(proxied ? "proxied" : "direct");
        Endpoint endpt("tls6");
        // The proxy address is set in both passes. The direct listener has to ignore it, which its
        // successful acquire shows, as nothing can be opened through this port.
        endpt.get()->proxy_addr = "127.0.0.1:" + std::to_string(deadPort);
        pj_sockaddr local;
        pj_sockaddr_init(AF_INET6, &local, "::1", 0);
        pjsip_tpfactory *listener = nullptr;
        auto start = proxied ? &pjsip_tls_via_transport_start2 : &pjsip_tls_transport_start2;
        ASSERT_EQ(start(endpt.get(), nullptr, &local, nullptr, 1, &listener), PJ_SUCCESS);
        EXPECT_EQ(listener->type, PJSIP_TRANSPORT_TLS6);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means that the name begins with the prefix.
        EXPECT_EQ(listener->obj_name.rfind(proxied ? "tlsvialis6:" : "tlslis6:", 0), 0u) << listener->obj_name;
        pj_sockaddr remote;
        // The remote address is the endpoint's own listener, which gives the direct pass something
        // to connect to.
        pj_sockaddr_init(AF_INET6, &remote, "::1", static_cast<unsigned>(listener->addr_name.port));
        pjsip_transport *tp = nullptr;
        // The address length is 28 for an IPv6 socket address, where the IPv4 tests pass 16.
        pj_status_t status = pjsip_tpmgr_acquire_transport(pjsip_endpt_get_tpmgr(endpt.get()), PJSIP_TRANSPORT_TLS6,
                                                           &remote, 28, nullptr, &tp);
        if (proxied) {
            // The refusal by the proxy comes back from the acquire call itself, so no transport is
            // handed out and there is no reference to release in this pass.
            EXPECT_EQ(status, PJ_EUNKNOWN);
            // The tunnel asked for the bracketed address on 443, not the listener's port.
            bool asked = false;
            for (const std::string &l : lines) asked |= l.find("Attempting to connect to [::1]:443 via proxy") != std::string::npos;
            EXPECT_TRUE(asked);
        } else {
            ASSERT_EQ(status, PJ_SUCCESS);
            EXPECT_EQ(tp->obj_name.rfind("tlsc", 0), 0u) << tp->obj_name;
            pjsip_transport_dec_ref(tp);
        }
    }
    pj_log_set_log_func(nullptr);
    pj_log_set_level(savedLevel);
}
