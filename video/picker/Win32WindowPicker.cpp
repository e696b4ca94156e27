/*
 * Lists windows, applications and monitors for the picker, renders their thumbnails and icons, and
 * remembers what is being shared. Window and monitor facts come from the platform calls, while
 * pictures, ownership and input shapes come from one X11 connection that display() opens on first
 * use. mutex_ guards that connection, the remembered monitors, the shared source and the window to
 * restore. Since display() takes mutex_ itself, methods call it before they lock. The watcher
 * calls back from its own thread through checkMonitorLayout and restoreForeground, so requests to
 * the watcher are made with the lock released.
 */
#include "video/picker/Win32WindowPicker.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "talk/base/logging.h"
#include "talk/base/win32processdetails.h"
#include "video/picker/NetWmIcon.h"

namespace talk_base {

namespace pw = kst::platform;

namespace {

constexpr int kSharingBorder = 5;  // the sharing border's width, left out of desktop thumbnails
constexpr pw::DWORD WS_MAXIMIZEBOX = 0x00010000;

std::string utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = text[i];
    // A surrogate pair becomes one code point and the extra ++i consumes its second half: D83D
    // DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    // The code point's size picks one to four bytes, with six bits in each byte after the first:
    // U+20AC takes three, E2 82 AC.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

const char* integrityText(int level) {
  switch (level) {
    case 0: return "low";
    case 1: return "medium";
    case 2: return "high";
    default: return "unknown";
  }
}

// The image path (UTF-8, empty when the process cannot be opened) and integrity of a process.
struct ProcessFacts {
  std::string imagePath;
  std::string integrity;
};

ProcessFacts processFacts(std::uint32_t processId) {
  Win32ProcessDetails details(processId);
  details.open();
  return {utf8(details.GetProcessImageName()), integrityText(details.GetProcessIntegrityLevel())};
}

// An unknown monitor gives the list's size, one past the last valid index, so callers must check
// the result before indexing with it.
int indexOfMonitor(const DesktopDescriptionList& desktops, pw::HMONITOR monitor) {
  for (std::size_t i = 0; i < desktops.size(); ++i)
    if (desktops[i].monitor == monitor) return static_cast<int>(i);
  return static_cast<int>(desktops.size());
}

// Lives for one enumeration: the monitor list gives stable indexes during the walk, and the map
// keeps the facts of each process already looked up.
struct WindowEnumContext {
  ApplicationDescriptionList applications;
  DesktopDescriptionList desktops;
  std::map<std::uint32_t, ProcessFacts> processes;
};

}  // namespace

// The list is filled at once so that the first layout check has something to compare with.
Win32WindowPicker::Win32WindowPicker() : watcher_(std::make_unique<Win32DesktopWatcher>(this)) {
  GetDesktopList(&desktops_);
}

// The watcher goes first because its messages call back into this object and use the members
// cleared below.
Win32WindowPicker::~Win32WindowPicker() {
  watcher_->Stop();
  watcher_.reset();
  desktops_.clear();
  SignalDesktopChanged.disconnect_all();
}

// The calling thread becomes the watcher's thread and has to dispatch its messages.
bool Win32WindowPicker::Init() {
  watcher_->Start();
  return true;
}

// This system stands at the Windows 10 level for every version test, as the capture program does.
bool Win32WindowPicker::IsSupported() {
  return true;
}

bool Win32WindowPicker::IsVisible(pw::HWND window) {
  return pw::IsWindow(window) && pw::IsWindowVisible(window);
}

// The foreground window is read before the switch, since afterwards it would be the shared one.
// Each call overwrites the remembered window, so restoreForeground goes back one step only.
bool Win32WindowPicker::MoveToFront(pw::HWND window) {
  const pw::HWND before = pw::GetForegroundWindow();
  {
    std::lock_guard lock(mutex_);
    foregroundBeforeMove_ = before;
  }
  return pw::SetForegroundWindow(window);
}

// The handle is copied under the lock and used after its release, so the platform call runs
// without mutex_ held.
void Win32WindowPicker::restoreForeground() {
  pw::HWND before = 0;
  {
    std::lock_guard lock(mutex_);
    before = foregroundBeforeMove_;
  }
  pw::SetForegroundWindow(before);
}

bool Win32WindowPicker::GetWindowList(WindowDescriptionList* windows) {
  X11PickerDisplay* x = display();
  std::lock_guard lock(mutex_);
  // Returning true from the callback means "go on", so a skipped window does not end the
  // enumeration. Results are appended to whatever the caller's list already holds.
  return pw::EnumWindows([&](pw::HWND window) {
    const std::string title = pw::GetWindowText(window);
    const std::string className = pw::GetClassName(window);
    // Minimised windows are unmapped here, so not visible; there is no app-window style that
    // would keep an owned one.
    if (title.empty() || !pw::IsWindowVisible(window) || className == "Progman" || className == "Button" ||
        (x && x->isOwned(window)))
      return true;
    windows->push_back({window, cutWindowTitle(title), 0, 0});
    return true;
  });
}

// Appends without clearing, and index is the position in this enumeration, so callers pass an
// empty list. It touches no member by itself and needs no lock, but the caller must protect a
// shared list.
bool Win32WindowPicker::GetDesktopList(DesktopDescriptionList* desktops) {
  const std::vector<pw::MONITORINFO> monitors = pw::EnumDisplayMonitors();
  for (std::size_t i = 0; i < monitors.size(); ++i)
    desktops->push_back({monitors[i].handle, static_cast<int>(i), std::string(),
                         (monitors[i].dwFlags & pw::MONITORINFOF_PRIMARY) != 0});
  return !monitors.empty();
}

// Groups the eligible windows by process. Applications appear in the order in which their first
// eligible window is met, and a process with no such window is not listed.
bool Win32WindowPicker::GetWindowList(ApplicationDescriptionList* applications) {
  if (!IsSupported()) return false;
  WindowEnumContext context;
  GetDesktopList(&context.desktops);
  X11PickerDisplay* x = display();
  std::lock_guard lock(mutex_);
  const bool enumerated = pw::EnumWindows([&](pw::HWND window) {
    pw::DWORD processId = 0;
    pw::GetWindowThreadProcessId(window, &processId);
    auto known = context.processes.find(processId);
    // Opening a process is done once per id and enumeration: ten windows of one process cost one
    // lookup. A failed lookup is kept as well, as empty facts.
    if (known == context.processes.end()) known = context.processes.emplace(processId, processFacts(processId)).first;
    const ProcessFacts& facts = known->second;

    const std::string title = pw::GetWindowText(window);
    if (title.empty()) return true;
    const std::string className = pw::GetClassName(window);
    if (className == "Progman" || className == "Button") return true;
    // Minimised windows are unmapped here but still count as visible.
    if (!pw::IsWindowVisible(window) && !(x && x->isIconic(window))) return true;
    // Layered windows that let input through (the plug-in's sharing border) stay out.
    const bool layered = (pw::GetWindowLongPtr(window, pw::GWL_EXSTYLE) & pw::WS_EX_LAYERED) ||
                         (x && x->hasEmptyInputShape(window));
    // Either sign is enough: the layered style, or an input shape that is empty on the display.
    if (layered) return true;
    // A window that lies on no monitor is dropped here. The nearest-monitor lookup below then
    // serves to choose an index. Should that monitor be absent from the list taken before the
    // walk, the index equals the number of monitors.
    if (!pw::MonitorFromWindow(window, pw::MONITOR_DEFAULTTONULL)) return true;

    WindowDescription description;
    description.window = window;
    description.title = cutWindowTitle(title);
    description.monitorIndex =
        indexOfMonitor(context.desktops, pw::MonitorFromWindow(window, pw::MONITOR_DEFAULTTONEAREST));
    const std::size_t slash = facts.imagePath.find_last_of("/\\");
    const std::string fileName = slash == std::string::npos ? facts.imagePath : facts.imagePath.substr(slash + 1);
    // All three signs are needed: the program's file name, the window class and a style without
    // the maximise box. The name test is case-sensitive and uses the part after the last slash of
    // either kind.
    if (fileName == "POWERPNT.EXE" && className == "screenClass" &&
        !(pw::GetWindowLongPtr(window, pw::GWL_STYLE) & WS_MAXIMIZEBOX)) {
      description.slideShow = 1;
      LOG(LS_INFO) << "slideshow window found hwnd = " << window;
    }
    auto application = std::find_if(context.applications.begin(), context.applications.end(),
                                     [&](const ApplicationDescription& a) { return a.processId == processId; });
    if (application == context.applications.end()) {
      ApplicationDescription created;
      created.processId = processId;
      created.name = applicationNameFromImagePath(facts.imagePath);
      created.integrity = facts.integrity;
      context.applications.push_back(std::move(created));
      // push_back may move the vector's storage, so the iterator is taken afresh from the new end.
      application = std::prev(context.applications.end());
    }
    application->windows.push_back(std::move(description));
    return true;
  });
  // Executables here carry no version texts: description and product name stay empty.
  for (ApplicationDescription& application : context.applications) applications->push_back(std::move(application));
  // Applications collected before an enumeration failed have been handed over already, so a false
  // result can come with a partly filled list.
  return enumerated;
}

// The right and bottom edges are exclusive: a monitor from x 1920 to 3840 is 1920 wide. On failure
// the outputs are left untouched.
bool Win32WindowPicker::GetDesktopDimensions(const DesktopDescription& desktop, int* width, int* height) {
  pw::MONITORINFO info;
  if (!pw::GetMonitorInfo(desktop.monitor, &info)) return false;
  *width = info.rcMonitor.right - info.rcMonitor.left;
  *height = info.rcMonitor.bottom - info.rcMonitor.top;
  return true;
}

// A failed open leaves display_ null, so the next call tries again. The pointer stays owned by
// this object, and its use is to be guarded by mutex_, which is free again on return.
X11PickerDisplay* Win32WindowPicker::display() {
  std::lock_guard lock(mutex_);
  if (!display_) display_ = X11PickerDisplay::open();
  return display_.get();
}

// The copy belongs to the caller, who gives it back through FreeImageBuffer. An empty image gives
// null and nothing to free.
std::uint8_t* Win32WindowPicker::copyOut(const std::vector<std::uint8_t>& image) {
  if (image.empty()) {
    LOG(LS_ERROR) << "CreateDIBSection Failed!";
    return nullptr;
  }
  auto* out = new std::uint8_t[image.size()];
  std::memcpy(out, image.data(), image.size());
  return out;
}

std::uint8_t* Win32WindowPicker::GetDesktopThumbnail(const DesktopDescription& desktop, int width, int height) {
  pw::MONITORINFO info;
  if (width <= 0 || height <= 0 || !pw::GetMonitorInfo(desktop.monitor, &info)) return nullptr;
  X11PickerDisplay* x = display();
  if (!x) return nullptr;
  const pw::RECT& m = info.rcMonitor;
  // Five pixels are cut from each side: a 1920 x 1080 monitor at the origin is captured from (5,
  // 5) to (1915, 1075), that is 1910 x 1070, and then scaled to the size asked for.
  const pw::RECT inner{m.left + kSharingBorder, m.top + kSharingBorder, m.right - kSharingBorder,
                       m.bottom - kSharingBorder};
  std::lock_guard lock(mutex_);
  return copyOut(x->screenImage(inner, width, height));
}

std::uint8_t* Win32WindowPicker::GetWindowThumbnail(pw::HWND window, int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  X11PickerDisplay* x = display();
  if (!x) return nullptr;
  std::lock_guard lock(mutex_);
  return copyOut(x->windowImage(window, width, height));
}

// The first window of the application that has icon words supplies the icon; later ones are not
// asked. The lock covers only the display reads, and the scaling works on the local words. Without
// a display the words stay empty.
std::uint8_t* Win32WindowPicker::GetWindowIcon(const ApplicationDescription& application, int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  X11PickerDisplay* x = display();
  std::vector<std::uint32_t> words;
  if (x) {
    std::lock_guard lock(mutex_);
    for (const WindowDescription& window : application.windows)
      if (!(words = x->iconWords(window.window)).empty()) break;
  }
  // Without an icon the image is all zero.
  return copyOut(netWmIconImage(words, width, height));
}

// Matches the array new in copyOut; null is accepted.
void Win32WindowPicker::FreeImageBuffer(std::uint8_t* image) {
  delete[] image;
}

// A non-zero process id means an application share and the monitor index is then ignored; 0 means
// a monitor share by index into the remembered list.
void Win32WindowPicker::SetSharedSource(std::uint32_t processId, int monitorIndex) {
  if (processId != 0) {
    {
      std::lock_guard lock(mutex_);
      // With 0 here the layout check finds no shared monitor, so an application share outlives a
      // layout change only when there is one monitor before and after.
      sharedMonitor_ = 0;
      sharedMonitorIndex_ = 0;
    }
    // Outside the lock: the watcher's thread takes it for the layout check.
    watcher_->StopWatchingProcess();
    watcher_->WatchProcess(processId);
    return;
  }
  std::lock_guard lock(mutex_);
  // An index outside the remembered list shares no monitor: any layout change then ends it.
  if (monitorIndex < 0 || static_cast<std::size_t>(monitorIndex) >= desktops_.size()) {
    LOG(LS_WARNING) << "SetSharedSource: no monitor at index " << monitorIndex;
    sharedMonitor_ = 0;
    sharedMonitorIndex_ = -1;
    return;
  }
  // The handle is kept because the layout check matches by it: the share goes on when the monitor
  // moves to another index.
  sharedMonitor_ = desktops_[static_cast<std::size_t>(monitorIndex)].monitor;
  sharedMonitorIndex_ = monitorIndex;
}

void Win32WindowPicker::StopWatchingSharedProcess() {
  watcher_->StopWatchingProcess();
}

// Runs on the watcher's thread once display changes have settled. The fresh list replaces the old
// one, so the next check reports only what changed since this one. With monitors A and B and B
// shared, losing B gives both bits, 3; a second check with A alone gives 0.
unsigned Win32WindowPicker::checkMonitorLayout() {
  DesktopDescriptionList fresh;
  GetDesktopList(&fresh);
  std::lock_guard lock(mutex_);
  const unsigned bits = onMonitorLayoutChanged(desktops_, fresh, sharedMonitor_);
  desktops_ = std::move(fresh);
  return bits;
}

}  // namespace talk_base
