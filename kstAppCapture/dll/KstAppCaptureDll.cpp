#include "kstAppCapture/dll/KstAppCaptureDll.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kstAppCapture/dll/HookDisplay.h"
#include "kstAppCapture/dll/SharedSection.h"
#include "kstAppCapture/dll/StateBlock.h"
#include "platform/monitors/Monitors.h"
#include "platform/process/Processes.h"
#include "platform/window/Window.h"
#include "platform/window/linux/X11Display.h"

namespace kst::appcapture {

std::int64_t queryPerformanceCounter() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// What a hooked client's window reports when it moves, sizes, shows, hides or changes focus.
constexpr long kTargetMask = StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
// New windows of hooked clients and the pongs, which clients send to the root.
constexpr long kRootMask = SubstructureNotifyMask;
// The move tracking's windows.
constexpr long kTrackedMask = StructureNotifyMask | PropertyChangeMask;
constexpr const char* kSizeMoveProperty = "_KST_SIZE_MOVE";
constexpr std::uint32_t kAllClients = 0;

// Milliseconds of the monotonic clock, wrapping at 32 bits.
std::uint32_t timeGetTime() {
  return static_cast<std::uint32_t>(queryPerformanceCounter() / 1000);
}

// Bounded copy of at most kSharedNameLength characters, the terminator included.
void copyName(char16_t (&to)[kSharedNameLength], const char16_t (&from)[kSharedNameLength]) {
  std::size_t n = 0;
  while (n + 1 < kSharedNameLength && from[n] != u'\0') {
    to[n] = from[n];
    ++n;
  }
  to[n] = u'\0';
}

bool isTargetPid(const HookSharedData& d, std::uint32_t pid) {
  const std::uint32_t count = std::min<std::uint32_t>(d.targetPidCount, kMaxTargetPids);
  return pid && std::find(d.targetPids, d.targetPids + count, pid) != d.targetPids + count;
}

template <typename T>
void store(T& field, T value) {
  std::atomic_ref(field).store(value, std::memory_order_relaxed);
}
template <typename T>
T load(T& field) {
  return std::atomic_ref(field).load(std::memory_order_relaxed);
}

// The windows of a client below the root, looking through a window manager's frames.
void clientWindows(Display* d, Window parent, std::uint32_t client, int depth, HookDisplay& hooks,
                   std::vector<Window>* out) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  platform::x11::ErrorTrap trap(d);
  if (XQueryTree(d, parent, &root, &up, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      if (client == kAllClients || hooks.clientOf(children[i]) == client)
        out->push_back(children[i]);
      else if (depth > 0)
        clientWindows(d, children[i], client, depth - 1, hooks, out);
    }
  }
  if (children) XFree(children);
  trap.ok();
}

bool windowSupportsPing(HookDisplay& hooks, Window window) {
  Display* d = hooks.display();
  Atom* protocols = nullptr;
  int count = 0;
  platform::x11::ErrorTrap trap(d);
  bool ping = false;
  if (XGetWMProtocols(d, window, &protocols, &count)) {
    const Atom wanted = hooks.atom("_NET_WM_PING");
    for (int i = 0; i < count; ++i) ping = ping || protocols[i] == wanted;
  }
  if (protocols) XFree(protocols);
  return trap.ok() && ping;
}

class KstAppCaptureDll final : public IKstAppCaptureDll {
 public:
  bool installHooks() override {
    HookSharedData* d = sharedData();
    HookDisplay& hooks = hookDisplay();
    Display* display = hooks.display();
    if (!d || !display) return failInstall();
    // The windows of the display, frames of a window manager looked through.
    std::vector<Window> windows;
    clientWindows(display, DefaultRootWindow(display), kAllClients, 0, hooks, &windows);
    std::vector<Window> inner;
    for (Window w : windows) clientWindows(display, w, kAllClients, 2, hooks, &inner);
    windows.insert(windows.end(), inner.begin(), inner.end());
    if (d->win10)
      for (Window w : windows) followStoreApplicationFrame(display, w, hooks, *d);
    if (d->globalHookMode) return hookThread(kAllClients) || failInstall();
    for (Window w : windows) {
      XWindowAttributes attributes{};
      platform::x11::ErrorTrap trap(display);
      const bool visible = XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable;
      if (!trap.ok() || !visible) continue;
      platform::DWORD pid = 0;
      platform::GetWindowThreadProcessId(w, &pid);
      if (isTargetPid(*d, pid) && !hookThread(hooks.clientOf(w))) return failInstall();
    }
    // The task switcher has no counterpart here: taskSwitching stays 0.
    return true;
  }

  void removeHooks() override {
    hookDisplay().unselectAll(HookOwner::app);
    hookedThreads_.clear();
  }

  std::uint32_t getPostMessageId() override {
    std::call_once(pingMessageOnce_,
                   [this] { pingMessageId_ = platform::RegisterWindowMessage(kPingMessageName); });
    return pingMessageId_;
  }

  void setTargetProcessId(std::uint32_t pid) override {
    if (HookSharedData* d = sharedData()) {
      d->targetPids[0] = pid;
      d->targetPidCount = 1;
    }
  }
  void setWin8Flag(bool value) override {
    if (HookSharedData* d = sharedData()) d->win8 = value;
  }
  void setWin10Flag(bool value) override {
    if (HookSharedData* d = sharedData()) d->win10 = value;
  }
  void setFrameWindow(WindowHandle window) override {
    if (HookSharedData* d = sharedData()) d->frameWindow = window;
  }

  bool isPingAcknowledged() override {
    HookSharedData* d = sharedData();
    // The hook procedures run as this thread reads the connection, not as the target changes:
    // read what the server has sent so far, so that a change made before this question counts.
    hookDisplay().catchUp();
    if (!d || load(d->taskSwitching)) return false;
    if (d->globalHookMode) {
      StateBlock& block = stateBlock();
      const std::uint32_t stamp = block.pingStamp();
      if (block.hasView() && block.state() == 0) {
        if (lastPingStamp_ == stamp) block.setState(1);
        return false;
      }
      return lastPingStamp_ == stamp;
    }
    const bool equal = lastPingStamp_ == load(d->echoedPingStamp);
    if (load(d->pingAcknowledged)) return equal;
    if (equal) store<std::uint8_t>(d->pingAcknowledged, 1);
    return false;
  }

  bool postPing(WindowHandle target) override {
    HookSharedData* d = sharedData();
    HookDisplay& hooks = hookDisplay();
    Display* display = hooks.display();
    if (!d || !display) return false;
    const Window window = static_cast<Window>(target);
    const std::uint32_t client = hooks.clientOf(window);
    // A window that does not take part in the ping protocol can never answer.
    const bool answers = windowSupportsPing(hooks, window);
    if (d->globalHookMode) {
      if (powerPointTarget_ || !answers) {
        lastPingStamp_ = 0;
        setStateBlockState(1);
        setStateBlockPingStamp(0);
        return false;
      }
    } else if (!answers || (!hookedThreads_.contains(client) && !hookThread(client))) {
      store<std::uint32_t>(d->echoedPingStamp, 0);
      lastPingStamp_ = 0;
      store<std::uint8_t>(d->pingAcknowledged, 1);
      return false;
    }
    // Each ping its own stamp, even within one millisecond: the echo of an earlier ping must not
    // acknowledge this one.
    std::uint32_t stamp = timeGetTime();
    if (static_cast<std::int32_t>(stamp - sentPingStamp_) <= 0) stamp = sentPingStamp_ + 1;
    if (stamp == 0) stamp = 1;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = hooks.atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(hooks.atom("_NET_WM_PING"));
    event.xclient.data.l[1] = static_cast<long>(stamp);
    event.xclient.data.l[2] = static_cast<long>(window);
    platform::x11::ErrorTrap trap(display);
    XSendEvent(display, window, False, NoEventMask, &event);
    if (!trap.ok()) return false;
    lastPingStamp_ = stamp;
    sentPingStamp_ = stamp;
    lastPingClient_ = client;
    return true;
  }

  void setAcknowledged(bool value) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    if (d->globalHookMode)
      setStateBlockState(value ? 1 : 0);
    else
      store<std::uint8_t>(d->pingAcknowledged, value ? 1 : 0);
  }

  void setTargetProcessList(std::uint32_t mainPid, const std::uint32_t* pids, std::uint32_t count) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    const std::uint32_t taken = pids ? std::min<std::uint32_t>(count, kMaxTargetPids - 1) : 0;
    d->targetPids[0] = mainPid;
    if (d->globalHookMode && !d->win8) {
      std::string path;
      if (auto process = platform::processes().open(mainPid)) path = process->imagePath();
      std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::toupper(c); });
      if (path.find("POWERPNT.EXE") != std::string::npos) powerPointTarget_ = true;
    }
    for (std::uint32_t i = 0; i < taken; ++i) d->targetPids[i + 1] = pids[i];
    d->targetPidCount = taken + 1;
  }

  void setGlobalHookMode(bool value) override {
    if (HookSharedData* d = sharedData()) d->globalHookMode = value;
  }

  void getSharedNames(SharedNames* names, bool* globalHookMode, MonitorHandle* monitor) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    if (names) {
      copyName(names->mappingName, d->stateMappingName);
      copyName(names->mutexName, d->stateMutexName);
    }
    if (globalHookMode) *globalHookMode = d->globalHookMode != 0;
    if (monitor) *monitor = d->monitor;
  }

  bool openStateBlock(int mode) override { return stateBlock().open(mode); }

  void setSharedNames(const SharedNames* names, const bool* globalHookMode, MonitorHandle monitor) override {
    HookSharedData* d = sharedData();
    if (!d) return;
    if (names) {
      copyName(d->stateMappingName, names->mappingName);
      copyName(d->stateMutexName, names->mutexName);
    }
    if (globalHookMode) d->globalHookMode = *globalHookMode;
    if (monitor) d->monitor = monitor;
  }

  // The hook procedures of the ping protocol.
  void onEvent(const XEvent& event, HookSharedData& d) {
    HookDisplay& hooks = hookDisplay();
    Display* display = hooks.display();
    const Window root = DefaultRootWindow(display);
    if (event.type == ClientMessage) {
      const XClientMessageEvent& m = event.xclient;
      if (m.window != root || m.format != 32 || m.message_type != hooks.atom("WM_PROTOCOLS") ||
          static_cast<Atom>(m.data.l[0]) != hooks.atom("_NET_WM_PING"))
        return;
      // Any client may send this: only the echo of our last ping by the client we pinged counts.
      const auto stamp = static_cast<std::uint32_t>(m.data.l[1]);
      const auto from = static_cast<Window>(m.data.l[2]);
      if (!lastPingStamp_ || stamp != lastPingStamp_ || hooks.clientOf(from) != lastPingClient_) return;
      if (d.globalHookMode) {
        if (isStateBlockStale()) stateBlock().open(1);
        setStateBlockPingStamp(stamp);
      } else if (hookedThreads_.contains(lastPingClient_)) {
        store(d.echoedPingStamp, stamp);
      }
      return;
    }
    Window subject = 0;
    switch (event.type) {
      case ConfigureNotify: subject = event.xconfigure.window; break;
      case FocusIn:
      case FocusOut: subject = event.xfocus.window; break;
      case MapNotify: subject = event.xmap.window; break;
      case UnmapNotify: subject = event.xunmap.window; break;
      default: return;
    }
    const std::uint32_t client = hooks.clientOf(subject);
    if (d.globalHookMode) {
      if (!hookedThreads_.contains(kAllClients)) return;
      if (isStateBlockStale()) stateBlock().open(1);
      // Under a reparenting window manager the root's children are frames and the foreground
      // window is the client inside one: a change of its frame is a change of it.
      const platform::HWND foreground = platform::GetForegroundWindow();
      const bool isForeground =
          foreground != 0 && (foreground == subject || platform::GetAncestor(foreground, platform::GA_ROOT) == subject);
      if (platform::GetAncestor(subject, platform::GA_PARENT) == 0 &&
          platform::MonitorFromWindow(subject, platform::MONITOR_DEFAULTTONEAREST) == d.monitor && isForeground)
        setStateBlockState(0);
      return;
    }
    if (!hookedThreads_.contains(client)) return;
    // A new window of a hooked client is hooked as it shows.
    if (event.type == MapNotify && !hooks.selects(subject, HookOwner::app))
      hooks.select(subject, HookOwner::app, kTargetMask);
    const bool counts = !d.frameWindow || !d.win10 || subject == d.frameWindow;
    if (counts) store<std::uint8_t>(d.pingAcknowledged, 0);
  }

 private:
  bool hookThread(std::uint32_t client) {
    if (hookedThreads_.contains(client)) return true;
    HookDisplay& hooks = hookDisplay();
    Display* display = hooks.display();
    if (!display) return false;
    const Window root = DefaultRootWindow(display);
    if (!hooks.select(root, HookOwner::app, kRootMask)) return false;
    if (client != kAllClients) {
      std::vector<Window> windows;
      clientWindows(display, root, client, 2, hooks, &windows);
      bool any = false;
      // A window that went away meanwhile is no failure of the others.
      for (Window w : windows) any = hooks.select(w, HookOwner::app, kTargetMask) || any;
      if (!any) return false;
    }
    hookedThreads_[client] = 1;
    return true;
  }

  // A store application's window sits inside a frame window of the frame host's process: the
  // hooks go into that process, and the frame is the window whose changes count.
  static void followStoreApplicationFrame(Display* display, Window window, HookDisplay& hooks, HookSharedData& d) {
    platform::DWORD pid = 0;
    platform::GetWindowThreadProcessId(window, &pid);
    const std::string className = platform::GetClassName(window);
    if (className == "ApplicationFrameWindow" && !isTargetPid(d, pid)) {
      std::vector<Window> children;
      clientWindows(display, window, kAllClients, 0, hooks, &children);
      for (Window child : children) {
        platform::DWORD childPid = 0;
        platform::GetWindowThreadProcessId(child, &childPid);
        if (!isTargetPid(d, childPid)) continue;
        d.targetPids[0] = pid;
        d.frameWindow = window;
        break;
      }
    } else if (className == "Windows.UI.Core.CoreWindow" && isTargetPid(d, pid)) {
      if (const platform::HWND frame = platform::FindWindow("ApplicationFrameWindow", nullptr)) {
        platform::DWORD framePid = 0;
        platform::GetWindowThreadProcessId(frame, &framePid);
        d.targetPids[0] = framePid;
      }
    }
  }

  bool failInstall() {
    removeHooks();
    return false;
  }

  std::once_flag pingMessageOnce_;
  std::uint32_t pingMessageId_ = 0;
  std::uint32_t lastPingStamp_ = 0;
  std::uint32_t sentPingStamp_ = 0;  // kept when a failed ping clears lastPingStamp_
  std::uint32_t lastPingClient_ = 0;
  bool powerPointTarget_ = false;
  std::map<std::uint32_t, std::uint32_t> hookedThreads_;
};

// Move tracking: the platform's move/size loop publishes _KST_SIZE_MOVE on the window while it
// runs; a move or resize outside a loop counts as a loop that begins and ends at once.
struct TrackedGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const TrackedGeometry&) const = default;
};

TrackedGeometry geometryOf(Display* display, Window window) {
  XWindowAttributes a{};
  platform::x11::ErrorTrap trap(display);
  XGetWindowAttributes(display, window, &a);
  trap.ok();
  return {a.x, a.y, a.width, a.height};
}

// Returns whether the event ended a move (moveEnd written).
void trackMove(const XEvent& event, Window window, std::uint8_t& moving, std::int64_t& moveEnd,
               TrackedGeometry& geometry) {
  if (event.type == PropertyNotify && event.xproperty.window == window &&
      event.xproperty.atom == hookDisplay().atom(kSizeMoveProperty)) {
    if (event.xproperty.state == PropertyNewValue) {
      store<std::uint8_t>(moving, 1);
    } else {
      store(moveEnd, queryPerformanceCounter());
      store<std::uint8_t>(moving, 0);
    }
  } else if (event.type == ConfigureNotify && event.xconfigure.window == window) {
    const TrackedGeometry now{event.xconfigure.x, event.xconfigure.y, event.xconfigure.width,
                              event.xconfigure.height};
    if (now == geometry) return;
    geometry = now;
    if (!load(moving)) store(moveEnd, queryPerformanceCounter());
  }
}

// The frame was taken from what the server had drawn by now; the move events it generated before
// that drawing are read first, so that no frame of a move passes for a still one.
bool skipFrame(std::uint8_t& moving, std::int64_t& moveEnd, const std::int64_t* counterTime) {
  hookDisplay().catchUp();
  if (load(moving)) return true;
  const std::int64_t end = load(moveEnd);
  return end != 0 && counterTime && end >= *counterTime;
}

class KstCaptureHooksPresenterWidget final : public IKstCapturePresenterWidget {
 public:
  bool installHook(WindowHandle widget) override {
    HookSharedData* d = sharedData();
    if (installed_ || !widget || !d) return false;
    HookDisplay& hooks = hookDisplay();
    if (!hooks.select(static_cast<Window>(widget), HookOwner::presenterWidget, kTrackedMask)) return false;
    geometry_ = geometryOf(hooks.display(), static_cast<Window>(widget));
    d->widgetWindow = widget;
    installed_ = true;
    return true;
  }
  bool removeHook() override {
    if (installed_) hookDisplay().unselectAll(HookOwner::presenterWidget);
    installed_ = false;
    return true;
  }
  bool shouldSkipFrame(const std::int64_t* counterTime) override {
    HookSharedData* d = sharedData();
    return d && skipFrame(d->widgetMoving, d->widgetMoveEnd, counterTime);
  }

  void onEvent(const XEvent& event, HookSharedData& d) {
    if (installed_ && d.widgetWindow)
      trackMove(event, static_cast<Window>(d.widgetWindow), d.widgetMoving, d.widgetMoveEnd, geometry_);
  }

 private:
  bool installed_ = false;
  TrackedGeometry geometry_;
};

class KstCaptureHooksKstWindow final : public IKstCaptureKstWindow {
 public:
  bool installHook(WindowHandle window, int windowIndex) override {
    HookSharedData* d = sharedData();
    // The capture program passes 0 or 1; anything else would write outside the record.
    if (!d || windowIndex < 0 || windowIndex > 1 || !window || d->kstWindows[windowIndex].window) return false;
    HookDisplay& hooks = hookDisplay();
    if (!hooks.select(static_cast<Window>(window), HookOwner::kstWindow, kTrackedMask)) return false;
    geometry_[windowIndex] = geometryOf(hooks.display(), static_cast<Window>(window));
    d->kstWindows[windowIndex].window = window;
    return true;
  }
  bool removeHook() override {
    hookDisplay().unselectAll(HookOwner::kstWindow);
    if (HookSharedData* d = sharedData())
      for (auto& entry : d->kstWindows) entry.window = 0;
    return true;
  }
  bool shouldSkipFrame(const std::int64_t* counterTime, int windowIndex) override {
    HookSharedData* d = sharedData();
    if (!d || windowIndex < 0 || windowIndex > 1) return false;
    return skipFrame(d->kstWindows[windowIndex].moving, d->kstWindows[windowIndex].moveEnd, counterTime);
  }

  void onEvent(const XEvent& event, HookSharedData& d) {
    for (int i = 0; i < 2; ++i) {
      KstWindowTracking& entry = d.kstWindows[i];
      if (!entry.window) continue;
      const Window w = static_cast<Window>(entry.window);
      const Window subject = event.type == PropertyNotify    ? event.xproperty.window
                             : event.type == ConfigureNotify ? event.xconfigure.window
                                                             : 0;
      if (subject != w) continue;
      trackMove(event, w, entry.moving, entry.moveEnd, geometry_[i]);
      break;  // the first entry of the window
    }
  }

 private:
  TrackedGeometry geometry_[2];
};

KstAppCaptureDll gAppCapture;
KstCaptureHooksPresenterWidget gPresenterWidget;
KstCaptureHooksKstWindow gKstWindow;

// Every event of the library's connection passes every hook procedure.
const bool gHandlerSet = [] {
  hookDisplay().setHandler([](const XEvent& event) {
    HookSharedData* d = sharedData();
    if (!d) return;
    gAppCapture.onEvent(event, *d);
    gPresenterWidget.onEvent(event, *d);
    gKstWindow.onEvent(event, *d);
  });
  return true;
}();

}  // namespace
}  // namespace kst::appcapture

extern "C" {
kst::appcapture::IKstAppCaptureDll* getKStAppCaptureHandle() {
  return &kst::appcapture::gAppCapture;
}
kst::appcapture::IKstCapturePresenterWidget* getKstCapturePresenterWidgetHandle() {
  return &kst::appcapture::gPresenterWidget;
}
kst::appcapture::IKstCaptureKstWindow* getKstWindowCaptureHookInstance() {
  return &kst::appcapture::gKstWindow;
}
}
