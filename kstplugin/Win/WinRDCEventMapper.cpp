/*
 * Translates window messages into kst_rdc_input records, and such records back into synthetic
 * desktop input. mapEvent does the first half: it fills one record per accepted message, with
 * helpers for sided keys, toggle state and click counts. injectEvent does the second, passing a
 * record to injectMouse or injectKey, which hand INPUT batches to the input service. For a shared
 * monitor other than the primary, mouse positions go through a scale and offset guarded by lock_,
 * because a hidden window's thread recomputes them when the displays change.
 */
#include "WinRDCEventMapper.h"

#include <future>

#include "EventsMonitor.h"
#include "FB/PluginWindow.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/input/InputService.h"
#include "platform/monitors/Monitors.h"
#include "talk/base/logging.h"

namespace platform = kst::platform;

namespace {

// Key messages name Shift, Ctrl and Alt without a side; mapVirtualKey replaces the first three
// codes with one of the sided ones.
constexpr std::int32_t VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1,
                       VK_LCONTROL = 0xA2, VK_RCONTROL = 0xA3, VK_LMENU = 0xA4, VK_RMENU = 0xA5;
// Scan codes of the right-hand keys as the window layer reports them (its key code - 8).
constexpr unsigned kRightShiftScan = 54, kRightControlScan = 97, kRightAltScan = 100;

bool isToggleKey(std::int32_t key) {
  return key == platform::VK_CAPITAL || key == platform::VK_NUMLOCK || key == platform::VK_SCROLL;
}

}  // namespace

// The display-change window is made only for the controlled role, the side that maps positions
// onto a monitor.
WinRDCEventMapper::WinRDCEventMapper(std::int32_t role)
    : FBtoRDCEventMapper(role), doubleClickMs_(platform::kDoubleClickMs) {
  if (role == kControlled) CreateMonitorChangeDetectWindow();
}

// WM_CLOSE falls through to DefWindowProc, which destroys the window; WM_DESTROY then posts the
// quit message that ends the thread's loop. The join has to finish before the members go, since
// the window procedure calls back into this object. If the window could not be created, the thread
// is already joined and both steps are skipped.
WinRDCEventMapper::~WinRDCEventMapper() {
  if (monitorWindow_) platform::PostMessage(monitorWindow_, platform::WM_CLOSE, 0, 0);
  if (monitorThread_.joinable()) monitorThread_.join();
}

void WinRDCEventMapper::CreateMonitorChangeDetectWindow() {
  std::promise<platform::HWND> created;
  std::future<platform::HWND> window = created.get_future();
  // The window is created on the thread that runs its message loop, because Windows delivers a
  // window's messages to the thread that created it.
  monitorThread_ = std::thread([this, &created] {
    platform::WNDCLASS c;
    c.lpfnWndProc = &WinRDCEventMapper::monitorProcedure;
    c.lpszClassName = "KstWinEventMonitor";
    platform::RegisterClass(c);  // the first mapper's registration serves all
    const platform::HWND made =
        platform::CreateWindowEx(0, "KstWinEventMonitor", "", 0, 0, 0, 0, 0, 0, this);
    if (!made)
      LOG(LS_ERROR) << "WinRDCEventMapper::CreateMonitorChangeDetectWindow" << " CreateWindowEx failed, err = "
                    << platform::lastError();
    // Set on failure too, with a null handle; otherwise the constructor would wait forever in
    // get().
    created.set_value(made);
    if (!made) return;
    platform::MSG m;
    while (platform::GetMessage(&m, 0, 0, 0)) platform::DispatchMessage(&m);
  });
  // Blocks until the thread has reported, so the handle is in place before the constructor
  // returns.
  monitorWindow_ = window.get();
  if (!monitorWindow_) monitorThread_.join();
}

std::intptr_t WinRDCEventMapper::monitorProcedure(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                                                  std::intptr_t lParam) {
  using namespace platform;
  if (message == WM_CREATE) {
    // CreateWindowEx was given the mapper as its last argument; it is kept with the window because
    // a static procedure has no object of its own.
    SetWindowLongPtr(window, GWLP_USERDATA,
                     reinterpret_cast<LONG_PTR>(reinterpret_cast<const CREATESTRUCT*>(lParam)->lpCreateParams));
  } else if (message == WM_DISPLAYCHANGE) {
    if (auto* mapper = reinterpret_cast<WinRDCEventMapper*>(GetWindowLongPtr(window, GWLP_USERDATA)))
      mapper->UpdateMonitorCoords();
  } else if (message == WM_DESTROY) {
    // Cleared so that a later message finds no mapper.
    SetWindowLongPtr(window, GWLP_USERDATA, 0);
    PostQuitMessage(0);
  }
  return DefWindowProc(window, message, wParam, lParam);
}

// Reads the scan code from bits 16 to 23 of lParam and the extended-key flag from bit 24. Ctrl and
// Alt count as right-hand if either sign says so; Shift is judged by scan code alone. For example,
// VK_CONTROL with bit 24 set gives VK_RCONTROL, and with the bit clear and scan code 29 it gives
// VK_LCONTROL. Other keys pass unchanged.
std::int32_t WinRDCEventMapper::mapVirtualKey(std::uintptr_t wParam, std::intptr_t lParam) {
  const auto key = static_cast<std::int32_t>(wParam);
  const unsigned scan = (static_cast<std::uintptr_t>(lParam) >> 16) & 0xFF;
  const bool extended = (static_cast<std::uintptr_t>(lParam) >> 24) & 1;
  if (key == VK_SHIFT) return scan == kRightShiftScan ? VK_RSHIFT : VK_LSHIFT;
  if (key == VK_CONTROL) return extended || scan == kRightControlScan ? VK_RCONTROL : VK_LCONTROL;
  if (key == VK_MENU) return extended || scan == kRightAltScan ? VK_RMENU : VK_LMENU;
  return key;
}

// Gives 1 only for a toggle key that is on now; 0 means either off or not a toggle key. injectKey
// uses the value to line up the two sides.
std::uint32_t WinRDCEventMapper::toggleState(std::int32_t key) {
  return isToggleKey(key) && platform::inputService().KeyToggled(static_cast<std::uint16_t>(key)) ? 1 : 0;
}

// Counts successive clicks from the time between them. Slots 0 to 4 hold presses and 5 to 9
// releases of the same buttons. With an interval of 500 ms: press at 1000 gives 1, release at 1080
// gives 1, press at 1200 gives 2, release at 1280 gives 2. A press at 3000 starts again at 1, and
// its release at 4000 gives 0, as the button was held too long for a click.
std::uint32_t WinRDCEventMapper::clickCount(unsigned button, bool down) {
  // Keeps button + 5 inside the ten slots.
  if (button > 4) return 0;
  const std::int64_t now = platform::clock().monotonicMs();
  ClickSlot& slot = clicks_[down ? button : button + 5];
  std::uint32_t count;
  if (now - slot.tick <= doubleClickMs_) {
    // Measured from the previous event of the same kind, press to press or release to release.
    count = slot.count + 1;
  } else if (down || now - clicks_[button].tick <= doubleClickMs_) {
    // A first release counts as a click if its own press was recent enough.
    count = 1;
  } else {
    slot.tick = now;
    slot.count = 0;
    return 0;
  }
  slot.tick = now;
  slot.count = count;
  return count;
}

void WinRDCEventMapper::mapMouseButton(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                                       kst_rdc_input& record) {
  unsigned button;  // tracker slot: 0 left, 1 middle, 2 right, 3 X1, 4 X2
  std::uint8_t downType;
  // The comparisons rely on the order of the Windows message numbers: left, right, middle, then
  // the X buttons. Moves and wheel messages must be sorted out by the caller, or they would be
  // taken for buttons.
  if (message <= platform::WM_LBUTTONDBLCLK) {
    button = 0, downType = RDC_MOUSEEVENT_LEFTDOWN;
  } else if (message <= platform::WM_RBUTTONDBLCLK) {
    button = 2, downType = RDC_MOUSEEVENT_RIGHTDOWN;
  } else if (message <= platform::WM_MBUTTONDBLCLK) {
    button = 1, downType = RDC_MOUSEEVENT_MIDDLEDOWN;
  } else if (platform::HIWORD(wParam) == 1) {
    button = 3, downType = RDC_MOUSEEVENT_4BUTTONDOWN;
  } else {
    button = 4, downType = RDC_MOUSEEVENT_5BUTTONDOWN;
  }
  // Double-click messages are not in this list, so they are sent as presses; the click count
  // carries the repetition.
  const bool up = message == platform::WM_LBUTTONUP || message == platform::WM_RBUTTONUP ||
                  message == platform::WM_MBUTTONUP || message == platform::WM_XBUTTONUP;
  std::uint32_t x, y;
  toNormalizedCoordinates(platform::GET_X_LPARAM(lParam), platform::GET_Y_LPARAM(lParam), x, y);
  record.flags = RDC_INPUT_MOUSE;
  // Depends on each release code being one above its press code in the record format.
  record.eventType = static_cast<std::uint8_t>(downType + (up ? 1 : 0));
  record.set_xy(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
  record.data = clickCount(button, !up);
}

// Appends one record and returns true, or returns false and leaves the vector as it was.
bool WinRDCEventMapper::mapEvent(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam,
                                 std::vector<kst_rdc_input>& records) {
  using namespace platform;
  kst_rdc_input record;
  if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN || message == WM_KEYUP || message == WM_SYSKEYUP) {
    const std::int32_t key = mapVirtualKey(wParam, lParam);
    record.flags = RDC_INPUT_KEYBOARD;
    record.eventType = message == WM_KEYDOWN || message == WM_SYSKEYDOWN ? RDC_KEYEVENT_KEYDOWN : RDC_KEYEVENT_KEYUP;
    record.value = static_cast<std::uint32_t>(key);
    record.data = toggleState(key);
  } else if (message == WM_MOUSEMOVE) {
    std::uint32_t x, y;
    toNormalizedCoordinates(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), x, y);
    // A move that normalizes to the previous position is dropped. The stored position starts at
    // -1, -1, so a first move to 0, 0 still goes out.
    if (std::int32_t(x) == lastX_ && std::int32_t(y) == lastY_) return false;
    lastX_ = std::int32_t(x), lastY_ = std::int32_t(y);
    record.flags = RDC_INPUT_MOUSE;
    record.eventType = RDC_MOUSEEVENT_MOVE;
    record.set_xy(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
    // The held button travels as its down code.
    if (wParam & MK_LBUTTON) {
      // With several buttons held, one is reported: left before right before middle.
      record.flags |= RDC_MOUSEEVENTF_DRAG, record.data = RDC_MOUSEEVENT_LEFTDOWN;
    } else if (wParam & MK_RBUTTON) {
      record.flags |= RDC_MOUSEEVENTF_DRAG, record.data = RDC_MOUSEEVENT_RIGHTDOWN;
    } else if (wParam & MK_MBUTTON) {
      record.flags |= RDC_MOUSEEVENTF_DRAG, record.data = RDC_MOUSEEVENT_MIDDLEDOWN;
    }
  } else if ((message >= WM_LBUTTONDOWN && message <= WM_MBUTTONDBLCLK) ||
             (message >= WM_XBUTTONDOWN && message <= WM_XBUTTONDBLCLK)) {
    mapMouseButton(message, wParam, lParam, record);
  } else if (message == WM_MOUSEWHEEL || message == WM_MOUSEHWHEEL) {
    std::uint32_t x, y;
    toNormalizedCoordinates(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), x, y);
    const std::uint32_t delta = HIWORD(wParam);
    record.flags = RDC_INPUT_MOUSE;
    record.eventType = RDC_MOUSEEVENT_SCROLL;
    record.set_xy(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
    // The vertical delta goes in the upper 16 bits, the horizontal one in the lower. A vertical
    // step of -120 arrives as 0xFF88 and becomes 0xFF880000; injectMouse casts the upper half back
    // to a signed 16-bit -120.
    record.data = message == WM_MOUSEWHEEL ? delta << 16 : delta;
  } else if (blockedKeysMessage_ != 0 && message == blockedKeysMessage_) {
    // This message carries the original key message in wParam and the virtual key itself in
    // lParam, so mapVirtualKey is not applied.
    if (wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN) {
      record.eventType = RDC_KEYEVENT_KEYDOWN;
    } else if (wParam == WM_KEYUP || wParam == WM_SYSKEYUP) {
      record.eventType = RDC_KEYEVENT_KEYUP;
    } else {
      LOG(LS_ERROR) << "WinRDCEventMapper::mapEvent" << "WM_RDC_SEND_BLOCKEDKEYS parsing failed " << wParam;
      return false;
    }
    record.flags = RDC_INPUT_KEYBOARD;
    record.value = static_cast<std::uint32_t>(lParam);
    record.data = toggleState(static_cast<std::int32_t>(lParam));
    LOG(LS_INFO) << "WinRDCEventMapper::mapEvent" << " special keys sent event_type = " << int(record.eventType)
                 << " vkey = " << lParam;
  } else {
    return false;
  }
  records.push_back(record);
  return true;
}

// The result is true even when the record was ignored or held back, so it does not tell whether
// input was sent.
bool WinRDCEventMapper::injectEvent(const kst_rdc_input& record) {
  if (record.flags & RDC_INPUT_MOUSE) {
    if (record.eventType != RDC_MOUSEEVENT_MOVE) rdcTrace("%s", formatRdcInput(record).c_str());
    injectMouse(record);
  } else if (record.flags & RDC_INPUT_KEYBOARD) {
    rdcTrace("%s", formatRdcInput(record).c_str());
    injectKey(record);
  }
  return true;
}

void WinRDCEventMapper::injectMouse(const kst_rdc_input& record) {
  using namespace platform;
  // Only the types a mouse has; anything else from the far end is left alone.
  if (record.eventType < RDC_MOUSEEVENT_MOVE || record.eventType > RDC_MOUSEEVENT_SCROLL) return;
  bool mapped;
  std::int32_t x = record.x(), y = record.y();
  {
    // Flag, scale and offset are read under one lock so that a display change cannot alter them
    // midway; the lock is released before the calls to other services.
    std::lock_guard lock(lock_);
    mapped = monitor_ != 0;
    if (mapped) {
      x = static_cast<std::int32_t>(float(x) * scaleX_ + offsetX_);
      y = static_cast<std::int32_t>(float(y) * scaleY_ + offsetY_);
    }
  }
  const std::int64_t now = platform::clock().monotonicMs();
  const std::optional<std::int64_t> local = EventsMonitor::instance().lastLocalInputTick();
  // A local tick equal to or later than now also counts as recent. With now at 10000, a local
  // input at 8000 still blocks the record, and one at 7999 lets it through.
  if (local && !(*local < now && now - *local > kLocalInputHoldOffMs)) return;  // the local user has the pointer
  EventsMonitor::instance().setWindowsTransparent(true);

  std::vector<INPUT> inputs;
  const auto add = [&](DWORD flags, std::int32_t data) {
    INPUT in;
    in.type = INPUT_MOUSE;
    in.mi.dx = x, in.mi.dy = y;
    in.mi.mouseData = data;
    in.mi.dwFlags = flags;
    in.mi.dwExtraInfo = 1;  // ours, not the local user's
    inputs.push_back(in);
  };
  switch (record.eventType) {
    case RDC_MOUSEEVENT_MOVE:
      // VIRTUALDESK makes the absolute position span the whole desktop, which is what the scale
      // and offset produce; without a mapping the position refers to the primary monitor.
      add(MOUSEEVENTF_MOVE | MOUSEEVENTF_MOVE_NOCOALESCE | MOUSEEVENTF_ABSOLUTE | (mapped ? MOUSEEVENTF_VIRTUALDESK : 0), 0);
      break;
    case RDC_MOUSEEVENT_LEFTDOWN: add(MOUSEEVENTF_LEFTDOWN, 0); break;
    case RDC_MOUSEEVENT_LEFTUP: add(MOUSEEVENTF_LEFTUP, 0); break;
    case RDC_MOUSEEVENT_RIGHTDOWN: add(MOUSEEVENTF_RIGHTDOWN, 0); break;
    case RDC_MOUSEEVENT_RIGHTUP: add(MOUSEEVENTF_RIGHTUP, 0); break;
    case RDC_MOUSEEVENT_MIDDLEDOWN: add(MOUSEEVENTF_MIDDLEDOWN, 0); break;
    case RDC_MOUSEEVENT_MIDDLEUP: add(MOUSEEVENTF_MIDDLEUP, 0); break;
    case RDC_MOUSEEVENT_4BUTTONDOWN: add(MOUSEEVENTF_XDOWN, XBUTTON1); break;
    case RDC_MOUSEEVENT_4BUTTONUP: add(MOUSEEVENTF_XUP, XBUTTON1); break;
    case RDC_MOUSEEVENT_5BUTTONDOWN: add(MOUSEEVENTF_XDOWN, XBUTTON2); break;
    case RDC_MOUSEEVENT_5BUTTONUP: add(MOUSEEVENTF_XUP, XBUTTON2); break;
    case RDC_MOUSEEVENT_SCROLL: {
      // The casts to 16 signed bits restore negative deltas. Both halves may be set and then give
      // two inputs; if both are zero, nothing is sent.
      const auto horizontal = static_cast<std::int16_t>(record.data & 0xFFFF);
      const auto vertical = static_cast<std::int16_t>(record.data >> 16);
      if (horizontal) add(MOUSEEVENTF_HWHEEL, horizontal);
      if (vertical) add(MOUSEEVENTF_WHEEL, vertical);
      break;
    }
    default: break;
  }
  if (!inputs.empty()) inputService().SendInput(inputs);
}

void WinRDCEventMapper::injectKey(const kst_rdc_input& record) {
  using namespace platform;
  if (record.eventType != RDC_KEYEVENT_KEYDOWN && record.eventType != RDC_KEYEVENT_KEYUP) return;
  const std::int32_t key = record.virtualKey();
  if (key < 1 || key > 254) return;  // not a virtual key
  const bool down = record.eventType == RDC_KEYEVENT_KEYDOWN;
  std::vector<INPUT> inputs;
  const auto add = [&](DWORD flags) {
    INPUT in;
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = static_cast<std::uint16_t>(key);
    in.ki.dwFlags = flags;
    in.ki.time = record.sequence;
    // The same mark that injectMouse puts on its inputs.
    in.ki.dwExtraInfo = 1;
    inputs.push_back(in);
  };
  if (isToggleKey(key)) {
    // The far end read its state after its own press: data 0 means the key was on before it.
    const bool local = inputService().KeyToggled(static_cast<std::uint16_t>(key));
    const bool remoteBefore = record.data == 0;
    rdcTrace("Toggle key: %08X, local = %s, remote = %s", unsigned(key), local ? "true" : "false",
             remoteBefore ? "true" : "false");
    // An extra press and release flips the local state first, so that the real press leaves both
    // sides equal. Example: Caps Lock was off at the far end and is on here. The far end sends
    // data 1, so remoteBefore is false; the extra tap turns it off here and the real press turns
    // it on, as at the far end. Releases need no such step.
    if (down && local != remoteBefore) {
      add(0);
      add(KEYEVENTF_KEYUP);
    }
  }
  add((down ? 0 : KEYEVENTF_KEYUP) | ((record.flags & RDC_KEYEVENTF_EXTENDEDKEY) ? KEYEVENTF_EXTENDEDKEY : 0));
  inputService().SendInput(inputs);
}

// Start returns the message number that mapEvent compares against.
void WinRDCEventMapper::registerBlockedKeysMessage(std::int32_t mode) {
  blockedKeysMessage_ = EventsMonitor::instance().Start(mode);
  monitorRunning_ = true;
  ++monitorStarts_;
}

void WinRDCEventMapper::stopEventsMonitor() {
  EventsMonitor::instance().Stop();
  // Zero switches off the blocked-keys branch in mapEvent.
  blockedKeysMessage_ = 0;
  monitorRunning_ = false;
}

void WinRDCEventMapper::setPluginWindow(FB::PluginWindow* window) {
  FBtoRDCEventMapper::setPluginWindow(window);
  // A missing or windowless plugin window is passed on as handle 0.
  EventsMonitor::instance().SetPluginWindow(window && !window->isWindowless() ? window->getWindowId() : 0);
}

void WinRDCEventMapper::setPlatformSpecificMonitorId(std::int32_t index) {
  monitorIndex_ = index;
  std::uintptr_t chosen = 0;
  if (index >= 0) {
    const std::vector<platform::MONITORINFO> monitors = platform::EnumDisplayMonitors();
    // With a single monitor, or an index past the end, the handle stays 0 and positions are
    // injected unmapped.
    if (monitors.size() >= 2 && std::size_t(index) < monitors.size()) chosen = monitors[std::size_t(index)].handle;
  }
  {
    // The lock must be released before UpdateMonitorCoords, which takes the same non-recursive
    // mutex. The handle is stored first because that method returns at once when it is 0.
    std::lock_guard lock(lock_);
    monitor_ = chosen;
  }
  if (chosen) UpdateMonitorCoords();
  LOG(LS_INFO) << "WinRDCEventMapper::setPlatformSpecificMonitorId" << "captureMonitorIndex = " << index
               << ", hMonitor = 0x" << std::hex << chosen;
}

// Runs on the caller's thread when a monitor is chosen, and on the hidden window's thread after a
// display change.
void WinRDCEventMapper::UpdateMonitorCoords() {
  std::lock_guard lock(lock_);
  if (!monitor_) return;
  platform::MONITORINFO info;
  if (!platform::GetMonitorInfo(monitor_, &info)) {
    LOG(LS_ERROR) << "WinRDCEventMapper::UpdateMonitorCoords" << " GetMonitorInfo failed, err = " << 0;
    monitor_ = 0;
    return;
  }
  if (info.dwFlags & platform::MONITORINFOF_PRIMARY) {
    LOG(LS_INFO) << "WinRDCEventMapper::UpdateMonitorCoords"
                 << " disabling monitor coords calculation as the captured monitor is primary";
    // Clearing the handle turns mapping off, and later display changes leave it off until a
    // monitor is chosen again.
    monitor_ = 0;
    return;
  }
  // The virtual desktop is the root window: it starts at 0, 0.
  const float vw = float(platform::GetSystemMetrics(platform::SM_CXSCREEN));
  const float vh = float(platform::GetSystemMetrics(platform::SM_CYSCREEN));
  // Guards the divisions below.
  if (vw <= 0 || vh <= 0) {
    monitor_ = 0;
    return;
  }
  const platform::RECT& r = info.rcMonitor;
  // Positions are fractions of 65536. On a desktop 3840 wide with the shared monitor from 1920 to
  // 3840, the scale is 0.5 and the offset 32768. The monitor's middle, x = 32768, becomes 16384 +
  // 32768 = 49152, which is pixel 2880 of the desktop.
  scaleX_ = float(r.right - r.left) / vw;
  offsetX_ = float(r.left) * 65536.0f / vw;
  scaleY_ = float(r.bottom - r.top) / vh;
  offsetY_ = float(r.top) * 65536.0f / vh;
}

bool WinRDCEventMapper::mappingOn() {
  std::lock_guard lock(lock_);
  return monitor_ != 0;
}
