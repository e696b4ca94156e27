/*
 * Reads the input of a window the browser made, on a thread with its own display connection, and
 * hands the translated events to the browser's main thread. The reader sleeps in poll() on the X
 * connection and on a pipe; other threads write one-byte commands to the pipe instead of touching
 * the connection themselves. Posted messages wait in a mailbox that the posting callback shares
 * with the window. Calls scheduled on the main thread hold weak pointers and do nothing once the
 * window is gone. The windowless class has no thread: it translates and delivers within the
 * browser's call.
 */
#include "X11/PluginWindowX11.h"

#include "platform/window/Window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace FB {

namespace {
constexpr char kStop = 'q', kGrab = 'g', kUngrab = 'u', kNoBackground = 'b', kPosted = 'm';

// Only a write interrupted by a signal is repeated; any other error ends the loop.
void wake(int fd, char c) {
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}
}  // namespace

std::shared_ptr<PluginWindowX11> PluginWindowX11::create(unsigned long window, const BrowserHostPtr& host) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  auto self = std::shared_ptr<PluginWindowX11>(new PluginWindowX11(window, display, host));
  XSelectInput(display, window,
               ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | ExposureMask |
                   StructureNotifyMask | LeaveWindowMask);
  // Wait until the server has the selection, so no input sent right after attach is lost.
  XSync(display, False);
  // On failure the reader has not started and both descriptors are still -1, so the destructor
  // only has to close the display.
  if (pipe2(self->wakePipe_, O_CLOEXEC) != 0) return nullptr;
  self->mailbox_->wakeFd = self->wakePipe_[1];
  // The thread gets a raw pointer because a shared one would keep the window alive and its
  // destructor, which stops the thread, would not run. The destructor joins the thread before any
  // member goes away.
  self->reader_ = std::thread([raw = self.get()] { raw->readEvents(); });
  // The window owns the pump, so a strong pointer in the pump's callback would form a cycle and
  // neither would be freed.
  std::weak_ptr<PluginWindowX11> weak = self;
  self->pump_ = std::make_unique<kst::platform::HostedMessagePump>([weak, weakHost = self->host_] {
    if (auto host = weakHost.lock())
      host->ScheduleOnMainThread([weak] {
        if (auto window = weak.lock(); window && window->pump_) window->pump_->pump();
      });
  });
  // The browser made the window, so the window layer does not know it: what the plug-in posts
  // to it (the captured keys of remote control, a cursor change) comes here.
  kst::platform::SetPostedMessageReceiver(window, [mailbox = self->mailbox_](const kst::platform::MSG& m) {
    std::lock_guard lock(mailbox->lock);
    if (!mailbox->open) return false;
    mailbox->messages.emplace_back(m.message, m.wParam, m.lParam);
    // The message is queued before its byte is written, and each message gets one byte, so the
    // reader can take one message for each byte it reads.
    wake(mailbox->wakeFd, kPosted);
    return true;
  });
  return self;
}

PluginWindowX11::PluginWindowX11(unsigned long window, void* display, BrowserHostPtr host)
    : window_(window), display_(display), host_(host), translator_(window) {}

// The order matters: close the mailbox, stop and join the reader, and only then close the pipe and
// the display that the reader was using.
PluginWindowX11::~PluginWindowX11() {
  {
    std::lock_guard lock(mailbox_->lock);
    if (mailbox_->open && reader_.joinable()) kst::platform::SetPostedMessageReceiver(window_, nullptr);
    mailbox_->open = false;  // a post under way no longer writes to the pipe closed below
  }
  if (reader_.joinable()) {
    command(kStop);
    reader_.join();
  }
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void PluginWindowX11::command(char c) { wake(wakePipe_[1], c); }

void PluginWindowX11::SetCapture() {
  // hasCapture() reports the request at once, while the grab itself is made later on the reader
  // thread.
  capture_ = true;
  command(kGrab);
}

void PluginWindowX11::ReleaseCapture() {
  // The exchange lets only the first release after a capture send the command; a second one finds
  // false and does nothing.
  if (capture_.exchange(false)) command(kUngrab);
}

void PluginWindowX11::deliver(const std::shared_ptr<std::vector<WindowMessage>>& messages) {
  deliverMessages(*this, *messages);
  // A plug-in that paints its whole background itself: the server need not clear it first.
  for (const auto& m : *messages)
    if (m.event.uMsg == kst::platform::WM_ERASEBKGND && m.event.lRes && !backgroundDropped_) {
      // Remembered so that later paints with the same answer do not send the command again.
      backgroundDropped_ = true;
      command(kNoBackground);
    }
}

void PluginWindowX11::readPending(void* connection) {
  auto* display = static_cast<Display*>(connection);
  std::weak_ptr<PluginWindowX11> weak = weak_from_this();
  while (XPending(display)) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.xany.window != Window(window_)) continue;
    // A WindowMessage owns a unique_ptr and cannot be copied; sharing the vector keeps the lambda
    // copyable.
    auto messages = std::make_shared<std::vector<WindowMessage>>(translator_.translate(&event));
    if (messages->empty()) continue;
    if (auto host = host_.lock()) {
      host->ScheduleOnMainThread([weak, messages] {
        if (auto window = weak.lock()) window->deliver(messages);
      });
    }
  }
}

void PluginWindowX11::readEvents() {
  auto* display = static_cast<Display*>(display_);
  std::weak_ptr<PluginWindowX11> weak = weak_from_this();
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
  for (;;) {
    // Events that Xlib has already read into its own queue do not make the socket readable, so the
    // queue must be emptied before poll() sleeps.
    readPending(display);
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) {
      // Preset to the stop command. One byte is read per round; if more are waiting, the next
      // poll() returns at once.
      char c = kStop;
      if (read(wakePipe_[0], &c, 1) <= 0 || c == kStop) return;
      if (c == kPosted) {
        // Input the server sent before the post was made (a key typed just before a captured
        // one) goes first: the round trip brings in everything sent until now.
        XSync(display, False);
        readPending(display);
        auto messages = std::make_shared<std::vector<WindowMessage>>();
        {
          std::lock_guard lock(mailbox_->lock);
          if (mailbox_->messages.empty()) continue;
          messages->push_back(std::move(mailbox_->messages.front()));
          mailbox_->messages.pop_front();
        }
        if (auto host = host_.lock()) {
          host->ScheduleOnMainThread([weak, messages] {
            if (auto window = weak.lock()) window->deliver(messages);
          });
        }
        continue;
      }
      if (c == kGrab)
        XGrabPointer(display, Window(window_), False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                     GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      else if (c == kUngrab)
        XUngrabPointer(display, CurrentTime);
      else if (c == kNoBackground)
        XSetWindowBackgroundPixmap(display, Window(window_), None);
      // Sends the request now rather than leaving it in Xlib's output buffer.
      XFlush(display);
    }
  }
}

bool PluginWindowlessX11::handleXEvent(const void* xevent) {
  auto messages = translator_.translate(xevent);
  const auto* e = static_cast<const XEvent*>(xevent);
  if (e->type != GraphicsExpose) return deliverMessages(*this, messages);
  drawable_ = e->xgraphicsexpose.drawable;
  // Resetting in a destructor puts drawable_ back to 0 after delivery, also when a handler throws.
  struct Clear {
    unsigned long& drawable;
    ~Clear() { drawable = 0; }
  } clear{drawable_};
  return deliverMessages(*this, messages);
}

}  // namespace FB
