// Helpers of the STUN tests: hex texts, the message kinds we build, addresses.
#pragma once

#include <pjnath/stun_msg.h>

#include <cctype>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stuntest {

// Characters that are not hex digits are skipped, so a text may hold spaces, colons or line
// breaks, even between the two digits of one byte. hi keeps the first digit of a pair, and -1
// means that none is waiting.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
        if (hi < 0) hi = v;
        else {
            // For "4F", hi is 4 and v is 15, which gives 4 * 16 + 15 = 79.
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit left without a partner is dropped: "01a" gives the single byte 0x01.
    return out;
}

// The family is left unspecified so that one helper takes both "a.b.c.d:port" and the bracketed
// IPv6 form.
inline pj_sockaddr addr(const char *text) {
    pj_sockaddr a{};
    pj_sockaddr_parse(pj_AF_UNSPEC(), text, &a);
    return a;
}

// The wire form of m with MESSAGE-INTEGRITY under key (none for an empty key) and
// FINGERPRINT added; empty when it does not encode.
inline std::vector<std::uint8_t> signedPacket(pj_stun_msg m, std::span<const std::uint8_t> key) {
    // m is a copy, so the caller's message stays as it was. The order matters: STUN requires
    // FINGERPRINT to be the last attribute, after MESSAGE-INTEGRITY.
    if (!key.empty()) m.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
    m.add(PJ_STUN_ATTR_FINGERPRINT);
    std::vector<std::uint8_t> out;
    // Clearing keeps a partly written packet from being returned after a failed encode.
    if (pj_stun_msg_encode(m, key, &out) != PJ_SUCCESS) out.clear();
    return out;
}

// One message of every kind TURN and ICE exchange, with the attributes each carries.
struct Kind {
    // Not owned; everyKind() points it at string literals.
    const char *name;
    pj_stun_msg msg;
};

inline std::vector<Kind> everyKind() {
    // Ids are fixed from run to run: seed 2 gives 0x20, 0x21, 0x22 and so on. The cast keeps the
    // low eight bits, so an id depends on the seed modulo 16.
    auto tsx = [](std::uint8_t seed) {
        std::vector<std::uint8_t> id(PJ_STUN_TSX_ID_SIZE);
        for (unsigned i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 16 + i);
        return id;
    };
    std::vector<Kind> kinds;
    auto add = [&](const char *name, std::uint16_t method, std::uint16_t cls) -> pj_stun_msg & {
        // The size is read before the push, so the first message gets seed 0. The returned
        // reference points into the vector, and a later add() may reallocate it, so each message
        // is finished before the next one is added.
        kinds.push_back({name, pj_stun_msg_create(method, cls, tsx(static_cast<std::uint8_t>(kinds.size())).data())});
        return kinds.back().msg;
    };
    // Five bytes, not a multiple of four, so a DATA attribute holding them needs three bytes of
    // padding on the wire.
    const std::uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    {
        pj_stun_msg &m = add("Binding request", PJ_STUN_BINDING_METHOD, PJ_STUN_REQUEST_CLASS);
        m.add_uint(PJ_STUN_ATTR_PRIORITY, 0x6e0001ff);
        m.add_uint(PJ_STUN_ATTR_ICE_CONTROLLING, 0x932ff9b151263b36ull);
        m.add(PJ_STUN_ATTR_USE_CANDIDATE);
        m.add_string(PJ_STUN_ATTR_USERNAME, "evtj:h6vY");
    }
    add("Binding success", PJ_STUN_BINDING_METHOD, PJ_STUN_SUCCESS_CLASS)
        .add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, addr("198.51.100.7:40000"));
    add("Binding success IPv6", PJ_STUN_BINDING_METHOD, PJ_STUN_SUCCESS_CLASS)
        .add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, addr("[2001:db8:1234:5678:11:2233:4455:6677]:32853"));
    // 487 is the ICE role conflict error.
    add("Binding error", PJ_STUN_BINDING_METHOD, PJ_STUN_ERROR_CLASS).add_error(487);
    {
        pj_stun_msg &m = add("Allocate request", PJ_STUN_ALLOCATE_METHOD, PJ_STUN_REQUEST_CLASS);
        // 17 is the IP protocol number of UDP.
        m.add_uint(PJ_STUN_ATTR_REQ_TRANSPORT, 17);
        m.add_uint(PJ_STUN_ATTR_LIFETIME, 600);
        m.add_uint(PJ_STUN_ATTR_EVEN_PORT, 1);
        m.add(PJ_STUN_ATTR_DONT_FRAGMENT);
        m.add_string(PJ_STUN_ATTR_USERNAME, "alice");
        m.add_string(PJ_STUN_ATTR_REALM, "example.test");
        m.add_string(PJ_STUN_ATTR_NONCE, "5f0c2a4e1d9b7e36");
    }
    {
        pj_stun_msg &m = add("Allocate success", PJ_STUN_ALLOCATE_METHOD, PJ_STUN_SUCCESS_CLASS);
        m.add_addr(PJ_STUN_ATTR_XOR_RELAYED_ADDR, addr("203.0.113.2:49170"));
        m.add_addr(PJ_STUN_ATTR_XOR_MAPPED_ADDR, addr("198.51.100.2:50000"));
        m.add_uint(PJ_STUN_ATTR_LIFETIME, 600);
        m.add_uint(PJ_STUN_ATTR_RESERVATION_TOKEN, 0x0102030405060708ull);
        m.add_uint(X_TURN_NODEID, 0x0badcafe);
    }
    {
        pj_stun_msg &m = add("Allocate error", PJ_STUN_ALLOCATE_METHOD, PJ_STUN_ERROR_CLASS);
        // A 401 carries REALM and NONCE because the client needs both to sign its second attempt.
        m.add_error(401);
        m.add_string(PJ_STUN_ATTR_REALM, "example.test");
        m.add_string(PJ_STUN_ATTR_NONCE, "5f0c2a4e1d9b7e36");
    }
    // A lifetime of 0 in a Refresh asks the server to delete the allocation.
    add("Refresh request", PJ_STUN_REFRESH_METHOD, PJ_STUN_REQUEST_CLASS).add_uint(PJ_STUN_ATTR_LIFETIME, 0);
    add("Refresh success", PJ_STUN_REFRESH_METHOD, PJ_STUN_SUCCESS_CLASS).add_uint(PJ_STUN_ATTR_LIFETIME, 600);
    add("Refresh error", PJ_STUN_REFRESH_METHOD, PJ_STUN_ERROR_CLASS).add_error(438);
    add("CreatePermission request", PJ_STUN_CREATE_PERM_METHOD, PJ_STUN_REQUEST_CLASS)
        .add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, addr("192.0.2.2:6000"));
    add("CreatePermission success", PJ_STUN_CREATE_PERM_METHOD, PJ_STUN_SUCCESS_CLASS);
    add("CreatePermission error", PJ_STUN_CREATE_PERM_METHOD, PJ_STUN_ERROR_CLASS).add_error(403);
    {
        pj_stun_msg &m = add("ChannelBind request", PJ_STUN_CHANNEL_BIND_METHOD, PJ_STUN_REQUEST_CLASS);
        m.add_uint(PJ_STUN_ATTR_CHANNEL_NUMBER, 0x4001);
        m.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, addr("192.0.2.2:6000"));
    }
    add("ChannelBind success", PJ_STUN_CHANNEL_BIND_METHOD, PJ_STUN_SUCCESS_CLASS);
    add("ChannelBind error", PJ_STUN_CHANNEL_BIND_METHOD, PJ_STUN_ERROR_CLASS).add_error(400, "Bad channel");
    {
        pj_stun_msg &m = add("Send indication", PJ_STUN_SEND_METHOD, PJ_STUN_INDICATION_CLASS);
        m.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, addr("192.0.2.2:6000"));
        m.add_bytes(PJ_STUN_ATTR_DATA, payload);
    }
    {
        pj_stun_msg &m = add("Data indication", PJ_STUN_DATA_METHOD, PJ_STUN_INDICATION_CLASS);
        // An IPv6 peer address is XORed with the transaction id as well as the magic cookie,
        // unlike the IPv4 one in the Send indication.
        m.add_addr(PJ_STUN_ATTR_XOR_PEER_ADDR, addr("[2001:db8::2]:6000"));
        m.add_bytes(PJ_STUN_ATTR_DATA, payload);
    }
    {
        pj_stun_msg &m = add("Unknown attribute error", PJ_STUN_ALLOCATE_METHOD, PJ_STUN_ERROR_CLASS);
        m.add_error(420);
        // Three 16-bit types take six bytes, so this attribute needs two bytes of padding.
        m.add(PJ_STUN_ATTR_UNKNOWN_ATTRIBUTES).types = {0x0031, 0x0032, 0x0033};
        m.add_addr(PJ_STUN_ATTR_ALTERNATE_SERVER, addr("203.0.113.9:3478"));
    }
    return kinds;
}

}  // namespace stuntest
