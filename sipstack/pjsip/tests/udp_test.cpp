// UDP transport and the transactions' retransmissions over it: a raw UDP
// socket plays the peer so that it can stay silent or drop what it likes.
#include "sip_test_util.h"

#include <pjsip/sip_transport_udp.h>

#include <pj/log.h>

#include <arpa/inet.h>

using namespace siptest;

namespace {

pj_sockaddr loopback(int port) {
    pj_sockaddr a;
    pj_sockaddr_init(AF_INET, &a, "127.0.0.1", static_cast<unsigned>(port));
    return a;
}

// Binding to port 0 lets several endpoints run side by side. Callers find the port that was chosen
// in the returned transport's local_name.
pjsip_transport *startUdp(pjsip_endpoint *endpt) {
    pj_sockaddr local = loopback(0);
    pjsip_transport *tp = nullptr;
    EXPECT_EQ(pjsip_udp_transport_start(endpt, &local, nullptr, 1, &tp), PJ_SUCCESS);
    return tp;
}

// A bare UDP socket on 127.0.0.1.
class RawPeer {
public:
    // Binding in the constructor means that datagrams queue up in the socket from then on, even
    // while no one reads. The port is read back because the kernel chose it.
    RawPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        pj_sockaddr a = loopback(0);
        ::bind(fd_, &a.addr, sizeof(sockaddr_in));
        socklen_t len = sizeof(a);
        getsockname(fd_, &a.addr, &len);
        port = static_cast<int>(pj_sockaddr_get_port(&a));
    }
    ~RawPeer() { ::close(fd_); }
    // Datagrams waiting now, each one message.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        // The buffer is larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram
        // is cut short.
        char buf[65536];
        // The non-blocking read ends the loop with -1 once the queue is empty. What was read is
        // consumed, so a second drain returns just what arrived in between.
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
    void sendTo(int to, const std::string &text) {
        pj_sockaddr a = loopback(to);
        ::sendto(fd_, text.data(), text.size(), 0, &a.addr, sizeof(sockaddr_in));
    }
    int port = 0;

private:
    int fd_;
};

// The branch also forms the Call-ID, so a new branch gives a wholly new request. Using the branch
// of an INVITE for an ACK ties the two together. The Via carries the sender's port, where the
// answers are to arrive.
std::string requestText(const std::string &method, int to, int from, const std::string &branch) {
    return method + " sip:b@127.0.0.1:" + std::to_string(to) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(from) + ";branch=" + branch +
           "\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: udp-" + branch + "\r\nCSeq: 1 " + method +
           "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The log function has no captures and reaches the lines through this static list. It outlives a
// single test, so whoever counts lines clears it first.
std::vector<std::string> &logLines() {
    static std::vector<std::string> lines;
    return lines;
}

// A response to the request text: its Via, From, To (with a tag), Call-ID and CSeq.
std::string answer(const std::string &request, int code) {
    // The request is parsed instead of searched as text, and the headers are copied in their
    // order. Via and its branch must come back unchanged, or the client could not match the answer
    // to its transaction. The request needs a To header, as the tag is set on the copy of it.
    pjsip_msg req;
    EXPECT_EQ(pjsip_parse_msg(request, req), PJ_SUCCESS);
    pjsip_msg res;
    res.type = PJSIP_RESPONSE_MSG;
    res.res.code = code;
    res.res.reason = std::string(pjsip_get_status_text(code));
    for (const pjsip_hdr &h : req.hdrs)
        if (h.type == pjsip_hdr_e::VIA || h.type == pjsip_hdr_e::FROM || h.type == pjsip_hdr_e::CALL_ID ||
            h.type == pjsip_hdr_e::CSEQ || h.type == pjsip_hdr_e::TO)
            res.add_hdr(h);
    pjsip_param_set(res.find<pjsip_name_addr_value>(pjsip_hdr_e::TO)->params, "tag", "peer");
    return pjsip_msg_print(res);
}

}  // namespace

TEST(Udp, TwoEndpointsTransactOverUdp) {
    Endpoint a("udp-a"), b("udp-b");
    startUdp(a.get());
    pjsip_transport *tpB = startUdp(b.get());
    Recorder recA("rec-a", a.get()), recB("rec-b", b.get());
    recB.onRequest = [&](pjsip_rx_data *rdata) {
        pjsip_transaction *tsx = nullptr;
        ASSERT_EQ(pjsip_tsx_create_uas(&recB.mod, rdata, &tsx), PJ_SUCCESS);
        pjsip_tx_data *res = nullptr;
        ASSERT_EQ(pjsip_endpt_create_response(b.get(), rdata, 200, {}, &res), PJ_SUCCESS);
        // The response goes through the transaction just created, which can then repeat it if the
        // request comes again.
        pjsip_tsx_send_msg(tsx, res);
    };
    std::string target = "sip:b@127.0.0.1:" + std::to_string(tpB->local_name.port);
    pjsip_tx_data *tdata = nullptr;
    ASSERT_EQ(pjsip_endpt_create_request(a.get(), pjsip_method_from_name("OPTIONS"), target, "<sip:a@127.0.0.1>",
                                         "<" + target + ">", {}, {}, 1, {}, &tdata),
              PJ_SUCCESS);
    pjsip_transaction *tsx = nullptr;
    ASSERT_EQ(pjsip_tsx_create_uac(&recA.mod, tdata, &tsx), PJ_SUCCESS);
    ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
    ASSERT_TRUE(pumpUntil({a.get(), b.get()}, [&] {
        const Recorder::TsxEvent *e = recA.last(tsx);
        // Over UDP a client transaction stays COMPLETED for a while after the final answer to
        // absorb repeats, so the pump can catch it in this state.
        return e && e->state == PJSIP_TSX_STATE_COMPLETED;
    }));
    EXPECT_EQ(recA.last(tsx)->status_code, 200);
    ASSERT_EQ(recB.requests.size(), 1u);
    const auto *via = recB.requests[0].find<pjsip_via_value>(pjsip_hdr_e::VIA);
    EXPECT_EQ(via->transport, "UDP");
    // One transport serves every destination.
    pj_sockaddr other = loopback(9);
    pjsip_transport *acquired = nullptr;
    // Nothing is sent to this address. UDP has no connections, so the acquire returns the socket's
    // own transport for a destination it has not seen before, and adds a reference that is
    // released below.
    ASSERT_EQ(pjsip_tpmgr_acquire_transport(pjsip_endpt_get_tpmgr(b.get()), PJSIP_TRANSPORT_UDP, &other, 16, nullptr, &acquired),
              PJ_SUCCESS);
    EXPECT_EQ(acquired, tpB);
    pjsip_transport_dec_ref(acquired);
}

TEST(Udp, ClientRetransmitsUntilAnsweredThenStops) {
    struct Case {
        const char *method;
        // The sends of the INVITE fall at 0, 500, 1500, 3500, 7500 and 15500 ms, and those of
        // OPTIONS at 0, 500, 1500, 3500, 7500 and 11500 ms. Both rows end before the 32 s at which
        // an unanswered transaction times out.
        std::vector<int> gapsMs;  // between the sends: timer A doubles, timer E stops at T2
    };
    for (const Case &c : {Case{"INVITE", {500, 1000, 2000, 4000, 8000}}, Case{"OPTIONS", {500, 1000, 2000, 4000, 4000}}}) {
        SCOPED_TRACE(c.method);
        pj::FakeClock clock;
        Endpoint a("udp-uac", clock);
        startUdp(a.get());
        Recorder rec("rec", a.get());
        RawPeer peer;
        std::string target = "sip:b@127.0.0.1:" + std::to_string(peer.port);
        pjsip_tx_data *tdata = nullptr;
        ASSERT_EQ(pjsip_endpt_create_request(a.get(), pjsip_method_from_name(c.method), target, "<sip:a@127.0.0.1>",
                                             "<" + target + ">", "<sip:a@127.0.0.1>", {}, 1, {}, &tdata),
                  PJ_SUCCESS);
        pjsip_transaction *tsx = nullptr;
        ASSERT_EQ(pjsip_tsx_create_uac(&rec.mod, tdata, &tsx), PJ_SUCCESS);
        ASSERT_EQ(pjsip_tsx_send_msg(tsx, tdata), PJ_SUCCESS);
        pumpFor({a.get()}, 2);
        std::vector<std::string> got = peer.drain();
        ASSERT_EQ(got.size(), 1u);
        for (int gap : c.gapsMs) {
            // Each gap is tested from both sides: for 500 there is silence after 499 ms and one
            // datagram 1 ms later. Exactly one is required, so a doubled timer would show as well.
            clock.advance(gap - 1);
            pumpFor({a.get()}, 2);
            EXPECT_TRUE(peer.drain().empty());
            clock.advance(1);
            pumpFor({a.get()}, 2);
            std::vector<std::string> again = peer.drain();
            ASSERT_EQ(again.size(), 1u);
            EXPECT_EQ(again[0], got[0]);  // the same request, same branch
        }
        // The final answer stops the retransmissions.
        peer.sendTo(tsx->transport->local_name.port, answer(got[0], 486));
        ASSERT_TRUE(pumpUntil({a.get()}, [&] { return tsx->status_code == 486; }, 100));
        // The drain has to come before the clock moves, or the ACK would be taken for a
        // retransmission below.
        peer.drain();  // the transaction's ACK of the INVITE failure
        // 20 s is longer than the next gap would have been in either row, 16 s for the INVITE and
        // 4 s for OPTIONS, so a timer still running would show.
        clock.advance(20000);
        pumpFor({a.get()}, 2);
        std::vector<std::string> after = peer.drain();
        EXPECT_TRUE(after.empty()) << after.size();
    }
}

TEST(Udp, ServerRepeatsInviteFailureUntilAcked) {
    pj::FakeClock clock;
    Endpoint b("udp-uas", clock);
    pjsip_transport *tp = startUdp(b.get());
    Recorder rec("rec", b.get());
    pjsip_transaction *serverTsx = nullptr;
    rec.onRequest = [&](pjsip_rx_data *rdata) {
        ASSERT_EQ(pjsip_tsx_create_uas(&rec.mod, rdata, &serverTsx), PJ_SUCCESS);
        pjsip_tx_data *res = nullptr;
        ASSERT_EQ(pjsip_endpt_create_response(b.get(), rdata, 603, {}, &res), PJ_SUCCESS);
        // The tag is set by hand so that the test knows what to put into its ACK.
        pjsip_param_set(res->msg.find<pjsip_name_addr_value>(pjsip_hdr_e::TO)->params, "tag", "uas");
        pjsip_tsx_send_msg(serverTsx, res);
    };
    RawPeer peer;
    std::string invite = requestText("INVITE", tp->local_name.port, peer.port, "z9hG4bKudpG");
    peer.sendTo(tp->local_name.port, invite);
    ASSERT_TRUE(pumpUntil({b.get()}, [&] { return serverTsx != nullptr; }, 100));
    ASSERT_EQ(peer.drain().size(), 1u);
    // The request again: the answer again, no second transaction.
    peer.sendTo(tp->local_name.port, invite);
    pumpFor({b.get()}, 3);
    // The clock stands still, so this datagram is the reaction to the repeated INVITE and not a
    // timer. The recorder's count stays at 1 because the transaction takes the repeat itself.
    EXPECT_EQ(peer.drain().size(), 1u);
    EXPECT_EQ(rec.requests.size(), 1u);
    // Timer G: 500, then 1000 ms.
    for (int gap : {500, 1000}) {
        // The repeats fall 500 and 1500 ms after the first answer; the repeated INVITE in between
        // did not shift them.
        clock.advance(gap);
        pumpFor({b.get()}, 2);
        std::vector<std::string> again = peer.drain();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_NE(again[0].find("SIP/2.0 603"), std::string::npos);
    }
    // The ACK for a failure belongs to the INVITE's transaction, so it uses the same branch. The
    // tag goes in directly behind the To address, matching the one in the 603.
    std::string ack = requestText("ACK", tp->local_name.port, peer.port, "z9hG4bKudpG");
    std::size_t to = ack.find("To: <sip:b@127.0.0.1>");
    ack.insert(to + std::strlen("To: <sip:b@127.0.0.1>"), ";tag=uas");
    peer.sendTo(tp->local_name.port, ack);
    ASSERT_TRUE(pumpUntil({b.get()}, [&] { return serverTsx->state == PJSIP_TSX_STATE_CONFIRMED; }, 100));
    // The next repeat would have come after 2000 ms, so 4000 ms of silence shows that the ACK
    // stopped timer G. It is also still short of the 5000 ms of T4, which the next step completes.
    clock.advance(4000);
    pumpFor({b.get()}, 2);
    EXPECT_TRUE(peer.drain().empty());
    // Timer I (T4) ends it.
    clock.advance(1000);
    // The state is read from the recorder, with the pointer serving as a key, because a terminated
    // transaction may already have been destroyed.
    ASSERT_TRUE(pumpUntil({b.get()}, [&] { return rec.last(serverTsx)->state == PJSIP_TSX_STATE_TERMINATED; }, 10));
}

TEST(Udp, OversizedAndGarbageDatagramsAreDropped) {
    Endpoint b("udp-junk");
    pjsip_transport *tp = startUdp(b.get());
    Recorder rec("rec", b.get());
    RawPeer peer;
    // 30000 bytes still fit into one datagram, so they do reach the endpoint and it is the
    // endpoint that discards them.
    peer.sendTo(tp->local_name.port, std::string(30000, 'x'));
    // The second datagram starts like an INVITE but lacks From, To, Call-ID and CSeq.
    peer.sendTo(tp->local_name.port, "INVITE sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1\r\n\r\n");
    std::string options = requestText("OPTIONS", tp->local_name.port, peer.port, "z9hG4bKok");
    peer.sendTo(tp->local_name.port, options);
    // The valid request is sent last, so its arrival means the junk before it has been read. A
    // count of 1 then shows that neither junk datagram reached the recorder and that the socket
    // kept receiving.
    ASSERT_TRUE(pumpUntil({b.get()}, [&] { return !rec.requests.empty(); }, 100));
    EXPECT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].req.method.name, "OPTIONS");
}

// Responses go out whole up to what a datagram holds, however many Vias the request had (a
// request of 700 is taken: the receive side reads whole datagrams); one that no datagram holds
// is an error in the log and fails its transaction.
TEST(Udp, ResponsesUpToTheDatagramLimitGoOutAndLargerOnesFailTheirTransaction) {
    pj_log_set_log_func([](int, const char *data, int len) { logLines().emplace_back(data, static_cast<std::size_t>(len)); });
    // Held still: on a wall clock a slow run lets the earlier answers' timer G repeat them into
    // the later rounds' counts.
    pj::FakeClock clock;
    Endpoint b("udp-large", clock);
    pjsip_transport *tp = startUdp(b.get());
    Recorder rec("rec", b.get());
    // The handler takes these three by reference: the test sets the padding before a round and
    // reads the send status and the transaction after it.
    std::size_t padding = 0;
    pj_status_t sent = PJ_SUCCESS;
    pjsip_transaction *serverTsx = nullptr;
    rec.onRequest = [&](pjsip_rx_data *rdata) {
        ASSERT_EQ(pjsip_tsx_create_uas(&rec.mod, rdata, &serverTsx), PJ_SUCCESS);
        pjsip_tx_data *res = nullptr;
        ASSERT_EQ(pjsip_endpt_create_response(b.get(), rdata, 486, {}, &res), PJ_SUCCESS);
        if (padding) res->msg.add_hdr(pjsip_generic_string_hdr_create("X-Padding", std::string(padding, 'p')));
        sent = pjsip_tsx_send_msg(serverTsx, res);
    };
    RawPeer peer;
    auto inviteWithVias = [&](int vias, const std::string &branch) {
        std::string text = requestText("INVITE", tp->local_name.port, peer.port, branch);
        std::string more;
        // The request text brings one Via, so the loop adds vias - 1 more. The last octet stays
        // between 1 and 250: i = 249 gives 250, and i = 250 starts again at 1.
        for (int i = 1; i < vias; ++i) more += "Via: SIP/2.0/UDP 192.0.2." + std::to_string(i % 250 + 1) + ":5060;branch=z9hG4bKhop" + std::to_string(i) + "\r\n";
        // Inserting in front of From puts the new headers behind the peer's own Via. That one
        // stays on top, so the answer comes back to this socket.
        text.insert(text.find("From:"), more);
        return text;
    };
    for (int vias : {385, 390, 700}) {
        SCOPED_TRACE(vias);
        const std::string invite = inviteWithVias(vias, "z9hG4bKvias" + std::to_string(vias));
        peer.sendTo(tp->local_name.port, invite);
        std::vector<std::string> got;
        ASSERT_TRUE(pumpUntil({b.get()}, [&] {
            // A drain empties the socket, so what it returns is collected outside the predicate;
            // otherwise a datagram seen in one round would be lost to the checks.
            for (std::string &d : peer.drain()) got.push_back(std::move(d));
            return !got.empty();
        }, 200));
        EXPECT_EQ(sent, PJ_SUCCESS);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].rfind("SIP/2.0 486", 0), 0u);
        pjsip_msg res;
        ASSERT_EQ(pjsip_parse_msg(got[0], res), PJ_SUCCESS);
        std::size_t count = 0;
        for (const pjsip_hdr &h : res.hdrs) count += h.type == pjsip_hdr_e::VIA;
        // A whole response has to carry back every Via of the request. Parsing and counting them
        // would reveal one cut at a buffer's end.
        EXPECT_EQ(count, static_cast<std::size_t>(vias));
    }
    EXPECT_GT(inviteWithVias(700, "x").size(), 30000u);

    // A response no datagram can hold.
    logLines().clear();
    // The padding alone exceeds the 65507 bytes an IPv4 datagram can carry.
    padding = 70000;
    // Without the reset the pump would end at once on the transaction of the previous round.
    serverTsx = nullptr;
    peer.sendTo(tp->local_name.port, requestText("INVITE", tp->local_name.port, peer.port, "z9hG4bKhuge"));
    ASSERT_TRUE(pumpUntil({b.get()}, [&] { return serverTsx != nullptr; }, 100));
    // The transaction pointer and the status are set in the same handler call, and the predicate
    // runs after it, so the status already belongs to this response.
    EXPECT_NE(sent, PJ_SUCCESS);
    ASSERT_NE(rec.last(serverTsx), nullptr);
    EXPECT_EQ(rec.last(serverTsx)->state, PJSIP_TSX_STATE_TERMINATED);
    // The cause separates a failed send from a termination by timeout or by a message.
    EXPECT_EQ(rec.last(serverTsx)->cause, PJSIP_EVENT_TRANSPORT_ERROR);
    pumpFor({b.get()}, 3);
    EXPECT_TRUE(peer.drain().empty());
    int errors = 0;
    // The failure must be logged once, with the status and method in the text. The list was
    // cleared before this round, so earlier lines do not count.
    for (const std::string &l : logLines()) errors += l.find("Unable to send Response msg 486/INVITE") != std::string::npos;
    EXPECT_EQ(errors, 1);
    pj_log_set_log_func(nullptr);
}
