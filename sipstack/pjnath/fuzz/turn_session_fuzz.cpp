// Feeds outside bytes to the TURN session's receive path: as the answer to its pending
// Allocate (first byte 0), or, once allocated with a channel bound, as Data indications,
// ChannelData and other answers over UDP and on a stream.
#include <pjnath/turn_session.h>

#include <pj/log.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

pj::FakeClock clock_;
pj_timer_heap_t heap_{clock_};

pj_turn_session *makeSession(std::vector<std::uint8_t> *lastSent) {
    pj_stun_config cfg;
    cfg.timer_heap = &heap_;
    pj_turn_session_cb cb;
    cb.on_send_pkt = [lastSent](pj_turn_session &, std::span<const std::uint8_t> pkt, const pj_sockaddr &) {
        lastSent->assign(pkt.begin(), pkt.end());
        return PJ_SUCCESS;
    };
    cb.on_rx_data = [](pj_turn_session &, std::span<const std::uint8_t> d, const pj_sockaddr &) {
        volatile std::uint8_t sum = 0;
        for (std::uint8_t b : d) sum = static_cast<std::uint8_t>(sum + b);
    };
    pj_turn_session *s = nullptr;
    pj_turn_session::create(cfg, "fuzz", pj_AF_INET(), PJ_TURN_TP_UDP, nullptr, cb, nullptr, nullptr, &s);
    s->set_server("127.0.0.1", 3478, nullptr);
    s->alloc(nullptr);
    return s;
}

// The input with the transaction id of the last request sent, when it is long enough.
std::vector<std::uint8_t> answering(std::span<const std::uint8_t> in, const std::vector<std::uint8_t> &request) {
    std::vector<std::uint8_t> out(in.begin(), in.end());
    if (out.size() >= 20 && request.size() >= 20) std::memcpy(out.data() + 8, request.data() + 8, 12);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Every refused packet is logged; writing those lines would be most of the run.
    static const bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    if (size < 1) return 0;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    std::vector<std::uint8_t> sent;
    pj_turn_session *s = makeSession(&sent);
    if (data[0] == 0) {
        s->on_rx_pkt(answering(in, sent), true);
    } else {
        // Allocated, with a permission and a channel to one peer.
        pj_stun_msg req;
        pj_stun_msg_decode(sent, PJ_STUN_IS_DATAGRAM, &req);
        pj_stun_msg ok = pj_stun_msg_create_response(req);
        pj_sockaddr relay, peer;
        pj_sockaddr_init(pj_AF_INET(), &relay, "127.0.0.1", 49170);
        pj_sockaddr_init(pj_AF_INET(), &peer, "192.0.2.2", 6000);
        ok.add_addr(PJ_STUN_ATTR_XOR_RELAYED_ADDR, relay);
        std::vector<std::uint8_t> pkt;
        pj_stun_msg_encode(ok, {}, &pkt);
        s->on_rx_pkt(pkt, true);
        if (s->bind_channel(peer) == PJ_SUCCESS) {
            pj_stun_msg_decode(sent, PJ_STUN_IS_DATAGRAM, &req);
            pj_stun_msg_encode(pj_stun_msg_create_response(req), {}, &pkt);
            s->on_rx_pkt(pkt, true);
        }
        std::vector<std::uint8_t> bytes = data[0] & 1 ? answering(in, sent) : std::vector<std::uint8_t>(in.begin(), in.end());
        s->on_rx_pkt(bytes, true);
        // On a stream, message after message until one is incomplete or bad.
        std::span<const std::uint8_t> rest(bytes);
        for (int i = 0; i < 64 && !rest.empty(); ++i) {
            unsigned used = 0;
            if (s->on_rx_pkt(rest, false, &used) != PJ_SUCCESS || used == 0 || used > rest.size()) break;
            rest = rest.subspan(used);
        }
    }
    s->destroy(PJ_SUCCESS);
    clock_.advance(1);
    heap_.poll();
    return 0;
}
