/*
 * Gathers three kinds of news on one window's thread and passes them to the picker's
 * SignalDesktopChanged: display changes, the end of the shared process and the capturer giving up.
 * Start creates the window and hooks the display connection into the loop; everything then arrives
 * through procedure and OnMessage. Display changes go through a short timer before the layout is
 * checked, while the process is polled on a second timer. Process watch requests from other
 * threads are sent to the window, so that state needs no lock. Stop undoes all of it and may be
 * called repeatedly.
 */
#include "video/picker/Win32DesktopWatcher.h"

#include "talk/base/logging.h"
#include "video/picker/Win32WindowPicker.h"
#include "video/picker/X11PickerDisplay.h"

namespace talk_base {

namespace pw = kst::platform;

Win32DesktopWatcher::~Win32DesktopWatcher() {
  Stop();
}

pw::LRESULT Win32DesktopWatcher::procedure(pw::HWND window, pw::UINT message, pw::WPARAM wParam, pw::LPARAM lParam) {
  if (message == pw::WM_NCCREATE) {
    // The this pointer given to CreateWindowEx is stored in the window here, so that later
    // messages find their watcher. Messages that come before it is stored get the default
    // handling.
    const auto* create = reinterpret_cast<const pw::CREATESTRUCT*>(lParam);
    pw::SetWindowLongPtr(window, pw::GWLP_USERDATA, reinterpret_cast<pw::LONG_PTR>(create->lpCreateParams));
  }
  auto* watcher = reinterpret_cast<Win32DesktopWatcher*>(pw::GetWindowLongPtr(window, pw::GWLP_USERDATA));
  pw::LRESULT result = 0;
  if (watcher && watcher->OnMessage(message, wParam, lParam, &result)) return result;
  return pw::DefWindowProc(window, message, wParam, lParam);
}

bool Win32DesktopWatcher::Start() {
  if (window_) return true;
  pw::WNDCLASS windowClass;
  windowClass.lpfnWndProc = procedure;
  windowClass.lpszClassName = kClassName;
  pw::RegisterClass(windowClass);  // 0 when another object of this process registered it first
  window_ = pw::CreateWindowEx(0, kClassName, kWindowTitle, 0, 0, 0, 0, 0, 0, this);
  if (!window_) return false;
  // The display tells of layout changes on a connection of the watcher's own, read by this
  // thread's loop.
  screenChanges_ = X11PickerDisplay::open();
  if (screenChanges_ && screenChanges_->selectScreenChanges()) {
    const pw::HWND target = window_;
    X11PickerDisplay* changes = screenChanges_.get();
    const int fd = changes->connectionFd();
    // The callback holds a bare pointer to the connection, so the source must be removed before
    // screenChanges_ is reset. It only posts a message, which leaves the work to the window
    // procedure. A lost connection takes its own source out of the loop.
    pw::AddLoopSource(fd, [target, changes, fd] {
      if (changes->takeScreenChanges()) pw::PostMessage(target, pw::WM_DISPLAYCHANGE, 0, 0);
      if (changes->lost()) pw::RemoveLoopSource(fd);
    });
  } else {
    // Not fatal: Start still succeeds, and the process watch and the capturer's message work
    // without it.
    screenChanges_.reset();
    LOG(LS_WARNING) << "Desktop watcher: display changes cannot be watched";
  }
  return true;
}

// The loop source goes before the connection it reads, and the process timer is stopped while
// window_ is still valid.
void Win32DesktopWatcher::Stop() {
  if (screenChanges_) {
    pw::RemoveLoopSource(screenChanges_->connectionFd());
    screenChanges_.reset();
  }
  stopWatchingProcess();
  if (window_) {
    pw::KillTimer(window_, kDisplayChangeTimer);
    pw::DestroyWindow(window_);
    window_ = 0;
  }
}

void Win32DesktopWatcher::WatchProcess(std::uint32_t processId) {
  // A send runs at once on the window's own thread and waits for that thread otherwise.
  if (window_)
    pw::SendMessage(window_, kWatchProcess, processId, 0);
  else
    watchProcess(processId);
}

void Win32DesktopWatcher::StopWatchingProcess() {
  if (window_)
    pw::SendMessage(window_, kStopWatchingProcess, 0, 0);
  else
    stopWatchingProcess();
}

void Win32DesktopWatcher::watchProcess(std::uint32_t processId) {
  processId_ = processId;
  // The result may be null; the first timer tick then reports the process as gone.
  process_ = pw::processes().open(processId);
  if (window_) pw::SetTimer(window_, kProcessWatchTimer, kProcessWatchMs, nullptr);
}

void Win32DesktopWatcher::stopWatchingProcess() {
  // A processId_ of 0 means that nothing is watched, so stopping twice is harmless.
  if (processId_ == 0) return;
  if (window_) pw::KillTimer(window_, kProcessWatchTimer);
  processId_ = 0;
  process_.reset();
}

void Win32DesktopWatcher::onProcessWatch() {
  if (processId_ == 0) return;
  // A process that cannot be opened or whose code is no longer "still active" is gone; there are
  // no suspended store apps here to spare.
  const bool gone = !process_ || process_->exitCode().value_or(0) != pw::kStillActive;
  if (!gone) return;
  LOG(LS_INFO) << "Process not running, signal desktop change notification, pid:" << processId_
               << " ;Is metro app:" << false;
  owner_->SignalDesktopChanged(false, true);
}

bool Win32DesktopWatcher::OnMessage(pw::UINT message, pw::WPARAM wParam, pw::LPARAM, pw::LRESULT* result) {
  // Setting a running timer again restarts it: two changes 60 ms apart give one check, 100 ms
  // after the second.
  if (message == pw::WM_DISPLAYCHANGE) {
    // Changes in quick succession are checked once.
    pw::SetTimer(window_, kDisplayChangeTimer, kDisplayChangeDelayMs, nullptr);
    *result = 0;
    return true;
  }
  if (message == pw::WM_TIMER && wParam == kDisplayChangeTimer) {
    // Window timers repeat until killed, and one check is enough.
    pw::KillTimer(window_, kDisplayChangeTimer);
    // The check also replaces the picker's remembered monitor list, so by the time the signal goes
    // out the list is current.
    const unsigned bits = owner_->checkMonitorLayout();
    owner_->SignalDesktopChanged((bits & kLayoutChanged) != 0, (bits & kEndSharing) != 0);
    *result = 0;
    return true;
  }
  if (message == pw::WM_TIMER && wParam == kProcessWatchTimer) {
    onProcessWatch();
    *result = 0;
    return true;
  }
  if (message == kWatchProcess) {
    watchProcess(static_cast<std::uint32_t>(wParam));
    *result = 0;
    return true;
  }
  if (message == kStopWatchingProcess) {
    stopWatchingProcess();
    *result = 0;
    return true;
  }
  if (message == kCapturerGaveUp) {
    owner_->restoreForeground();
    owner_->SignalDesktopChanged(false, true);
    *result = 0;
    return true;
  }
  // Anything not handled here falls through to DefWindowProc in procedure.
  return false;
}

}  // namespace talk_base
