// Windows, queues and messages over X11. Each thread's ThreadLoop owns its X connection, its
// queue and its timers; window records are found by handle from any thread, but a window's
// state is only touched on its owning thread.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <optional>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/ProcessIds.h"
#include "platform/window/Window.h"
#include "platform/window/linux/VirtualKeys.h"
#include "platform/window/linux/WindowChrome.h"
#include "platform/window/linux/X11Display.h"

namespace kst::platform {
namespace {

using x11::atom;

// Client-message types that carry window messages between processes.
constexpr const char* kPostedAtom = "_KST_POSTED_MESSAGE";
// The message's data longs hold, in order, the message number, wParam, lParam, the sender's serial
// and the sender's reply window. wParam and lParam travel as 32 bits, so a pointer or a wider
// value does not survive the trip to another process.
constexpr const char* kSentAtom = "_KST_SENT_MESSAGE";
// Answer to a sent message: data long 0 repeats the serial and long 1 carries the low 32 bits of
// the result. The serial lets sendAcrossProcesses match the answer to its own request.
constexpr const char* kReplyAtom = "_KST_MESSAGE_REPLY";
// Class atoms and registered messages both start here. The range up to 0xFFFF holds 0x4000
// numbers, which is why RegisterWindowMessage refuses an X atom of 0x4000 or more.
constexpr UINT kRegisteredFirst = 0xC000;
constexpr int kWaitSliceMs = 10;  // how often a send re-reads the injectable clock

// Due times and deadlines in this code are in milliseconds of this clock. poll() sleeps in real
// time, so a sleep that ends early or late is judged by reading this clock again, not by poll's
// own time-out.
std::int64_t nowMs() {
  return clock().monotonicMs();
}

class ThreadLoop;

// Shared by the sending and the receiving thread. The receiver writes result, then delivered, then
// done; the sender reads the other two only once it has seen done. Done without delivered means
// that the window was gone or its thread ended before the procedure could run.
struct SentMessage {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  // A strong reference, so that the receiver can still wake the sender's loop when it answers
  // late, after the sender gave up or its thread ended.
  std::shared_ptr<ThreadLoop> sender;
  std::atomic<bool> done{false};
  std::atomic<bool> delivered{false};
  LRESULT result = 0;  // written before done
};

// CreateWindowEx copies proc and style into the window's record, so removing a class leaves the
// windows made from it working.
struct WindowClassRecord {
  UINT style = 0;
  WNDPROC proc = nullptr;
  std::string name;
  std::uint16_t atom = 0;
};

// The registry and the owning loop's list both hold the record by shared_ptr. Code that calls a
// procedure keeps its own reference, because the procedure may destroy the window; afterwards it
// tests destroyed instead of trusting the handle. destroyed is atomic because other threads read
// it.
struct WindowRecord {
  HWND hwnd = 0;
  // Weak because the loop owns its records through its owned list: a strong pointer back would be
  // a cycle. A lock that fails means the window's thread is gone.
  std::weak_ptr<ThreadLoop> loop;
  std::atomic<bool> destroyed{false};
  // Owning thread only:
  bool destroying = false;
  WNDPROC proc = nullptr;
  UINT classStyle = 0;
  std::string className;
  std::string title;
  DWORD style = 0, exStyle = 0;
  LONG_PTR userData = 0;
  HWND parent = 0;
  // SetWindowPos writes it before the server confirms the change, and the ConfigureNotify handler
  // compares against it, so a change the program made itself is not told to the procedure a second
  // time.
  RECT rect;  // relative to the parent; the screen for top-level windows
  bool visible = false;
  // WM_PAINT is never stored in the queue: peek makes one up for as long as this is true.
  // BeginPaint, ValidateRect, UpdateWindow and the dispatch of WM_PAINT clear it.
  bool invalid = false;
  RECT invalidRect;
  // last press, for double clicks
  unsigned lastButton = 0;
  std::int64_t lastPressMs = 0;
  POINT lastPress;
  std::unique_ptr<Region> region;  // the window's shape, owned since SetWindowRgn
  bool trackLeave = false;         // TrackMouseEvent(TME_LEAVE) until the pointer leaves
  Cursor shownCursor = None;
};

// Relies on the eight border codes from HTLEFT to HTBOTTOMRIGHT being consecutive. The tables in
// runSizeMoveLoop and applySizeMove are indexed by hit - HTLEFT on the same ground.
bool isSizeMoveHit(LRESULT hit) {
  return hit == HTCAPTION || (hit >= HTLEFT && hit <= HTBOTTOMRIGHT);
}

// A press on the caption or a border: pointer input of the window is collected here from the
// press on, and the loop that DefWindowProc runs for WM_NCLBUTTONDOWN applies it.
struct SizeMove {
  std::shared_ptr<WindowRecord> record;
  LRESULT hit = HTCAPTION;
  POINT start;
  // Each new rectangle is worked out from this one and the whole distance since the press, not
  // from the previous step, so a limit hit on the way or a change made by the procedure does not
  // add up.
  RECT startRect;
  POINT last;
  bool moved = false;
  bool released = false;
  // False between the press and the moment DefWindowProc starts the loop. Until then pointer input
  // is recorded in last, moved and released but not applied.
  bool running = false;
};

// Kept in the owning thread's loop and touched by that thread alone, hence no lock. A timer is
// identified by hwnd and id together; due is an absolute time.
struct Timer {
  HWND hwnd = 0;
  UINT_PTR id = 0;
  UINT elapseMs = 0;
  std::int64_t due = 0;
  TIMERPROC proc = nullptr;
};

// Window records by handle, for every thread.
class WindowRegistry {
 public:
  void add(const std::shared_ptr<WindowRecord>& record) {
    std::lock_guard lock(mutex_);
    windows_[record->hwnd] = record;
  }
  void remove(HWND hwnd) {
    std::lock_guard lock(mutex_);
    windows_.erase(hwnd);
  }
  // The record can already be marked destroyed, since DestroyWindow sets the flag before it
  // removes the entry. Callers test destroyed themselves.
  std::shared_ptr<WindowRecord> find(HWND hwnd) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;  // guards windows_
  std::map<HWND, std::shared_ptr<WindowRecord>> windows_;
};

WindowRegistry& windows() {
  // Allocated once and not deleted, so the registry still exists when a thread that ends late
  // destroys its windows through LoopHolder. The other registries are built the same way.
  static auto* r = new WindowRegistry;
  return *r;
}

// Receivers of windows this process has but did not make here, by handle.
class ReceiverRegistry {
 public:
  void set(HWND hwnd, PostedMessageReceiver receiver) {
    std::lock_guard lock(mutex_);
    // Held by shared_ptr so that PostMessage can call the receiver after the lock is released,
    // even if another thread replaces or removes it meanwhile. An empty function removes the
    // entry.
    if (receiver) receivers_[hwnd] = std::make_shared<PostedMessageReceiver>(std::move(receiver));
    else receivers_.erase(hwnd);
  }
  std::shared_ptr<PostedMessageReceiver> find(HWND hwnd) {
    std::lock_guard lock(mutex_);
    auto it = receivers_.find(hwnd);
    return it == receivers_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;  // guards receivers_
  std::map<HWND, std::shared_ptr<PostedMessageReceiver>> receivers_;
};

ReceiverRegistry& receivers() {
  static auto* r = new ReceiverRegistry;
  return *r;
}

class ClassRegistry {
 public:
  std::uint16_t add(const WNDCLASS& c) {
    std::lock_guard lock(mutex_);
    if (c.lpszClassName.empty() || !c.lpfnWndProc) return setLastError(kErrorInvalidParameter), 0;
    if (classes_.count(c.lpszClassName)) return setLastError(kErrorClassAlreadyExists), 0;
    auto record = std::make_shared<WindowClassRecord>();
    record->style = c.style;
    record->proc = c.lpfnWndProc;
    record->name = c.lpszClassName;
    record->atom = nextAtom_++;
    // The 16-bit counter goes from 0xFFFF to 0, and 0 is the failure result of add, so it starts
    // over at 0xC000.
    if (nextAtom_ == 0) nextAtom_ = kRegisteredFirst;
    classes_[record->name] = record;
    return record->atom;
  }
  bool remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (!classes_.erase(name)) return setLastError(kErrorClassDoesNotExist), false;
    return true;
  }
  std::shared_ptr<WindowClassRecord> find(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;  // guards classes_ and nextAtom_
  std::map<std::string, std::shared_ptr<WindowClassRecord>> classes_;
  std::uint16_t nextAtom_ = kRegisteredFirst;
};

ClassRegistry& classes() {
  static auto* r = new ClassRegistry;
  return *r;
}

class ThreadLoop : public std::enable_shared_from_this<ThreadLoop> {
 public:
  static std::shared_ptr<ThreadLoop> current();
  static std::shared_ptr<ThreadLoop> find(DWORD threadId);

  // Non-blocking, so draining a descriptor that nobody has written to returns at once instead of
  // hanging the thread.
  explicit ThreadLoop(DWORD threadId) : threadId_(threadId), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadLoop() { ::close(wakeFd_); }

  DWORD threadId() const { return threadId_; }

  // Opened on first use and called from the loop's own thread. After the server is gone it still
  // returns the old pointer, so code that reads events or polls the descriptor must test lost_ as
  // well. If opening fails, the next call tries again.
  Display* display() {
    if (!display_) {
      display_ = x11::openDisplay();
      // A thread's connection may outlive its server (a test's own Xvfb stopped while the
      // process goes on): once lost, the loop stops reading it rather than ending the process.
      if (display_) x11::surviveConnectionLoss(display_, &lost_);
      if (display_) {
        if (x11::hasRandr(display_, &randrEventBase_)) {
          const Window root = DefaultRootWindow(display_);
          XRRSelectInput(display_, root, RRScreenChangeNotifyMask);
          // A monitor set or deleted alone changes no screen: the server only sends the root a
          // ConfigureNotify, which is watched for it.
          int major = 0, minor = 0;
          // XRRGetMonitors came with RandR 1.5: version 1.5 or 2.0 passes this test, 1.4 does not.
          monitorsKnown_ = XRRQueryVersion(display_, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
          if (monitorsKnown_) {
            XSelectInput(display_, root, StructureNotifyMask);
            // The first layout to compare with. Without it the first ConfigureNotify of the root
            // would look like a monitor change.
            monitorsSeen_ = monitorLayout();
          }
        } else {
          randrEventBase_ = -1;
        }
      }
    }
    return display_;
  }

  // From any thread. False once the thread has ended.
  bool post(const MSG& message) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      posted_.push_back(message);
    }
    wake();
    return true;
  }
  bool send(const std::shared_ptr<SentMessage>& message) {
    {
      std::lock_guard lock(mutex_);
      // Tested under the same lock in which end() sets it and takes the queue away. A message is
      // therefore either queued in time to be failed by end() or refused here, and no sender waits
      // for a thread that is gone.
      if (ended_) return false;
      sent_.push_back(message);
    }
    wake();
    return true;
  }
  // Writes add up in the eventfd's counter, so several wakes before the loop looks are seen as
  // one. That is enough, because the loop looks through its queues after waking rather than
  // counting wakes.
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }
  // For a watcher on another thread: what wakes this loop, and the X connection's descriptor
  // (-1 without one or once the server is gone).
  int wakeFd() const { return wakeFd_; }
  int connectionFd() { return display() && !lost_ ? ConnectionNumber(display_) : -1; }
  void drainWake() {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
  }
  // When the earliest timer is due on the injectable clock; -1 without timers.
  std::int64_t nextTimerDue() const {
    std::int64_t due = -1;
    // The -1 means no timer seen yet. With dues 500 and 300, due goes from -1 to 500 to 300; with
    // no timers it stays -1.
    for (const auto& t : timers) due = due < 0 ? t.due : std::min(due, t.due);
    return due;
  }

  // A flag rather than a queued message: peek hands out WM_QUIT once the posted messages are used
  // up. It does not wake the loop, as PostQuitMessage calls it on the loop's own thread.
  void postQuit(int code) {
    std::lock_guard lock(mutex_);
    quit_ = true;
    quitCode_ = code;
  }

  // Runs the messages other threads sent to this one.
  void runSentMessages();
  // Lets the other connections served by this loop read their input.
  void runSources() {
    const auto current = sources;  // a pump may add or remove sources
    for (const auto& [fd, pump] : current) pump();
  }
  // The descriptors are polled in wait, but the pumps run on each peek and each round of wait
  // whether or not their descriptor is readable. A pump therefore has to cope with finding nothing
  // to read.
  std::vector<std::pair<int, std::function<void()>>> sources;
  // Reads every X event that has arrived and turns it into messages.
  void pumpX();
  bool peek(MSG* out, HWND filter, UINT first, UINT last, bool remove);
  // Waits for input, a descriptor or the time-out (ms on the injectable clock, negative: none).
  DWORD wait(std::span<const int> fds, std::int64_t timeoutMs);
  bool hasInput();

  LRESULT sendAcrossProcesses(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs, bool* ok);
  // Sleeps until another thread wakes this one, X input arrives or a short slice passed.
  void waitForWake();

  std::vector<Timer> timers;
  // At most one per thread: set by a press on the caption or a border, cleared when its loop ends,
  // when the procedure keeps the press to itself, or when the window dies before the loop ran.
  std::optional<SizeMove> sizeMove;
  HWND capture = 0;
  // Whether the capture holds the pointer by a grab of ours, and whether it was set during its
  // window's own press: the server's implicit grab then serves it until that press's release.
  bool captureGrabbed = false;
  bool captureByPress = false;
  HWND pointerWindow = 0;  // the window of the last pointer move, where SetCursor shows
  HCURSOR cursor = 0;
  std::map<int, Cursor> cursors;  // LoadCursor's, by IDC_ number
  void applySizeMove();
  // A child answering HTTRANSPARENT hands the pointer event to its parent, as Windows does
  // between windows of one thread; false when there is no parent of ours to take it.
  bool passToParent(XEvent& event, const WindowRecord& record, LRESULT hit);
  // Windows this thread created, for painting, display changes and the end of the thread.
  std::vector<std::shared_ptr<WindowRecord>> owned;

  void end();

 private:
  void handleEvent(XEvent& event);
  void handleClientMessage(const XClientMessageEvent& event, const std::shared_ptr<WindowRecord>& record);
  // Unlike post it neither tests ended_ nor wakes the loop, since it is called by the loop's own
  // thread while that thread is reading events.
  void queueInput(const MSG& message) {
    std::lock_guard lock(mutex_);
    posted_.push_back(message);
  }
  Window replyWindow();
  std::vector<long> monitorLayout();
  void tellDisplayChange(int width, int height);
  std::shared_ptr<WindowRecord> ownedRecord(HWND hwnd) {
    for (auto& r : owned)
      if (r->hwnd == hwnd) return r;
    return nullptr;
  }

  const DWORD threadId_;
  const int wakeFd_;
  Display* display_ = nullptr;
  // surviveConnectionLoss is given the address of this field, so the loop must stay where it is
  // for as long as the connection is open.
  bool lost_ = false;  // the server went away
  int randrEventBase_ = -1;
  // The RandR monitors (name, primary, geometry) at the last display change told.
  bool monitorsKnown_ = false;  // RandR 1.5
  std::vector<long> monitorsSeen_;
  Window replyWindow_ = 0;
  std::uint32_t nextSerial_ = 0;
  // Keyed by serial because sends can nest: a procedure run while one send waits may start
  // another, and the answers may come back in either order.
  std::map<std::uint32_t, LRESULT> replies_;  // cross-process answers not yet taken

  // Let go before a window procedure or another loop's wake is called. A procedure may post to its
  // own thread, and locking this mutex twice in one thread would hang it.
  std::mutex mutex_;  // guards posted_, sent_, quit_, quitCode_, ended_
  std::deque<MSG> posted_;
  std::deque<std::shared_ptr<SentMessage>> sent_;
  bool quit_ = false;
  int quitCode_ = 0;
  bool ended_ = false;
};

// Loops by thread id, for PostThreadMessage.
class LoopRegistry {
 public:
  void add(const std::shared_ptr<ThreadLoop>& loop) {
    std::lock_guard lock(mutex_);
    loops_[loop->threadId()] = loop;
  }
  void remove(DWORD id) {
    std::lock_guard lock(mutex_);
    loops_.erase(id);
  }
  std::shared_ptr<ThreadLoop> find(DWORD id) {
    std::lock_guard lock(mutex_);
    auto it = loops_.find(id);
    return it == loops_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;  // guards loops_
  // Weak, so that a loop's life stays bound to its thread through tlsLoop. An entry whose loop is
  // gone gives null, as if the thread were unknown.
  std::map<DWORD, std::weak_ptr<ThreadLoop>> loops_;
};

LoopRegistry& loops() {
  static auto* r = new LoopRegistry;
  return *r;
}

// Ends the thread's loop when the thread ends: its windows are destroyed and what was sent to it
// fails.
struct LoopHolder {
  std::shared_ptr<ThreadLoop> loop;
  ~LoopHolder() {
    if (loop) loop->end();
  }
};
// The holder's destructor calls end() while its loop member is still set. DestroyWindow needs
// that, because ownRecord recognises the thread's windows by comparing with tlsLoop.loop.
thread_local LoopHolder tlsLoop;

// The first call on a thread creates its loop and makes it findable by thread id. A thread that
// has not come through here has no queue, so PostThreadMessage to it fails.
std::shared_ptr<ThreadLoop> ThreadLoop::current() {
  if (!tlsLoop.loop) {
    tlsLoop.loop = std::make_shared<ThreadLoop>(processIds().currentThreadId());
    loops().add(tlsLoop.loop);
  }
  return tlsLoop.loop;
}

std::shared_ptr<ThreadLoop> ThreadLoop::find(DWORD threadId) {
  return loops().find(threadId);
}

// The test that most window functions start with: null for an unknown handle, a destroyed window
// or a window of another thread. It reads tlsLoop directly, so asking does not create a loop. A
// window that is still being destroyed passes, which lets its procedure use it during WM_DESTROY
// and WM_NCDESTROY.
std::shared_ptr<WindowRecord> ownRecord(HWND hwnd) {
  auto record = windows().find(hwnd);
  if (!record || record->destroyed) return nullptr;
  auto loop = record->loop.lock();
  if (!loop || loop != tlsLoop.loop) return nullptr;
  return record;
}

// Reads proc anew for each message, so a procedure set through GWLP_WNDPROC takes effect from the
// next message on. Callers must expect the window to be destroyed when it returns.
LRESULT callProcedure(const std::shared_ptr<WindowRecord>& record, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = record->proc;
  return proc ? proc(record->hwnd, message, wParam, lParam) : 0;
}

WPARAM keyState(unsigned state) { return keyStateOfX(state); }

// Takes one message at a time and runs it without the lock. The procedure may itself send and
// wait, which comes back into this function; the nested call then goes on with the rest of the
// queue.
void ThreadLoop::runSentMessages() {
  for (;;) {
    std::shared_ptr<SentMessage> m;
    {
      std::lock_guard lock(mutex_);
      if (sent_.empty()) return;
      m = sent_.front();
      sent_.pop_front();
    }
    // If the window was destroyed after the message was queued, the procedure is skipped but done
    // is still set, and the sender reports an invalid handle instead of waiting for ever.
    if (auto record = ownRecord(m->hwnd)) {
      m->result = callProcedure(record, m->message, m->wParam, m->lParam);
      m->delivered = true;
    }
    // Must come after result and delivered, as the sender reads both as soon as it sees done. The
    // wake follows, so the sender finds the flag already set when it looks.
    m->done = true;
    m->sender->wake();
  }
}

void ThreadLoop::end() {
  std::deque<std::shared_ptr<SentMessage>> pending;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // The pending messages are taken out under the lock and answered outside it. They stay
    // undelivered, so SendMessageTimeout fails in the threads that sent them.
    pending.swap(sent_);
    posted_.clear();
  }
  for (auto& m : pending) {
    m->done = true;
    m->sender->wake();
  }
  while (!owned.empty()) {
    auto record = owned.front();
    // A successful DestroyWindow removes the record from owned. When it refuses, as for a window
    // already in the middle of its destruction, the record is dropped by hand so that the loop
    // still comes to an end.
    if (!DestroyWindow(record->hwnd)) owned.erase(owned.begin());
  }
  loops().remove(threadId_);
  // The connection goes last, because destroying the windows above still needs it.
  if (display_) {
    if (replyWindow_) XDestroyWindow(display_, replyWindow_);
    x11::closeDisplay(display_);
    display_ = nullptr;
  }
}

// The address that answers to cross-process sends come back to, made when first needed. It is
// input-only, so topLevelWindows leaves it out, and override-redirect, so a window manager does
// not take charge of it.
Window ThreadLoop::replyWindow() {
  if (!replyWindow_ && display()) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    replyWindow_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, InputOnly,
                                 CopyFromParent, CWOverrideRedirect, &attributes);
  }
  return replyWindow_;
}

void ThreadLoop::pumpX() {
  // Looks at display_ and not display(): reading events must not open a connection for a thread
  // that has not needed one.
  if (!display_ || lost_) return;
  while (!lost_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handleEvent(event);
  }
}

std::vector<long> ThreadLoop::monitorLayout() {
  std::vector<long> layout;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    // Six numbers for each monitor, so two monitors give twelve. Whole vectors are compared, which
    // makes a change of name, primary flag, position or size count as a new layout.
    layout.insert(layout.end(), {static_cast<long>(m.name), m.primary, m.x, m.y, m.width, m.height});
  }
  if (monitors) XRRFreeMonitors(monitors);
  return layout;
}

void ThreadLoop::tellDisplayChange(int width, int height) {
  const auto depth = static_cast<WPARAM>(DefaultDepth(display_, DefaultScreen(display_)));
  // Width in the low word and height in the high word: 1920 by 1080 becomes 0x04380780.
  const LPARAM size = MAKELPARAM(width, height);
  // Windows tells every top-level window; a copy, as procedures may destroy windows.
  const auto targets = owned;
  for (auto& record : targets)
    if (!record->destroyed && !(record->style & WS_CHILD)) callProcedure(record, WM_DISPLAYCHANGE, depth, size);
}

// Events of the screen and answers to sends are taken first, as they belong to none of the owned
// windows. For the rest, state changes such as size, focus and close call the procedure directly,
// while mouse and key input is queued. Procedures can therefore run inside anything that pumps,
// including a send that is waiting.
void ThreadLoop::handleEvent(XEvent& event) {
  if (randrEventBase_ >= 0 && event.type == randrEventBase_ + RRScreenChangeNotify) {
    // Brings Xlib's own record of the screen size up to date. The ConfigureNotify branch below and
    // GetSystemMetrics read that record through DisplayWidth and DisplayHeight.
    XRRUpdateConfiguration(&event);
    auto* change = reinterpret_cast<XRRScreenChangeNotifyEvent*>(&event);
    // Remembers the layout that belongs to this change, so the root's ConfigureNotify for the same
    // change finds nothing new and WM_DISPLAYCHANGE is not sent twice.
    if (monitorsKnown_) monitorsSeen_ = monitorLayout();
    tellDisplayChange(change->width, change->height);
    return;
  }
  if (monitorsKnown_ && event.type == ConfigureNotify && event.xconfigure.window == DefaultRootWindow(display_)) {
    // A new screen size comes with its own RandR notice; otherwise only a changed monitor
    // layout is a display change.
    const bool resized = event.xconfigure.width != DisplayWidth(display_, DefaultScreen(display_)) ||
                         event.xconfigure.height != DisplayHeight(display_, DefaultScreen(display_));
    // A size that differs from Xlib's record means the RandR notice has not been handled yet; that
    // notice will tell the windows.
    if (resized) return;
    std::vector<long> now = monitorLayout();
    if (now == monitorsSeen_) return;
    monitorsSeen_ = std::move(now);
    tellDisplayChange(event.xconfigure.width, event.xconfigure.height);
    return;
  }
  if (event.type == ClientMessage && event.xclient.window == replyWindow_ && replyWindow_ &&
      event.xclient.message_type == atom(display_, kReplyAtom)) {
    const auto serial = static_cast<std::uint32_t>(event.xclient.data.l[0]);
    // Narrowed to 32 bits and then sign-extended, so an answer of -1, sent as 0xFFFFFFFF, comes
    // out as -1 and not as 4294967295.
    replies_[serial] = static_cast<LRESULT>(static_cast<std::int32_t>(event.xclient.data.l[1]));
    return;
  }
  auto record = ownedRecord(event.xany.window);
  // Events can still be waiting for a window that was destroyed after they were sent; they end
  // here.
  if (!record || record->destroyed) return;
  const HWND hwnd = record->hwnd;
  const auto time = static_cast<DWORD>(nowMs());
  switch (event.type) {
    case Expose: {
      const RECT r{event.xexpose.x, event.xexpose.y, event.xexpose.x + event.xexpose.width,
                   event.xexpose.y + event.xexpose.height};
      InvalidateRect(hwnd, &r, true);
      break;
    }
    case ConfigureNotify: {
      const XConfigureEvent& c = event.xconfigure;
      RECT now{c.x, c.y, c.x + c.width, c.y + c.height};
      // Under a window manager the real event gives a position relative to the frame, so the
      // window's origin is translated to the root. An event sent by the manager itself already
      // carries root coordinates, and a child's position stays relative to its parent.
      if (!(record->style & WS_CHILD) && !c.send_event) {
        // Without a window manager the position is already relative to the root.
        Window child;
        XTranslateCoordinates(display_, hwnd, DefaultRootWindow(display_), 0, 0, &now.left, &now.top, &child);
        now.right = now.left + c.width;
        now.bottom = now.top + c.height;
      }
      const RECT before = record->rect;
      // Stored before the procedure hears of it, so that code asking for the window's geometry
      // during WM_SIZE or WM_MOVE works with the new values. A resize that also moves the window
      // gives WM_SIZE first.
      record->rect = now;
      if (now.right - now.left != before.right - before.left || now.bottom - now.top != before.bottom - before.top)
        callProcedure(record, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.width, c.height));
      if (now.left != before.left || now.top != before.top)
        callProcedure(record, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
      break;
    }
    case MotionNotify:
      if (sizeMove && sizeMove->record == record) {
        // Just the latest point is kept, and the window gets no WM_MOUSEMOVE for it. However many
        // moves arrive before the loop starts, they end in one step to the last position.
        sizeMove->last = {event.xmotion.x_root, event.xmotion.y_root};
        sizeMove->moved = true;
        if (sizeMove->running) applySizeMove();
        break;
      }
      // With a capture the move goes to the window X reports, without a hit test or a cursor
      // change. Otherwise the procedure is asked where the point lies, and its answer picks the
      // parent or the cursor.
      if (!capture) {
        const LRESULT hit = callProcedure(record, WM_NCHITTEST, 0, MAKELPARAM(event.xmotion.x_root, event.xmotion.y_root));
        // The hit test runs the program's code, which may have destroyed the window. When
        // passToParent returns true, the event has already been handled in full for the parent.
        if (record->destroyed || passToParent(event, *record, hit)) break;
        pointerWindow = hwnd;
        callProcedure(record, WM_SETCURSOR, hwnd, MAKELPARAM(static_cast<int>(hit), WM_MOUSEMOVE));
        if (record->destroyed) break;
      }
      queueInput({hwnd, WM_MOUSEMOVE, keyState(event.xmotion.state), MAKELPARAM(event.xmotion.x, event.xmotion.y), time,
                  {event.xmotion.x_root, event.xmotion.y_root}});
      break;
    case LeaveNotify:
      // Into a child is not out of the window.
      if (record->trackLeave && event.xcrossing.detail != NotifyInferior) {
        // One request gives one WM_MOUSELEAVE: the program has to call TrackMouseEvent again for
        // the next.
        record->trackLeave = false;
        queueInput({hwnd, WM_MOUSELEAVE, 0, 0, time, {event.xcrossing.x_root, event.xcrossing.y_root}});
      }
      break;
    case VisibilityNotify:
      // Topmost windows come back above whatever ordinary window covered them.
      if ((record->exStyle & WS_EX_TOPMOST) && !(record->style & WS_CHILD) && record->visible &&
          event.xvisibility.state != VisibilityUnobscured && x11::coveredByOrdinaryWindow(display_, hwnd))
        XRaiseWindow(display_, hwnd);
      break;
    case ButtonPress:
    case ButtonRelease: {
      const XButtonEvent& b = event.xbutton;
      const bool press = event.type == ButtonPress;
      const POINT screen{b.x_root, b.y_root};
      if (b.button == 1 && sizeMove && sizeMove->record == record) {
        if (!press) {
          sizeMove->last = screen;
          // Sets moved even if the pointer never moved, so that a release arriving before the loop
          // runs is still applied once, at its final position.
          sizeMove->moved = sizeMove->released = true;
          if (sizeMove->running) applySizeMove();
          queueInput({hwnd, WM_NULL, 0, 0, time, screen});  // wakes the loop's wait to see the end
        }
        break;
      }
      if (!capture && !sizeMove) {
        const LRESULT hit = callProcedure(record, WM_NCHITTEST, 0, MAKELPARAM(b.x_root, b.y_root));
        if (record->destroyed || passToParent(event, *record, hit)) break;
        if (b.button == 1 && press && isSizeMoveHit(hit)) {
          // Set before the message is queued, so moves and the release that arrive before the
          // dispatch of WM_NCLBUTTONDOWN are collected for this press. The window gets no
          // WM_LBUTTONDOWN for it.
          sizeMove = SizeMove{record, hit, screen, record->rect, screen};
          queueInput({hwnd, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit), MAKELPARAM(b.x_root, b.y_root), time, screen});
          break;
        }
      }
      const WPARAM keys = keyState(b.state);
      // X reports a wheel step as a press and release of buttons 4 to 7, the first two vertical
      // and the others horizontal. The press makes the message; the release is dropped so that a
      // step does not count twice.
      if (b.button >= 4 && b.button <= 7) {
        if (!press) break;
        const int delta = (b.button == 4 || b.button == 7) ? WHEEL_DELTA : -WHEEL_DELTA;
        const UINT message = b.button <= 5 ? WM_MOUSEWHEEL : WM_MOUSEHWHEEL;
        // The delta is cut to 16 bits before it is shifted, so a negative one does not spill over
        // the upper bits: -120 becomes 0xFF88 in the high word, with the key flags in the low
        // word.
        queueInput({hwnd, message, (static_cast<WPARAM>(static_cast<std::uint16_t>(delta)) << 16) | keys,
                    MAKELPARAM(b.x_root, b.y_root), time, screen});
        break;
      }
      UINT down, up, dbl;
      WPARAM extra = 0;
      switch (b.button) {
        case 1: down = WM_LBUTTONDOWN, up = WM_LBUTTONUP, dbl = WM_LBUTTONDBLCLK; break;
        case 2: down = WM_MBUTTONDOWN, up = WM_MBUTTONUP, dbl = WM_MBUTTONDBLCLK; break;
        case 3: down = WM_RBUTTONDOWN, up = WM_RBUTTONUP, dbl = WM_RBUTTONDBLCLK; break;
        case 8:
        case 9:
          down = WM_XBUTTONDOWN, up = WM_XBUTTONUP, dbl = WM_XBUTTONDBLCLK;
          // The side buttons share one message and are told apart by the high word of wParam:
          // button 8 gives 1 and button 9 gives 2.
          extra = static_cast<WPARAM>(b.button - 7) << 16;
          break;
        default: return;
      }
      UINT message = press ? down : up;
      if (press) {
        const std::int64_t t = nowMs();
        // The second press must be of the same button, within the time limit and within the
        // distance in both directions, in a window whose class asked for double clicks. Other
        // windows get two plain presses.
        const bool twice = (record->classStyle & CS_DBLCLKS) && record->lastButton == b.button &&
                           t - record->lastPressMs <= kDoubleClickMs &&
                           std::abs(b.x - record->lastPress.x) <= kDoubleClickDistance &&
                           std::abs(b.y - record->lastPress.y) <= kDoubleClickDistance;
        if (twice) {
          message = dbl;
          // Forgets the pair, so a third quick press starts anew: three fast clicks give a press,
          // a double click and a press, not two double clicks.
          record->lastButton = 0;
        } else {
          record->lastButton = b.button;
          record->lastPressMs = t;
          record->lastPress = {b.x, b.y};
        }
      }
      queueInput({hwnd, message, keys | extra, MAKELPARAM(b.x, b.y), time, screen});
      break;
    }
    case KeyPress:
    case KeyRelease: {
      XKeyEvent& k = event.xkey;
      // Index 0 is the key's unshifted symbol, so the virtual key stays the same whether or not
      // Shift is held.
      const KeySym symbol = XLookupKeysym(&k, 0);
      const unsigned vk = x11::virtualKeyOf(symbol);
      if (!vk) break;
      const bool press = event.type == KeyPress;
      // X gives the modifier state from before the event, so the press of Alt itself does not show
      // in the mask yet. The comparison of the key covers that case.
      const bool alt = (k.state & Mod1Mask) || vk == 0x12;
      const UINT message = alt ? (press ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (press ? WM_KEYDOWN : WM_KEYUP);
      // Repeat count 1 in the low word and the scan code, which is the X keycode less 8, in bits
      // 16 to 23. Keycode 38 gives 30, so its press is 0x001E0001 and its release, with the two
      // top bits set, 0xC01E0001.
      LPARAM l = 1 | (static_cast<LPARAM>((k.keycode - 8) & 0xFF) << 16);
      if (alt) l |= LPARAM(1) << 29;
      if (!press) l |= LPARAM(0xC0000000);
      queueInput({hwnd, message, vk, l, time, {k.x_root, k.y_root}});
      break;
    }
    case FocusIn: callProcedure(record, WM_SETFOCUS, 0, 0); break;
    case FocusOut: callProcedure(record, WM_KILLFOCUS, 0, 0); break;
    case ClientMessage: handleClientMessage(event.xclient, record); break;
    default: break;
  }
}

void ThreadLoop::handleClientMessage(const XClientMessageEvent& event, const std::shared_ptr<WindowRecord>& record) {
  // Xlib passes 32-bit items in longs and may extend the sign on 64-bit systems. This cuts them
  // back to the 32 bits that were sent.
  const auto low32 = [](long v) { return static_cast<std::uint32_t>(v); };
  if (event.message_type == atom(display_, kPostedAtom)) {
    queueInput({record->hwnd, low32(event.data.l[0]), low32(event.data.l[1]),
                static_cast<LPARAM>(static_cast<std::int32_t>(event.data.l[2])), static_cast<DWORD>(nowMs()), {}});
  } else if (event.message_type == atom(display_, kSentAtom)) {
    // A sent message runs its procedure here, inside the pump, because the other process is
    // waiting for the answer. A posted one takes its turn in the queue.
    const LRESULT result = callProcedure(record, low32(event.data.l[0]), low32(event.data.l[1]),
                                         static_cast<LPARAM>(static_cast<std::int32_t>(event.data.l[2])));
    XEvent reply{};
    reply.xclient.type = ClientMessage;
    // The sender put its reply window and serial into the request. Both are used as they came, so
    // this side keeps no record of who is waiting.
    reply.xclient.window = static_cast<Window>(event.data.l[4]);
    reply.xclient.message_type = atom(display_, kReplyAtom);
    reply.xclient.format = 32;
    reply.xclient.data.l[0] = event.data.l[3];
    reply.xclient.data.l[1] = static_cast<long>(low32(static_cast<unsigned long>(result)));
    x11::ErrorTrap trap(display_);  // the sender may be gone
    XSendEvent(display_, reply.xclient.window, False, NoEventMask, &reply);
    trap.ok();
  } else if (event.message_type == atom(display_, "WM_PROTOCOLS") &&
             static_cast<Atom>(event.data.l[0]) == atom(display_, "WM_DELETE_WINDOW")) {
    callProcedure(record, WM_CLOSE, 0, 0);
  }
}

// The window filter is an exact match and does not take in child windows. first and last both 0
// mean no limit on the message; otherwise both ends of the range are included.
bool matches(const MSG& m, HWND filter, UINT first, UINT last) {
  if (filter && m.hwnd != filter) return false;
  if ((first || last) && (m.message < first || m.message > last)) return false;
  return true;
}

// Looks in a fixed order: sent messages are run, then comes the oldest matching posted message,
// then WM_QUIT, then a paint, then a timer. Paints and timers are made up on the spot, so they
// come up only when no matching posted message is left.
bool ThreadLoop::peek(MSG* out, HWND filter, UINT first, UINT last, bool remove) {
  runSentMessages();
  pumpX();
  runSources();
  // Reading X events and running the sources can call into program code and take time. What other
  // threads sent meanwhile is answered before the posted queue is searched.
  runSentMessages();
  {
    std::lock_guard lock(mutex_);
    for (auto it = posted_.begin(); it != posted_.end(); ++it) {
      if (!matches(*it, filter, first, last)) continue;
      *out = *it;
      if (remove) posted_.erase(it);
      return true;
    }
    // Given to a call without filters alone. Such a call matches each posted message, so reaching
    // this point means that the queue is empty and the quit comes after what was posted before it.
    if (quit_ && !filter && !first && !last) {
      *out = MSG{0, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, static_cast<DWORD>(nowMs()), {}};
      if (remove) quit_ = false;
      return true;
    }
  }
  for (auto& record : owned) {
    if (!record->invalid || record->destroyed) continue;
    const MSG paint{record->hwnd, WM_PAINT, 0, 0, static_cast<DWORD>(nowMs()), {}};
    if (!matches(paint, filter, first, last)) continue;
    *out = paint;
    // The invalid flag is left alone even when the caller asked for removal. Handling the message
    // clears it, so a mere peek does not lose a paint.
    return true;
  }
  const std::int64_t now = nowMs();
  for (auto& t : timers) {
    if (t.due > now) continue;
    // The timer's callback travels in lParam. DispatchMessage calls it from there instead of the
    // window procedure.
    const MSG tick{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), static_cast<DWORD>(now), {}};
    if (!matches(tick, filter, first, last)) continue;
    *out = tick;
    // Counted from now and not from the old due time, so a late thread gets one tick and no
    // backlog: a 100 ms timer due at 1000 and taken at 1350 is next due at 1450.
    if (remove) t.due = now + t.elapseMs;
    return true;
  }
  return false;
}

// Must cover what peek can return, as wait sleeps on its word. It ignores the caller's filters,
// and the check of the X queue flushes pending requests and reads what has arrived without
// blocking.
bool ThreadLoop::hasInput() {
  {
    std::lock_guard lock(mutex_);
    if (!posted_.empty() || !sent_.empty() || quit_) return true;
  }
  if (display_ && XEventsQueued(display_, QueuedAfterFlush) > 0) return true;
  for (auto& r : owned)
    if (r->invalid && !r->destroyed) return true;
  const std::int64_t now = nowMs();
  for (auto& t : timers)
    if (t.due <= now) return true;
  return false;
}

DWORD ThreadLoop::wait(std::span<const int> fds, std::int64_t timeoutMs) {
  // Negative stands for no deadline. The deadline is an absolute time, so rounds that end early do
  // not lengthen the wait.
  const std::int64_t deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
  for (;;) {
    runSentMessages();
    pumpX();
    runSources();
    // The result is the index of the ready descriptor, or their number when there is input: with
    // two descriptors, 0 and 1 name them and 2 means messages. Input is looked at first, so it
    // wins over a descriptor that is ready at the same time.
    if (hasInput()) return static_cast<DWORD>(fds.size());
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    // The caller's descriptors come first and the wake descriptor right after them. The code after
    // poll relies on those positions.
    polled.push_back({wakeFd_, POLLIN, 0});
    if (display_ && !lost_) polled.push_back({ConnectionNumber(display_), POLLIN, 0});
    for (const auto& source : sources) polled.push_back({source.first, POLLIN, 0});
    const std::int64_t now = nowMs();
    // A deadline is looked at again now and then: the injectable clock may move without us.
    std::int64_t sleep = deadline < 0 ? -1 : std::min<std::int64_t>(kWaitSliceMs, std::max<std::int64_t>(0, deadline - now));
    // The nearest timer shortens the sleep: with a deadline 200 ms away the slice is 10 ms, and a
    // timer due in 4 ms makes it 4. Without deadline and timers sleep stays -1 and poll blocks
    // until a descriptor is ready.
    for (auto& t : timers) {
      const std::int64_t untilDue = std::max<std::int64_t>(0, t.due - now);
      sleep = sleep < 0 ? untilDue : std::min(sleep, untilDue);
    }
    ::poll(polled.data(), polled.size(), static_cast<int>(sleep));
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (polled[i].revents) return static_cast<DWORD>(i);
    if (polled[fds.size()].revents) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
    }
    // Looks for input once more before giving up, so what arrived during the last sleep is handled
    // instead of being reported as a time-out. A time-out of 0 passes through one poll that does
    // not block and ends here.
    if (deadline >= 0 && nowMs() >= deadline && !hasInput()) return WAIT_TIMEOUT;
  }
}

LRESULT ThreadLoop::sendAcrossProcesses(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs,
                                        bool* ok) {
  *ok = false;
  // Also opens the connection on first use; the lines below use display_ directly and depend on
  // it.
  const Window reply = replyWindow();
  if (!reply) return setLastError(kErrorInvalidWindowHandle), 0;
  const std::uint32_t serial = ++nextSerial_;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = atom(display_, kSentAtom);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(message);
  event.xclient.data.l[1] = static_cast<long>(static_cast<std::uint32_t>(wParam));
  event.xclient.data.l[2] = static_cast<long>(static_cast<std::uint32_t>(lParam));
  event.xclient.data.l[3] = static_cast<long>(serial);
  event.xclient.data.l[4] = static_cast<long>(reply);
  {
    x11::ErrorTrap trap(display_);
    XSendEvent(display_, window, False, NoEventMask, &event);
    // Tells a window that is gone from one that is slow to answer: this one fails right away,
    // without waiting for the time-out.
    if (!trap.ok()) return setLastError(kErrorInvalidWindowHandle), 0;
  }
  const std::int64_t deadline = timeoutMs == INFINITE ? -1 : nowMs() + timeoutMs;
  for (;;) {
    // While it waits, the thread goes on answering what others send it, from its own process here
    // and from other processes in pumpX. Two sides that send to each other at once would otherwise
    // wait for one another for ever.
    runSentMessages();
    pumpX();
    if (auto it = replies_.find(serial); it != replies_.end()) {
      const LRESULT result = it->second;
      replies_.erase(it);
      *ok = true;
      return result;
    }
    if (deadline >= 0 && nowMs() >= deadline) return setLastError(kErrorTimeout), 0;
    waitForWake();
  }
}

void ThreadLoop::waitForWake() {
  pollfd polled[2] = {{wakeFd_, POLLIN, 0}, {display_ && !lost_ ? ConnectionNumber(display_) : -1, POLLIN, 0}};
  // Events that Xlib has already read into its memory no longer show on the descriptor, so a poll
  // would sleep over them.
  if (display_ && XEventsQueued(display_, QueuedAlready) > 0) return;
  ::poll(polled, 2, kWaitSliceMs);
  if (polled[0].revents) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
  }
}

// Properties the layer reads of any window of the display.
std::string readTextProperty(Display* display, Window window, Atom property, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  x11::ErrorTrap trap(display);
  // The length is counted in units of 32 bits, so 1024 allows at most 4096 bytes and longer text
  // is cut. Data of another format than 8 bits is not taken as text, and a missing property gives
  // an empty string.
  if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actualType, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  trap.ok();
  return text;
}

// Prefers the UTF-8 title and falls back to the older property for clients that set just that one.
std::string windowTitle(Display* display, Window window) {
  std::string title = readTextProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"));
  if (title.empty()) title = readTextProperty(display, window, XA_WM_NAME, AnyPropertyType);
  return title;
}

// CreateWindowEx stores the class name in this hint, which is how another thread or process can
// find a window by its class name.
std::string windowClass(Display* display, Window window) {
  XClassHint hint{};
  x11::ErrorTrap trap(display);
  std::string name;
  if (XGetClassHint(display, window, &hint)) {
    if (hint.res_class) name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  trap.ok();
  return name;
}

void setTitle(Display* display, Window window, const std::string& title) {
  XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

std::shared_ptr<ThreadLoop> ownerLoop(const std::shared_ptr<WindowRecord>& record) {
  if (!record || record->destroyed) return nullptr;
  return record->loop.lock();
}

// The process of the client that made a window, by the X-Resource extension; 0 when unknown.
DWORD clientProcessId(Display* display, Window window) {
  // The server itself is asked which process owns the window, so the answer does not depend on a
  // property that a client may or may not have set.
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "X-Resource", &opcode, &event, &error)) return 0;
  XResClientIdSpec spec{static_cast<XID>(window), XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  DWORD pid = 0;
  x11::ErrorTrap trap(display);
  if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count; ++i)
      if (const pid_t p = XResGetClientPid(&values[i]); p > 0) pid = static_cast<DWORD>(p);
    XResClientIdsDestroy(count, values);
  }
  trap.ok();
  return pid;
}

// A window of another process that exists. A handle outside our registry that names a window of
// this process is a stale one whose number the server gave to a helper window since.
bool isForeignWindow(Display* display, Window window) {
  XWindowAttributes attributes{};
  bool exists;
  {
    x11::ErrorTrap trap(display);
    exists = XGetWindowAttributes(display, window, &attributes);
    exists = trap.ok() && exists;
  }
  // An unknown process gives 0, which differs from our own id, so a window whose owner the server
  // cannot name counts as foreign.
  return exists && clientProcessId(display, window) != static_cast<DWORD>(::getpid());
}

// Top-level windows of the display, topmost first, without input-only helpers.
// The window's children, top of the z-order first.
std::vector<Window> childrenOf(Display* display, Window parent) {
  std::vector<Window> result;
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  x11::ErrorTrap trap(display);
  if (XQueryTree(display, parent, &root, &up, &children, &count))
    for (unsigned i = count; i-- > 0;) result.push_back(children[i]);  // top of the z-order first
  if (children) XFree(children);
  trap.ok();
  return result;
}

bool hasProperty(Display* display, Window window, Atom property) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  x11::ErrorTrap trap(display);
  // A length of 0 fetches no data. The returned type alone tells whether the property is there: it
  // is None when it is not.
  const bool got = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                                      &after, &data) == Success &&
                   type != None;
  if (data) XFree(data);
  return trap.ok() && got;
}

// Under a window manager a top-level window lies inside the manager's frame: the window that
// carries WM_STATE below the frame stands for it.
Window clientInFrame(Display* display, Window frame, Atom wmState, int depth) {
  if (hasProperty(display, frame, wmState)) return frame;
  // Limits the search: topLevelWindows passes 2, so the frame, its children and its grandchildren
  // are looked at. 0 as the result means no client window was found.
  if (depth == 0) return 0;
  Window found = 0;
  for (Window child : childrenOf(display, frame))
    if ((found = clientInFrame(display, child, wmState, depth - 1))) break;
  return found;
}

std::vector<Window> topLevelWindows(Display* display) {
  std::vector<Window> result;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return result;
  // This property on the root shows that a window manager is running. Without one there are no
  // frames, and the root's children are the top-level windows themselves.
  const bool managed = hasProperty(display, DefaultRootWindow(display), atom(display, "_NET_SUPPORTING_WM_CHECK"));
  for (unsigned i = count; i-- > 0;) {
    XWindowAttributes attributes{};
    x11::ErrorTrap trap(display);
    const bool got = XGetWindowAttributes(display, children[i], &attributes);
    // A window may vanish between the listing and this question; the error trap turns that into
    // skipping it.
    if (!trap.ok() || !got || attributes.c_class != InputOutput) continue;
    Window window = children[i];
    // Override-redirect windows are not framed by the manager, so they stand for themselves. The
    // same goes for a frame in which no client window turns up.
    if (managed && !attributes.override_redirect)
      if (const Window client = clientInFrame(display, window, atom(display, "WM_STATE"), 2)) window = client;
    result.push_back(window);
  }
  if (children) XFree(children);
  return result;
}

void applyExStyle(Display* display, const WindowRecord& record) {
  // Clicks pass through only when both styles are set: WS_EX_TRANSPARENT or WS_EX_LAYERED alone
  // leaves the window taking input.
  x11::setInputTransparent(display, record.hwnd,
                           (record.exStyle & (WS_EX_LAYERED | WS_EX_TRANSPARENT)) == (WS_EX_LAYERED | WS_EX_TRANSPARENT));
  if (!(record.style & WS_CHILD)) x11::setAboveState(display, record.hwnd, record.exStyle & WS_EX_TOPMOST);
}

LRESULT runSizeMoveLoop(HWND window);
void showCursor(ThreadLoop& loop, HWND window, HCURSOR cursor);

}  // namespace

namespace x11 {
Display* threadDisplay() {
  return ThreadLoop::current()->display();
}
}  // namespace x11

std::uint16_t RegisterClass(const WNDCLASS& windowClass) {
  return classes().add(windowClass);
}

bool UnregisterClass(const std::string& className) {
  return classes().remove(className);
}

// The X window and its record are complete and registered before the procedure hears of them. Then
// come WM_NCCREATE, WM_CREATE, WM_SIZE and WM_MOVE in that order, and the window is shown last.
// The result is 0 if the procedure refused the window or destroyed it during the first two.
HWND CreateWindowEx(DWORD exStyle, const std::string& className, const std::string& title, DWORD style, int x, int y,
                    int width, int height, HWND parent, void* param) {
  auto cls = classes().find(className);
  if (!cls) return setLastError(kErrorClassDoesNotExist), 0;
  auto loop = ThreadLoop::current();
  Display* display = loop->display();
  if (!display) return setLastError(kErrorInvalidWindowHandle), 0;
  // A parent without WS_CHILD does not nest the window: it is created on the root, and the parent
  // is just remembered for GetParent.
  const bool child = (style & WS_CHILD) && parent;
  const Window xParent = child ? static_cast<Window>(parent) : DefaultRootWindow(display);
  XSetWindowAttributes attributes{};
  // Has to match the cases in handleEvent: the server does not send events that are not selected
  // here.
  attributes.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                          KeyPressMask | KeyReleaseMask | FocusChangeMask | VisibilityChangeMask |
                          LeaveWindowMask;
  attributes.background_pixmap = None;  // the procedure paints; no flash of a server-drawn background
  Window window;
  {
    x11::ErrorTrap trap(display);
    // X refuses a window of zero width or height, so each is at least 1. The rectangle kept in the
    // record uses the same limit.
    window = XCreateWindow(display, xParent, x, y, static_cast<unsigned>(std::max(width, 1)),
                           static_cast<unsigned>(std::max(height, 1)), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWEventMask | CWBackPixmap, &attributes);
    if (!trap.ok()) return setLastError(kErrorInvalidWindowHandle), 0;
  }
  XClassHint hint{const_cast<char*>(className.c_str()), const_cast<char*>(className.c_str())};
  XSetClassHint(display, window, &hint);
  setTitle(display, window, title);
  // Must be a long: Xlib reads 32-bit property items from an array of longs, even where a long has
  // 64 bits.
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Announcing this protocol makes a window manager ask before closing. The request arrives as a
  // client message and becomes WM_CLOSE in handleClientMessage.
  Atom deleteWindow = atom(display, "WM_DELETE_WINDOW");
  XSetWMProtocols(display, window, &deleteWindow, 1);

  auto record = std::make_shared<WindowRecord>();
  record->hwnd = window;
  record->loop = loop;
  record->proc = cls->proc;
  record->classStyle = cls->style;
  record->className = className;
  record->title = title;
  record->style = style;
  record->exStyle = exStyle;
  record->parent = parent;
  record->rect = {x, y, x + std::max(width, 1), y + std::max(height, 1)};
  // Registered before WM_NCCREATE, because the procedure may already use the handle in that
  // message, for example to store its user data.
  windows().add(record);
  loop->owned.push_back(record);
  applyExStyle(display, *record);
  XFlush(display);

  // Lives on this stack frame: the pointer passed in lParam is good only while WM_NCCREATE and
  // WM_CREATE are being handled.
  CREATESTRUCT create;
  create.lpCreateParams = param;
  create.hwndParent = parent;
  create.cx = width;
  create.cy = height;
  create.x = x;
  create.y = y;
  create.style = style;
  create.lpszName = title;
  create.lpszClass = className;
  create.dwExStyle = exStyle;
  const LPARAM cs = reinterpret_cast<LPARAM>(&create);
  // WM_CREATE is not sent when WM_NCCREATE was refused with 0. Either refusal goes through
  // DestroyWindow, so the procedure still sees WM_DESTROY and WM_NCDESTROY.
  if (!callProcedure(record, WM_NCCREATE, 0, cs) || callProcedure(record, WM_CREATE, 0, cs) == -1) {
    DestroyWindow(window);
    return 0;
  }
  if (record->destroyed) return 0;
  callProcedure(record, WM_SIZE, SIZE_RESTORED, MAKELPARAM(width, height));
  callProcedure(record, WM_MOVE, 0, MAKELPARAM(x, y));
  // The record's visible flag is still false here although the style has WS_VISIBLE, so ShowWindow
  // sees a change and sends WM_SHOWWINDOW.
  if (style & WS_VISIBLE) ShowWindow(window, SW_SHOW);
  return window;
}

// Works only on the thread that owns the window. The window gets WM_DESTROY, then its children are
// destroyed, then it gets WM_NCDESTROY; after that its traces in the loop and the registry are
// removed and the X window goes last.
bool DestroyWindow(HWND window) {
  auto record = ownRecord(window);
  if (!record || record->destroying) return setLastError(kErrorInvalidWindowHandle), false;
  // Stops a second DestroyWindow made from inside WM_DESTROY or WM_NCDESTROY, which would
  // otherwise recurse.
  record->destroying = true;
  auto loop = tlsLoop.loop;
  callProcedure(record, WM_DESTROY, 0, 0);
  // Walks a copy, since each nested call removes entries from the list. A child destroyed
  // meanwhile is refused by its own DestroyWindow. Windows that merely name this one as parent,
  // without WS_CHILD, are kept.
  for (auto& other : std::vector(loop->owned))
    if (other->parent == window && (other->style & WS_CHILD)) DestroyWindow(other->hwnd);
  std::erase_if(loop->timers, [&](const Timer& t) { return t.hwnd == window; });
  callProcedure(record, WM_NCDESTROY, 0, 0);
  // Set after WM_NCDESTROY so that the procedure can still use the handle in that last message.
  // From here on ownRecord and code holding the record treat the window as gone.
  record->destroyed = true;
  if (loop->capture == window) loop->capture = 0, loop->captureGrabbed = loop->captureByPress = false;
  if (loop->pointerWindow == window) loop->pointerWindow = 0;
  // A press waiting for its move/size loop dies with the window (a running loop sees destroyed).
  if (loop->sizeMove && loop->sizeMove->record == record && !loop->sizeMove->running) loop->sizeMove.reset();
  windows().remove(window);
  std::erase(loop->owned, record);
  if (Display* display = loop->display()) {
    x11::ErrorTrap trap(display);  // a foreign parent may have taken it along already
    XDestroyWindow(display, window);
    trap.ok();
  }
  return true;
}

LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Has to be nonzero, as CreateWindowEx takes 0 for a refusal.
    case WM_NCCREATE: return 1;
    case WM_CLOSE: DestroyWindow(window); return 0;
    // Painting nothing still has to go through BeginPaint, which clears the invalid mark that
    // keeps WM_PAINT coming.
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(window, &paint);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_NCHITTEST: return HTCLIENT;
    case WM_SETCURSOR: {
      // The sizing cursors over borders, else the arrow.
      int id = IDC_ARROW;
      // The hit code sits in the low word and can be negative, so it is read as a signed 16-bit
      // number.
      switch (static_cast<LRESULT>(static_cast<std::int16_t>(LOWORD(static_cast<std::uintptr_t>(lParam))))) {
        case HTLEFT: case HTRIGHT: id = IDC_SIZEWE; break;
        case HTTOP: case HTBOTTOM: id = IDC_SIZENS; break;
        case HTTOPLEFT: case HTBOTTOMRIGHT: id = IDC_SIZENWSE; break;
        case HTTOPRIGHT: case HTBOTTOMLEFT: id = IDC_SIZENESW; break;
        default: break;
      }
      if (auto loop = tlsLoop.loop) showCursor(*loop, window, LoadCursor(id));
      return 0;
    }
    // Does not return until the button is released or the loop ends for another reason. The
    // thread's messages keep running inside it.
    case WM_NCLBUTTONDOWN: return isSizeMoveHit(static_cast<LRESULT>(wParam)) ? runSizeMoveLoop(window) : 0;
    default: return 0;
  }
}

LRESULT CallWindowProc(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return procedure ? procedure(window, message, wParam, lParam) : 0;
}

void SetPostedMessageReceiver(HWND window, PostedMessageReceiver receiver) {
  if (window) receivers().set(window, std::move(receiver));
}

bool IsWindow(HWND window) {
  if (!window) return false;
  // For a window of this process the registry decides. Handles found nowhere here go to the
  // server, where isForeignWindow turns down a stale number now used by a helper window of ours.
  if (auto record = windows().find(window)) return !record->destroyed;
  if (receivers().find(window)) return true;
  Display* display = ThreadLoop::current()->display();
  return display && isForeignWindow(display, static_cast<Window>(window));
}

bool IsWindowVisible(HWND window) {
  // On the owning thread this is the flag that ShowWindow keeps. For other windows the server is
  // asked, whose answer also requires the ancestors to be mapped.
  if (auto record = ownRecord(window)) return record->visible;
  Display* display = ThreadLoop::current()->display();
  if (!display) return false;
  XWindowAttributes attributes{};
  x11::ErrorTrap trap(display);
  const bool got = XGetWindowAttributes(display, static_cast<Window>(window), &attributes);
  return trap.ok() && got && attributes.map_state == IsViewable;
}

// Returns whether the window was visible before, not whether the call worked. False is thus also
// the normal answer when a hidden window is shown.
bool ShowWindow(HWND window, int command) {
  auto record = ownRecord(window);
  if (!record) return setLastError(kErrorInvalidWindowHandle), false;
  const bool was = record->visible;
  Display* display = tlsLoop.loop->display();
  record->visible = command != SW_HIDE;
  if (record->visible != was) callProcedure(record, WM_SHOWWINDOW, record->visible, 0);
  if (record->visible) {
    record->style |= WS_VISIBLE;
    if (!(record->style & WS_CHILD))
      x11::setActivation(display, window, command != SW_SHOWNOACTIVATE && !(record->exStyle & WS_EX_NOACTIVATE));
    XMapWindow(display, window);
    if (record->exStyle & WS_EX_TOPMOST) XRaiseWindow(display, window);
  } else {
    record->style &= ~WS_VISIBLE;
    XUnmapWindow(display, window);
  }
  XFlush(display);
  return was;
}

namespace {

// A window this layer did not make (the browser's) is moved and sized through the server; it
// has no procedure here to ask or to tell.
bool setForeignWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
  Display* display = ThreadLoop::current()->display();
  if (!display) return setLastError(kErrorInvalidWindowHandle), false;
  XWindowChanges changes{};
  // The mask names the fields that the server shall use; what is left out keeps its value.
  unsigned mask = 0;
  if (!(flags & SWP_NOMOVE)) {
    changes.x = x;
    changes.y = y;
    mask |= CWX | CWY;
  }
  if (!(flags & SWP_NOSIZE)) {
    changes.width = std::max(width, 1);
    changes.height = std::max(height, 1);
    mask |= CWWidth | CWHeight;
  }
  if (!(flags & SWP_NOZORDER) && (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST)) {
    changes.stack_mode = Above;
    mask |= CWStackMode;
  }
  x11::ErrorTrap trap(display);
  XWindowAttributes attributes{};
  // Asks for the window even when nothing is to change, so a handle that no longer exists gives an
  // error and not an empty success.
  if (!XGetWindowAttributes(display, static_cast<Window>(window), &attributes) || !trap.ok())
    return setLastError(kErrorInvalidWindowHandle), false;
  if (mask) XConfigureWindow(display, static_cast<Window>(window), mask, &changes);
  return trap.ok() || (setLastError(kErrorInvalidWindowHandle), false);
}

}  // namespace

bool SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
  auto record = ownRecord(window);
  if (!record) {
    if (windows().find(window)) return setLastError(kErrorInvalidWindowHandle), false;  // another thread's
    return setForeignWindowPos(window, insertAfter, x, y, width, height, flags);
  }
  Display* display = tlsLoop.loop->display();
  const RECT before = record->rect;
  {
    // The procedure may change where the window goes.
    WINDOWPOS position{window, insertAfter, x, y, width, height, flags};
    // Fills in the present position or size where the caller asked to leave it, so the procedure
    // sees real numbers in WM_WINDOWPOSCHANGING and not the caller's ignored ones.
    if (flags & SWP_NOMOVE) position.x = before.left, position.y = before.top;
    if (flags & SWP_NOSIZE) position.cx = before.right - before.left, position.cy = before.bottom - before.top;
    callProcedure(record, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&position));
    if (record->destroyed) return setLastError(kErrorInvalidWindowHandle), false;
    x = position.x, y = position.y, width = position.cx, height = position.cy;
    // The procedure's flags are taken over except for the no-move and no-size bits, which stay as
    // the caller gave them. The next line still lets the procedure move a window that was only to
    // be resized, by writing a position that differs from the present one.
    flags = (position.flags & ~(SWP_NOMOVE | SWP_NOSIZE)) | (flags & (SWP_NOMOVE | SWP_NOSIZE));
    if (x != before.left || y != before.top) flags &= ~SWP_NOMOVE;
  }
  if (!(flags & SWP_NOZORDER) && (insertAfter == HWND_TOPMOST || insertAfter == HWND_NOTOPMOST)) {
    const DWORD exStyle = insertAfter == HWND_TOPMOST ? record->exStyle | WS_EX_TOPMOST : record->exStyle & ~WS_EX_TOPMOST;
    // Goes through the extended style so that the record and the window's above state change
    // together.
    SetWindowLongPtr(window, GWL_EXSTYLE, static_cast<LONG_PTR>(exStyle));
    if (insertAfter == HWND_TOPMOST) XRaiseWindow(display, window);
  }
  RECT now = before;
  if (!(flags & SWP_NOMOVE)) now = {x, y, x + (before.right - before.left), y + (before.bottom - before.top)};
  if (!(flags & SWP_NOSIZE)) {
    now.right = now.left + std::max(width, 1);
    now.bottom = now.top + std::max(height, 1);
  }
  // Written before the server's ConfigureNotify arrives. The handler then finds no difference, and
  // the WM_SIZE and WM_MOVE below are not repeated.
  record->rect = now;
  XMoveResizeWindow(display, window, now.left, now.top, static_cast<unsigned>(now.right - now.left),
                    static_cast<unsigned>(now.bottom - now.top));
  if (!(flags & SWP_NOZORDER) && insertAfter == HWND_TOP) XRaiseWindow(display, window);
  if (now.right - now.left != before.right - before.left || now.bottom - now.top != before.bottom - before.top)
    callProcedure(record, WM_SIZE, SIZE_RESTORED, MAKELPARAM(now.right - now.left, now.bottom - now.top));
  if (now.left != before.left || now.top != before.top) callProcedure(record, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
  if (flags & SWP_SHOWWINDOW) ShowWindow(window, SW_SHOWNOACTIVATE);
  if (flags & SWP_HIDEWINDOW) ShowWindow(window, SW_HIDE);
  XFlush(display);
  return true;
}

bool MoveWindow(HWND window, int x, int y, int width, int height, bool repaint) {
  const bool moved = SetWindowPos(window, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (moved && repaint) InvalidateRect(window, nullptr, true);
  return moved;
}

bool GetWindowRect(HWND window, RECT* rect) {
  Display* display = ThreadLoop::current()->display();
  if (!display || !rect) return setLastError(kErrorInvalidWindowHandle), false;
  XWindowAttributes attributes{};
  x11::ErrorTrap trap(display);
  Window child;
  int x = 0, y = 0;
  // Asked of the server, so it works for windows of any thread or process. The position is the
  // window's own origin on the root and does not include a frame that a window manager put around
  // it.
  const bool got = XGetWindowAttributes(display, static_cast<Window>(window), &attributes) &&
                   XTranslateCoordinates(display, static_cast<Window>(window), DefaultRootWindow(display), 0, 0, &x,
                                         &y, &child);
  if (!trap.ok() || !got) return setLastError(kErrorInvalidWindowHandle), false;
  *rect = {x, y, x + attributes.width, y + attributes.height};
  return true;
}

bool GetClientRect(HWND window, RECT* rect) {
  RECT r;
  // These windows have no separate non-client area, so the client area is the whole window moved
  // to 0, 0.
  if (!GetWindowRect(window, &r)) return false;
  *rect = {0, 0, r.right - r.left, r.bottom - r.top};
  return true;
}

HWND GetParent(HWND window) {
  if (auto record = ownRecord(window)) return record->parent;
  return 0;
}

// Windows lets every thread of the process read the styles and change the extended style (the
// remote-control injector makes the overlay windows click-through from its own thread).
static std::shared_ptr<WindowRecord> recordForLong(HWND window, int index, bool set) {
  if (auto record = ownRecord(window)) return record;
  // From another thread the extended style can be read and set and the style only read. User data
  // and the procedure stay with the owning thread.
  if (index != GWL_EXSTYLE && (set || index != GWL_STYLE)) return nullptr;
  auto record = windows().find(window);
  return record && !record->destroyed ? record : nullptr;
}

LONG_PTR GetWindowLongPtr(HWND window, int index) {
  auto record = recordForLong(window, index, false);
  if (!record) return setLastError(kErrorInvalidWindowHandle), 0;
  switch (index) {
    case GWLP_USERDATA: return record->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(record->proc);
    case GWL_STYLE: return static_cast<LONG_PTR>(record->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(record->exStyle);
    default: return setLastError(kErrorInvalidParameter), 0;
  }
}

LONG_PTR SetWindowLongPtr(HWND window, int index, LONG_PTR value) {
  auto record = recordForLong(window, index, true);
  if (!record) return setLastError(kErrorInvalidWindowHandle), 0;
  LONG_PTR old = GetWindowLongPtr(window, index);
  switch (index) {
    case GWLP_USERDATA: record->userData = value; break;
    case GWLP_WNDPROC: record->proc = reinterpret_cast<WNDPROC>(value); break;
    case GWL_STYLE: record->style = static_cast<DWORD>(value); break;
    case GWL_EXSTYLE: {
      record->exStyle = static_cast<DWORD>(value);
      // The calling thread's own connection and not the owner's, because the extended style may be
      // set from another thread and a connection is used by its own thread only.
      Display* display = ThreadLoop::current()->display();
      if (!display) break;
      applyExStyle(display, *record);
      XFlush(display);
      break;
    }
    default: return 0;
  }
  return old;
}

bool SetWindowText(HWND window, const std::string& text) {
  auto record = ownRecord(window);
  if (!record) return setLastError(kErrorInvalidWindowHandle), false;
  record->title = text;
  Display* display = tlsLoop.loop->display();
  setTitle(display, window, text);
  XFlush(display);
  return true;
}

std::string GetWindowText(HWND window) {
  // The owning thread reads its record. Any other caller gets what the server holds, which is the
  // title set by setTitle or by a foreign client.
  if (auto record = ownRecord(window)) return record->title;
  Display* display = ThreadLoop::current()->display();
  return display ? windowTitle(display, static_cast<Window>(window)) : std::string();
}

std::string GetClassName(HWND window) {
  if (auto record = ownRecord(window)) return record->className;
  Display* display = ThreadLoop::current()->display();
  return display ? windowClass(display, static_cast<Window>(window)) : std::string();
}

// False means WM_QUIT, and the message is still filled in, with the exit code in wParam.
bool GetMessage(MSG* message, HWND window, UINT first, UINT last) {
  auto loop = ThreadLoop::current();
  while (!loop->peek(message, window, first, last, true)) loop->wait({}, -1);
  return message->message != WM_QUIT;
}

bool AddLoopSource(int fd, std::function<void()> pump) {
  if (fd < 0 || !pump) return setLastError(kErrorInvalidParameter), false;
  auto& sources = ThreadLoop::current()->sources;
  // One pump for each descriptor, since RemoveLoopSource finds its entry by the descriptor alone.
  for (const auto& source : sources)
    if (source.first == fd) return setLastError(kErrorInvalidParameter), false;
  sources.emplace_back(fd, std::move(pump));
  return true;
}

bool RemoveLoopSource(int fd) {
  auto& sources = ThreadLoop::current()->sources;
  const auto before = sources.size();
  std::erase_if(sources, [fd](const auto& source) { return source.first == fd; });
  return sources.size() != before;
}

bool PeekMessage(MSG* message, HWND window, UINT first, UINT last, UINT remove) {
  return ThreadLoop::current()->peek(message, window, first, last, remove & PM_REMOVE);
}

bool TranslateMessage(const MSG*) {
  return false;  // characters are not produced from key messages
}

namespace {
thread_local POINT messagePosition;
// Points at the caller's message and is set only while its procedure runs. SetCapture reads it to
// learn whether it was called from the window's own press.
thread_local const MSG* dispatching = nullptr;

// Double clicks count too, because the second press of a pair arrives as one of them and in no
// other form.
bool isButtonDown(UINT message) {
  return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
         message == WM_XBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDBLCLK ||
         message == WM_MBUTTONDBLCLK || message == WM_XBUTTONDBLCLK;
}

bool isButtonUp(UINT message) {
  return message == WM_LBUTTONUP || message == WM_RBUTTONUP || message == WM_MBUTTONUP || message == WM_XBUTTONUP;
}

bool grabPointer(ThreadLoop& loop, HWND window) {
  Display* display = loop.display();
  // The False makes the server report all pointer events to this window, in its coordinates, also
  // when the pointer is over another window of ours. The grab fails if the window is not viewable,
  // and so does SetCapture then.
  const int grabbed = XGrabPointer(display, window, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                                   GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  XFlush(display);
  return grabbed == GrabSuccess;
}
}  // namespace

DWORD GetMessagePos() {
  return static_cast<DWORD>(MAKELPARAM(messagePosition.x, messagePosition.y));
}

LRESULT DispatchMessage(const MSG* message) {
  messagePosition = message->pt;
  // Comes before the window lookup because a timer with a callback need not have a window.
  if (message->message == WM_TIMER && message->lParam) {
    reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam, message->time);
    return 0;
  }
  auto record = ownRecord(message->hwnd);
  // The window may have been destroyed, or may belong to another thread, by the time its message
  // is taken out; the message is then dropped.
  if (!record) return 0;
  // Dispatches nest, for example when WM_NCLBUTTONDOWN runs the move/size loop. The outer message
  // is put back afterwards.
  const MSG* outer = dispatching;
  dispatching = message;
  const LRESULT result = callProcedure(record, message->message, message->wParam, message->lParam);
  dispatching = outer;
  // A procedure that does not validate would be asked to paint for ever.
  if (message->message == WM_PAINT) record->invalid = false;
  auto& loop = *tlsLoop.loop;
  if (isButtonUp(message->message) && loop.captureByPress) {
    // The capture outlives the press that set it: from now on it needs a grab of its own.
    loop.captureByPress = false;
    if (loop.capture) loop.captureGrabbed = grabPointer(loop, loop.capture);
  }
  if (message->message == WM_NCLBUTTONDOWN && loop.sizeMove && loop.sizeMove->record == record &&
      !loop.sizeMove->running) {
    // The procedure kept the press from the move/size loop: the pointer's release is its own again.
    const SizeMove dropped = *loop.sizeMove;
    loop.sizeMove.reset();
    if (dropped.released && !record->destroyed) {
      RECT r;
      GetWindowRect(record->hwnd, &r);
      // The release was swallowed while the press was being collected, so it is posted again in
      // client coordinates: a release at 500, 300 over a window at 420, 260 becomes 80, 40.
      loop.post({record->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(dropped.last.x - r.left, dropped.last.y - r.top),
                 static_cast<DWORD>(nowMs()), dropped.last});
    }
  }
  return result;
}

void PostQuitMessage(int exitCode) {
  ThreadLoop::current()->postQuit(exitCode);
}

DWORD MsgWaitForMultipleObjects(std::span<const int> fds, DWORD timeoutMs) {
  return ThreadLoop::current()->wait(fds, timeoutMs == INFINITE ? -1 : static_cast<std::int64_t>(timeoutMs));
}

bool PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Without a window the message goes to the calling thread's own queue. Otherwise the order is a
  // window made here, a registered receiver, then a window of another process.
  if (!window) return ThreadLoop::current()->post({0, message, wParam, lParam, static_cast<DWORD>(nowMs()), {}});
  if (auto record = windows().find(window)) {
    auto loop = ownerLoop(record);
    if (!loop || !loop->post({window, message, wParam, lParam, static_cast<DWORD>(nowMs()), {}}))
      return setLastError(kErrorInvalidWindowHandle), false;
    return true;
  }
  if (auto receiver = receivers().find(window)) {
    // The receiver runs on the posting thread, and its false result is reported as a failed post.
    if (!(*receiver)({window, message, wParam, lParam, static_cast<DWORD>(nowMs()), {}}))
      return setLastError(kErrorInvalidWindowHandle), false;
    return true;
  }
  Display* display = ThreadLoop::current()->display();
  if (!display || !isForeignWindow(display, static_cast<Window>(window)))
    return setLastError(kErrorInvalidWindowHandle), false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = atom(display, kPostedAtom);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(message);
  event.xclient.data.l[1] = static_cast<long>(static_cast<std::uint32_t>(wParam));
  event.xclient.data.l[2] = static_cast<long>(static_cast<std::uint32_t>(lParam));
  x11::ErrorTrap trap(display);
  XSendEvent(display, static_cast<Window>(window), False, NoEventMask, &event);
  // Success means that the server found the window. It says nothing about whether the other
  // process handles the message.
  if (!trap.ok()) return setLastError(kErrorInvalidWindowHandle), false;
  return true;
}

bool PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  auto loop = ThreadLoop::find(threadId);
  if (!loop || !loop->post({0, message, wParam, lParam, static_cast<DWORD>(nowMs()), {}}))
    return setLastError(kErrorInvalidParameter), false;
  return true;
}

LRESULT SendMessageTimeout(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           std::uintptr_t* result) {
  auto self = ThreadLoop::current();
  LRESULT answer = 0;
  if (auto record = windows().find(window)) {
    auto loop = ownerLoop(record);
    if (!loop) return setLastError(kErrorInvalidWindowHandle), 0;
    // On the window's own thread the procedure is called straight away. There is no queue and no
    // waiting, so the time-out has no part in it.
    if (loop == self) {
      answer = callProcedure(record, message, wParam, lParam);
    } else {
      // Shared with the receiving queue, so the record outlives a sender that times out: the
      // receiver may still hold it and write its result.
      auto sent = std::make_shared<SentMessage>();
      sent->hwnd = window;
      sent->message = message;
      sent->wParam = wParam;
      sent->lParam = lParam;
      sent->sender = self;
      if (!loop->send(sent)) return setLastError(kErrorInvalidWindowHandle), 0;
      const std::int64_t deadline = timeoutMs == INFINITE ? -1 : nowMs() + timeoutMs;
      while (!sent->done) {
        // Two threads sending to each other would wait for ever if neither ran the other's message
        // while waiting. done is tested again right after, as the answer may have come in during
        // that time.
        self->runSentMessages();
        if (sent->done) break;
        if (deadline >= 0 && nowMs() >= deadline) return setLastError(kErrorTimeout), 0;
        self->pumpX();  // input that comes meanwhile is queued, not lost
        self->waitForWake();
      }
      // The receiver finished without running the procedure, because the window was gone or its
      // thread was ending.
      if (!sent->delivered) return setLastError(kErrorInvalidWindowHandle), 0;
      answer = sent->result;
    }
  } else {
    if (!self->display() || !isForeignWindow(self->display(), static_cast<Window>(window)))
      return setLastError(kErrorInvalidWindowHandle), 0;
    bool ok = false;
    answer = self->sendAcrossProcesses(window, message, wParam, lParam, timeoutMs, &ok);
    if (!ok) return 0;
  }
  if (result) *result = static_cast<std::uintptr_t>(answer);
  return 1;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::uintptr_t result = 0;
  // Waits without limit. A failed send and an answer of 0 both come back as 0, so a caller that
  // must tell them apart needs SendMessageTimeout.
  SendMessageTimeout(window, message, wParam, lParam, SMTO_NORMAL, INFINITE, &result);
  return static_cast<LRESULT>(result);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC procedure) {
  auto loop = ThreadLoop::current();
  if (window && !ownRecord(window)) return setLastError(kErrorInvalidWindowHandle), 0;
  if (!window) {
    // Timers without a window get a fresh id and the one passed in is ignored. The first is
    // 0x8000; the counter is shared by the process, hence atomic.
    static std::atomic<UINT_PTR> nextThreadTimer{0x7FFF};
    id = ++nextThreadTimer;
  }
  const std::int64_t due = nowMs() + std::max<UINT>(elapseMs, 1);
  for (auto& t : loop->timers) {
    // The same window and id reset the existing timer instead of adding a second one, and its wait
    // starts over from now.
    if (t.hwnd == window && t.id == id) {
      t.elapseMs = elapseMs;
      t.due = due;
      t.proc = procedure;
      return id ? id : 1;
    }
  }
  loop->timers.push_back({window, id, std::max<UINT>(elapseMs, 1), due, procedure});
  // 0 would read as a failure, so a timer whose id is 0 returns 1. It is still stored under 0, and
  // KillTimer has to be given 0.
  return id ? id : 1;
}

bool KillTimer(HWND window, UINT_PTR id) {
  auto loop = ThreadLoop::current();
  const auto removed = std::erase_if(loop->timers, [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  return removed > 0;
}

bool InvalidateRect(HWND window, const RECT* rect, bool erase) {
  auto record = ownRecord(window);
  if (!record) {
    // Another client's window (a browser's plug-in window): the server sends it an exposure,
    // which is its paint request.
    Display* display = ThreadLoop::current()->display();
    if (!display || !window) return setLastError(kErrorInvalidWindowHandle), false;
    // XClearArea takes a width or height of 0 as reaching to the window's edge, so an empty
    // rectangle must not get that far.
    if (rect && (rect->right <= rect->left || rect->bottom <= rect->top)) return true;
    x11::ErrorTrap trap(display);
    if (rect)
      XClearArea(display, static_cast<Window>(window), rect->left, rect->top,
                 static_cast<unsigned>(rect->right - rect->left), static_cast<unsigned>(rect->bottom - rect->top), True);
    else
      XClearArea(display, static_cast<Window>(window), 0, 0, 0, 0, True);
    if (!trap.ok()) return setLastError(kErrorInvalidWindowHandle), false;
    return true;
  }
  const RECT whole{0, 0, record->rect.right - record->rect.left, record->rect.bottom - record->rect.top};
  const RECT r = rect ? *rect : whole;
  if (!record->invalid) {
    record->invalidRect = r;
  } else {
    RECT& u = record->invalidRect;
    // Grows to the smallest rectangle around both: 0,0,10,10 and 20,20,30,30 give 0,0,30,30,
    // including the part between them that was not marked.
    u = {std::min(u.left, r.left), std::min(u.top, r.top), std::max(u.right, r.right), std::max(u.bottom, r.bottom)};
  }
  record->invalid = true;
  return true;
}

bool ValidateRect(HWND window, const RECT*) {
  auto record = ownRecord(window);
  if (!record) return setLastError(kErrorInvalidWindowHandle), false;
  // The whole window becomes valid, whichever rectangle was passed.
  record->invalid = false;
  return true;
}

bool UpdateWindow(HWND window) {
  auto record = ownRecord(window);
  if (!record) return setLastError(kErrorInvalidWindowHandle), false;
  if (record->invalid) {
    // Calls the procedure directly, ahead of what is queued. The flag is cleared afterwards for
    // procedures that do not call BeginPaint.
    callProcedure(record, WM_PAINT, 0, 0);
    record->invalid = false;
  }
  return true;
}

bool BeginPaint(HWND window, PAINTSTRUCT* paint) {
  auto record = ownRecord(window);
  if (!record || !paint) return setLastError(kErrorInvalidWindowHandle), false;
  // Must be read before the flag is cleared below. A call while nothing is invalid succeeds with
  // an empty rectangle.
  paint->rcPaint = record->invalid ? record->invalidRect : RECT{};
  paint->fErase = record->invalid;
  record->invalid = false;
  return true;
}

bool EndPaint(HWND window, const PAINTSTRUCT*) {
  return ownRecord(window) != nullptr;
}

UINT RegisterWindowMessage(const std::string& name) {
  if (name.empty()) return setLastError(kErrorInvalidParameter), 0;
  Display* display = ThreadLoop::current()->display();
  if (!display) return setLastError(kErrorInvalidWindowHandle), 0;
  // The message number is the atom added to 0xC000: atom 500 gives 49652. Atoms from 0x4000 on
  // would lead past 0xFFFF and are refused.
  const Atom a = XInternAtom(display, name.c_str(), False);
  // Atoms are shared by every client of the display, so every process gets the same number.
  if (a == None || a >= 0x4000) return setLastError(kErrorInvalidParameter), 0;
  return kRegisteredFirst + static_cast<UINT>(a);
}

bool EnumWindows(const std::function<bool(HWND)>& callback) {
  Display* display = ThreadLoop::current()->display();
  if (!display) return setLastError(kErrorInvalidWindowHandle), false;
  // The list is made before the first callback, so a callback may create or destroy windows.
  // Stopping early is no failure, and the result is true then as well.
  for (Window w : topLevelWindows(display))
    if (!callback(w)) return true;
  return true;
}

HWND FindWindowEx(HWND parent, HWND childAfter, const char* className, const char* title) {
  Display* display = ThreadLoop::current()->display();
  if (!display) return setLastError(kErrorInvalidWindowHandle), 0;
  std::vector<Window> candidates;
  if (!parent) {
    candidates = topLevelWindows(display);
  } else {
    candidates = childrenOf(display, static_cast<Window>(parent));
  }
  // With childAfter given, the candidates up to and including it are skipped, and the search goes
  // on below it in the z-order. If it is not among them, nothing is found.
  bool started = childAfter == 0;
  for (Window w : candidates) {
    if (!started) {
      started = w == childAfter;
      continue;
    }
    // A null name leaves that test out; a given one must match exactly.
    if (className && GetClassName(w) != className) continue;
    if (title && GetWindowText(w) != title) continue;
    return w;
  }
  setLastError(kErrorFileNotFound);
  return 0;
}

HWND FindWindow(const char* className, const char* title) {
  return FindWindowEx(0, 0, className, title);
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* processId) {
  if (auto record = windows().find(window); record && !record->destroyed) {
    if (processId) *processId = processIds().currentProcessId();
    auto loop = record->loop.lock();
    return loop ? loop->threadId() : 0;
  }
  Display* display = ThreadLoop::current()->display();
  const DWORD pid = display ? clientProcessId(display, static_cast<Window>(window)) : 0;
  if (processId) *processId = pid;
  if (!pid) setLastError(kErrorInvalidWindowHandle);
  // For a window of another process the thread is not known, so the result is 0 even when the
  // process id was found. Callers have to look at processId.
  return 0;
}

HWND GetForegroundWindow() {
  Display* display = ThreadLoop::current()->display();
  if (!display) return 0;
  const Window root = DefaultRootWindow(display);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = 0;
  if (XGetWindowProperty(display, root, atom(display, "_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  if (active) return active;
  // Without a window manager the focus tells; its top-level ancestor is the window.
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  // None, the pointer root and the root itself name no window that could be in front.
  if (focus == None || focus == PointerRoot || focus == root) return 0;
  x11::ErrorTrap trap(display);
  for (;;) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, focus, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    // Climbs until the parent is the root, because the focus may be in a child window.
    focus = parent;
  }
  return trap.ok() ? focus : 0;
}

bool SetForegroundWindow(HWND window) {
  Display* display = ThreadLoop::current()->display();
  if (!display) return false;
  x11::ErrorTrap trap(display);
  // Raises and focuses the window directly, which is what works without a window manager. A window
  // that is not viewable cannot take the focus; the trap catches that error and the call returns
  // false.
  XRaiseWindow(display, static_cast<Window>(window));
  XSetInputFocus(display, static_cast<Window>(window), RevertToParent, CurrentTime);
  // A window manager, where there is one, decides through its own request.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 1;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  if (!trap.ok()) return setLastError(kErrorInvalidWindowHandle), false;
  return true;
}

namespace {

void showCursor(ThreadLoop& loop, HWND window, HCURSOR cursor) {
  auto record = ownRecord(window);
  Display* display = loop.display();
  // The last cursor is remembered for each window, so the WM_SETCURSOR that comes with each
  // pointer move costs no request while the cursor stays the same.
  if (!record || !display || record->shownCursor == static_cast<Cursor>(cursor)) return;
  record->shownCursor = static_cast<Cursor>(cursor);
  XDefineCursor(display, window, static_cast<Cursor>(cursor));
  XFlush(display);
}

// DefWindowProc's answer to WM_NCLBUTTONDOWN on the caption or a border: follows the pointer
// until the button is released, running the thread's messages meanwhile.
LRESULT runSizeMoveLoop(HWND window) {
  auto loop = tlsLoop.loop;
  // Runs only for the window whose press is waiting, and once for each press: a second
  // WM_NCLBUTTONDOWN dispatched inside the loop returns here at once.
  if (!loop || !loop->sizeMove || loop->sizeMove->record->hwnd != window || loop->sizeMove->running) return 0;
  auto record = loop->sizeMove->record;
  Display* display = loop->display();
  // Indexed by hit - HTLEFT, in the order left, right, top, top-left, top-right, bottom,
  // bottom-left, bottom-right. HTTOPLEFT has index 3 and gets IDC_SIZENWSE. The caption is kept
  // out, as its code lies outside the range.
  static constexpr int kSizeCursor[] = {IDC_SIZEWE, IDC_SIZEWE, IDC_SIZENS, IDC_SIZENWSE, IDC_SIZENESW, IDC_SIZENS,
                                        IDC_SIZENESW, IDC_SIZENWSE};
  const LRESULT hit = loop->sizeMove->hit;
  const HCURSOR cursor = LoadCursor(hit == HTCAPTION ? IDC_ARROW : kSizeCursor[hit - HTLEFT]);
  // The press's own grab brings the pointer here until the release; it only gets the loop's cursor.
  // A grab of ours, made late by a lagging thread, and its release would take a later press's pointer.
  if (!loop->sizeMove->released) {
    XChangeActivePointerGrab(display, ButtonReleaseMask | PointerMotionMask, static_cast<Cursor>(cursor), CurrentTime);
    XFlush(display);
  }
  loop->sizeMove->running = true;
  callProcedure(record, WM_ENTERSIZEMOVE, 0, 0);
  x11::setSizeMoveProperty(display, window, true);
  // Catches up with what the pointer did before the loop started. If the button is already up,
  // this is the one step that moves the window, since the loop below does not run.
  if (loop->sizeMove && loop->sizeMove->moved) loop->applySizeMove();
  bool quit = false;
  int quitCode = 0;
  while (loop->sizeMove && !loop->sizeMove->released && !record->destroyed) {
    MSG message;
    // Without filters, so that paints, timers and posted messages of the whole thread go on while
    // the user drags. The moves themselves are applied in handleEvent while this reads X events.
    if (!loop->peek(&message, 0, 0, 0, true)) {
      loop->wait({}, -1);
      continue;
    }
    if (message.message == WM_QUIT) {
      quit = true;
      quitCode = static_cast<int>(message.wParam);
      break;
    }
    DispatchMessage(&message);
  }
  // Cleared before WM_EXITSIZEMOVE, so the procedure finds the operation over. It is also needed
  // when the window was destroyed, as DestroyWindow leaves a running operation to this loop.
  loop->sizeMove.reset();
  if (!record->destroyed) {
    x11::setSizeMoveProperty(display, window, false);
    callProcedure(record, WM_EXITSIZEMOVE, 0, 0);
  }
  // peek took the quit away from the outer message loop, so it is put back once this loop has
  // ended.
  if (quit) PostQuitMessage(quitCode);
  return 0;
}

}  // namespace

bool ThreadLoop::passToParent(XEvent& event, const WindowRecord& record, LRESULT hit) {
  if (hit != HTTRANSPARENT || !(record.style & WS_CHILD)) return false;
  auto parent = ownedRecord(record.parent);
  if (!parent || parent->destroyed) return false;
  if (event.type == MotionNotify) {
    event.xmotion.window = parent->hwnd;
    // Child coordinates become the parent's by adding the child's position: 5, 6 in a child at 30,
    // 40 is 35, 46. Root coordinates stay as they are. handleEvent then starts again for the
    // parent, which may pass the event further up in the same way.
    event.xmotion.x += record.rect.left;
    event.xmotion.y += record.rect.top;
  } else {
    event.xbutton.window = parent->hwnd;
    event.xbutton.x += record.rect.left;
    event.xbutton.y += record.rect.top;
  }
  handleEvent(event);
  return true;
}

void ThreadLoop::applySizeMove() {
  SizeMove& m = *sizeMove;
  const int dx = m.last.x - m.start.x, dy = m.last.y - m.start.y;
  RECT r = m.startRect;
  const LRESULT hit = m.hit;
  if (hit == HTCAPTION) {
    r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
  } else {
    // The dragged edge stops one pixel short of the opposite one. With left 100, right 300 and a
    // drag of 250, left becomes 299 instead of 350. The other three edges work alike.
    if (hit == HTLEFT || hit == HTTOPLEFT || hit == HTBOTTOMLEFT) r.left = std::min(r.left + dx, r.right - 1);
    if (hit == HTRIGHT || hit == HTTOPRIGHT || hit == HTBOTTOMRIGHT) r.right = std::max(r.right + dx, r.left + 1);
    if (hit == HTTOP || hit == HTTOPLEFT || hit == HTTOPRIGHT) r.top = std::min(r.top + dy, r.bottom - 1);
    if (hit == HTBOTTOM || hit == HTBOTTOMLEFT || hit == HTBOTTOMRIGHT) r.bottom = std::max(r.bottom + dy, r.top + 1);
  }
  // record, hit and r are copies, so they stay good if the procedure ends the operation or
  // destroys the window during the calls below.
  auto record = m.record;
  static constexpr WPARAM kEdge[] = {WMSZ_LEFT, WMSZ_RIGHT, WMSZ_TOP, WMSZ_TOPLEFT, WMSZ_TOPRIGHT, WMSZ_BOTTOM,
                                     WMSZ_BOTTOMLEFT, WMSZ_BOTTOMRIGHT};
  // The procedure gets a pointer to r and may change it, for example to keep an aspect ratio. What
  // it leaves there is what SetWindowPos uses.
  if (hit == HTCAPTION)
    callProcedure(record, WM_MOVING, 0, reinterpret_cast<LPARAM>(&r));
  else
    callProcedure(record, WM_SIZING, kEdge[hit - HTLEFT], reinterpret_cast<LPARAM>(&r));
  if (record->destroyed) return;
  SetWindowPos(record->hwnd, 0, r.left, r.top, r.right - r.left, r.bottom - r.top,
               SWP_NOZORDER | SWP_NOACTIVATE | (hit == HTCAPTION ? SWP_NOSIZE : 0));
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  return CreateRoundRectRgn(left, top, right, bottom, 0, 0);
}

HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int ellipseWidth, int ellipseHeight) {
  auto* region = new Region;
  // Sorts the corners, so swapped coordinates give the same region.
  region->bounds = {std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
  region->ellipseWidth = std::max(ellipseWidth, 0);
  region->ellipseHeight = std::max(ellipseHeight, 0);
  return region;
}

// For regions that the caller still owns. One passed to SetWindowRgn belongs to the window's
// record and is deleted by it.
bool DeleteObject(HRGN region) {
  if (!region) return false;
  delete region;
  return true;
}

int SetWindowRgn(HWND window, HRGN region, bool redraw) {
  auto record = ownRecord(window);
  if (!record) return setLastError(kErrorInvalidWindowHandle), 0;
  Display* display = tlsLoop.loop->display();
  // Takes ownership and deletes the region set before. When the call fails above, the region stays
  // with the caller.
  record->region.reset(region);
  x11::setBoundingShape(display, window, region);
  if (redraw) InvalidateRect(window, nullptr, true);
  XFlush(display);
  return 1;
}

bool SetLayeredWindowAttributes(HWND window, COLORREF, std::uint8_t alpha, DWORD flags) {
  auto record = ownRecord(window);
  if (!record || !(record->exStyle & WS_EX_LAYERED)) return setLastError(kErrorInvalidParameter), false;
  Display* display = tlsLoop.loop->display();
  if (flags & LWA_ALPHA) x11::setOpacity(display, window, alpha);
  XFlush(display);
  return true;
}

HWND SetCapture(HWND window) {
  auto loop = ThreadLoop::current();
  auto record = ownRecord(window);
  if (!record) return setLastError(kErrorInvalidWindowHandle), 0;
  const HWND previous = loop->capture;
  // Set while its own press is dispatched, the capture needs no grab: the server already sends the
  // pointer to that window until the release. A grab made now would come late when the thread lags,
  // and it and its release would take a later press's pointer from the window under it.
  const bool duringOwnPress = dispatching && dispatching->hwnd == window && isButtonDown(dispatching->message) &&
                              std::none_of(loop->owned.begin(), loop->owned.end(), [&](const auto& r) {
                                return r->parent == window && (r->style & WS_CHILD) && !r->destroyed;
                              });
  // A grab is made unless the press in progress already covers the window or our grab already
  // holds it for this same window.
  if (!duringOwnPress && !(loop->captureGrabbed && previous == window)) {
    if (!grabPointer(*loop, window)) return setLastError(kErrorInvalidWindowHandle), 0;
    loop->captureGrabbed = true;
  }
  loop->captureByPress = duringOwnPress && !loop->captureGrabbed;
  loop->capture = window;
  // The previous owner is told after the new capture is in place, so its procedure sees the new
  // state if it asks.
  if (previous && previous != window)
    if (auto old = ownRecord(previous)) callProcedure(old, WM_CAPTURECHANGED, 0, static_cast<LPARAM>(window));
  return previous;
}

bool ReleaseCapture() {
  auto loop = ThreadLoop::current();
  const HWND previous = loop->capture;
  if (!previous) return true;
  // The state is cleared before WM_CAPTURECHANGED goes out, so GetCapture called from that message
  // returns 0 and a nested ReleaseCapture does nothing.
  loop->capture = 0;
  loop->captureByPress = false;
  if (Display* display = loop->display(); display && loop->captureGrabbed) {
    XUngrabPointer(display, CurrentTime);
    XFlush(display);
  }
  loop->captureGrabbed = false;
  if (auto old = ownRecord(previous)) callProcedure(old, WM_CAPTURECHANGED, 0, 0);
  return true;
}

HWND GetCapture() {
  return ThreadLoop::current()->capture;
}

HCURSOR LoadCursor(int cursorId) {
  auto loop = ThreadLoop::current();
  // Cursor ids belong to one connection, so the store is per thread. Returning the same handle for
  // the same id is also what lets showCursor see that nothing changed.
  if (auto it = loop->cursors.find(cursorId); it != loop->cursors.end()) return it->second;
  Display* display = loop->display();
  const Cursor cursor = display ? x11::createNamedCursor(display, cursorId) : None;
  if (cursor == None) return setLastError(kErrorInvalidParameter), 0;
  loop->cursors.emplace(cursorId, cursor);
  return cursor;
}

HCURSOR SetCursor(HCURSOR cursor) {
  auto loop = ThreadLoop::current();
  const HCURSOR previous = loop->cursor;
  loop->cursor = cursor;
  // With a capture the capturing window shows the cursor, since it receives the pointer; otherwise
  // the window of the last move does. Without either, the cursor is just remembered.
  const HWND target = loop->capture ? loop->capture : loop->pointerWindow;
  if (target) showCursor(*loop, target, cursor);
  return previous;
}

bool IsWindowInSizeMove(HWND window) {
  Display* display = ThreadLoop::current()->display();
  // Read from a property on the window, which runSizeMoveLoop sets and clears, so it can be asked
  // for windows of other processes too.
  return display && x11::hasSizeMoveProperty(display, static_cast<Window>(window));
}

bool TrackMouseEvent(TRACKMOUSEEVENT* track) {
  if (!track) return setLastError(kErrorInvalidParameter), false;
  auto record = ownRecord(track->hwndTrack);
  if (!record) return setLastError(kErrorInvalidWindowHandle), false;
  if (!(track->dwFlags & TME_LEAVE)) return true;
  if (track->dwFlags & TME_CANCEL) {
    record->trackLeave = false;
    return true;
  }
  Display* display = tlsLoop.loop->display();
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  const bool onScreen =
      XQueryPointer(display, track->hwndTrack, &root, &child, &rootX, &rootY, &x, &y, &mask);
  RECT client;
  const bool inside = onScreen && GetClientRect(track->hwndTrack, &client) && x >= 0 && y >= 0 && x < client.right &&
                      y < client.bottom;
  // With the pointer already outside, no LeaveNotify will come, so the message is posted now;
  // otherwise the program would wait for it in vain.
  if (!inside) {
    record->trackLeave = false;
    return PostMessage(track->hwndTrack, WM_MOUSELEAVE, 0, 0);
  }
  record->trackLeave = true;
  return true;
}

bool RedrawWindow(HWND window, const RECT* rect, HRGN, UINT flags) {
  if (!ownRecord(window)) return setLastError(kErrorInvalidWindowHandle), false;
  // Has to come before the update, because UpdateWindow paints only a window that is marked
  // invalid.
  if (flags & RDW_INVALIDATE) InvalidateRect(window, rect, flags & RDW_ERASE);
  if (flags & RDW_UPDATENOW) UpdateWindow(window);
  return true;
}

namespace {

bool enumDescendants(Display* display, Window parent, const std::function<bool(HWND)>& callback) {
  for (Window w : childrenOf(display, parent))
    if (!callback(w) || !enumDescendants(display, w, callback)) return false;
  return true;
}

}  // namespace

bool EnumChildWindows(HWND parent, const std::function<bool(HWND)>& callback) {
  Display* display = ThreadLoop::current()->display();
  if (!display || !parent) return setLastError(kErrorInvalidWindowHandle), false;
  enumDescendants(display, static_cast<Window>(parent), callback);
  return true;
}

HWND GetAncestor(HWND window, UINT flags) {
  Display* display = ThreadLoop::current()->display();
  if (!display || !window) return 0;
  const Window top = DefaultRootWindow(display);
  Window current = static_cast<Window>(window);
  x11::ErrorTrap trap(display);
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, current, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (flags == GA_PARENT) return parent == top ? 0 : parent;
    if (parent == top || parent == 0) return trap.ok() ? current : 0;
    current = parent;
  }
}

WPARAM keyStateOfX(unsigned state) {
  WPARAM k = 0;
  if (state & Button1Mask) k |= MK_LBUTTON;
  if (state & Button2Mask) k |= MK_MBUTTON;
  if (state & Button3Mask) k |= MK_RBUTTON;
  if (state & ShiftMask) k |= MK_SHIFT;
  if (state & ControlMask) k |= MK_CONTROL;
  return k;
}

unsigned virtualKeyOfKeySym(unsigned long symbol) { return x11::virtualKeyOf(symbol); }

}  // namespace kst::platform

namespace kst::platform {

bool GetCursorPos(POINT* point) {
  Display* display = ThreadLoop::current()->display();
  if (!display || !point) return setLastError(kErrorInvalidWindowHandle), false;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask)) return false;
  *point = {rootX, rootY};
  return true;
}

int GetSystemMetrics(int index) {
  Display* display = ThreadLoop::current()->display();
  if (!display) return 0;
  switch (index) {
    // Xlib's stored size, which changes when this thread's loop handles a RandR notice. A thread
    // that does not read its events keeps seeing the old size.
    case SM_CXSCREEN: return DisplayWidth(display, DefaultScreen(display));
    case SM_CYSCREEN: return DisplayHeight(display, DefaultScreen(display));
    default: return 0;
  }
}

// Shared by the served thread and the watcher. The watcher sets pending and asks for a turn,
// pump() clears it, and until then the watcher asks for no other, so requests do not pile up.
struct HostedMessagePump::State {
  std::shared_ptr<ThreadLoop> loop;
  std::function<void()> wake;
  std::mutex mutex;  // guards pending and stop
  std::condition_variable changed;
  bool pending = false;  // a pump was asked for and has not started
  bool stop = false;
  // Written by pump() and read by the watcher without the mutex, hence atomic. -1 means that no
  // timer is running.
  std::atomic<std::int64_t> nextDue{-1};
  int loopWakeFd = -1, connectionFd = -1;
  // Written once by the destructor to bring the watcher out of its poll.
  int stopFd = -1;
  std::thread watcher;
};

namespace {

// Input Xlib read in during other calls of the thread shows on no descriptor: looked for this often.
constexpr std::int64_t kHostedSliceMs = 100;
constexpr int kDispatchesPerTurn = 500;  // a turn leaves the browser's loop to its own work too

void watch(HostedMessagePump::State& s) {
  int connection = s.connectionFd;
  for (;;) {
    {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.stop || !s.pending; });
      if (s.stop) return;
    }
    const std::int64_t now = nowMs();
    std::int64_t sleep = kHostedSliceMs;
    // A timer due in 30 ms gives a sleep of 30, one that is overdue gives 0, and one due in 400 ms
    // is cut to 100. Each end of the sleep, even without a ready descriptor, asks for a turn.
    if (const std::int64_t due = s.nextDue; due >= 0) sleep = std::clamp<std::int64_t>(due - now, 0, sleep);
    pollfd polled[3] = {{s.stopFd, POLLIN, 0}, {s.loopWakeFd, POLLIN, 0}, {connection, POLLIN, 0}};
    ::poll(polled, 3, static_cast<int>(sleep));
    if (polled[0].revents) return;
    // A connection that broke stays readable: it is no longer watched.
    if (polled[2].revents & (POLLHUP | POLLERR | POLLNVAL)) connection = -1;
    {
      std::lock_guard lock(s.mutex);
      if (s.stop) return;
      // Set before wake is called: if the pump ran first, its clearing of the flag would be
      // overwritten and the watcher would wait for a turn that is already over.
      s.pending = true;
    }
    // Called without the mutex, because pump() locks it and may run from within the callback or at
    // the same time on the served thread.
    s.wake();
  }
}

}  // namespace

HostedMessagePump::HostedMessagePump(std::function<void()> wake) : state_(std::make_shared<State>()) {
  // Binds the pump to the thread that constructs it; pump() does nothing on another one. Fetching
  // the connection's descriptor below opens the X connection if the thread had none.
  state_->loop = ThreadLoop::current();
  state_->wake = std::move(wake);
  state_->loopWakeFd = state_->loop->wakeFd();
  state_->connectionFd = state_->loop->connectionFd();
  state_->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->stopFd >= 0) state_->watcher = std::thread([s = state_] { watch(*s); });
}

HostedMessagePump::~HostedMessagePump() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  // The watcher can be asleep in two places: the notification ends its wait for a turn, the write
  // to stopFd its poll. The join comes before the descriptor is closed, so it is not closed while
  // being polled.
  state_->changed.notify_all();
  if (state_->watcher.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->stopFd, &one, sizeof one);
    state_->watcher.join();
  }
  if (state_->stopFd >= 0) ::close(state_->stopFd);
}

void HostedMessagePump::pump() {
  State& s = *state_;
  if (tlsLoop.loop != s.loop) return;  // only the thread it serves
  {
    std::lock_guard lock(s.mutex);
    if (s.stop) return;
    s.pending = false;  // what comes from here on asks for another turn
  }
  // Drained before the messages are read. A post that arrives during the turn makes the descriptor
  // readable again and leads to another turn; draining at the end could swallow that wake.
  s.loop->drainWake();
  MSG m;
  int dispatched = 0;
  while (dispatched < kDispatchesPerTurn && PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
    ++dispatched;
    if (m.message != WM_QUIT) DispatchMessage(&m);  // the browser's loop does not end by it
  }
  // A turn cut off by the limit may have left messages behind, so the next one is due at once.
  // Otherwise the watcher sleeps until the earliest timer.
  s.nextDue = dispatched == kDispatchesPerTurn ? nowMs() : s.loop->nextTimerDue();
  // Comes after nextDue is set, so the watcher wakes from its wait to find pending cleared and the
  // new due time in place.
  s.changed.notify_all();
}

}  // namespace kst::platform
