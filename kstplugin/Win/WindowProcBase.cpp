/*
 * Connects native windows and timers to C++ objects. createWindow hands the object to the system,
 * wndProc stores it with the window on WM_CREATE and from then on routes messages to its
 * onMessage, with DefWindowProc as the fallback. registerWindowClass must come before
 * createWindow, because it sets the class name used there. Class atoms and timer callbacks live in
 * process-wide tables under one lock.
 */
#include "WindowProcBase.h"

#include <map>
#include <mutex>
#include <utility>

using namespace kst::platform;

namespace {

// Windows, classes and timers belong to the browser's thread; the lock only keeps a second GUI
// thread (tests, a second browser window thread) from corrupting the maps.
std::mutex tablesLock;

std::map<std::string, std::uint16_t>& classTable() {
  // Never freed, so the table stays usable for calls made during static destruction at exit.
  static auto* table = new std::map<std::string, std::uint16_t>;
  return *table;
}

std::map<UINT_PTR, std::pair<WindowProcBase::TimerCallback, void*>>& timerTable() {
  static auto* table = new std::map<UINT_PTR, std::pair<WindowProcBase::TimerCallback, void*>>;
  return *table;
}

void timerProc(HWND, UINT, UINT_PTR id, DWORD) {
  std::pair<WindowProcBase::TimerCallback, void*> entry{};
  {
    // The entry is copied and the lock released before the call: a callback may use stopTimer,
    // which takes the same non-recursive mutex.
    std::lock_guard guard(tablesLock);
    auto it = timerTable().find(id);
    if (it == timerTable().end()) return;
    entry = it->second;
  }
  if (entry.first) entry.first(entry.second, id);
}

}  // namespace

// The derived part is already gone, so messages sent now reach only the base onMessage.
WindowProcBase::~WindowProcBase() {
  if (hwnd) DestroyWindow(hwnd);
}

bool WindowProcBase::onMessage(UINT, WPARAM, LPARAM, LRESULT*) {
  return false;
}

std::uint16_t WindowProcBase::registerWindowClass(WNDCLASS windowClass) {
  className = windowClass.lpszClassName;
  std::lock_guard guard(tablesLock);
  auto& table = classTable();
  if (auto it = table.find(className); it != table.end()) return it->second;
  windowClass.lpfnWndProc = &WindowProcBase::wndProc;
  const std::uint16_t atom = RegisterClass(windowClass);
  table.emplace(className, atom);  // a failure is stored too and not retried
  return atom;
}

bool WindowProcBase::createWindow(DWORD exStyle, const std::string& title, DWORD style, int x, int y, int width,
                                  int height, HWND parentWindow) {
  parent = parentWindow;
  // hwnd is assigned only after creation returns, so handlers running meanwhile still see its
  // former value.
  hwnd = CreateWindowEx(exStyle, className, title, style, x, y, width, height, parentWindow, this);
  return hwnd != 0;
}

void WindowProcBase::destroyWindow() {
  if (hwnd) DestroyWindow(hwnd);
  hwnd = 0;
}

LRESULT WindowProcBase::wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto* create = reinterpret_cast<const CREATESTRUCT*>(lParam);
    SetWindowLongPtr(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create ? create->lpCreateParams : nullptr));
  }
  // Null for messages that precede WM_CREATE; those get default handling.
  auto* object = reinterpret_cast<WindowProcBase*>(GetWindowLongPtr(window, GWLP_USERDATA));
  LRESULT result = 0;
  const bool handled = object && object->onMessage(message, wParam, lParam, &result);
  // The last message a window receives; the link is cut so that no stale handle remains.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtr(window, GWLP_USERDATA, 0);
    if (object && object->hwnd == window) object->hwnd = 0;
  }
  return handled ? result : DefWindowProc(window, message, wParam, lParam);
}

UINT_PTR WindowProcBase::startTimer(TimerCallback callback, void* context) {
  // Without a window the system picks the id, which becomes the table key.
  const UINT_PTR id = SetTimer(0, 0, kTimerPeriodMs, timerProc);
  if (!id) return 0;
  std::lock_guard guard(tablesLock);
  timerTable().try_emplace(id, callback, context);
  return id;
}

void WindowProcBase::stopTimer(UINT_PTR timerId) {
  std::lock_guard guard(tablesLock);
  auto it = timerTable().find(timerId);
  // Unknown or already stopped ids are ignored. A tick still queued after the erase finds no entry
  // in timerProc and is dropped.
  if (it == timerTable().end()) return;
  KillTimer(0, timerId);
  timerTable().erase(it);
}
