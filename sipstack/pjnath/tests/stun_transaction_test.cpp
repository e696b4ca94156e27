/*
 * Drives STUN client transactions on a fake clock and checks when they send, how they end and that
 * no timer is left behind. Time moves only when a test advances the clock, and timers run only
 * when the heap is then polled. The send and completion callbacks record what happened, so the
 * expected times can be exact.
 */
#include <pjnath/errno.h>
#include <pjnath/stun_transaction.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

// A transaction on a fake clock that records when it sends and how it ends.
struct TsxRun {
    // The heap refers to the clock and the transaction to the heap, so this order lets the
    // transaction be destroyed first and the clock last.
    pj::FakeClock clock{0};
    pj_timer_heap_t heap{clock};
    std::vector<std::int64_t> sends;
    std::optional<pj_status_t> result;
    std::int64_t endedAt = -1;
    std::unique_ptr<pj_stun_client_tsx> tsx;

    explicit TsxRun(bool reliable, unsigned rto = 300) {
        pj_stun_config cfg;
        cfg.timer_heap = &heap;
        cfg.rto_msec = rto;
        pj_stun_client_tsx::Callbacks cb;
        // The callbacks capture this, so a TsxRun has to stay where it was built.
        cb.on_send_msg = [this](std::span<const std::uint8_t>) {
            sends.push_back(clock.nowMs());
            return PJ_SUCCESS;
        };
        cb.on_complete = [this](pj_status_t st, const pj_stun_msg *) {
            result = st;
            endedAt = clock.nowMs();
        };
        tsx = std::make_unique<pj_stun_client_tsx>(cfg, reliable, cb);
    }
    // Advances the clock timer by timer until `until` ms.
    void runUntil(std::int64_t until) {
        while (clock.nowMs() < until) {
            // A negative delay means that no timer is pending. Stopping at each due time lets the
            // callbacks see the exact millisecond rather than `until`.
            std::int64_t next = heap.nextDelayMs();
            if (next < 0 || clock.nowMs() + next > until) {
                clock.advance(until - clock.nowMs());
            } else {
                clock.advance(next);
            }
            heap.poll();
        }
    }
};

}  // namespace

// With an RTO of 300 ms the gaps double from 300 to 9600, which puts the seventh send at 18900.
// The last wait is 16 * 300 = 4800 ms, so the timeout falls at 23700.
TEST(StunTransaction, UdpRetransmitsOnTheRtoScheduleThenTimesOut) {
    TsxRun r(false);
    ASSERT_EQ(r.tsx->send_msg({0, 1}), PJ_SUCCESS);
    r.runUntil(23699);
    EXPECT_EQ(r.sends, (std::vector<std::int64_t>{0, 300, 900, 2100, 4500, 9300, 18900}));
    EXPECT_FALSE(r.result);
    r.runUntil(23700);
    EXPECT_EQ(r.result, PJNATH_ESTUNTIMEDOUT);
    EXPECT_EQ(r.endedAt, 23700);
    EXPECT_EQ(r.heap.count(), 0u);
}

TEST(StunTransaction, StreamSendsOnceAndTimesOutAfterTi) {
    TsxRun r(true);
    ASSERT_EQ(r.tsx->send_msg({0, 1}), PJ_SUCCESS);
    r.runUntil(39499);
    EXPECT_FALSE(r.result);
    r.runUntil(40000);
    EXPECT_EQ(r.sends, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(r.result, PJNATH_ESTUNTIMEDOUT);
    EXPECT_EQ(r.endedAt, 39500);
}

TEST(StunTransaction, ResponsesEndItOnceAndStopTheTimer) {
    struct Case {
        std::uint16_t cls;
        int code;
        pj_status_t status;
    } cases[] = {
        {PJ_STUN_SUCCESS_CLASS, 0, PJ_SUCCESS},
        {PJ_STUN_ERROR_CLASS, 438, 370438},
        {PJ_STUN_ERROR_CLASS, 0, PJNATH_EINSTUNMSG},  // error response without ERROR-CODE
    };
    for (const Case &c : cases) {
        TsxRun r(false);
        ASSERT_EQ(r.tsx->send_msg({0}), PJ_SUCCESS);
        r.runUntil(1000);
        pj_stun_msg res = pj_stun_msg_create(PJ_STUN_BINDING_METHOD, c.cls);
        if (c.code) res.add_error(c.code);
        r.tsx->on_rx_response(res);
        r.tsx->on_rx_response(res);  // a duplicate changes nothing
        EXPECT_EQ(r.result, c.status);
        EXPECT_EQ(r.heap.count(), 0u);
        r.runUntil(30000);
        // Sends at 0, 300 and 900 came before the response at 1000; the one due at 2100 must not
        // happen.
        EXPECT_EQ(r.sends.size(), 3u);
    }
}

TEST(StunTransaction, SendFailureEndsItAndTheCallbackMayDestroyIt) {
    pj::FakeClock clock{0};
    pj_timer_heap_t heap{clock};
    pj_stun_config cfg;
    cfg.timer_heap = &heap;
    std::unique_ptr<pj_stun_client_tsx> tsx;
    int sends = 0;
    pj_status_t ended = 0;
    pj_stun_client_tsx::Callbacks cb;
    cb.on_send_msg = [&](std::span<const std::uint8_t>) { return ++sends == 2 ? PJ_STATUS_FROM_OS(ENETUNREACH) : PJ_SUCCESS; };
    cb.on_complete = [&](pj_status_t st, const pj_stun_msg *) {
        ended = st;
        // This destroys the transaction from inside its own callback, so the transaction must not
        // touch its members after on_complete returns.
        tsx.reset();
    };
    tsx = std::make_unique<pj_stun_client_tsx>(cfg, false, cb);
    ASSERT_EQ(tsx->send_msg({0}), PJ_SUCCESS);
    clock.advance(500);
    heap.poll();
    EXPECT_EQ(ended, PJ_STATUS_FROM_OS(ENETUNREACH));
    EXPECT_EQ(tsx, nullptr);
    EXPECT_EQ(heap.count(), 0u);
}
