// The TURN session against a scripted server on a fake clock: the allocation with its
// challenge, refreshes before expiry, permissions, channels, relayed data, deallocation
// and the destroy timer.
#include <pjnath/errno.h>
#include <pjnath/stun_auth.h>
#include <pjnath/turn_session.h>

#include "stun_test_util.h"

#include <gtest/gtest.h>

#include <set>

using stuntest::addr;
using stuntest::signedPacket;

namespace {

// Plays the server by hand. Packets the session sends pile up in sent_; a test decodes one, builds
// the response and feeds it back through on_rx_pkt. States and relayed data are recorded by the
// callbacks, and timers run only when heap_ is polled.
class TurnSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key comes from the same realm, user name and password that the session is given
        // below, so responses signed with it match what the session computes once it has learned
        // the realm.
        pj_stun_create_key(pj_stun_auth_type::LongTerm, "example.test", "alice", "secret", &key_);
        pj_stun_config cfg;
        cfg.timer_heap = &heap_;
        pj_turn_session_cb cb;
        cb.on_send_pkt = [this](pj_turn_session &, std::span<const std::uint8_t> pkt, const pj_sockaddr &) {
            sent_.emplace_back(pkt.begin(), pkt.end());
            return PJ_SUCCESS;
        };
        cb.on_state = [this](pj_turn_session &, pj_turn_state_t, pj_turn_state_t now) {
            states_.push_back(now);
            // The pointer is dropped as soon as the session reports its destruction. Tests
            // therefore read a null sess_ as "the session has ended" and must not use it after
            // that.
            if (now == PJ_TURN_STATE_DESTROYING) sess_ = nullptr;
        };
        cb.on_rx_data = [this](pj_turn_session &, std::span<const std::uint8_t> d, const pj_sockaddr &peer) {
            received_.emplace_back(d.begin(), d.end());
            lastPeer_ = peer;
        };
        ASSERT_EQ(pj_turn_session::create(cfg, "turn-test", pj_AF_INET(), PJ_TURN_TP_UDP, nullptr, cb, nullptr,
                                          &extra_, &sess_),
                  PJ_SUCCESS);
        pj_stun_auth_cred cred;
        cred.type = pj_stun_auth_type::LongTerm;
        cred.username = "alice";
        cred.password = "secret";
        sess_->set_credential(cred);
    }
    void TearDown() override {
        // A test may already have ended the session. If not, destroy() is followed by a poll,
        // since the final state is reported from a timer and not necessarily from the call itself.
        if (sess_) sess_->destroy(PJ_SUCCESS);
        heap_.poll();
        EXPECT_EQ(sess_, nullptr);
    }

    // The last packet the session sent, decoded.
    pj_stun_msg last() {
        pj_stun_msg m;
        // EXPECT is used because a fatal assertion cannot return from a function with a result.
        // With nothing sent, the caller gets a default message and the test is already marked as
        // failed.
        EXPECT_FALSE(sent_.empty());
        if (!sent_.empty()) {
            EXPECT_EQ(pj_stun_msg_decode(sent_.back(), PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
        }
        return m;
    }
    void answer(pj_stun_msg res, bool sign = true) {
        // An empty key makes signedPacket leave out MESSAGE-INTEGRITY, which is what challenges,
        // indications and some refusals need.
        auto pkt = signedPacket(std::move(res), sign ? std::span<const std::uint8_t>(key_) : std::span<const std::uint8_t>());
        sess_->on_rx_pkt(pkt, true);
    }
    void answerSuccess(const pj_stun_msg &req, unsigned lifetime = 0) {
        pj_stun_msg res = pj_stun_msg_create_response(req);
        // A lifetime of 0 means no LIFETIME attribute at all, not one holding the value zero.
        if (lifetime) res.add_uint(PJ_STUN_ATTR_LIFETIME, lifetime);
        answer(res);
    }
    void advance(std::int64_t ms) {
        // Moves in steps of at most one second and polls after each, so a timer runs within a
        // second of its due time and timers set by earlier ones get their turn. For 2500 ms the
        // steps are 1000, 1000 and 500.
        for (std::int64_t step = 0; step < ms; step += 1000) {
            clock_.advance(std::min<std::int64_t>(1000, ms - step));
            heap_.poll();
        }
    }
    // Allocates through the 401 challenge; the server grants `lifetime` seconds.
    void allocate(unsigned lifetime) {
        ASSERT_EQ(sess_->set_server("127.0.0.1", 3478, nullptr), PJ_SUCCESS);
        ASSERT_EQ(sess_->alloc(nullptr), PJ_SUCCESS);
        pj_stun_msg first = last();
        // The first request cannot be signed, since the realm and nonce arrive only with the
        // challenge.
        ASSERT_EQ(first.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY), nullptr);
        pj_stun_msg challenge = pj_stun_msg_create_response(first, 401);
        challenge.add_string(PJ_STUN_ATTR_REALM, "example.test");
        challenge.add_string(PJ_STUN_ATTR_NONCE, "n1");
        answer(challenge, false);
        // The answer to the challenge makes the session send again at once, so last() is now the
        // signed retry. The success must be built from this request and not from the first, as
        // each response is matched to its own transaction.
        pj_stun_msg second = last();
        ASSERT_NE(second.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY), nullptr);
        pj_stun_msg ok = pj_stun_msg_create_response(second);
        ok.add_addr(PJ_STUN_ATTR_XOR_RELAYED_ADDR, addr("127.0.0.1:49170"));
        ok.add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, addr("127.0.0.1:40000"));
        ok.add_uint(PJ_STUN_ATTR_LIFETIME, lifetime);
        ok.add_uint(X_TURN_NODEID, 77);
        answer(ok);
        ASSERT_EQ(sess_->state(), PJ_TURN_STATE_READY);
    }
    // Masks out the class bits, so a request and its response compare equal.
    static std::uint16_t method(const pj_stun_msg &m) { return PJ_STUN_GET_METHOD(m.type); }

    // Must stay ahead of heap_, whose initializer uses it.
    pj::FakeClock clock_;
    pj_timer_heap_t heap_{clock_};
    std::vector<std::uint8_t> key_;
    // Only its address matters: it is handed over as user data and compared with info().extra.
    int extra_ = 5;
    pj_turn_session *sess_ = nullptr;
    std::vector<std::vector<std::uint8_t>> sent_;
    std::vector<pj_turn_state_t> states_;
    std::vector<std::vector<std::uint8_t>> received_;
    pj_sockaddr lastPeer_{};
};

TEST_F(TurnSessionTest, AllocatesThroughTheChallengeAndReportsTheAnswer) {
    sess_->set_via_proxy(1);
    sess_->set_host_name("relay.example.test");
    allocate(600);
    EXPECT_EQ(states_, (std::vector<pj_turn_state_t>{PJ_TURN_STATE_RESOLVING, PJ_TURN_STATE_RESOLVED,
                                                      PJ_TURN_STATE_ALLOCATING, PJ_TURN_STATE_READY}));
    pj_turn_session_info i = sess_->info();
    EXPECT_EQ(pj_sockaddr_print(&i.relay_addr, 1), "127.0.0.1:49170");
    EXPECT_EQ(pj_sockaddr_print(&i.mapped_addr, 1), "127.0.0.1:40000");
    EXPECT_EQ(pj_sockaddr_print(&i.server, 1), "127.0.0.1:3478");
    EXPECT_EQ(i.lifetime, 600);
    EXPECT_TRUE(i.has_node_id);
    EXPECT_EQ(i.node_id, 77u);
    EXPECT_EQ(i.extra, &extra_);
    EXPECT_EQ(i.via_proxy, 1);
    EXPECT_EQ(i.host_name, "relay.example.test");
}

// With a lifetime of 300 s, no Refresh may go out in the first 239 s, and one must have gone out
// by 254 s. Other requests are allowed in the early part.
TEST_F(TurnSessionTest, RefreshesBeforeExpiryAndRetriesAStaleNonceOnce) {
    allocate(300);
    sent_.clear();
    advance(239'000);
    for (auto &p : sent_) {
        pj_stun_msg m;
        ASSERT_EQ(pj_stun_msg_decode(p, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
        EXPECT_NE(method(m), PJ_STUN_REFRESH_METHOD) << "refreshed too early";
    }
    advance(15'000);
    pj_stun_msg refresh = last();
    ASSERT_EQ(method(refresh), PJ_STUN_REFRESH_METHOD);
    pj_stun_msg stale = pj_stun_msg_create_response(refresh, 438);
    stale.add_string(PJ_STUN_ATTR_NONCE, "n2");
    answer(stale);
    pj_stun_msg again = last();
    ASSERT_EQ(method(again), PJ_STUN_REFRESH_METHOD);
    // The retry must carry the nonce from the 438 response in place of "n1".
    EXPECT_EQ(again.find(PJ_STUN_ATTR_NONCE)->text(), "n2");
    // A second 438 is not retried: the allocation is lost and the session ends.
    pj_stun_msg staleAgain = pj_stun_msg_create_response(again, 438);
    staleAgain.add_string(PJ_STUN_ATTR_NONCE, "n3");
    answer(staleAgain);
    // The state and last status have to be read before the poll, because the poll runs the timer
    // that ends the session and clears sess_.
    EXPECT_EQ(sess_->state(), PJ_TURN_STATE_DEALLOCATED);
    EXPECT_EQ(sess_->info().last_status, PJ_STATUS_FROM_STUN_CODE(438));
    heap_.poll();
    EXPECT_EQ(sess_, nullptr);
    EXPECT_EQ(states_.back(), PJ_TURN_STATE_DESTROYING);
}

TEST_F(TurnSessionTest, RefreshesPermissionsAndChannelsAndRelaysDataBothWays) {
    allocate(600);
    const pj_sockaddr peer = addr("192.0.2.2:6000");
    const std::uint8_t hello[] = {'h', 'i'};
    // Without a permission, a send installs one and goes out in a Send indication.
    ASSERT_EQ(sess_->sendto(hello, peer), PJ_SUCCESS);
    // The permission request goes out before the indication, so it is the last packet but one.
    ASSERT_GE(sent_.size(), 2u);
    pj_stun_msg perm;
    ASSERT_EQ(pj_stun_msg_decode(sent_[sent_.size() - 2], PJ_STUN_IS_DATAGRAM, &perm), PJ_SUCCESS);
    ASSERT_EQ(method(perm), PJ_STUN_CREATE_PERM_METHOD);
    pj_stun_msg ind = last();
    EXPECT_EQ(ind.type, PJ_STUN_MSG_TYPE(PJ_STUN_SEND_METHOD, PJ_STUN_INDICATION_CLASS));
    EXPECT_EQ(ind.find(PJ_STUN_ATTR_DATA)->text(), "hi");
    answerSuccess(perm);

    // Data indications and ChannelData from the server reach the user.
    pj_stun_msg data = pj_stun_msg_create(PJ_STUN_DATA_METHOD, PJ_STUN_INDICATION_CLASS);
    data.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, peer);
    data.add_bytes(PJ_STUN_ATTR_DATA, hello);
    // Indications get no response and carry no MESSAGE-INTEGRITY in TURN, so this one is sent
    // unsigned.
    answer(data, false);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(pj_sockaddr_cmp(&lastPeer_, &peer), 0);

    ASSERT_EQ(sess_->bind_channel(peer), PJ_SUCCESS);
    pj_stun_msg bind = last();
    ASSERT_EQ(method(bind), PJ_STUN_CHANNEL_BIND_METHOD);
    // 0x4000 is the lowest channel number TURN allows, and the first one the session hands out.
    EXPECT_EQ(bind.find(PJ_STUN_ATTR_CHANNEL_NUMBER)->value, 0x4000u);
    answerSuccess(bind);
    ASSERT_EQ(sess_->sendto(hello, peer), PJ_SUCCESS);
    // Once the channel is bound, data leaves with a four-byte header: channel 0x4000, length 2,
    // then the payload. There is no padding over UDP.
    EXPECT_EQ(sent_.back(), (std::vector<std::uint8_t>{0x40, 0x00, 0x00, 0x02, 'h', 'i'}));
    std::vector<std::uint8_t> cd = {0x40, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
    EXPECT_EQ(sess_->on_rx_pkt(cd, true), PJ_SUCCESS);
    ASSERT_EQ(received_.size(), 2u);
    EXPECT_EQ(received_.back(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    // Channel 0x4009 was never bound, so the packet is refused and nothing reaches received_.
    std::vector<std::uint8_t> unknown = {0x40, 0x09, 0x00, 0x01, 'x'};
    EXPECT_EQ(sess_->on_rx_pkt(unknown, true), PJ_ENOTFOUND);

    // Before the permission (300 s) and the channel (600 s) lapse, both are renewed; the
    // requests are answered once each (retransmissions share their transaction id).
    auto countSent = [&](std::uint16_t m) {
        std::set<std::array<std::uint8_t, PJ_STUN_TSX_ID_SIZE>> seen;
        int n = 0;
        for (auto &p : sent_) {
            pj_stun_msg msg;
            // The insert comes last in the condition, so only ids of the wanted method are
            // recorded and a repeated id is neither counted nor answered.
            if (pj_stun_msg_decode(p, PJ_STUN_IS_DATAGRAM, &msg) == PJ_SUCCESS && method(msg) == m &&
                seen.insert(msg.tsx_id).second) {
                ++n;
                if (m != PJ_STUN_REFRESH_METHOD) answerSuccess(msg);
                else answerSuccess(msg, 600);
            }
        }
        // Emptied so that the next count sees only packets sent after this one.
        sent_.clear();
        return n;
    };
    sent_.clear();
    // 255 s is short of the 300 s permission lifetime. The next step brings the total to 540 s,
    // short of the 600 s channel lifetime.
    advance(255'000);
    EXPECT_EQ(countSent(PJ_STUN_CREATE_PERM_METHOD), 1);
    advance(285'000);
    EXPECT_EQ(countSent(PJ_STUN_CHANNEL_BIND_METHOD), 1);
}

TEST_F(TurnSessionTest, ShutdownDeallocatesAndTheDestroyTimerEndsTheSession) {
    allocate(600);
    states_.clear();
    ASSERT_EQ(sess_->shutdown(), PJ_SUCCESS);
    pj_stun_msg refresh = last();
    ASSERT_EQ(method(refresh), PJ_STUN_REFRESH_METHOD);
    // Shutdown gives the relay back with a zero-lifetime Refresh and waits for the response.
    EXPECT_EQ(refresh.find(PJ_STUN_ATTR_LIFETIME)->value, 0u);
    answerSuccess(refresh, 0);
    EXPECT_EQ(states_, (std::vector<pj_turn_state_t>{PJ_TURN_STATE_DEALLOCATING, PJ_TURN_STATE_DEALLOCATED}));
    // Deallocation alone leaves the session alive; only the timer run by the next poll destroys
    // it.
    ASSERT_NE(sess_, nullptr);
    heap_.poll();
    EXPECT_EQ(states_.back(), PJ_TURN_STATE_DESTROYING);
    EXPECT_EQ(sess_, nullptr);
}

TEST_F(TurnSessionTest, FailuresEndTheSession) {
    // An unresolvable server, then a refused allocation.
    EXPECT_NE(sess_->set_server("no-such-host.invalid", 3478, nullptr), PJ_SUCCESS);
    EXPECT_EQ(states_, (std::vector<pj_turn_state_t>{PJ_TURN_STATE_RESOLVING, PJ_TURN_STATE_DEALLOCATED}));
    heap_.poll();
    EXPECT_EQ(sess_, nullptr);
    // Builds a second session in the same fixture. The states of the first are cleared below,
    // while last() needs no clearing because it reads only the newest packet.
    SetUp();
    states_.clear();
    ASSERT_EQ(sess_->set_server("127.0.0.1", 3478, nullptr), PJ_SUCCESS);
    ASSERT_EQ(sess_->alloc(nullptr), PJ_SUCCESS);
    answer(pj_stun_msg_create_response(last(), 486), false);
    EXPECT_EQ(sess_->info().last_status, PJ_STATUS_FROM_STUN_CODE(486));
    // Still callable here, since the refused session is not destroyed until the poll, but it no
    // longer accepts data.
    EXPECT_EQ(sess_->sendto(std::vector<std::uint8_t>{1}, addr("192.0.2.2:1")), PJ_EINVALIDOP);
    heap_.poll();
    EXPECT_EQ(states_.back(), PJ_TURN_STATE_DESTROYING);
}

}  // namespace
