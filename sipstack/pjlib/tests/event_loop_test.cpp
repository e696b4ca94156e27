#include <pj/errno.h>
#include <pj/ioqueue.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    std::vector<int> fired;
    static void onTimer(pj_timer_heap_t *, pj_timer_entry *e) {
        static_cast<Recorder *>(e->user_data)->fired.push_back(e->id);
    }
};

}  // namespace

TEST(TimerHeap, RunsDueTimersInOrderAndHonoursCancel) {
    pj::FakeClock clock;
    pj_timer_heap_t heap(clock);
    Recorder rec;
    pj_timer_entry a, b, c, d;
    pj_timer_entry_init(&a, 1, &rec, &Recorder::onTimer);
    pj_timer_entry_init(&b, 2, &rec, &Recorder::onTimer);
    pj_timer_entry_init(&c, 3, &rec, &Recorder::onTimer);
    pj_timer_entry_init(&d, 4, &rec, &Recorder::onTimer);
    ASSERT_EQ(heap.schedule(&a, 500), PJ_SUCCESS);
    ASSERT_EQ(heap.schedule(&b, 100), PJ_SUCCESS);
    ASSERT_EQ(heap.schedule(&c, 100), PJ_SUCCESS);  // same time: keeps scheduling order
    ASSERT_EQ(heap.schedule(&d, 200), PJ_SUCCESS);
    EXPECT_EQ(heap.schedule(&d, 10), PJ_EINVALIDOP);
    EXPECT_EQ(heap.cancel(&d), 1);
    EXPECT_EQ(heap.cancel(&d), 0);
    EXPECT_EQ(heap.nextDelayMs(), 100);

    clock.advance(99);
    EXPECT_EQ(heap.poll(), 0u);
    clock.advance(1);
    EXPECT_EQ(heap.poll(), 2u);
    clock.advance(1000);
    EXPECT_EQ(heap.poll(), 1u);
    EXPECT_EQ(rec.fired, (std::vector<int>{2, 3, 1}));
    EXPECT_EQ(heap.nextDelayMs(), -1);
    // A fired entry can be scheduled again.
    EXPECT_EQ(heap.schedule(&a, 0), PJ_SUCCESS);
}

TEST(TimerHeap, CallbackMayRescheduleItself) {
    pj::FakeClock clock;
    pj_timer_heap_t heap(clock);
    int runs = 0;
    pj_timer_entry e;
    pj_timer_entry_init(&e, 0, &runs, [](pj_timer_heap_t *h, pj_timer_entry *entry) {
        if (++*static_cast<int *>(entry->user_data) < 3) h->schedule(entry, 10);
    });
    heap.schedule(&e, 10);
    for (int i = 0; i < 5; ++i) {
        clock.advance(10);
        heap.poll();
    }
    EXPECT_EQ(runs, 3);
}

TEST(EventLoop, DeliversSocketReadinessAndTimers) {
    pj::FakeClock clock;
    pj::EventLoop loop(clock);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string got;
    ASSERT_EQ(loop.addSocket(fds[0], pj::kIoRead,
                             [&](std::uint32_t ev) {
                                 char buf[16];
                                 ssize_t n = read(fds[0], buf, sizeof(buf));
                                 if (n > 0) got.append(buf, static_cast<std::size_t>(n));
                             }),
              PJ_SUCCESS);
    EXPECT_EQ(loop.addSocket(fds[0], pj::kIoRead, [](std::uint32_t) {}), PJ_EEXISTS);
    EXPECT_EQ(loop.poll(0), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    EXPECT_EQ(loop.poll(1000), 1);
    EXPECT_EQ(got, "abc");

    bool fired = false;
    pj_timer_entry t;
    pj_timer_entry_init(&t, 0, &fired, [](pj_timer_heap_t *, pj_timer_entry *e) { *static_cast<bool *>(e->user_data) = true; });
    loop.timers().schedule(&t, 32000);
    EXPECT_EQ(loop.poll(0), 0);
    clock.advance(32000);
    EXPECT_EQ(loop.poll(0), 1);
    EXPECT_TRUE(fired);

    loop.removeSocket(fds[0]);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(loop.poll(0), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, WorkPostedFromAnotherThreadWakesThePoll) {
    pj::EventLoop loop;
    bool ran = false;
    std::thread other([&] { loop.post([&] { ran = true; }); });
    int handled = 0;
    // Bounded: each poll waits at most 10 ms, as the SIP thread's polling does.
    for (int i = 0; i < 500 && handled == 0; ++i) handled = loop.poll(10);
    other.join();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(ran);
}
