// The media part plugged into the call layer while a worker thread polls the
// stack: transports made and wrapped, streams following each negotiation,
// media events and RTP time-outs reported from other threads and delivered on
// the polling thread, and the API called from the application's thread.
#include <pjsua.h>

#include "pjsua_test_util.h"
#include "sip_test_util.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace siptest;

namespace {

// What the callbacks saw, shared by the application's thread, the polling worker and the waits
// between them. Writers change it under the lock and notify; the test sleeps in waitFor() until
// its condition holds.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> log;  // what happened, in order
    // Taken when the object is constructed, so it must be made on the thread that then calls the
    // API.
    std::thread::id caller = std::this_thread::get_id();  // the application's thread
    // Filled by add() alone; callbacks that only count or set flags leave no trace here.
    std::set<std::thread::id> pollers;                    // threads other callbacks ran on
    bool confirmed = false;
    bool disconnected = false;
    // 1 after the first answer, 2 after the re-INVITE's.
    int negotiations = 0;
    int transportStates = 0;
    int infoAnswered = 0;

    // Marks entries made on the application's thread, such as "create transport 0 (caller)", so
    // the log records both the order of events and the thread they ran on.
    void add(std::string what) {
        std::lock_guard guard(lock);
        if (std::this_thread::get_id() == caller) what += " (caller)";
        else pollers.insert(std::this_thread::get_id());
        log.push_back(std::move(what));
        changed.notify_all();
    }
    // The condition is evaluated with the lock held, so it may read the fields directly but must
    // not call add(), which would lock the same non-recursive mutex again. After 20 s the result
    // is whatever the condition then yields.
    bool waitFor(const std::function<bool()> &done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), done);
    }
};
// The hooks and callbacks capture nothing and reach the record through this pointer. It has to be
// set before the agent starts and stay valid until pjsua_destroy() has joined the worker.
Seen *gSeen = nullptr;

// A transport that carries nothing: the tests follow who gets which.
struct FakeTransport : pjmedia_transport {
    // The receive callbacks are ignored, so no packet ever comes in from here.
    pj_status_t attach(void *, pjmedia_transport_rx_cb, pjmedia_transport_rx_cb) override { return PJ_SUCCESS; }
    void detach() override {}
    pj_status_t send_rtp(const void *, size_t) override { return PJ_SUCCESS; }
    pj_status_t send_rtcp(const void *, size_t) override { return PJ_SUCCESS; }
};
// Two separate arrays, both indexed by media index, so that comparing addresses tells whether a
// hook was handed the base transport or its wrapper. An index must stay below 4.
FakeTransport gTransports[4];  // what the media part hands out as transports
FakeTransport gWrapped[4];     // what the application wraps them in
// Only the addresses serve, as distinct non-null stream handles; they repeat after 8 streams.
int gStreams[8];
int gNextStream = 0;

pjsua_media_hooks fakeMedia() {
    pjsua_media_hooks h;
    h.create_transport = [](pjsua_call_id, unsigned idx) -> pjmedia_transport * {
        gSeen->add("create transport " + std::to_string(idx));
        return &gTransports[idx];
    };
    // Expected to receive the application's wrapper, not the transport that create_transport
    // returned.
    h.destroy_transport = [](pjsua_call_id, unsigned idx, pjmedia_transport *tp) {
        gSeen->add("destroy transport " + std::to_string(idx) + (tp == &gWrapped[idx] ? " wrapped" : " unwrapped"));
    };
    h.create_stream = [](pjsua_call_id, unsigned idx, pjmedia_transport *tp, const pjmedia_sdp_session &, const pjmedia_sdp_session &) -> void * {
        gSeen->add("create stream " + std::to_string(idx) + (tp == &gWrapped[idx] ? " wrapped" : " unwrapped"));
        return &gStreams[gNextStream++ % 8];
    };
    h.destroy_stream = [](pjsua_call_id, unsigned idx, void *) { gSeen->add("destroy stream " + std::to_string(idx)); };
    return h;
}

pjsua_callback callbacks() {
    pjsua_callback cb;
    // The call's info is fetched before the lock is taken, so the test's lock is not held during
    // the call into the agent.
    cb.on_call_state = [](pjsua_call_id id, pjsip_event *) {
        pjsua_call_info info;
        if (pjsua_call_get_info(id, &info) != PJ_SUCCESS) return;
        std::lock_guard guard(gSeen->lock);
        if (info.state == PJSIP_INV_STATE_CONFIRMED) gSeen->confirmed = true;
        if (info.state == PJSIP_INV_STATE_DISCONNECTED) gSeen->disconnected = true;
        gSeen->changed.notify_all();
    };
    cb.on_call_media_state = [](pjsua_call_id) {
        std::lock_guard guard(gSeen->lock);
        ++gSeen->negotiations;
        gSeen->changed.notify_all();
    };
    // The transport returned takes the place of the base one for the streams and the later
    // destruction.
    cb.on_create_media_transport = [](pjsua_call_id, unsigned idx, pjmedia_transport *base, unsigned) -> pjmedia_transport * {
        gSeen->add(std::string("wrap transport ") + (base == &gTransports[idx] ? "of the media part" : "unknown"));
        return &gWrapped[idx];
    };
    cb.on_stream_created = [](pjsua_call_id, void *, unsigned idx) { gSeen->add("stream created " + std::to_string(idx)); };
    cb.on_stream_destroyed = [](pjsua_call_id, void *, unsigned idx) { gSeen->add("stream destroyed " + std::to_string(idx)); };
    // values[1] and values[2] are the width and height the media thread fills in, giving "FMCH
    // 640x360".
    cb.on_media_event = [](pjsua_call_id, unsigned idx, const pjmedia_event *e) {
        gSeen->add("media event " + std::to_string(idx) + (e->type == PJMEDIA_FOURCC('F', 'M', 'C', 'H') ? " FMCH " : " ? ") +
                   std::to_string(e->values[1]) + "x" + std::to_string(e->values[2]));
    };
    cb.on_rtp_timeout = [](pj_status_t status, int idx) {
        gSeen->add("rtp timeout " + std::to_string(status) + " " + std::to_string(idx));
    };
    // Narrowed to our own INFO once it has its final answer; a refusal counts as well as a 200.
    cb.on_call_tsx_state = [](pjsua_call_id, pjsip_transaction *tsx, pjsip_event *) {
        if (tsx->role != PJSIP_ROLE_UAC || tsx->method.name != "INFO" || tsx->state != PJSIP_TSX_STATE_COMPLETED) return;
        std::lock_guard guard(gSeen->lock);
        ++gSeen->infoAnswered;
        gSeen->changed.notify_all();
    };
    // Counted without notifying, as no wait depends on it; the test reads it only at the end.
    cb.on_transport_state = [](pjsip_transport *, pjsip_transport_state, const pjsip_transport_state_info *) {
        std::lock_guard guard(gSeen->lock);
        ++gSeen->transportStates;
    };
    return cb;
}

}  // namespace

TEST(MediaPart, StreamsFollowNegotiationsAndReportsArriveOnThePollingThread) {
    // Declared before the Destroy guard below and so destroyed after it: the worker is joined
    // while the record still exists.
    Seen seen;
    gSeen = &seen;
    gNextStream = 0;
    ScratchDir dir("pjsua-media");
    int port = freePort();
    Process sipp({"sipp", "-sf", sourceDir() + "/sipstack/pjsua/tests/peers/uas_sdp_call.xml", "-t", "t1", "-i", "127.0.0.1",
                  "-p", std::to_string(port), "-m", "1", "-nostdin", "-timeout", "20s", "-timeout_error"},
                 dir);
    // Without a listener the call's TCP connection would be refused.
    ASSERT_TRUE(waitListening(port));

    ASSERT_EQ(pjsua_create(), PJ_SUCCESS);
    struct Destroy {
        ~Destroy() { pjsua_destroy(); }  // also when an assertion leaves early: the worker must be joined
    } destroy;
    pjsua_media_config media;
    pjsua_media_config_default(&media);
    media.hooks = fakeMedia();
    pjsua_acc_id accId = -1;
    ASSERT_EQ(startLoopbackCaller(callbacks(), media, &accId), PJ_SUCCESS);

    pjsua_call_id call = -1;
    ASSERT_EQ(pjsua_call_make_call(accId, "sip:service@127.0.0.1:" + std::to_string(port) + ";transport=tcp", nullptr,
                                   nullptr, nullptr, &call),
              PJ_SUCCESS);
    // The state and the negotiation are reported by separate callbacks, so the wait needs both.
    ASSERT_TRUE(seen.waitFor([&] { return seen.confirmed && seen.negotiations == 1; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(pjsua_call_get_media_transport(call, 0), &gWrapped[0]);

    pjsua_msg_data info;
    pjsua_msg_data_init(&info);
    info.content_type = "application/media_control+xml";
    info.msg_body = "<media_control/>";
    EXPECT_EQ(pjsua_call_send_request(call, "INFO", &info), PJ_SUCCESS);
    // The far end plays a fixed scenario, so the INFO is finished before the re-INVITE goes out.
    ASSERT_TRUE(seen.waitFor([&] { return seen.infoAnswered == 1; })) << readAll(dir / "sipp.out");
    EXPECT_EQ(pjsua_call_reinvite3(call, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(seen.waitFor([&] { return seen.negotiations == 2; })) << readAll(dir / "sipp.out");

    // Reports from a thread of the media part.
    std::thread media_thread([call] {
        pjmedia_event e;
        e.type = PJMEDIA_FOURCC('F', 'M', 'C', 'H');
        e.values[1] = 640;
        e.values[2] = 360;
        EXPECT_EQ(pjsua_media_event_publish(call, 0, e), PJ_SUCCESS);
        EXPECT_EQ(pjsua_media_rtp_timeout(70024, 1), PJ_SUCCESS);
    });
    // Joining shows only that the reports were handed over; their callbacks run later on the
    // worker, hence the wait that follows.
    media_thread.join();
    // Two entries for the transport, two for the first stream, four for its replacement and two
    // reports make 10. Hanging up sooner could put the destruction entries ahead of the reports.
    ASSERT_TRUE(seen.waitFor([&] { return seen.log.size() >= 10; }));

    EXPECT_EQ(pjsua_call_hangup(call, 0, nullptr, nullptr), PJ_SUCCESS);
    ASSERT_TRUE(seen.waitFor([&] { return seen.disconnected; }));
    int code = -1;
    // A negative code means sipp is still running; the sleeps add up to at most 10 s.
    for (int i = 0; i < 400 && code < 0; ++i) {
        code = sipp.waitExit({}, 1);
        if (code < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));  // sipp's exit, not our timing
    }
    EXPECT_EQ(code, 0) << readAll(dir / "sipp.out");
    EXPECT_EQ(pjsua_destroy(), PJ_SUCCESS);

    std::lock_guard guard(seen.lock);
    // Had a report been delivered directly on the media thread, there would be two ids here.
    EXPECT_EQ(seen.pollers.size(), 1u);  // the worker
    EXPECT_GT(seen.transportStates, 0);
    // Only the first two entries carry "(caller)": even the teardown after the hang-up called from
    // this thread runs on the worker.
    EXPECT_EQ(seen.log, (std::vector<std::string>{
                            "create transport 0 (caller)", "wrap transport of the media part (caller)",  // the call is made
                            "create stream 0 wrapped", "stream created 0",                     // first answer
                            "destroy stream 0", "stream destroyed 0",                          // re-INVITE
                            "create stream 0 wrapped", "stream created 0",                     //
                            "media event 0 FMCH 640x360", "rtp timeout 70024 1",               // from the media thread
                            "destroy stream 0", "stream destroyed 0", "destroy transport 0 wrapped",  // hang-up
                        }));
    gSeen = nullptr;
}
