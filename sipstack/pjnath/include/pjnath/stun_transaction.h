// A STUN client transaction: sends a request, retransmits it over UDP on the RTO
// schedule, and completes with the response, a send failure or the time-out.
#pragma once

#include <pjnath/stun_config.h>
#include <pjnath/stun_msg.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class pj_stun_client_tsx {
public:
    struct Callbacks {
        // Puts the packet on the wire; a failure ends the transaction with it.
        std::function<pj_status_t(std::span<const std::uint8_t> pkt)> on_send_msg;
        // Runs once: PJ_SUCCESS with a success response, 370000 + code with an error
        // response, PJNATH_ESTUNTIMEDOUT, or the send failure (response null). The
        // callback may destroy the transaction; it is the last thing the transaction does.
        std::function<void(pj_status_t status, const pj_stun_msg *response)> on_complete;
    };

    pj_stun_client_tsx(const pj_stun_config &cfg, bool reliable, Callbacks cb);
    ~pj_stun_client_tsx();
    pj_stun_client_tsx(const pj_stun_client_tsx &) = delete;
    pj_stun_client_tsx &operator=(const pj_stun_client_tsx &) = delete;

    // Sends the encoded request and starts the timer. PJ_EINVALIDOP when already sent.
    pj_status_t send_msg(std::vector<std::uint8_t> pkt);
    // A response to this transaction (matched by the caller on the transaction id).
    void on_rx_response(const pj_stun_msg &response);
    // Stops the timer without completing.
    void cancel();
    // The owner's lock, held while the retransmission timer runs.
    void set_grp_lock(pj_grp_lock_t *lock) { timer_.grp_lock = lock; }

    bool is_complete() const { return complete_; }
    unsigned transmit_count() const { return transmitCount_; }

private:
    static void onTimer(pj_timer_heap_t *heap, pj_timer_entry *entry);
    void retransmitOrTimeOut();
    void complete(pj_status_t status, const pj_stun_msg *response);

    pj_stun_config cfg_;
    bool reliable_;
    Callbacks cb_;
    std::vector<std::uint8_t> pkt_;
    pj_timer_entry timer_{};
    unsigned transmitCount_ = 0;
    unsigned nextWaitMs_ = 0;
    bool complete_ = false;
};
