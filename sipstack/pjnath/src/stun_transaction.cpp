/*
 * Drives one STUN client request from its first send to its completion callback. send_msg() sends
 * and arms the timer, each expiry resends with a doubled wait or gives up, and on_rx_response()
 * ends it with the server's answer. Both endings meet in complete(), whose complete_ flag turns
 * later timers and answers into no-ops.
 */
#include <pjnath/errno.h>
#include <pjnath/stun_transaction.h>

pj_stun_client_tsx::pj_stun_client_tsx(const pj_stun_config &cfg, bool reliable, Callbacks cb)
    : cfg_(cfg), reliable_(reliable), cb_(std::move(cb)) {
    pj_timer_entry_init(&timer_, 0, this, &pj_stun_client_tsx::onTimer);
}

pj_stun_client_tsx::~pj_stun_client_tsx() { cancel(); }

void pj_stun_client_tsx::cancel() {
    if (cfg_.timer_heap) cfg_.timer_heap->cancel(&timer_);
}

pj_status_t pj_stun_client_tsx::send_msg(std::vector<std::uint8_t> pkt) {
    if (transmitCount_ != 0 || complete_) return PJ_EINVALIDOP;
    if (!cfg_.timer_heap || !cb_.on_send_msg) return PJ_EINVAL;
    pkt_ = std::move(pkt);
    nextWaitMs_ = cfg_.rto_msec;
    // Counted before the callback runs, so a failed first send still bars a second send_msg();
    // that failure is only returned, without on_complete.
    ++transmitCount_;
    pj_status_t st = cb_.on_send_msg(pkt_);
    if (st != PJ_SUCCESS && st != PJ_EPENDING) return st;
    // Streams carry the request reliably: one send, then Ti.
    unsigned wait = reliable_ ? PJ_STUN_TIMEOUT_VALUE : nextWaitMs_;
    return cfg_.timer_heap->schedule(&timer_, wait);
}

void pj_stun_client_tsx::onTimer(pj_timer_heap_t *, pj_timer_entry *entry) {
    static_cast<pj_stun_client_tsx *>(entry->user_data)->retransmitOrTimeOut();
}

void pj_stun_client_tsx::retransmitOrTimeOut() {
    if (complete_) return;
    if (reliable_ || transmitCount_ >= PJ_STUN_MAX_TRANSMIT_COUNT) {
        complete(PJNATH_ESTUNTIMEDOUT, nullptr);
        return;
    }
    ++transmitCount_;
    // With rto_msec 500 the waits run 500, 1000, 2000, so packets leave at 0, 500 and 1500 ms.
    nextWaitMs_ *= 2;
    pj_status_t st = cb_.on_send_msg(pkt_);
    if (st != PJ_SUCCESS && st != PJ_EPENDING) {
        complete(st, nullptr);
        return;
    }
    unsigned wait = transmitCount_ >= PJ_STUN_MAX_TRANSMIT_COUNT ? cfg_.rto_msec * PJ_STUN_TIMEOUT_FACTOR : nextWaitMs_;
    cfg_.timer_heap->schedule(&timer_, wait);
}

void pj_stun_client_tsx::on_rx_response(const pj_stun_msg &response) {
    if (complete_ || !PJ_STUN_IS_RESPONSE(response.type)) return;
    pj_status_t status = PJ_SUCCESS;
    if (PJ_STUN_IS_ERROR_RESPONSE(response.type)) {
        const pj_stun_attr *ec = response.find(PJ_STUN_ATTR_ERROR_CODE);
        // An error answer without an ERROR-CODE attribute still completes the request, as a
        // malformed message.
        status = ec ? PJ_STATUS_FROM_STUN_CODE(ec->err_code) : PJNATH_EINSTUNMSG;
    }
    complete(status, &response);
}

void pj_stun_client_tsx::complete(pj_status_t status, const pj_stun_msg *response) {
    complete_ = true;
    cancel();
    // Last statement: the callback may destroy this transaction.
    if (cb_.on_complete) {
        // Copied to a local, since destroying the transaction destroys cb_ while its function
        // still runs.
        auto done = cb_.on_complete;
        done(status, response);
    }
}
