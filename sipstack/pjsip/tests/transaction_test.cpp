// Transactions between two endpoints of our own over TCP on loopback, and
// against a silent peer with the clock advanced by hand.
#include "sip_test_util.h"

#include <pjsip/sip_parser.h>

#include <arpa/inet.h>

using namespace siptest;

namespace {

// Requests go from uac to uas over loopback, and each side reports to its own Recorder. Nothing
// moves unless a test pumps the endpoints, and timers depend on the shared clock, so a test
// decides exactly when a timeout can happen.
class TwoEndpoints : public ::testing::Test {
protected:
    void SetUp() override {
        // Both endpoints take the same clock, so one advance moves the client's and the server's
        // timers together.
        ASSERT_EQ(pjsip_endpt_create(clock, "uac", &uac), PJ_SUCCESS);
        ASSERT_EQ(pjsip_endpt_create(clock, "uas", &uas), PJ_SUCCESS);
        startTcp(uac);
        serverListener = startTcp(uas);
        serverPort = serverListener->addr_name.port;
        uacRec = std::make_unique<Recorder>("test-uac", uac);
        uasRec = std::make_unique<Recorder>("test-uas", uas);
    }
    void TearDown() override {
        // The recorders were built on the endpoints, so they are released while those still exist.
        uacRec.reset();
        uasRec.reset();
        pjsip_endpt_destroy(uac);
        pjsip_endpt_destroy(uas);
    }
    std::string target() const { return "sip:bob@127.0.0.1:" + std::to_string(serverPort) + ";transport=tcp"; }

    // Each request has CSeq 1 and an empty Call-ID argument. The ACK check in the 2xx test depends
    // on that CSeq number.
    pjsip_tx_data *request(const char *method, std::string_view body = {}) {
        pjsip_tx_data *tdata = nullptr;
        EXPECT_EQ(pjsip_endpt_create_request(uac, pjsip_method_from_name(method), target(), "<sip:alice@127.0.0.1>",
                                             "<sip:bob@127.0.0.1>", "<sip:alice@127.0.0.1;transport=tcp>", {}, 1, body,
                                             &tdata),
                  PJ_SUCCESS);
        return tdata;
    }

    // The UAS answers each new request with the codes in order (one transaction per request).
    void answerWith(std::vector<int> codes, pjsip_transaction **created = nullptr) {
        // The codes are copied into the handler because it runs after answerWith has returned. The
        // created pointer is copied too, so the variable it points to must live as long as
        // requests can arrive.
        uasRec->onRequest = [this, codes, created](pjsip_rx_data *rdata) {
            if (rdata->msg_info.msg->req.method.id == PJSIP_ACK_METHOD) return;
            pjsip_transaction *tsx = nullptr;
            ASSERT_EQ(pjsip_tsx_create_uas(&uasRec->mod, rdata, &tsx), PJ_SUCCESS);
            // Stored before any response goes out, so the test can follow the server transaction
            // from its first answer on. A later request overwrites it.
            if (created) *created = tsx;
            std::string tag = pjsip_generate_tag();
            for (int code : codes) {
                pjsip_tx_data *res = nullptr;
                ASSERT_EQ(pjsip_endpt_create_response(uas, rdata, code, {}, &res), PJ_SUCCESS);
                auto *to = res->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO);
                // 100 is sent without a To tag, and all later codes share one. With {100, 180,
                // 200} the 180 and the 200 carry the same tag, so they belong to one dialog.
                if (code > 100) pjsip_param_set(to->params, "tag", tag);
                // A 2xx needs a Contact because the client addresses its ACK there. 180, 486 and
                // 603 go out without one.
                if (code >= 200 && code < 300)
                    res->msg.add_hdr(pjsip_name_addr_hdr_create(pjsip_hdr_e::CONTACT,
                                                                pjsip_name_addr{"", [&] {
                                                                                    pjsip_uri u;
                                                                                    u.host = "127.0.0.1";
                                                                                    u.port = serverPort;
                                                                                    u.params.push_back({"transport", "tcp", true});
                                                                                    return u;
                                                                                }()}));
                ASSERT_EQ(pjsip_tsx_send_msg(tsx, res), PJ_SUCCESS);
            }
        };
    }

    pj::FakeClock clock;
    pjsip_endpoint *uac = nullptr;
    pjsip_endpoint *uas = nullptr;
    pjsip_tpfactory *serverListener = nullptr;
    int serverPort = 0;
    std::unique_ptr<Recorder> uacRec;
    std::unique_ptr<Recorder> uasRec;
};

}  // namespace

TEST_F(TwoEndpoints, NonInviteRoundTripsWithBody) {
    answerWith({200});
    pjsip_tx_data *tdata = request("INFO", "hello");
    pjsip_transaction *tsx = nullptr;
    ASSERT_EQ(pjsip_tsx_create_uac(&uacRec->mod, tdata, &tsx), PJ_SUCCESS);
    ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
    // The clock is never advanced in this test, so the step from COMPLETED to TERMINATED must need
    // no waiting time. That is the rule for a reliable transport, where no retransmitted response
    // has to be absorbed.
    ASSERT_TRUE(pumpUntil({uac, uas}, [&] { return uacRec->statesOf(tsx).size() >= 3; }));
    EXPECT_EQ(uacRec->statesOf(tsx), (std::vector<pjsip_tsx_state_e>{PJSIP_TSX_STATE_TRYING, PJSIP_TSX_STATE_COMPLETED,
                                                                     PJSIP_TSX_STATE_TERMINATED}));
    EXPECT_EQ(uacRec->last(tsx)->status_code, 200);
    ASSERT_EQ(uasRec->requests.size(), 1u);
    const pjsip_msg &got = uasRec->requests[0];
    EXPECT_EQ(got.req.method.name, "INFO");
    ASSERT_TRUE(got.body.has_value());
    EXPECT_EQ(got.body->data, "hello");
    // The request left with our transport in Via and the server stamped where it came from.
    const auto *via = got.find<pjsip_via_value>(pjsip_hdr_e::VIA);
    EXPECT_EQ(via->transport, "TCP");
    // A client asks for the port by sending rport without a value, so a value here can only have
    // been filled in on the server side.
    EXPECT_NE(pjsip_param_find(via->params, "rport")->value, "");
    // The count takes no endpoint, so it covers both sides. The extra turns let the server's
    // transaction finish as well.
    pumpFor({uac, uas}, 3);
    EXPECT_EQ(pjsip_tsx_layer_get_tsx_count(), 0u);
}

TEST_F(TwoEndpoints, InviteWith2xxEndsAtOnceAndTheUserAcks) {
    answerWith({100, 180, 200});
    pjsip_tx_data *invite = request("INVITE");
    pjsip_tx_data_add_ref(invite);  // kept to build the ACK
    pjsip_transaction *tsx = nullptr;
    ASSERT_EQ(pjsip_tsx_create_uac(&uacRec->mod, invite, &tsx), PJ_SUCCESS);
    ASSERT_EQ(pjsip_tsx_send_msg(tsx, invite), PJ_SUCCESS);

    // Capture the 2xx as the transaction reports it.
    pjsip_tx_data *ack = nullptr;
    // This replaces the Recorder's own hook, so it has to append to events itself or statesOf
    // would miss the later states. The hook is assigned a lambda without captures, and therefore
    // finds its Recorder through the registry and its output through mod_data.
    uacRec->mod.on_tsx_state = [](pjsip_transaction *t, pjsip_event *e) {
        Recorder *self = Recorder::registry()[t->endpt];
        self->events.push_back({t, t->state, t->status_code, e->tsx_state.type});
        // A timeout or transport error also ends in TERMINATED, but without a received message,
        // and then there is no 2xx to build an ACK from.
        if (t->state == PJSIP_TSX_STATE_TERMINATED && e->tsx_state.rdata) {
            pjsip_tx_data *inv = t->last_tx;
            pjsip_tx_data *a = nullptr;
            ASSERT_EQ(pjsip_endpt_create_ack_2xx(t->endpt, inv, e->tsx_state.rdata, &a), PJ_SUCCESS);
            *static_cast<pjsip_tx_data **>(t->mod_data[0]) = a;
        }
    };
    // Must be set before the pumping below, because the hook writes the ACK through this pointer.
    tsx->mod_data[0] = &ack;
    ASSERT_TRUE(pumpUntil({uac, uas}, [&] { return ack != nullptr; }));
    // 100 and 180 each report PROCEEDING, even though the state does not change the second time.
    // The 200 then ends the transaction with no COMPLETED in between.
    EXPECT_EQ(uacRec->statesOf(tsx), (std::vector<pjsip_tsx_state_e>{PJSIP_TSX_STATE_CALLING, PJSIP_TSX_STATE_PROCEEDING,
                                                                     PJSIP_TSX_STATE_PROCEEDING, PJSIP_TSX_STATE_TERMINATED}));
    // The ACK goes to the Contact of the 2xx, with its To tag and the INVITE's CSeq number.
    EXPECT_EQ(ack->msg.req.uri.port, serverPort);
    EXPECT_NE(pjsip_param_find(ack->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO)->params, "tag"), nullptr);
    EXPECT_EQ(ack->msg.find<pjsip_cseq_value>(pjsip_hdr_e::CSEQ)->cseq, 1u);
    ASSERT_EQ(pjsip_endpt_send_request_stateless(uac, ack, nullptr, nullptr), PJ_SUCCESS);
    // The ACK of a 2xx is not absorbed by the server's INVITE transaction. It reaches the handler
    // as a second request, unlike the ACK of a failure in the next test.
    ASSERT_TRUE(pumpUntil({uac, uas}, [&] { return uasRec->requests.size() == 2; }));
    EXPECT_EQ(uasRec->requests[1].req.method.id, PJSIP_ACK_METHOD);
    // Gives back the reference taken before sending, once nothing in the test needs the INVITE.
    pjsip_tx_data_dec_ref(invite);
}

TEST_F(TwoEndpoints, InviteFailureIsAckedByTheTransaction) {
    pjsip_transaction *serverTsx = nullptr;
    answerWith({486}, &serverTsx);
    pjsip_tx_data *invite = request("INVITE");
    pjsip_transaction *tsx = nullptr;
    ASSERT_EQ(pjsip_tsx_create_uac(&uacRec->mod, invite, &tsx), PJ_SUCCESS);
    ASSERT_EQ(pjsip_tsx_send_msg(tsx, invite), PJ_SUCCESS);
    // The server is the last to finish, since it waits for the ACK that the client sends on the
    // 486. serverTsx is null until the INVITE arrives, and last may be null until an event is
    // recorded, so both are checked first.
    ASSERT_TRUE(pumpUntil({uac, uas}, [&] {
        return serverTsx && uasRec->last(serverTsx) && uasRec->last(serverTsx)->state == PJSIP_TSX_STATE_TERMINATED;
    }));
    EXPECT_EQ(uacRec->statesOf(tsx), (std::vector<pjsip_tsx_state_e>{PJSIP_TSX_STATE_CALLING, PJSIP_TSX_STATE_COMPLETED,
                                                                     PJSIP_TSX_STATE_TERMINATED}));
    EXPECT_EQ(uacRec->last(tsx)->status_code, 486);
    // The server saw the ACK inside its transaction: Completed, Confirmed, Terminated.
    EXPECT_EQ(uasRec->statesOf(serverTsx),
              (std::vector<pjsip_tsx_state_e>{PJSIP_TSX_STATE_TRYING, PJSIP_TSX_STATE_COMPLETED,
                                              PJSIP_TSX_STATE_CONFIRMED, PJSIP_TSX_STATE_TERMINATED}));
    EXPECT_EQ(uasRec->requests.size(), 1u);  // the ACK did not reach the user
}

TEST_F(TwoEndpoints, ServerWithoutAckTimesOutAtTimerH) {
    pjsip_transaction *serverTsx = nullptr;
    answerWith({603}, &serverTsx);
    // A peer that never ACKs: send the INVITE outside any transaction.
    pjsip_tx_data *invite = request("INVITE");
    // Without a client transaction nobody reacts to the 603, so no ACK is ever sent and the server
    // transaction stays in COMPLETED.
    ASSERT_EQ(pjsip_endpt_send_request_stateless(uac, invite, nullptr, nullptr), PJ_SUCCESS);
    // Timer H starts when the final response is sent, so COMPLETED must be reached before the
    // clock moves.
    ASSERT_TRUE(pumpUntil({uac, uas}, [&] { return serverTsx && serverTsx->state == PJSIP_TSX_STATE_COMPLETED; }));
    // 64 * 500 is 32000 ms. Stopping at 31999 and pumping shows that the timer does not fire
    // early, and the single millisecond added below then has to fire it.
    clock.advance(64 * 500 - 1);
    pumpFor({uac, uas}, 3);
    EXPECT_EQ(serverTsx->state, PJSIP_TSX_STATE_COMPLETED);
    clock.advance(1);
    // From here on the test reads the recorded events, so it does not depend on the transaction
    // object outliving its end.
    ASSERT_TRUE(pumpUntil({uas}, [&] { return uasRec->last(serverTsx)->state == PJSIP_TSX_STATE_TERMINATED; }, 10));
    EXPECT_EQ(uasRec->last(serverTsx)->cause, PJSIP_EVENT_TIMER);
}

namespace {

// A TCP peer that accepts connections and reads everything, answering nothing of its own.
class SilentPeer {
public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the kernel picks a free one. getsockname
        // reads it back after the bind, and port is then in host byte order.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        ::listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentPeer() {
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }
    // Accepts what is waiting and returns the bytes received so far.
    std::string drain() {
        // The receive timeout also applies to accept, so the loop below gives up after 1 ms
        // without a new connection. That keeps drain short enough to be called again and again
        // from a pumpUntil condition.
        timeval tv{0, 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) conns_.push_back(c);
        char buf[4096];
        // Bytes are added to got_ across calls and connections and are never removed, so the
        // result still contains earlier requests. Reading a connection stops when nothing is
        // pending or the other side has closed.
        for (int c : conns_)
            for (ssize_t n; (n = ::recv(c, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) got_.append(buf, static_cast<size_t>(n));
        return got_;
    }
    // Closes only connections that drain has already accepted, and the listening socket stays
    // open. Clearing the list keeps the destructor from closing the same descriptors twice.
    void closeAll() {
        for (int c : conns_) ::close(c);
        conns_.clear();
    }
    // Writes raw bytes on every accepted connection.
    void write(std::string_view bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
        // SIGPIPE that ends the process. Before drain has accepted a connection, nothing is
        // written and nothing fails.
        for (int c : conns_) EXPECT_EQ(::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // True once every accepted connection was closed by the other side.
    bool closedByUs() {
        char buf[256];
        for (int c : conns_) {
            ssize_t n;
            // Pending data is thrown away to reach the end of the stream. A result of 0 means an
            // orderly close, while -1, for an idle connection or an error, counts as not closed.
            while ((n = ::recv(c, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            }
            if (n != 0) return false;
        }
        // With no accepted connection the answer is false, so a wait on this cannot succeed before
        // there was something to close.
        return !conns_.empty();
    }
    int port = 0;

private:
    int fd_;
    std::vector<int> conns_;
    std::string got_;
};

}  // namespace

TEST(SilentPeer, ClientTransactionsTimeOutAtTheRfcTimers) {
    pj::FakeClock clock;
    Endpoint holder("uac", clock);
    pjsip_endpoint *endpt = holder.get();
    startTcp(endpt);
    Recorder rec("silent-uac", endpt);
    SilentPeer peer;
    std::string target = "sip:bob@127.0.0.1:" + std::to_string(peer.port) + ";transport=tcp";

    struct Case {
        const char *method;
        pjsip_tsx_state_e before;
    } cases[] = {{"INVITE", PJSIP_TSX_STATE_CALLING}, {"OPTIONS", PJSIP_TSX_STATE_TRYING}};
    // Both cases share the clock, endpoint and peer. The second starts with the clock at 32000 ms,
    // so its timeout is due at 64000.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        pjsip_tx_data *tdata = nullptr;
        ASSERT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name(c.method), target, "<sip:a@127.0.0.1>",
                                             "<sip:b@127.0.0.1>", {}, {}, 1, {}, &tdata),
                  PJ_SUCCESS);
        pjsip_transaction *tsx = nullptr;
        ASSERT_EQ(pjsip_tsx_create_uac(&rec.mod, tdata, &tsx), PJ_SUCCESS);
        ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
        // Looking for the method by name matters because drain still returns the INVITE of the
        // first case. Waiting for the bytes also makes sure the request has really left before
        // time moves.
        ASSERT_TRUE(pumpUntil({endpt}, [&] { return peer.drain().find(std::string(c.method) + " sip:") != std::string::npos; }));
        // Timer B / F: 64 * T1 = 32 s.
        clock.advance(31999);
        pumpFor({endpt}, 2);
        EXPECT_EQ(tsx->state, c.before);
        clock.advance(1);
        ASSERT_TRUE(pumpUntil({endpt}, [&] { return rec.last(tsx)->state == PJSIP_TSX_STATE_TERMINATED; }, 5));
        // The peer sent nothing, so this 408 was produced locally. The cause below tells it apart
        // from a received 408.
        EXPECT_EQ(rec.last(tsx)->status_code, 408);
        EXPECT_EQ(rec.last(tsx)->cause, PJSIP_EVENT_TIMER);
    }
}

TEST(SilentPeer, LostConnectionEndsPendingTransactionsWith503) {
    pj::FakeClock clock;
    Endpoint holder("uac", clock);
    pjsip_endpoint *endpt = holder.get();
    startTcp(endpt);
    Recorder rec("silent-uac", endpt);
    SilentPeer peer;
    pjsip_tx_data *tdata = nullptr;
    ASSERT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("OPTIONS"),
                                         "sip:b@127.0.0.1:" + std::to_string(peer.port) + ";transport=tcp",
                                         "<sip:a@127.0.0.1>", "<sip:b@127.0.0.1>", {}, {}, 1, {}, &tdata),
              PJ_SUCCESS);
    pjsip_transaction *tsx = nullptr;
    ASSERT_EQ(pjsip_tsx_create_uac(&rec.mod, tdata, &tsx), PJ_SUCCESS);
    ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
    // Data can only be read from an accepted connection, so after this wait closeAll has a
    // connection to close.
    ASSERT_TRUE(pumpUntil({endpt}, [&] { return !peer.drain().empty(); }));
    peer.closeAll();
    // The clock stands still, so the transaction cannot end through its timeout. Only the closed
    // connection can bring it to TERMINATED.
    ASSERT_TRUE(pumpUntil({endpt}, [&] { return rec.last(tsx)->state == PJSIP_TSX_STATE_TERMINATED; }));
    EXPECT_EQ(rec.last(tsx)->status_code, 503);
    EXPECT_EQ(rec.last(tsx)->cause, PJSIP_EVENT_TRANSPORT_ERROR);
}

TEST(Transaction, RequestToAnUnreachablePortFailsWith503) {
    Endpoint holder("uac");
    pjsip_endpoint *endpt = holder.get();
    startTcp(endpt);
    Recorder rec("refused-uac", endpt);
    pjsip_tx_data *tdata = nullptr;
    ASSERT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("OPTIONS"),
                                         "sip:b@127.0.0.1:" + std::to_string(freePort()) + ";transport=tcp",
                                         "<sip:a@127.0.0.1>", "<sip:b@127.0.0.1>", {}, {}, 1, {}, &tdata),
              PJ_SUCCESS);
    pjsip_transaction *tsx = nullptr;
    ASSERT_EQ(pjsip_tsx_create_uac(&rec.mod, tdata, &tsx), PJ_SUCCESS);
    // Sending still reports success although nobody listens on the port. The refused connection
    // appears later as a state change, which is why the test pumps before it looks at the status.
    ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
    ASSERT_TRUE(pumpUntil({endpt}, [&] { return rec.last(tsx) && rec.last(tsx)->state == PJSIP_TSX_STATE_TERMINATED; }));
    EXPECT_EQ(rec.last(tsx)->status_code, 503);
}

namespace {

// The request's header line `name` as received ("" when absent).
std::string headerLine(const std::string &request, const std::string &name) {
    // The leading line break ties the name to the start of a line, so "To" cannot match inside
    // another header. Names are compared with exact case, and the first match wins, so only the
    // topmost Via would be returned.
    std::size_t at = request.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    at += 2;
    // The added 2 keeps the closing line break, so results can be joined directly. For "To: x" the
    // break is found 5 characters after the start and 7 are returned.
    return request.substr(at, request.find("\r\n", at) - at + 2);
}

}  // namespace

// A 200 OK whose Content-Length promises more than the peer sends: once no byte of the rest
// has come for the stall time the connection closes, and the INVITE ends with 503 then, not
// at Timer B. A message whose parts keep coming within that time still frames.
TEST(SilentPeer, AnAnswerCutShortByItsLengthEndsTheInviteWhenTheStreamStalls) {
    struct Case {
        const char *name;
        bool restComes;
    } cases[] = {{"rest never comes", false}, {"rest comes just within the stall time", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock, endpoint and peer, because the first one ends with its
        // connection closed.
        pj::FakeClock clock;
        Endpoint holder("uac", clock);
        pjsip_endpoint *endpt = holder.get();
        startTcp(endpt);
        Recorder rec("cut-uac", endpt);
        SilentPeer peer;
        pjsip_tx_data *tdata = nullptr;
        ASSERT_EQ(pjsip_endpt_create_request(endpt, pjsip_method_from_name("INVITE"),
                                             "sip:bob@127.0.0.1:" + std::to_string(peer.port) + ";transport=tcp",
                                             "<sip:a@127.0.0.1>;tag=a1", "<sip:b@127.0.0.1>", {}, {}, 1, {}, &tdata),
                  PJ_SUCCESS);
        pjsip_transaction *tsx = nullptr;
        ASSERT_EQ(pjsip_tsx_create_uac(&rec.mod, tdata, &tsx), PJ_SUCCESS);
        ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
        std::string invite;
        // The INVITE has no body, so the blank line marks its end. The answer needs complete
        // headers to copy from.
        ASSERT_TRUE(pumpUntil({endpt}, [&] { return (invite = peer.drain()).find("\r\n\r\n") != std::string::npos; }));
        const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
        // Via, From, Call-ID and CSeq are copied from the INVITE so that the response matches its
        // transaction. The tag is inserted 2 characters before the end of the To line, in front of
        // its line break: a line of 23 characters gets it at position 21.
        std::string answer = "SIP/2.0 200 OK\r\n" + headerLine(invite, "Via") + headerLine(invite, "From") +
                             headerLine(invite, "To").insert(headerLine(invite, "To").size() - 2, ";tag=b1") +
                             headerLine(invite, "Call-ID") + headerLine(invite, "CSeq") +
                             "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.port) +
                             ";transport=tcp>\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
        // Taken before the body is appended, so it points 10 bytes into the body. The peer sends
        // all headers and 10 of the 63 body bytes, and holds back 53.
        const std::size_t cut = answer.size() + 10;
        answer += body;
        peer.write(std::string_view(answer).substr(0, cut));
        // Lets the endpoint read the first part while the clock stands still, so the stall time
        // counts from a known moment.
        pumpFor({endpt}, 3);
        clock.advance(PJSIP_STREAM_STALL_MS - 1);
        pumpFor({endpt}, 3);
        // The headers already say 200, but an incomplete message must not reach the transaction,
        // and one millisecond before the limit the connection must not have been given up either.
        ASSERT_EQ(tsx->state, PJSIP_TSX_STATE_CALLING);
        if (c.restComes) {
            // The missing bytes arrive with 1 ms left. They complete the message, and the INVITE
            // ends with the peer's 200.
            peer.write(std::string_view(answer).substr(cut));
            ASSERT_TRUE(pumpUntil({endpt}, [&] { return rec.last(tsx)->state == PJSIP_TSX_STATE_TERMINATED; }));
            EXPECT_EQ(rec.last(tsx)->status_code, 200);
            continue;
        }
        // This millisecond completes the stall time exactly, so the limit itself already counts as
        // stalled.
        clock.advance(1);
        ASSERT_TRUE(pumpUntil({endpt}, [&] { return rec.last(tsx)->state == PJSIP_TSX_STATE_TERMINATED; }));
        EXPECT_EQ(rec.last(tsx)->status_code, 503);
        EXPECT_EQ(rec.last(tsx)->cause, PJSIP_EVENT_TRANSPORT_ERROR);
        // Ending the transaction is not enough: the peer must also see its connection closed, as
        // the rest of a broken message could no longer be told from a new one.
        EXPECT_TRUE(pumpUntil({endpt}, [&] { return peer.closedByUs(); }));
    }
}
