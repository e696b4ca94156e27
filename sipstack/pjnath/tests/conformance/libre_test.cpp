// libre's STUN codec as an independent reader and writer: every message kind we build
// passes its decoder, integrity and fingerprint checks, and what libre builds decodes in
// ours with the same attributes.
#include <gtest/gtest.h>

extern "C" {
#include <re.h>
}

#include <pjnath/stun_auth.h>
#include <pjnath/stun_msg.h>

#include "../stun_test_util.h"

using namespace stuntest;

namespace {

// The long-term key both tests sign and check with, derived from realm, user name and password in
// that order. The lambda runs once at static initialisation, so the vector can be const although
// it is filled through an out parameter.
const std::vector<std::uint8_t> kKey = [] {
    std::vector<std::uint8_t> k;
    pj_stun_create_key(pj_stun_auth_type::LongTerm, "example.test", "alice", "secret", &k);
    return k;
}();

// libre's view of a socket address as "addr:port".
std::string libreAddr(const stun_attr *a) {
    // An IPv6 address in brackets with its port takes at most 53 characters, so 80 bytes hold
    // either family. re_snprintf cuts off rather than overruns.
    char buf[80];
    re_snprintf(buf, sizeof(buf), "%J", &a->v.sa);
    return buf;
}

}  // namespace

// Each packet is signed by our code and then read only through libre's calls, so a mistake shared
// by our writer and our reader would still show up here. Addresses and the error code are compared
// with the fields of the message the packet was made from.
TEST(LibreStun, DecodesAndChecksEveryKindWeBuild) {
    for (Kind &k : everyKind()) {
        SCOPED_TRACE(k.name);
        std::vector<std::uint8_t> pkt = signedPacket(k.msg, kKey);
        ASSERT_FALSE(pkt.empty());
        mbuf *mb = mbuf_alloc(pkt.size());
        mbuf_write_mem(mb, pkt.data(), pkt.size());
        // Writing moved the buffer's position to its end, and the decoder reads from the position
        // onward. Without the rewind it would see no bytes at all.
        mb->pos = 0;
        stun_msg *msg = nullptr;
        stun_unknown_attr ua{};
        ASSERT_EQ(stun_msg_decode(&msg, mb, &ua), 0);
        EXPECT_EQ(stun_msg_method(msg), PJ_STUN_GET_METHOD(k.msg.type));
        // Our class macros give bits taken from the message type, while libre has its own
        // enumeration, so the values are mapped rather than compared. Error, success and
        // indication are tested first, and what is left counts as a request.
        EXPECT_EQ(stun_msg_class(msg), PJ_STUN_GET_CLASS(k.msg.type) == PJ_STUN_ERROR_CLASS     ? STUN_CLASS_ERROR_RESP
                                       : PJ_STUN_GET_CLASS(k.msg.type) == PJ_STUN_SUCCESS_CLASS ? STUN_CLASS_SUCCESS_RESP
                                       : PJ_STUN_IS_INDICATION(k.msg.type)                      ? STUN_CLASS_INDICATION
                                                                                                : STUN_CLASS_REQUEST);
        EXPECT_EQ(stun_msg_chk_mi(msg, kKey.data(), kKey.size()), 0);
        EXPECT_EQ(stun_msg_chk_fingerprint(msg), 0);
        // The attribute types are the numbers used on the wire, so the same value finds the
        // attribute in both libraries. A kind without such an address is skipped, but one that we
        // wrote must also be found by libre.
        for (std::uint16_t t : {PJ_STUN_ATTR_XOR_MAPPED_ADDR, PJ_STUN_ATTR_XOR_PEER_ADDR, PJ_STUN_ATTR_XOR_RELAYED_ADDR}) {
            const pj_stun_attr *ours = k.msg.find(t);
            if (!ours) continue;
            stun_attr *theirs = stun_msg_attr(msg, t);
            ASSERT_NE(theirs, nullptr) << pj_stun_get_attr_name(t);
            // Flags 3 print the port and put brackets round an IPv6 address, as in
            // "[2001:db8::2]:6000", which is the form libre prints too.
            EXPECT_EQ(libreAddr(theirs), pj_sockaddr_print(&ours->addr, 3)) << pj_stun_get_attr_name(t);
        }
        if (const pj_stun_attr *ec = k.msg.find(PJ_STUN_ATTR_ERROR_CODE)) {
            stun_attr *theirs = stun_msg_attr(msg, STUN_ATTR_ERR_CODE);
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(theirs->v.err_code.code, ec->err_code);
        }
        // libre's objects are reference counted, so the message and the buffer are each released
        // through their own handle.
        mem_deref(msg);
        mem_deref(mb);
    }
}

TEST(LibreStun, WhatLibreBuildsDecodesInOursWithEqualAttributes) {
    const std::uint8_t tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // One address is IPv4 and the other IPv6, so the cases below cover the XOR encoding of both
    // families. For IPv6 the mask also takes in the transaction id.
    sa mapped, peer;
    sa_set_str(&mapped, "198.51.100.2", 50000);
    sa_set_str(&peer, "2001:db8::2", 6000);
    // The encoder gets these by untyped pointer and reads as many bytes as the attribute type
    // calls for, so each variable must have exactly that width: 32 bits for lifetime and priority,
    // 64 for the tie-breaker, 16 for the channel and 8 for the transport.
    std::uint32_t lifetime = 600, priority = 0x6e0001ff;
    std::uint64_t tiebreak = 0x0102030405060708ull;
    std::uint16_t channel = 0x4001;
    std::uint8_t transport = 17;
    // libre's error structure holds a pointer to non-const char, which a string literal does not
    // convert to in C++. Hence the array.
    char staleNonce[] = "Stale Nonce";
    stun_errcode ec{438, staleNonce};
    mbuf *data = mbuf_alloc(8);
    mbuf_write_str(data, "payload");
    // The encoder copies from the position to the end, so the buffer has to be rewound after the
    // write.
    data->pos = 0;

    // The build functions capture the values above by reference, so those must live until the loop
    // below is done.
    struct Case {
        const char *name;
        std::function<int(mbuf *)> build;
        std::function<void(const pj_stun_msg &)> check;
    } cases[] = {
        {"Binding success",
         [&](mbuf *mb) {
             // After the fingerprint flag come the padding byte, the number of attributes and then
             // that many pairs of type and pointer. The count must match the pairs, as nothing
             // else tells the encoder where they end. "libre" has 5 bytes, so 3 bytes of 0x20
             // follow it, and the check on SOFTWARE proves that our decoder leaves them out of the
             // text.
             return stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS_RESP, tid, nullptr, kKey.data(),
                                    kKey.size(), true, 0x20, 2, STUN_ATTR_XOR_MAPPED_ADDR, &mapped, STUN_ATTR_SOFTWARE,
                                    "libre");
         },
         [&](const pj_stun_msg &m) {
             EXPECT_EQ(pj_sockaddr_print(&m.find(PJ_STUN_ATTR_XOR_MAPPED_ADDR)->addr, 1), "198.51.100.2:50000");
             EXPECT_EQ(m.find(PJ_STUN_ATTR_SOFTWARE)->text(), "libre");
         }},
        {"Binding request",
         [&](mbuf *mb) {
             return stun_msg_encode(mb, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid, nullptr, kKey.data(),
                                    kKey.size(), true, 0, 3, STUN_ATTR_USERNAME, "L:R", STUN_ATTR_PRIORITY, &priority,
                                    STUN_ATTR_CONTROLLING, &tiebreak);
         },
         [&](const pj_stun_msg &m) {
             EXPECT_EQ(m.find(PJ_STUN_ATTR_USERNAME)->text(), "L:R");
             EXPECT_EQ(m.find(PJ_STUN_ATTR_PRIORITY)->value, priority);
             EXPECT_EQ(m.find(PJ_STUN_ATTR_ICE_CONTROLLING)->value, tiebreak);
         }},
        {"Allocate request",
         [&](mbuf *mb) {
             return stun_msg_encode(mb, STUN_METHOD_ALLOCATE, STUN_CLASS_REQUEST, tid, nullptr, kKey.data(),
                                    kKey.size(), true, 0, 2, STUN_ATTR_REQ_TRANSPORT, &transport, STUN_ATTR_LIFETIME,
                                    &lifetime);
         },
         [&](const pj_stun_msg &m) {
             EXPECT_EQ(m.find(PJ_STUN_ATTR_REQ_TRANSPORT)->value, 17u);
             EXPECT_EQ(m.find(PJ_STUN_ATTR_LIFETIME)->value, 600u);
         }},
        {"Refresh error",
         [&](mbuf *mb) {
             // The error code goes in through its own parameter and is not counted among the 2
             // attributes. On the wire 438 is split into class 4 and number 38, which our decoder
             // has to join again.
             return stun_msg_encode(mb, STUN_METHOD_REFRESH, STUN_CLASS_ERROR_RESP, tid, &ec, kKey.data(), kKey.size(),
                                    true, 0, 2, STUN_ATTR_REALM, "example.test", STUN_ATTR_NONCE, "n2");
         },
         [&](const pj_stun_msg &m) {
             EXPECT_EQ(m.find(PJ_STUN_ATTR_ERROR_CODE)->err_code, 438);
             EXPECT_EQ(m.find(PJ_STUN_ATTR_ERROR_CODE)->reason, "Stale Nonce");
             EXPECT_EQ(m.find(PJ_STUN_ATTR_NONCE)->text(), "n2");
         }},
        {"ChannelBind request",
         [&](mbuf *mb) {
             return stun_msg_encode(mb, STUN_METHOD_CHANBIND, STUN_CLASS_REQUEST, tid, nullptr, kKey.data(),
                                    kKey.size(), true, 0, 2, STUN_ATTR_CHANNEL_NUMBER, &channel,
                                    STUN_ATTR_XOR_PEER_ADDR, &peer);
         },
         [&](const pj_stun_msg &m) {
             EXPECT_EQ(m.find(PJ_STUN_ATTR_CHANNEL_NUMBER)->value, 0x4001u);
             EXPECT_EQ(pj_sockaddr_print(&m.find(PJ_STUN_ATTR_XOR_PEER_ADDR)->addr, 3), "[2001:db8::2]:6000");
         }},
        {"Send indication",
         [&](mbuf *mb) {
             // With no key libre adds no MESSAGE-INTEGRITY, so the integrity check in the loop is
             // passed over for this case. "payload" is 7 bytes in an attribute padded to 8, and
             // the text must come back with 7.
             return stun_msg_encode(mb, STUN_METHOD_SEND, STUN_CLASS_INDICATION, tid, nullptr, nullptr, 0, true, 0, 2,
                                    STUN_ATTR_XOR_PEER_ADDR, &peer, STUN_ATTR_DATA, data);
         },
         [&](const pj_stun_msg &m) { EXPECT_EQ(m.find(PJ_STUN_ATTR_DATA)->text(), "payload"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mbuf *mb = mbuf_alloc(512);
        ASSERT_EQ(c.build(mb), 0);
        // The written bytes are those from the start of the buffer to its end mark, not the 512
        // allocated. They are copied out before the buffer is released.
        std::vector<std::uint8_t> pkt(mb->buf, mb->buf + mb->end);
        mem_deref(mb);
        pj_stun_msg m;
        ASSERT_EQ(pj_stun_msg_decode(pkt, PJ_STUN_IS_DATAGRAM, &m), PJ_SUCCESS);
        EXPECT_EQ(std::vector<std::uint8_t>(m.tsx_id.begin(), m.tsx_id.end()), std::vector<std::uint8_t>(tid, tid + 12));
        if (m.find(PJ_STUN_ATTR_MESSAGE_INTEGRITY)) {
            EXPECT_EQ(pj_stun_msg_check_integrity(pkt, m, kKey), PJ_SUCCESS);
        }
        EXPECT_NE(m.find(PJ_STUN_ATTR_FINGERPRINT), nullptr);
        c.check(m);
    }
    mem_deref(data);
}
