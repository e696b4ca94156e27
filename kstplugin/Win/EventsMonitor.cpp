#include "EventsMonitor.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <set>

#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/window/linux/X11Display.h"
#include "talk/base/logging.h"

namespace platform = kst::platform;

namespace {

// The XTEST devices of the core master: what our injector's input arrives from.
std::set<int> injectorDevices(Display* display) {
  std::set<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  for (int i = 0; i < count; ++i) {
    const char* name = devices[i].name ? devices[i].name : "";
    if (std::strcmp(name, "Virtual core XTEST pointer") == 0 || std::strcmp(name, "Virtual core XTEST keyboard") == 0)
      ids.insert(devices[i].deviceid);
  }
  if (devices) XIFreeDeviceInfo(devices);
  return ids;
}

}  // namespace

EventsMonitor& EventsMonitor::instance() {
  static EventsMonitor monitor;
  return monitor;
}

EventsMonitor::EventsMonitor()
    : overlayWindows_{{"KSTPresenterWidget", "", 0, 0}, {"KSTSharingBorderInfoBar", "", 0, 0}, {"", "KSTPresenterWidget", 0, 0}} {}

EventsMonitor::~EventsMonitor() { Stop(); }

std::uint32_t EventsMonitor::Start(std::int32_t kind) {
  Stop();
  if (kind == kKeyboard) {
    const std::uint32_t message = platform::RegisterWindowMessage("WM_RDC_SEND_BLOCKEDKEYS");
    if (message == 0) {
      LOG(LS_ERROR) << "EventsMonitor::Start" << " RegisterWindowMessage failed " << platform::lastError();
      return 0;
    }
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
      LOG(LS_ERROR) << "EventsMonitor::Start" << " m_hThreadExitEvent failed " << errno;
      return message;
    }
    platform::HWND app;
    {
      std::lock_guard lock(lock_);
      blockedKeysMessage_ = message;
      hookKind_ = kKeyboard;
      app = appWindow_;
    }
    std::promise<void> ready;
    std::future<void> grabbing = ready.get_future();
    hookThread_ = std::thread([this, fd = wakePipe_[0], app, ready = std::move(ready)]() mutable {
      captureKeys(fd, app, ready);
    });
    grabbing.wait();
    return message;
  }
  if (kind != kMouse) {
    LOG(LS_ERROR) << "EventsMonitor::Start" << " failed as invalid hook type is sent " << kind;
    return 0;
  }
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    LOG(LS_ERROR) << "EventsMonitor::Start" << " m_hThreadExitEvent failed " << errno;
    return 0;
  }
  std::promise<void> ready;
  std::future<void> watching = ready.get_future();
  {
    std::lock_guard lock(lock_);
    hookKind_ = kMouse;
  }
  hookThread_ = std::thread([this, fd = wakePipe_[0], ready = std::move(ready)]() mutable {
    watchLocalInput(fd, ready);
  });
  watching.wait();  // input after Start is seen
  return 0;
}

void EventsMonitor::Stop() {
  {
    std::lock_guard lock(lock_);
    hookKind_ = kNone;
    blockedKeysMessage_ = 0;
  }
  setWindowsTransparent(false);
  if (hookThread_.joinable()) {
    const char wake = 1;
    (void)!::write(wakePipe_[1], &wake, 1);
    hookThread_.join();
  }
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void EventsMonitor::SetPluginWindow(platform::HWND window) {
  const platform::HWND owner = window ? platform::GetAncestor(window, platform::GA_ROOTOWNER) : 0;
  {
    std::lock_guard lock(lock_);
    slaveWindow_ = window;
    appWindow_ = owner;
  }
  LOG(LS_INFO) << "EventsMonitor::SetPluginWindow" << " m_slavePluginHwnd = 0x" << std::hex << window
               << ", m_appHwnd = 0x" << owner;
}

void EventsMonitor::PostMessageToSlave(std::uintptr_t action, std::uint32_t virtualKey) {
  platform::HWND slave;
  std::uint32_t message;
  {
    std::lock_guard lock(lock_);
    slave = slaveWindow_;
    message = blockedKeysMessage_;
  }
  if (!slave || !message) {
    LOG(LS_ERROR) << "EventsMonitor::PostMessageToSlave" << " failed for action = " << action
                  << ", vkCode = " << virtualKey
                  << " as m_appHwnd or m_hookProcToSlaveMessageId is null; m_appHwnd = " << slave
                  << " m_hookProcToSlaveMessageId = " << message;
    return;
  }
  if (!platform::PostMessage(slave, message, action, static_cast<platform::LPARAM>(virtualKey)))
    LOG(LS_ERROR) << "EventsMonitor::PostMessageToSlave" << " PostMessage failed " << 0 << " for action = " << action
                  << ", vkCode = " << virtualKey;
}

void EventsMonitor::setWindowsTransparent(bool on) {
  std::lock_guard lock(lock_);
  constexpr platform::LONG_PTR kClickThrough = platform::WS_EX_LAYERED | platform::WS_EX_TRANSPARENT;
  if (!on) {
    if (windowsTransparent_) restoreStylesLocked();
    return;
  }
  for (Overlay& o : overlayWindows_) {
    if (o.window && platform::IsWindow(o.window)) {
      if (!windowsTransparent_) platform::SetWindowLongPtr(o.window, platform::GWL_EXSTYLE, o.savedStyle | kClickThrough);
      continue;
    }
    o.window = platform::FindWindow(o.className.empty() ? nullptr : o.className.c_str(),
                                    o.title.empty() ? nullptr : o.title.c_str());
    // The widget matches by class and by title: one entry keeps its own style, or restoring the
    // second would bring back the click-through style the first set.
    const bool taken = std::any_of(overlayWindows_.begin(), overlayWindows_.end(),
                                   [&](const Overlay& other) { return &other != &o && other.window == o.window; });
    if (o.window && !taken && platform::IsWindowVisible(o.window)) {
      o.savedStyle = platform::GetWindowLongPtr(o.window, platform::GWL_EXSTYLE);
      platform::SetWindowLongPtr(o.window, platform::GWL_EXSTYLE, o.savedStyle | kClickThrough);
    } else {
      o.window = 0;
    }
  }
  windowsTransparent_ = true;
}

void EventsMonitor::restoreStylesLocked() {
  windowsTransparent_ = false;
  for (const Overlay& o : overlayWindows_)
    if (o.window && platform::IsWindow(o.window)) platform::SetWindowLongPtr(o.window, platform::GWL_EXSTYLE, o.savedStyle);
}

std::optional<std::int64_t> EventsMonitor::lastLocalInputTick() {
  std::lock_guard lock(lock_);
  return lastLocalInputTick_;
}

std::uint64_t EventsMonitor::waitForLocalInput(std::uint64_t seen) {
  std::unique_lock lock(lock_);
  localInputSeen_.wait(lock, [&] { return localInputs_ > seen; });
  return localInputs_;
}

std::uint64_t EventsMonitor::localInputs() {
  std::lock_guard lock(lock_);
  return localInputs_;
}

std::int32_t EventsMonitor::hookKind() {
  std::lock_guard lock(lock_);
  return hookKind_;
}

bool EventsMonitor::windowsTransparent() {
  std::lock_guard lock(lock_);
  return windowsTransparent_;
}

void EventsMonitor::noteLocalInput() {
  std::lock_guard lock(lock_);
  lastLocalInputTick_ = platform::clock().monotonicMs();
  ++localInputs_;
  // The user takes the pointer back: the floating windows take clicks again.
  if (windowsTransparent_) restoreStylesLocked();
  localInputSeen_.notify_all();
}

void EventsMonitor::watchLocalInput(int wakeFd, std::promise<void>& ready) {
  Display* display = XOpenDisplay(nullptr);
  int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!display || !XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success) {
    LOG(LS_ERROR) << "EventsMonitor::HookThreadProc" << " SetWindowsHookEx failed " << "no XInput2";
    if (display) XCloseDisplay(display);
    ready.set_value();
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  unsigned char changes[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(changes, XI_HierarchyChanged);
  // Raw events of the masters carry the device they came from; device changes are asked of all.
  XIEventMask masks[2] = {{XIAllMasterDevices, sizeof bits, bits}, {XIAllDevices, sizeof changes, changes}};
  XISelectEvents(display, DefaultRootWindow(display), masks, 2);
  std::set<int> injected = injectorDevices(display);
  XSync(display, False);
  ready.set_value();
  for (;;) {
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode || !XGetEventData(display, &e.xcookie))
        continue;
      if (e.xcookie.evtype == XI_HierarchyChanged) {
        injected = injectorDevices(display);
      } else {
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        if (!injected.count(raw->sourceid)) noteLocalInput();
      }
      XFreeEventData(display, &e.xcookie);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  XCloseDisplay(display);
}

namespace {

struct BlockedKey {
  KeySym symbol;
  std::uint32_t virtualKey;
};
constexpr BlockedKey kBlockedKeys[] = {{XK_Alt_L, 164}, {XK_Alt_R, 165}, {XK_Super_L, 91}, {XK_Super_R, 92}};

}  // namespace

void EventsMonitor::captureKeys(int wakeFd, platform::HWND app, std::promise<void>& ready) {
  Display* display = app ? XOpenDisplay(nullptr) : nullptr;
  if (!display) {
    LOG(LS_ERROR) << "EventsMonitor::HookThreadProc" << " SetWindowsHookEx failed " << (app ? "no display" : "no window");
    ready.set_value();
    return;
  }
  const auto blockedOf = [&](KeyCode code) -> const BlockedKey* {
    for (const BlockedKey& b : kBlockedKeys)
      if (XKeysymToKeycode(display, b.symbol) == code) return &b;
    return nullptr;
  };
  // The keyboard stays frozen after each key of our grab until this thread has seen it, so the
  // grab changes it makes land before the next key: a grab taken late (after the modifier's
  // release had ended the passive one) sent the combined key's release to the window and then
  // held the keyboard waiting for it, taking the keys typed next.
  {
    platform::x11::ErrorTrap trap(display);
    for (const BlockedKey& b : kBlockedKeys)
      if (const KeyCode code = XKeysymToKeycode(display, b.symbol))
        XGrabKey(display, code, AnyModifier, static_cast<Window>(app), False, GrabModeAsync, GrabModeSync);
    if (!trap.ok()) LOG(LS_ERROR) << "EventsMonitor::HookThreadProc" << " SetWindowsHookEx failed " << "keys held by another client";
  }
  ready.set_value();
  bool blockedHeld = false, altHeld = false, keyboardGrabbed = false;
  KeyCode lastCombined = 0;
  // The key whose press started our passive grab (0 when none holds): that grab ends with its
  // release, unless an explicit grab of ours took its place.
  KeyCode passiveKey = 0;
  const auto onKey = [&](XKeyEvent& key, bool press) {
    const KeyCode code = static_cast<KeyCode>(key.keycode);
    const BlockedKey* blocked = blockedOf(code);
    const std::uint32_t vk = blocked ? blocked->virtualKey : platform::virtualKeyOfKeySym(XLookupKeysym(&key, 0));
    if (!vk) return;
    const std::uintptr_t down = altHeld ? platform::WM_SYSKEYDOWN : platform::WM_KEYDOWN;
    if (blocked) {
      if (blocked->virtualKey == 164 || blocked->virtualKey == 165) altHeld = press;
      blockedHeld = press;
      PostMessageToSlave(press ? (altHeld ? platform::WM_SYSKEYDOWN : platform::WM_KEYDOWN) : platform::WM_KEYUP, vk);
    } else if (blockedHeld) {
      if (press) {
        lastCombined = code;
        // The passive grab ends with its key; held as an explicit grab it also takes the
        // release of a key that outlives the modifier.
        if (!keyboardGrabbed) {
          const int status =
              XGrabKeyboard(display, static_cast<Window>(app), False, GrabModeAsync, GrabModeSync, CurrentTime);
          keyboardGrabbed = status == GrabSuccess;
          if (keyboardGrabbed) passiveKey = 0;
          if (!keyboardGrabbed)
            LOG(LS_ERROR) << "EventsMonitor::HookThreadProc" << " SetWindowsHookEx failed " << "keyboard grab " << status;
        }
      } else if (code == lastCombined) {
        lastCombined = 0;
      }
      PostMessageToSlave(press ? down : platform::WM_KEYUP, vk);
    } else if (!press && code == lastCombined) {
      lastCombined = 0;
      PostMessageToSlave(platform::WM_KEYUP, vk);
    }
    if (keyboardGrabbed && !lastCombined && !blockedHeld) {
      XUngrabKeyboard(display, CurrentTime);
      keyboardGrabbed = false;
    }
  };
  for (bool running = true; running;) {
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      const bool press = e.type == KeyPress;
      const KeyCode code = static_cast<KeyCode>(e.xkey.keycode);
      // Every key comes by a grab of ours: a press with none held started the passive one.
      if (press && !keyboardGrabbed && !passiveKey) passiveKey = code;
      onKey(e.xkey, press);
      if (!press && code == passiveKey && !keyboardGrabbed) passiveKey = 0;
      // The next key comes once this one's grab change is made. Not once the grab has ended: the
      // server lets the keys after it go on, and an allow sent then would pass the first key of
      // the next passive grab before this thread saw it.
      if (keyboardGrabbed || passiveKey) XAllowEvents(display, SyncKeyboard, CurrentTime);
    }
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    running = !fds[1].revents;
  }
  {
    // An active grab of ours, the passive one of a modifier held now among them, ends here.
    platform::x11::ErrorTrap trap(display);
    XUngrabKeyboard(display, CurrentTime);
    XUngrabKey(display, AnyKey, AnyModifier, static_cast<Window>(app));
    (void)trap.ok();
  }
  XCloseDisplay(display);
}
