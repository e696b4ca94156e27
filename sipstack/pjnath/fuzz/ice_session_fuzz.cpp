// Feeds outside bytes to a running ICE session as packets from its peer. Input that
// decodes as STUN is signed with the session's short-term key first, so that the checks
// behind the integrity test (roles, tie-breakers, USE-CANDIDATE, answers) are reached;
// the first byte picks the source address, a known candidate or a new one.
#include <pjnath/ice_session.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

pj::FakeClock clock_;
pj_timer_heap_t heap_{clock_};

pj_sockaddr addrOf(const char *text) {
    pj_sockaddr a{};
    pj_sockaddr_parse(pj_AF_INET(), text, &a);
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    pj_stun_config cfg;
    cfg.timer_heap = &heap_;
    pj_ice_sess::Callbacks cb;
    cb.on_tx_pkt = [](pj_ice_sess &, unsigned, unsigned, std::span<const std::uint8_t>, const pj_sockaddr &) {
        return PJ_SUCCESS;
    };
    auto ice = std::make_unique<pj_ice_sess>(cfg, "fuzz", data[0] & 1 ? PJ_ICE_SESS_ROLE_CONTROLLING
                                                                      : PJ_ICE_SESS_ROLE_CONTROLLED,
                                             1, cb, "locl", "localpassword0123456789", nullptr, 1000);
    pj_ice_sess_cand host;
    host.addr = addrOf("10.0.0.1:4000");
    ice->add_cand(host);
    pj_ice_sess_cand remote;
    remote.addr = addrOf("10.0.0.2:5000");
    remote.foundation = "r1";
    remote.prio = 12345;
    ice->create_check_list("remo", "remotepassword012345678", {remote});
    ice->start_check();
    std::span<const std::uint8_t> in(data + 1, size - 1);
    pj_sockaddr src = data[0] & 2 ? addrOf("10.0.0.9:6000") : remote.addr;
    pj_stun_msg msg;
    std::vector<std::uint8_t> pkt(in.begin(), in.end());
    if (pj_stun_msg_decode(in, PJ_STUN_IS_DATAGRAM | PJ_STUN_NO_FINGERPRINT_CHECK, &msg) == PJ_SUCCESS) {
        std::erase_if(msg.attrs, [](const pj_stun_attr &a) {
            return a.type == PJ_STUN_ATTR_MESSAGE_INTEGRITY || a.type == PJ_STUN_ATTR_FINGERPRINT;
        });
        std::vector<std::uint8_t> key;
        pj_stun_create_key(pj_stun_auth_type::ShortTerm, "", "", data[0] & 4 ? "remotepassword012345678"
                                                                               : "localpassword0123456789", &key);
        msg.add(PJ_STUN_ATTR_MESSAGE_INTEGRITY);
        msg.add(PJ_STUN_ATTR_FINGERPRINT);
        std::vector<std::uint8_t> signedPkt;
        if (pj_stun_msg_encode(msg, key, &signedPkt) == PJ_SUCCESS) pkt = std::move(signedPkt);
    }
    ice->on_rx_pkt(1, 0, pkt, src);
    clock_.advance(50);
    heap_.poll();
    ice.reset();
    return 0;
}
