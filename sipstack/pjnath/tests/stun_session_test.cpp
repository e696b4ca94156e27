/*
 * Drives a STUN session as client and as server without a network. What the session sends goes
 * into a queue; the test takes packets from it, builds the peer's answers by hand and feeds them
 * back through on_rx_pkt. Time is a fake clock, and timers fire only when the heap is polled after
 * moving it. The client tests share a fixture that has already sent an Allocate, so each of them
 * begins by taking that packet.
 */
#include <pjnath/errno.h>
#include <pjnath/stun_session.h>

#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

using namespace stuntest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A session on a fake clock whose packets land in a queue, with what it reports.
struct Side {
    pj::FakeClock &clock;
    std::deque<Bytes> sent;
    std::vector<pj_stun_msg> requests;
    std::vector<pj_stun_msg> indications;
    std::optional<pj_status_t> completed;
    std::optional<pj_stun_msg> response;
    // Optional reply to a request; if unset, the request is only recorded.
    std::function<void(pj_stun_session &, const pj_stun_msg &)> answer;
    bool destroyOnComplete = false;
    // Declared last so that it is destroyed first, while the members its callbacks write to still
    // exist.
    std::unique_ptr<pj_stun_session> session;

    // The callbacks capture this, so a Side must stay where it was constructed.
    Side(pj::FakeClock &c, pj_timer_heap_t &heap, const char *name) : clock(c) {
        pj_stun_config cfg;
        cfg.timer_heap = &heap;
        cfg.rto_msec = 300;
        pj_stun_session::Callbacks cb;
        cb.on_send_msg = [this](pj_stun_session &, void *, std::span<const std::uint8_t> pkt, const pj_sockaddr &) {
            sent.emplace_back(pkt.begin(), pkt.end());
            return PJ_SUCCESS;
        };
        cb.on_rx_request = [this](pj_stun_session &s, std::span<const std::uint8_t>, const pj_stun_msg &req, void *,
                                  const pj_sockaddr &) {
            requests.push_back(req);
            if (answer) answer(s, req);
        };
        cb.on_request_complete = [this](pj_stun_session &, pj_status_t st, void *, const pj_stun_msg &,
                                        const pj_stun_msg *res, const pj_sockaddr *) {
            completed = st;
            // There is no response on a timeout. Otherwise it is copied, as the pointer need not
            // outlive the callback.
            if (res) response = *res;
            // Last on purpose: the reset destroys the session that is calling, so what it passed
            // in has to be copied before.
            if (destroyOnComplete) session.reset();
        };
        cb.on_rx_indication = [this](pj_stun_session &, std::span<const std::uint8_t>, const pj_stun_msg &ind, void *,
                                     const pj_sockaddr &) { indications.push_back(ind); };
        session = std::make_unique<pj_stun_session>(cfg, name, cb, true);
    }
    Bytes take() {
        // With nothing queued the result is empty, which decode() then reports as a failure
        // instead of front() being called on an empty queue.
        if (sent.empty()) return {};
        Bytes b = sent.front();
        sent.pop_front();
        return b;
    }
};

const pj_sockaddr kPeer = addr("203.0.113.2:3478");

pj_stun_msg decode(const Bytes &pkt) {
    pj_stun_msg m;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
    return m;
}

Bytes encode(const pj_stun_msg &m, const Bytes &key = {}) { return signedPacket(m, key); }

// The key the client should derive from its credentials and the realm in challenge(); it signs the
// server's answers and verifies the client's requests.
Bytes longTermKey() {
    Bytes key;
    pj_stun_create_key(pj_stun_auth_type::LongTerm, "example.test", "alice", "secret", &key);
    return key;
}

pj_stun_msg challenge(const pj_stun_msg &req, int code, const char *nonce) {
    pj_stun_msg res = pj_stun_msg_create_response(req, code);
    res.add_string(PJ_STUN_ATTR_REALM, "example.test");
    res.add_string(PJ_STUN_ATTR_NONCE, nonce);
    return res;
}

// Member order matters: the heap uses the clock and the client uses both, so the client is built
// last and destroyed first.
struct SessionTest : ::testing::Test {
    pj::FakeClock clock{0};
    pj_timer_heap_t heap{clock};
    Side client{clock, heap, "client"};

    void SetUp() override {
        pj_stun_auth_cred cred;
        cred.type = pj_stun_auth_type::LongTerm;
        cred.username = "alice";
        cred.password = "secret";
        client.session->set_credential(cred);
        client.session->set_software_name("kst test");
        pj_stun_msg req = pj_stun_msg_create(PJ_STUN_ALLOCATE_METHOD, PJ_STUN_REQUEST_CLASS);
        req.add_uint(PJ_STUN_ATTR_REQ_TRANSPORT, 17);
        ASSERT_EQ(client.session->send_msg(req, nullptr, kPeer, false), PJ_SUCCESS);
    }
    // Through a pointer taken before: the session may go while it handles the packet.
    void deliver(const Bytes &pkt) {
        pj_stun_session *s = client.session.get();
        s->on_rx_pkt(pkt, PJ_STUN_IS_DATAGRAM, nullptr, kPeer);
    }
    void advance(std::int64_t ms) {
        // Moving the clock fires nothing by itself; due timers run in poll().
        clock.advance(ms);
        heap.poll();
    }
};

}  // namespace

TEST_F(SessionTest, LongTermChallengeIsAnsweredOnceWithRealmAndNonce) {
    pj_stun_msg first = decode(client.take());
    // Realm and nonce are unknown until the server's challenge, so the first request goes out
    // unsigned.
    EXPECT_EQ(first.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY), nullptr);
    EXPECT_EQ(first.find(PJ_STUN_ATTR_SOFTWARE)->text(), "kst test");
    deliver(encode(challenge(first, 401, "n1")));

    Bytes againPkt = client.take();
    pj_stun_msg again = decode(againPkt);
    // The repeat is a new transaction, so a late answer to the first request cannot be taken for
    // its answer.
    EXPECT_NE(again.tsx_id, first.tsx_id);
    EXPECT_EQ(again.find(PJ_STUN_ATTR_USERNAME)->text(), "alice");
    EXPECT_EQ(again.find(PJ_STUN_ATTR_REALM)->text(), "example.test");
    EXPECT_EQ(again.find(PJ_STUN_ATTR_NONCE)->text(), "n1");
    EXPECT_EQ(again.find(PJ_STUN_ATTR_REQ_TRANSPORT)->value, 17u);
    EXPECT_EQ(pj_stun_msg_check_integrity(againPkt, again, longTermKey()), PJ_SUCCESS);

    // A second 401 for the signed request ends it: the password is wrong.
    deliver(encode(challenge(again, 401, "n2")));
    EXPECT_EQ(client.completed, PJ_STATUS_FROM_STUN_CODE(401));
    EXPECT_TRUE(client.sent.empty());
    EXPECT_EQ(client.session->pending_count(), 0u);
}

TEST_F(SessionTest, StaleNonceIsRetriedOnceAndSignedAnswersAreChecked) {
    pj_stun_msg first = decode(client.take());
    deliver(encode(challenge(first, 401, "n1")));
    pj_stun_msg signed1 = decode(client.take());
    deliver(encode(challenge(signed1, 438, "n2"), longTermKey()));
    Bytes p2 = client.take();
    pj_stun_msg signed2 = decode(p2);
    EXPECT_EQ(signed2.find(PJ_STUN_ATTR_NONCE)->text(), "n2");

    // A success whose integrity is wrong is dropped and the request retransmitted.
    pj_stun_msg ok = pj_stun_msg_create_response(signed2);
    ok.add_addr(PJ_STUN_ATTR_XOR_RELAYED_ADDR, addr("203.0.113.2:49170"));
    ok.add_uint(X_TURN_NODEID, 77);
    Bytes wrongKey = longTermKey();
    wrongKey[0] ^= 1;
    deliver(encode(ok, wrongKey));
    deliver(encode(ok));  // unsigned: dropped too
    EXPECT_FALSE(client.completed);
    // Exactly the configured rto_msec. The retransmission must equal p2 byte for byte, since it
    // belongs to the same transaction.
    advance(300);
    EXPECT_EQ(client.take(), p2);

    // The two dropped answers left the transaction open, so a correctly signed one still completes
    // it.
    deliver(encode(ok, longTermKey()));
    ASSERT_EQ(client.completed, PJ_SUCCESS);
    EXPECT_EQ(client.response->find(X_TURN_NODEID)->value, 77u);

    // Later requests are signed from the start with the nonce learnt; a second 438 in
    // a row ends the request.
    client.completed.reset();
    client.session->send_msg(pj_stun_msg_create(PJ_STUN_REFRESH_METHOD, PJ_STUN_REQUEST_CLASS), nullptr, kPeer, false);
    pj_stun_msg refresh = decode(client.take());
    EXPECT_EQ(refresh.find(PJ_STUN_ATTR_NONCE)->text(), "n2");
    // Retries are counted per request: the Allocate used up its one for a stale nonce, yet the
    // Refresh gets its own before the second 438 ends it.
    deliver(encode(challenge(refresh, 438, "n3")));
    pj_stun_msg refresh2 = decode(client.take());
    deliver(encode(challenge(refresh2, 438, "n4")));
    EXPECT_EQ(client.completed, PJ_STATUS_FROM_STUN_CODE(438));
}

TEST_F(SessionTest, CompletionMayDestroyTheSession) {
    pj_stun_msg first = decode(client.take());
    // The user's completion drops the session; nothing may touch it afterwards.
    deliver(encode(challenge(first, 401, "n1")));
    pj_stun_msg signed1 = decode(client.take());
    pj_stun_msg ok = pj_stun_msg_create_response(signed1);
    client.destroyOnComplete = true;
    deliver(encode(ok, longTermKey()));
    EXPECT_EQ(client.completed, PJ_SUCCESS);
    // The Side outlives its session, so the recorded status can still be read.
    EXPECT_EQ(client.session, nullptr);
}

TEST_F(SessionTest, UnansweredRequestTimesOutAndStrayResponsesAreIgnored) {
    pj_stun_msg first = decode(client.take());
    pj_stun_msg stray = pj_stun_msg_create(PJ_STUN_ALLOCATE_METHOD, PJ_STUN_SUCCESS_CLASS);
    // A well-formed response whose transaction id matches no pending request is reported as not
    // found and leaves the Allocate pending.
    EXPECT_EQ(client.session->on_rx_pkt(encode(stray), PJ_STUN_IS_DATAGRAM, nullptr, kPeer), PJ_ENOTFOUND);
    // By the STUN schedule, a 300 ms timeout that doubles sends at 0, 300, 900, 2100, 4500, 9300
    // and 18900 ms and gives up 16 × 300 ms later, at 23700, within the 24000 ms covered here.
    // Small steps let each timer fire in its turn.
    for (int i = 0; i < 240; ++i) advance(100);
    EXPECT_EQ(client.completed, PJNATH_ESTUNTIMEDOUT);
    // Seven transmissions in all; the first was taken from the queue above.
    EXPECT_EQ(client.sent.size(), 6u);
}

TEST(StunSession, ServerChecksShortTermCredentialsCachesAnswersAndListsUnknownAttributes) {
    pj::FakeClock clock{0};
    pj_timer_heap_t heap{clock};
    Side server(clock, heap, "server");
    pj_stun_auth_cred cred;
    cred.type = pj_stun_auth_type::ShortTerm;
    cred.username = "L:R";
    cred.password = "local-password";
    server.session->set_server_credential(cred);
    server.answer = [](pj_stun_session &s, const pj_stun_msg &req) {
        pj_stun_msg res = pj_stun_msg_create_response(req);
        res.add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, addr("198.51.100.2:50000"));
        // The reply is not signed here; the session adds the integrity that is verified further
        // down.
        s.respond(req, res, nullptr, kPeer);
    };
    Bytes key(cred.password.begin(), cred.password.end());
    auto request = [](const char *user) {
        pj_stun_msg m = pj_stun_msg_create(PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS);
        if (user) m.add_string(PJ_STUN_ATTR_USERNAME, user);
        return m;
    };
    auto errorOf = [&](const Bytes &pkt) {
        server.session->on_rx_pkt(pkt, PJ_STUN_IS_DATAGRAM, nullptr, kPeer);
        pj_stun_msg res = decode(server.take());
        const pj_stun_attr *ec = res.find(PJ_STUN_ATTR_ERROR_CODE);
        // 0 stands for a reply without an error code.
        return ec ? ec->err_code : 0;
    };
    Bytes wrong = key;
    wrong[0] ^= 1;
    // Missing credentials give 400, wrong ones 401.
    EXPECT_EQ(errorOf(encode(request("L:R"))), 400);        // no integrity
    EXPECT_EQ(errorOf(encode(request(nullptr), key)), 400); // no user name
    EXPECT_EQ(errorOf(encode(request("X:R"), key)), 401);
    EXPECT_EQ(errorOf(encode(request("L:R"), wrong)), 401);
    pj_stun_msg unknown = request("L:R");
    unknown.add_uint(PJ_STUN_ATTR_PRIORITY, 1);
    // Correctly signed, so it gets past authentication and fails only on the unknown required
    // attribute. PRIORITY is known and does no harm.
    unknown.add_bytes(0x0031, Bytes{1, 2, 3, 4});
    EXPECT_EQ(errorOf(encode(unknown, key)), 420);
    // The session answered all five by itself; the request callback was never called.
    EXPECT_TRUE(server.requests.empty());

    // These same bytes are delivered three times, and the unchanged transaction id makes the later
    // ones retransmissions.
    Bytes good = encode(request("L:R"), key);
    server.session->on_rx_pkt(good, PJ_STUN_IS_DATAGRAM, nullptr, kPeer);
    ASSERT_EQ(server.requests.size(), 1u);
    Bytes answer = server.take();
    pj_stun_msg res = decode(answer);
    EXPECT_EQ(pj_stun_msg_check_integrity(answer, res, key), PJ_SUCCESS);

    // A retransmission within 10 s gets the same bytes without asking the user again.
    clock.advance(9999);
    heap.poll();
    server.session->on_rx_pkt(good, PJ_STUN_IS_DATAGRAM, nullptr, kPeer);
    EXPECT_EQ(server.take(), answer);
    EXPECT_EQ(server.requests.size(), 1u);
    // Completes 10000 ms since the answer, which drops it from the cache, so the same packet then
    // counts as a new request.
    clock.advance(1);
    heap.poll();
    EXPECT_EQ(server.session->cached_count(), 0u);
    server.session->on_rx_pkt(good, PJ_STUN_IS_DATAGRAM, nullptr, kPeer);
    EXPECT_EQ(server.requests.size(), 2u);

    pj_stun_msg ind = pj_stun_msg_create(PJ_STUN_DATA_METHOD, PJ_STUN_INDICATION_CLASS);
    ind.add_bytes(PJ_STUN_ATTR_DATA, Bytes{5});
    // Indications get no reply, so its arrival shows only in the recorded list.
    server.session->on_rx_pkt(encode(ind), PJ_STUN_IS_DATAGRAM, nullptr, kPeer);
    ASSERT_EQ(server.indications.size(), 1u);
}
