// The user agent's core: the SIP message log lines, the resolver cache made at
// initialisation, and what its shut-down leaves behind.
#include <pjnath/turn_sock.h>
#include <pjsua.h>

#include <condition_variable>
#include <mutex>

#include "pjsua_test_util.h"
#include "scripted_relay.h"
#include "sip_test_util.h"

using namespace siptest;

namespace {

// Built on first use and kept for the whole process, so entries outlive a test until something
// clears them. It has no lock: a test that captures must keep the user agent on the test's own
// thread, as the fixture does with thread_cnt 0.
std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
}
// The text is copied by its length, so it need not end in a null. One call makes one entry, even
// when the text holds several line breaks; countWith relies on that to match a header and a
// message body together.
void capture(int, const char *data, int len) { lines().emplace_back(data, static_cast<std::size_t>(len)); }

// Lines holding every one of the texts.
int countWith(std::initializer_list<std::string> texts) {
    int n = 0;
    for (const std::string &l : lines()) {
        bool all = true;
        // Once one text is missing, the && skips the remaining searches. An empty list of texts
        // would leave all true and count every entry.
        for (const std::string &t : texts) all = all && l.find(t) != std::string::npos;
        n += all;
    }
    return n;
}

// Starts a user agent on a loopback UDP port with its log going to capture, and no worker threads.
// Network events are therefore handled inside the test's own calls, and the log can be read
// between them without locking.
class UserAgentCore : public ::testing::Test {
protected:
    void SetUp() override {
        // The store is static, so the entries of the test before would otherwise be counted here
        // too.
        lines().clear();
        ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
        pjsua_config cfg;
        pjsua_config_default(&cfg);
        // With no worker, a message sent waits until the test itself calls pjsua_handle_events.
        cfg.thread_cnt = 0;
        pjsua_logging_config log;
        pjsua_logging_config_default(&log);
        // The tests count exact entries, so the level must be high enough to let them through;
        // lowering it could turn an expected 1 into 0.
        log.level = 4;
        log.cb = &capture;
        ASSERT_EQ(pjsua_init(&cfg, &log, nullptr), PJ_SUCCESS);
        pjsua_transport_config tcfg;
        pjsua_transport_config_default(&tcfg);
        tcfg.bound_addr = "127.0.0.1";
        // Kept in the fixture because sendToSelf and the expected log texts both build their
        // address from it.
        port = freePort();
        tcfg.port = static_cast<unsigned>(port);
        ASSERT_EQ(pjsua_transport_create(PJSIP_TRANSPORT_UDP, &tcfg, nullptr), PJ_SUCCESS);
        ASSERT_EQ(pjsua_start(), PJ_SUCCESS);
    }
    // Runs even when an assertion in SetUp stopped it half way. The user agent goes first, while
    // its last lines still have a place to go; then the log function is unset so that later tests
    // do not write into lines().
    void TearDown() override {
        pjsua_destroy();
        pj_log_set_log_func(nullptr);
    }
    // Sends one request from the user agent to its own transport, so a single process logs both
    // the TX and the RX side. A failed assertion in here returns from this helper only: the test
    // goes on, and its counts show the failure.
    void sendToSelf(const char *method) {
        pjsip_tx_data *t = nullptr;
        const std::string self = "sip:ua@127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), pjsip_method_from_name(method), self,
                                             "<sip:a@127.0.0.1>;tag=1", "<" + self + ">", "", "", 1, "", &t),
                  PJ_SUCCESS);
        ASSERT_EQ(pjsip_endpt_send_request_stateless(pjsua_get_pjsip_endpt(), t, nullptr, nullptr), PJ_SUCCESS);
        // Twenty rounds of up to 10 ms give the request and its answer about 200 ms to go round
        // the loopback.
        for (int i = 0; i < 20; ++i) pjsua_handle_events(10);
    }
    int port = 0;
};

}  // namespace

TEST_F(UserAgentCore, OptionsAreLoggedOnOneLineOtherMessagesInFull) {
    sendToSelf("OPTIONS");
    const std::string self = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(countWith({"TX ", "Request msg OPTIONS", "from " + self + " to UDP " + self + "\n"}), 1)
        << ::testing::PrintToString(lines());
    EXPECT_EQ(countWith({"RX ", "Request msg OPTIONS", "from UDP " + self + ": to " + self + "\n"}), 1);
    EXPECT_EQ(countWith({"OPTIONS", "--end msg--"}), 0);  // neither the request nor its answer in full
    lines().clear();
    sendToSelf("MESSAGE");
    // Here the request line must follow the header within the same entry, and the end mark must be
    // in it too, so a message split over two entries would not count.
    EXPECT_EQ(countWith({"TX ", "Request msg MESSAGE", "to UDP " + self + ":\nMESSAGE sip:ua@", "--end msg--"}), 1)
        << ::testing::PrintToString(lines());
    EXPECT_EQ(countWith({"RX ", "Request msg MESSAGE", ": to " + self + "\nMESSAGE sip:ua@", "--end msg--"}), 1);
}

TEST_F(UserAgentCore, TheSecondLookupOfAHostComesFromTheCache) {
    pjsip_tx_data *t = nullptr;
    // The target is a host name and not an address, so finding a server needs a lookup. The
    // request is built for its message alone and is not sent.
    ASSERT_EQ(pjsip_endpt_create_request(pjsua_get_pjsip_endpt(), pjsip_method_from_name("OPTIONS"), "sip:b@localhost",
                                         "<sip:a@127.0.0.1>", "<sip:b@localhost>", "", "", 1, "", &t),
              PJ_SUCCESS);
    std::vector<pjsip_server_address> servers;
    // The first round looks the host up and fills the cache, the second is served from it; hence
    // exactly one entry of each kind below.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(pjsip_endpt_resolve_target(pjsua_get_pjsip_endpt(), t->msg, servers), PJ_SUCCESS);
    EXPECT_EQ(countWith({"Updating resolver cache for host localhost"}), 1);
    EXPECT_EQ(countWith({"Getaddrinfo resolver serving res request from cache"}), 1);
    EXPECT_EQ(pjsua_cleanup_transports(), PJ_SUCCESS);
    // Sending would have used up this reference. As the request was not sent, the test gives it
    // back itself, before TearDown destroys the endpoint.
    pjsip_tx_data_dec_ref(t);
    pjsua_set_state_value(1);
    EXPECT_EQ(pjsua_get_state_value(), 1);
}

namespace {

// A clock that moves 10 s on at every reading.
class RacingClock : public pj::Clock {
public:
    // The readings are 10000, 20000, 30000 and so on, so a limit of 40 s has passed four readings
    // after its start, without the test waiting that long.
    std::int64_t nowMs() const override { return now_ += 10000; }

private:
    // Mutable because reading the clock is const yet moves it, and atomic because the holder and
    // the waiting thread may read it at the same time.
    mutable std::atomic<std::int64_t> now_{0};
};

// Another thread holds the call's dialog for ever; taking it here must end the process.
void acquireAHeldDialog() {
    // Static so that it outlives this function, and set before pjsua_create so that it is in place
    // from the start.
    static RacingClock clock;
    pjsua_set_clock(&clock);
    // Results are not checked from here on. If a step fails, the expected message does not appear
    // and EXPECT_DEATH fails in the parent.
    pjsua_create();
    pjsua_config cfg;
    pjsua_config_default(&cfg);
    cfg.thread_cnt = 0;
    pjsua_init(&cfg, nullptr, nullptr);
    pjsua_transport_config tcfg;
    pjsua_transport_config_default(&tcfg);
    tcfg.bound_addr = "127.0.0.1";
    pjsua_transport_create(PJSIP_TRANSPORT_UDP, &tcfg, nullptr);
    pjsua_start();
    pjsua_acc_config acc;
    pjsua_acc_config_default(&acc);
    acc.id = "<sip:caller@127.0.0.1>";
    pjsua_acc_id accId = -1;
    pjsua_acc_add(&acc, PJ_TRUE, &accId);
    pjsua_call_id call = -1;
    pjsua_call_make_call(accId, "sip:nobody@127.0.0.1:" + std::to_string(freePort()), nullptr, nullptr, nullptr, &call);
    std::atomic<bool> held{false};
    // The thread reads call and writes held before it settles into its sleep, and the loop below
    // waits for held, so the locals it refers to are still there when it uses them.
    std::thread holder([&] {
        pjsip_dialog *dlg = nullptr;
        if (pjsua_call_acquire_dialog(call, "holder()", &dlg) == PJ_SUCCESS) held = true;
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    // The thread has no end, so joining it would hang; it goes when the process does.
    holder.detach();
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pjsip_dialog *dlg = nullptr;
    pjsua_call_acquire_dialog(call, "waiter()", &dlg);
}

}  // namespace

TEST_F(UserAgentCore, AcquiringAFreeCallSlotAnswersAtOnce) {
    pjsip_dialog *dlg = nullptr;
    // No call was made, so slot 3 is empty. There is no dialog to wait for, and the caller's name
    // given here must turn up in the log entry.
    EXPECT_EQ(pjsua_call_acquire_dialog(3, "lookup()", &dlg), PJSIP_ESESSIONTERMINATED);
    EXPECT_EQ(countWith({"Invalid call_id 3 in lookup()"}), 1);
}

// Uses no fixture, since acquireAHeldDialog starts its own user agent in the child process.
TEST(UserAgentCoreDeathTest, ALockHeldFor40SecondsEndsTheProcess) {
    // This style runs the test program afresh for the child instead of going on from a bare fork,
    // which suits a body that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(acquireAHeldDialog(), R"(Timed-out trying to acquire PJSUA mutex \(possibly system has deadlocked\) in waiter\(\))");
}

// A call's relays deallocate when it ends; a relay that never answers must not keep its socket
// and session alive past the endpoint whose timers they run on.
TEST(UserAgentShutdown, EndsTheRelaysOfEndedCallsThatWereNotDeallocated) {
    // The relay has a loop and thread of its own, so it keeps serving while the test sleeps and
    // while pjsua_destroy runs.
    pj::EventLoop relayLoop;
    stuntest::ScriptedRelay relay(relayLoop, true);
    std::atomic<bool> stop{false};
    std::thread relayThread([&] {
        while (!stop) relayLoop.poll(10);
    });
    // A callback without captures can reach a static but not a local. It is reset below because a
    // repeated run in the same process would find it still true.
    static std::atomic<bool> disconnected;
    disconnected = false;

    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    pjsua_callback cb;
    cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
        pjsua_call_info info;
        if (pjsua_call_get_info(id, &info) == PJ_SUCCESS && info.state == PJSIP_INV_STATE_DISCONNECTED) disconnected = true;
    };
    pjsua_media_config mc;
    pjsua_media_config_default(&mc);
    mc.enable_ice = true;
    pjsua_acc_id acc = -1;
    ASSERT_EQ(startLoopbackCaller(cb, mc, &acc), PJ_SUCCESS);
    pjsua_call_setting opt;
    pjsua_call_setting_default(&opt);
    opt.turnEnabled = 1;
    opt.turnCount = 1;
    opt.turn[0].server = "127.0.0.1:" + std::to_string(relay.port());
    opt.turn[0].auth_cred.type = pj_stun_auth_type::LongTerm;
    opt.turn[0].auth_cred.username = "alice";
    opt.turn[0].auth_cred.password = "secret";
    opt.turn[0].media[0].relay_only = true;
    // Once both components have their relay the INVITE goes to a closed port: the call ends.
    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(acc, "sip:nobody@127.0.0.1:" + std::to_string(freePort()) + ";transport=tcp", &opt,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    // Waits at most about 10 s for both conditions. The call's end alone is not enough, as the
    // relay may see the deallocations later.
    for (int i = 0; i < 1000 && (!disconnected || relay.deallocations() < 2); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(disconnected.load());
    EXPECT_EQ(relay.allocations(), 2u);
    EXPECT_EQ(relay.deallocations(), 2u);
    // Fetched while the endpoint still exists; the count after the shut-down uses the same
    // pointer.
    const pj_timer_heap_t *heap = &pjsip_endpt_get_loop(pjsua_get_pjsip_endpt()).timers();
    EXPECT_EQ(pj_turn_sock_count(heap), 2u) << "both still wait for the relay's answer";

    pjsua_destroy();
    // The relay has still not answered, so the fall from 2 to 0 is the work of pjsua_destroy.
    EXPECT_EQ(pj_turn_sock_count(heap), 0u);
    stop = true;
    relayThread.join();
}

// With a worker thread the callbacks run there. A thread holding the user agent's lock keeps
// them out: a callback posted meanwhile runs only once the lock is given back.
TEST(UserAgentWorker, HeldLockKeepsTheCallbacksOut) {
    static std::mutex m;
    static std::condition_variable cv;
    static bool ran = false;
    ran = false;
    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    pjsua_callback cb;
    cb.on_rtp_timeout = [](pj_status_t, int) {
        std::lock_guard lock(m);
        ran = true;
        cv.notify_all();
    };
    pjsua_media_config mc;
    pjsua_media_config_default(&mc);
    pjsua_acc_id acc = -1;
    ASSERT_EQ(startLoopbackCaller(cb, mc, &acc), PJ_SUCCESS);
    bool ranWhileHeld = false;
    // Taken before the callback is posted, so the worker has no gap in which to run it first.
    pjsua_lock();
    ASSERT_EQ(pjsua_media_rtp_timeout(PJ_ETIMEDOUT, 0), PJ_SUCCESS);
    {
        // The worker has this long to (wrongly) run the callback while the lock is held.
        std::unique_lock lock(m);
        // Waiting gives up m, so the callback could set ran if it got through. When the lock
        // works, the full 300 ms pass and the result is false.
        ranWhileHeld = cv.wait_for(lock, std::chrono::milliseconds(300), [] { return ran; });
    }
    pjsua_unlock();
    {
        std::unique_lock lock(m);
        // Has no time limit and returns at once if ran is already true. It must come after
        // pjsua_unlock, or the callback could not run and this would wait for ever.
        cv.wait(lock, [] { return ran; });
    }
    EXPECT_FALSE(ranWhileHeld);
    pjsua_destroy();
}
