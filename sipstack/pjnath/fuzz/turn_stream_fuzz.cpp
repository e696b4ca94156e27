// Feeds outside bytes to a TCP TURN session as a relay connection delivers them: in reads
// of the sizes the first byte picks, framed by turn_sock_check_len, each packet handed to
// the session's stream receive path.
#include <pjnath/turn_sock.h>

#include <algorithm>
#include <pj/log.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

pj::FakeClock clock_;
pj_timer_heap_t heap_{clock_};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Every refused packet is logged; writing those lines would be most of the run.
    static const bool quiet = (pj_log_set_level(0), true);
    (void)quiet;
    if (size < 1) return 0;
    const std::size_t chunk = std::size_t(data[0] % 64) + 1;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    pj_stun_config cfg;
    cfg.timer_heap = &heap_;
    pj_turn_session_cb cb;
    cb.on_send_pkt = [](pj_turn_session &, std::span<const std::uint8_t>, const pj_sockaddr &) { return PJ_SUCCESS; };
    pj_turn_session *s = nullptr;
    if (pj_turn_session::create(cfg, "fuzz", pj_AF_INET(), PJ_TURN_TP_TCP, nullptr, cb, nullptr, nullptr, &s) !=
        PJ_SUCCESS)
        return 0;
    s->set_server("127.0.0.1", 3478, nullptr);
    s->alloc(nullptr);
    std::vector<std::uint8_t> rx;
    for (std::size_t at = 0; at < in.size(); at += chunk) {
        auto part = in.subspan(at, std::min(chunk, in.size() - at));
        rx.insert(rx.end(), part.begin(), part.end());
        std::size_t used = 0;
        while (used < rx.size()) {
            std::size_t n = turn_sock_check_len(nullptr, rx.data() + used, rx.size() - used);
            if (n == 0) break;
            unsigned parsed = 0;
            s->on_rx_pkt({rx.data() + used, n}, false, &parsed);
            used += parsed ? std::min<std::size_t>(parsed, n) : n;
        }
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(used));
    }
    s->destroy(PJ_SUCCESS);
    clock_.advance(1);
    heap_.poll();
    return 0;
}
