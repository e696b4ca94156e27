/*
 * Watches a folder for video nodes that appear or vanish and reports them through a callback.
 * Start() opens an inotify and an eventfd descriptor and hands both to a thread in run(). Stop()
 * signals the eventfd, joins the thread and then closes them, after which Start() may be called
 * again. The callback runs on that thread, so it must not call Stop(), which would join itself.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/V4l2Devices.h"
#include "platform/VideoNodeWatcher.h"

namespace kst::platform {

VideoNodeWatcher::VideoNodeWatcher(Callback callback) : callback_(std::move(callback)) {}

VideoNodeWatcher::~VideoNodeWatcher() { Stop(); }

bool VideoNodeWatcher::Start(const std::string& folder) {
  if (thread_.joinable()) return true;
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // udev creates and removes the nodes; a rename into place counts as a creation.
  if (inotify_ < 0 || wake_ < 0 ||
      inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
    Stop();
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void VideoNodeWatcher::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before closing, so that run() does not poll a descriptor number that has been closed
    // or reused.
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
  inotify_ = wake_ = -1;
}

void VideoNodeWatcher::run() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop request wins over node events still waiting.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
    if (length <= 0) {
      if (length < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.len == 0 || at > length) continue;
      // The kernel pads names with null bytes and counts them in len, hence strnlen.
      if (v4l2NodeNumber(std::string(name, strnlen(name, event.len))) < 0) continue;
      callback_((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0);
    }
  }
}

}  // namespace kst::platform
