#include <pj/errno.h>
#include <pj/lock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(GrpLock, SharedByMembersAndDestroyedAfterTheLastReference) {
    pj_grp_lock_t *lock = nullptr;
    ASSERT_EQ(pj_grp_lock_create(&lock), PJ_SUCCESS);
    std::vector<std::string> ran;
    int session = 0, socket = 0, removed = 0;
    // Two objects share the lock, each holding a reference and a destroy handler.
    pj_grp_lock_add_ref(lock);
    pj_grp_lock_add_ref(lock);
    pj_grp_lock_add_handler(lock, &socket, [&](void *m) { ran.push_back(m == &socket ? "socket" : "?"); });
    pj_grp_lock_add_handler(lock, &session, [&](void *m) { ran.push_back(m == &session ? "session" : "?"); });
    pj_grp_lock_add_handler(lock, &removed, [&](void *) { ran.push_back("removed"); });
    EXPECT_EQ(pj_grp_lock_del_handler(lock, &removed), PJ_SUCCESS);
    EXPECT_EQ(pj_grp_lock_del_handler(lock, &removed), PJ_ENOTFOUND);
    EXPECT_EQ(pj_grp_lock_get_ref(lock), 3);

    // Recursive on one thread; the last reference dropped while held frees it at the release.
    ASSERT_EQ(pj_grp_lock_acquire(lock), PJ_SUCCESS);
    ASSERT_EQ(pj_grp_lock_acquire(lock), PJ_SUCCESS);
    pj_grp_lock_destroy(lock);
    pj_grp_lock_dec_ref(lock);
    EXPECT_TRUE(ran.empty());
    pj_grp_lock_dec_ref(lock);
    EXPECT_EQ(ran, (std::vector<std::string>{"socket", "session"}));
    pj_grp_lock_release(lock);
    pj_grp_lock_release(lock);  // freed here; ASan reports a use after free otherwise
}

TEST(GrpLock, OtherThreadsWaitAndTryAcquireAnswersBusy) {
    pj_grp_lock_t *lock = nullptr;
    ASSERT_EQ(pj_grp_lock_create(&lock), PJ_SUCCESS);
    pj_grp_lock_acquire(lock);
    std::atomic<pj_status_t> tried{-1};
    std::thread([&] { tried = pj_grp_lock_tryacquire(lock); }).join();
    EXPECT_EQ(tried.load(), PJ_EBUSY);
    EXPECT_EQ(pj_grp_lock_release(lock), PJ_SUCCESS);
    EXPECT_EQ(pj_grp_lock_release(lock), PJ_EINVALIDOP);  // not held any more

    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                pj::GrpLockGuard g(lock);
                pj_grp_lock_add_ref(lock);
                ++counter;
                pj_grp_lock_dec_ref(lock);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 4000);
    EXPECT_EQ(pj_grp_lock_get_ref(lock), 1);
    pj_grp_lock_destroy(lock);
}

// A holder three deep lets go for a scope: another thread takes the lock meanwhile, and the
// holder has its three holds back after (each unlock then still matches a lock).
TEST(RecursiveLock, LetGoForAScopeAndTakenBackToTheSameDepth) {
    pj::RecursiveLock lock;
    auto otherTakes = [&] {
        bool took = false;
        std::thread([&] {
            EXPECT_EQ(lock.holdsOfCaller(), 0u);
            took = lock.try_lock();
            if (took) lock.unlock();
        }).join();
        return took;
    };
    EXPECT_EQ(lock.releaseAll(), 0u);  // nothing held: nothing to let go
    lock.lock();
    lock.lock();
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(lock.holdsOfCaller(), 3u);
    EXPECT_FALSE(otherTakes());
    {
        pj::ReleasedLock released(lock);
        EXPECT_EQ(lock.holdsOfCaller(), 0u);
        EXPECT_TRUE(otherTakes());
    }
    EXPECT_EQ(lock.holdsOfCaller(), 3u);
    EXPECT_FALSE(otherTakes());
    for (int i = 0; i < 3; ++i) lock.unlock();
    EXPECT_TRUE(otherTakes());
}
