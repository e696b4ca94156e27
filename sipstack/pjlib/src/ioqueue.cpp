/*
 * Runs an epoll loop that serves socket readiness, posted work and timers from a single poll call.
 * Each registration gets its own id, which epoll hands back and poll looks up again before it
 * calls the handler. An eventfd under a reserved id cuts the wait short when work is posted or the
 * timers report an earlier deadline. The watch table and the work queue have separate locks, and
 * neither is held while a callback runs, so callbacks may register sockets or post more work.
 */
#include <pj/errno.h>
#include <pj/ioqueue.h>
#include <pj/log.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace pj {

namespace {
std::uint32_t toEpoll(std::uint32_t events) {
    std::uint32_t e = 0;
    if (events & kIoRead) e |= EPOLLIN;
    if (events & kIoWrite) e |= EPOLLOUT;
    return e;
}
constexpr std::uint64_t kWakeId = 0;
}  // namespace

EventLoop::EventLoop(const Clock &clock) : clock_(clock), timers_(clock) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
        timers_.set_on_earlier([this] { wake(); });
    } else {
        PJ_LOG(1, ("ioqueue", "Unable to create the event loop: %s", errorText(pj_get_os_error()).c_str()));
    }
}

EventLoop::~EventLoop() {
    if (wakeFd_ >= 0) close(wakeFd_);
    if (epollFd_ >= 0) close(epollFd_);
}

pj_status_t EventLoop::addSocket(int fd, std::uint32_t events, IoHandler handler) {
    if (fd < 0 || !handler) return PJ_EINVAL;
    if (epollFd_ < 0) return PJ_EINVALIDOP;
    std::lock_guard guard(watchLock_);
    if (idByFd_.count(fd)) return PJ_EEXISTS;
    // The event carries this id rather than the fd. If a handler closes fd 7 and a new socket gets
    // number 7, an event left over in the same batch still has the old id and finds no watch.
    std::uint64_t id = nextId_++;
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = id;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return pj_get_os_error();
    watches_.emplace(id, std::make_shared<Watch>(Watch{fd, std::move(handler)}));
    idByFd_.emplace(fd, id);
    return PJ_SUCCESS;
}

pj_status_t EventLoop::modifySocket(int fd, std::uint32_t events) {
    std::lock_guard guard(watchLock_);
    auto it = idByFd_.find(fd);
    if (it == idByFd_.end()) return PJ_ENOTFOUND;
    epoll_event ev{};
    ev.events = toEpoll(events);
    ev.data.u64 = it->second;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0) return pj_get_os_error();
    return PJ_SUCCESS;
}

void EventLoop::removeSocket(int fd) {
    // Must be declared before the guard, because locals are destroyed in reverse order.
    std::shared_ptr<Watch> gone;  // its handler's captures are released outside the lock
    std::lock_guard guard(watchLock_);
    auto it = idByFd_.find(fd);
    if (it == idByFd_.end()) return;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    auto w = watches_.find(it->second);
    gone = std::move(w->second);
    watches_.erase(w);
    idByFd_.erase(it);
}

void EventLoop::post(Work work) {
    {
        std::lock_guard guard(postLock_);
        posted_.push_back(std::move(work));
    }
    // Waking comes after the push. The eventfd keeps its count, so a wake sent before epoll_wait
    // starts still ends that wait.
    wake();
}

void EventLoop::wake() {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
}

// Returns the number of callbacks run, or a negated status on failure; wake events are not
// counted.
int EventLoop::poll(int timeoutMs) {
    if (epollFd_ < 0) return -PJ_EINVALIDOP;
    int wait = timeoutMs < 0 ? 0 : timeoutMs;
    {
        std::lock_guard guard(postLock_);
        if (!posted_.empty()) wait = 0;
    }
    std::unique_lock<RecursiveLock> dispatch;
    if (dispatchLock_) dispatch = std::unique_lock(*dispatchLock_);
    std::int64_t next = timers_.nextDelayMs();
    // A timer can only shorten the wait: with a timeout of 500 and a timer due in 120, wait
    // becomes 120. A negative delay leaves it alone.
    if (next >= 0 && next < wait) wait = static_cast<int>(next);
    // Given up during the wait so that other threads can take the dispatch lock, then retaken
    // before any callback.
    if (dispatch) dispatch.unlock();

    epoll_event events[32];
    int n = epoll_wait(epollFd_, events, 32, wait);
    if (n < 0) {
        if (errno == EINTR) n = 0;
        else return -pj_get_os_error();
    }
    if (dispatchLock_) dispatch.lock();
    int handled = 0;
    for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kWakeId) {
            std::uint64_t v;
            // Reading resets the counter, so several wakes collapse into one event. Left unread,
            // the level-triggered eventfd would end every later wait at once.
            [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof(v));
            continue;
        }
        std::shared_ptr<Watch> watch;
        {
            std::lock_guard guard(watchLock_);
            auto it = watches_.find(id);
            if (it == watches_.end()) continue;  // removed by an earlier handler
            // This copy keeps the handler alive even if it removes its own socket while running.
            watch = it->second;
        }
        std::uint32_t mask = 0;
        if (events[i].events & EPOLLIN) mask |= kIoRead;
        if (events[i].events & EPOLLOUT) mask |= kIoWrite;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) mask |= kIoError;
        watch->handler(mask);
        ++handled;
    }

    std::vector<Work> work;
    {
        std::lock_guard guard(postLock_);
        // Work posted by a running item lands in the emptied queue and waits for the next poll.
        work.swap(posted_);
    }
    for (Work &w : work) {
        w();
        ++handled;
    }
    handled += static_cast<int>(timers_.poll());
    return handled;
}

}  // namespace pj
