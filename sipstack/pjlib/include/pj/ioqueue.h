// The stack's event loop: readiness of sockets (epoll), timers on an injected
// clock and work deferred from other threads. One thread polls it (the SIP
// thread or a media worker); sockets may be added, changed and removed and timers
// scheduled from any thread. A handler removed while its event is being dispatched
// may still run once: handlers reach their owners through a reference that tells
// whether the owner still lives.
#pragma once

#include <pj/clock.h>
#include <pj/lock.h>
#include <pj/timer.h>
#include <pj/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pj {

enum IoEvent : std::uint32_t {
    kIoRead = 1,
    kIoWrite = 2,
    kIoError = 4,  // error or hang-up; always reported
};

class EventLoop {
public:
    using IoHandler = std::function<void(std::uint32_t events)>;
    using Work = std::function<void()>;

    explicit EventLoop(const Clock &clock = SystemClock::instance());
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Watches fd for the IoEvent mask; the handler runs on the polling thread.
    pj_status_t addSocket(int fd, std::uint32_t events, IoHandler handler);
    pj_status_t modifySocket(int fd, std::uint32_t events);
    // Safe from inside a handler; the fd is not closed here.
    void removeSocket(int fd);

    // Thread-safe: runs work on the polling thread at its next poll.
    void post(Work work);
    // Thread-safe: makes a waiting poll return.
    void wake();

    // Held while handlers, timers and posted work run (and while the wait is
    // computed), so that other threads holding it may use the loop's objects.
    void setDispatchLock(RecursiveLock *lock) { dispatchLock_ = lock; }

    pj_timer_heap_t &timers() { return timers_; }
    const Clock &clock() const { return clock_; }

    // Waits at most timeoutMs (bounded by the next timer when the clock is the
    // system's) and handles what is ready. Returns the number of events, timers
    // and posted works handled, or a negative status on failure.
    int poll(int timeoutMs);

private:
    struct Watch {
        int fd;
        IoHandler handler;
    };
    const Clock &clock_;
    pj_timer_heap_t timers_;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::mutex watchLock_;  // guards the three below
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<int, std::uint64_t> idByFd_;
    RecursiveLock *dispatchLock_ = nullptr;
    std::mutex postLock_;
    std::vector<Work> posted_;  // guarded by postLock_
};

}  // namespace pj
