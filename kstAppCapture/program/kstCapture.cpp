/*
 * Common ground for the capture objects: lists the visible windows, wraps processes opened for
 * queries, picks the monitor and opens the named objects a capture shares with its parent.
 * initAppParams has to run before init, because init reads the magnifier switch through appParams
 * and takes it as on when there is none. init reports monitor trouble as a case for a later try
 * and a missing mapping, mutex or event as fatal. Hook set-up hands the flags and the process ids
 * to the hook library, while the window queries tell a derived class what belongs in the picture.
 * destroy gives back what init and initAppParams opened.
 */
#include "kstAppCapture/program/kstCapture.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "kstAppCapture/program/CaptureLog.h"
#include "platform/LastError.h"
#include "platform/window/Window.h"

namespace kst::appcapture {
namespace {

// The plug-in's windows: the presenter widget, the sharing borders and the info bar.
constexpr KstWindowName kAllPluginWindows[] = {
    {"KSTPresenterWidget", nullptr},      {"KSTBorder", "KSTBorder_0"}, {"KSTBorder", "KSTBorder_1"},
    {"KSTBorder", "KSTBorder_2"},         {"KSTBorder", "KSTBorder_3"}, {"KSTSharingBorderInfoBar", nullptr},
    {nullptr, "KSTPresenterWidget"},
};
// Used instead of the full table while the info bar is on; the border windows are left out of it.
constexpr KstWindowName kInfoBarWindows[] = {
    {"KSTPresenterWidget", nullptr},
    {"KSTSharingBorderInfoBar", nullptr},
    {nullptr, "KSTPresenterWidget"},
};
constexpr std::size_t kMaxClassNameBytes = 1024;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Children are added before the window itself, so the core window of a store application precedes
// its frame in the list. The walk into the children does not depend on the frame being visible;
// visibility decides separately for each window whether it is added.
void collectWindowsProc(platform::HWND window, std::vector<WindowEntry>& list) {
  if (platform::GetClassName(window) == "ApplicationFrameWindow")
    for (platform::HWND child = platform::FindWindowEx(window, 0, nullptr, nullptr); child;
         child = platform::FindWindowEx(window, child, nullptr, nullptr))
      collectWindowsProc(child, list);
  if (platform::IsWindowVisible(window)) {
    platform::DWORD pid = 0;
    platform::GetWindowThreadProcessId(window, &pid);
    list.push_back({window, pid});
  }
}

}  // namespace

// The order is that of EnumWindows, and callers rely on it: the first entry is the topmost.
// Returning true keeps the enumeration going to its end.
std::vector<WindowEntry> collectVisibleWindows() {
  std::vector<WindowEntry> list;
  platform::EnumWindows([&](platform::HWND w) {
    collectWindowsProc(w, list);
    return true;
  });
  return list;
}

// Closing first drops the names cached for the previous process, which would otherwise be answered
// for the new one. The id is stored even when opening fails, so id() still tells which process was
// asked for.
void KstProcess::open(std::uint32_t pid, bool quiet) {
  close();
  pid_ = pid;
  process_ = platform::processes().open(pid);
  if (!process_ && !quiet) {
    captureLog().write("OpenProcess failed: Process ID: %d, error = %d\n", static_cast<int>(pid),
                       static_cast<int>(platform::lastError()));
  }
}

// Leaves pid_ as it was. Clearing fileNameRead_ together with the names makes the next getFileName
// read the path again.
void KstProcess::close() {
  process_.reset();
  imageName_.clear();
  fileName_.clear();
  fileNameRead_ = false;
}

// A process that was never opened, or failed to open, counts as dead.
bool KstProcess::isAlive() {
  return process_ && process_->exitCode() == platform::kStillActive;
}

const std::string& KstProcess::getImageName() {
  // An empty name means "not read yet", so a path that could not be read is asked for again on the
  // next call.
  if (imageName_.empty() && process_) imageName_ = process_->imagePath();
  return imageName_;
}

const std::string& KstProcess::getFileName() {
  if (!fileNameRead_) {
    const std::string& path = getImageName();
    // Both separators count: "C:\Apps\tool.exe" and "/opt/apps/tool.exe" both give "tool.exe". A
    // path without one gives an empty name and leaves fileNameRead_ false, so the next call tries
    // again.
    const std::size_t separator = path.find_last_of("/\\");
    fileName_ = separator == std::string::npos ? std::string() : path.substr(separator + 1);
    fileNameRead_ = separator != std::string::npos;
  }
  return fileName_;
}

// Empty names never match. Without that test two processes whose paths cannot be read would count
// as the same program.
bool isRelatedProcess(KstProcess& a, KstProcess& b) {
  const std::string& first = a.getFileName();
  const std::string& second = b.getFileName();
  return !first.empty() && !second.empty() && first == second;
}

// The hook library is held by a plain pointer that this class does not delete.
kstCapture::kstCapture() : hookLibrary(getKStAppCaptureHandle()) {}

kstCapture::~kstCapture() {
  captureLog().write("~kstCapture\n");
}

std::vector<platform::MONITORINFO> kstCapture::enumerateMonitors() {
  return platform::EnumDisplayMonitors();
}

// The monitors are settled before the named objects are opened, so an answer of kCaptureSetUpLater
// comes back before this call has opened any of them. The monitor list is rebuilt from empty and
// the processes are reopened, so a repeated call does not add to the results of an earlier one.
int kstCapture::init(const CaptureSetUp& setUp) {
  CaptureLog& log = captureLog();
  log.write("kstCapture: init Enter\n");
  targetPid = setUp.targetPid;
  parentPid = setUp.parentPid;
  window = setUp.window;
  captureMonitor = 0;
  win8 = isWindows8OrLater();
  win10 = isWindows10OrLater();
  parentProcess.open(parentPid);
  targetProcess.open(targetPid);
  // 96 dpi is scale 1, so 144 dpi gives 1.5.
  scaleX = static_cast<float>(setUp.dpiX / 96.0);
  scaleY = static_cast<float>(setUp.dpiY / 96.0);
  fillExcludedClasses();

  monitors = {};
  const std::vector<platform::MONITORINFO> found = enumerateMonitors();
  // A display always has a monitor: an empty list is a failed enumeration.
  if (found.empty()) {
    log.write("EnumDisplayMonitors failed, GetLastError(): %d\n", static_cast<int>(platform::lastError()));
    return kCaptureSetUpLater;
  }
  for (const platform::MONITORINFO& info : found) {
    log.write("Monitor info: rect: %d %d %d %d\n", info.rcMonitor.left, info.rcMonitor.top,
              info.rcMonitor.right, info.rcMonitor.bottom);
    // The record is added further down, so the current size is the index it will get. If no
    // monitor carries the flag, the index stays at 0, the first monitor.
    if (info.dwFlags & platform::MONITORINFOF_PRIMARY)
      monitors.primaryIndex = static_cast<int>(monitors.records.size());
    MonitorRecord record{info.handle, info.rcMonitor, info.rcMonitor.right - info.rcMonitor.left,
                         info.rcMonitor.bottom - info.rcMonitor.top};
    // A monitor without modes of its own (a virtual one) keeps its own size.
    int modeWidth = 0, modeHeight = 0;
    if (platform::GetLargestDisplayMode(info.handle, &modeWidth, &modeHeight)) {
      record.largestWidth = modeWidth;
      record.largestHeight = modeHeight;
    }
    monitors.records.push_back(record);
  }
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one. With two monitors, 0 and 1 pass and 2 is put off until later, when the monitor may have
  // appeared.
  if (setUp.monitorIndex < 0 || static_cast<std::size_t>(setUp.monitorIndex) >= monitors.records.size()) {
    log.write("m_capture_monitor not initialised properly, let's try again after some time\n");
    return kCaptureSetUpLater;
  }
  const MonitorRecord& chosen = monitors.records[static_cast<std::size_t>(setUp.monitorIndex)];
  captureMonitor = chosen.monitor;
  captureMonitorRect = chosen.rect;
  // Whole-number division: 30 fps gives 33 and 60 gives 16. Zero or a negative rate gives 0
  // instead of a division by zero.
  frameInterval = setUp.fps > 0 ? 1000u / static_cast<std::uint32_t>(setUp.fps) : 0;

  platform::NamedObjects& named = platform::namedObjects();
  // The error code is fetched as an argument of the first write, before logging can change it.
  // Objects opened before the failing one stay open until destroy or another init.
  auto failed = [&](const char* what) {
    log.write(what, static_cast<unsigned long>(platform::lastError()));
    log.write("kstCapture: init Exit - failure\n");
    return kCaptureFatal;
  };
  frameMapping = named.openMapping(setUp.mappingName, platform::MappingAccess::readWrite);
  if (!frameMapping) return failed("OpenFileMapping Failed :%lu\n");
  frameMutex = named.openMutex(setUp.mutexName);
  if (!frameMutex) return failed("OpenMutex Failed :%lu\n");
  firstWriteEvent = named.openEvent(setUp.eventName);
  if (!firstWriteEvent) return failed("OpenEvent Failed :%lu\n");

  bool magnifier = true;
  // The default is set again on failure because the getter was handed the variable and may have
  // changed it.
  if (!appParams || !appParams->getMagnifierCaptureEnabled(&magnifier)) {
    magnifier = true;
    log.write("GetMagnifierCaptureEnabled failed\n");
  }
  log.write("MagnifierCaptureEnabled = %d\n", magnifier ? 1 : 0);
  magnifierDisabled = !magnifier;
  log.write("kstCapture: init Exit - success\n");
  return kCaptureDone;
}

void kstCapture::fillExcludedClasses() {
  // isExcludedWindowClass compares these names whole and with case, so a class that merely starts
  // with one of them is not excluded.
  excludedClasses = {"MSO_BORDEREFFECT_WINDOW_CLASS", "Sticky_Notes_Note_Adornment", "Sticky_Notes_Top_Window",
                     "KSTBorder", "KSTPresenterWidget"};
}

// Answers 0 on success and 1 on failure. After a failed open the view object stays in place, so a
// non-null appParams alone does not mean that the block was opened.
int kstCapture::initAppParams(const std::string& name) {
  CaptureLog& log = captureLog();
  if (name.empty()) {
    log.write("kstCapture: invalid app params shared data id\n");
    return 1;
  }
  appParams = std::make_unique<AppParamsView>();
  if (!appParams->open(name)) {
    log.write("kstCapture: no memory available or app capture params failed to initialise\n");
    return 1;
  }
  // An unreadable info bar switch is logged but does not fail the set-up.
  if (!appParams->getInfoBarEnabled(&infoBarEnabled)) log.write("Error in retrieving infoBarEnabled status");
  return 0;
}

// Can run again on an object already destroyed: appParams is tested first, and resetting empty
// pointers or clearing empty maps does nothing. The hooks are not touched here; a class that
// installs them has to remove them.
void kstCapture::destroy() {
  captureLog().write("kstCapture: destroy Enter\n");
  if (appParams) appParams->close();
  appParams.reset();
  frameMapping.reset();
  frameMutex.reset();
  firstWriteEvent.reset();
  monitors = {};
  parentProcess.close();
  targetProcess.close();
  visibleExcludedWindows.clear();
  relatedPids.clear();
  captureLog().write("kstCapture: destroy Exit\n");
}

// The class is tried before the title. A hidden window found by class does not end the search, as
// the title may lead to another one that is visible.
platform::HWND kstCapture::findPresenterWidget() {
  platform::HWND widget = platform::FindWindow("KSTPresenterWidget", nullptr);
  if (widget && platform::IsWindowVisible(widget)) return widget;
  widget = platform::FindWindow(nullptr, "KSTPresenterWidget");
  if (widget && platform::IsWindowVisible(widget)) return widget;
  return 0;
}

// Id 0 answers a visible window or 0, while id 1 answers the info bar even when it is hidden.
platform::HWND kstCapture::GetKstWindowHandle(int windowId) {
  switch (windowId) {
    case 0:
      return findPresenterWidget();
    case 1:
      return platform::FindWindow("KSTSharingBorderInfoBar", nullptr);
    default:
      captureLog().write("kstCapture::GetKstWindowHandle: Handle requested for invalid kstwindowId %d",
                         windowId);
      return 0;
  }
}

// Leaves *rect untouched when it answers false. A monitor larger than the primary one is cut to
// the primary's size from its own top left corner: with a 1920x1080 primary, a 2560x1440 monitor
// at (1920, 0) gives {1920, 0, 3840, 1080}.
bool kstCapture::getCaptureRect(platform::RECT* rect) const {
  if (!rect || monitors.records.empty()) return false;
  const MonitorRecord* captured = nullptr;
  for (const MonitorRecord& record : monitors.records) {
    if (record.monitor == captureMonitor) captured = &record;
  }
  if (!captured || monitors.primaryIndex < 0 ||
      static_cast<std::size_t>(monitors.primaryIndex) >= monitors.records.size()) {
    return false;
  }
  const platform::RECT& primary = monitors.records[static_cast<std::size_t>(monitors.primaryIndex)].rect;
  const platform::RECT& own = captured->rect;
  const int primaryWidth = primary.right - primary.left, primaryHeight = primary.bottom - primary.top;
  const bool isPrimary = captured == &monitors.records[static_cast<std::size_t>(monitors.primaryIndex)];
  if (isPrimary || (own.right - own.left <= primaryWidth && own.bottom - own.top <= primaryHeight)) {
    *rect = own;
  } else {
    *rect = {own.left, own.top, own.left + primaryWidth, own.top + primaryHeight};
  }
  return true;
}

// Entries are added but not removed, and *found is not set back to false, so the caller prepares
// both. The count test also covers a window that two rows of the table find, such as the presenter
// widget by class and by title.
std::size_t kstCapture::collectVisibleExcludedWindows(std::map<platform::HWND, int>& windows, bool* found) {
  const auto table = infoBarEnabled ? std::span<const KstWindowName>(kInfoBarWindows)
                                    : std::span<const KstWindowName>(kAllPluginWindows);
  for (const KstWindowName& name : table) {
    const platform::HWND w = platform::FindWindow(name.className, name.title);
    if (!w || !platform::IsWindowVisible(w) || windows.count(w) != 0) continue;
    windows[w] = 1;
    if (found) *found = true;
  }
  return windows.size();
}

bool kstCapture::isExcludedWindowClass(platform::HWND window) {
  std::string name = platform::GetClassName(window);
  // Cuts the name to 1023 bytes, what a buffer of 1024 holds beside its terminator.
  if (name.size() >= kMaxClassNameBytes) name.resize(kMaxClassNameBytes - 1);
  return excludedClasses.count(name) != 0;
}

namespace {

// The parent of another client's window: its parent on the display when that is a top-level
// window (neither the root nor a window manager's frame, which hold top-level windows themselves).
platform::HWND parentOnDisplay(platform::HWND window) {
  const platform::HWND up = platform::GetAncestor(window, platform::GA_PARENT);
  bool topLevel = false;
  if (up)
    platform::EnumWindows([&](platform::HWND w) {
      // The enumeration stops at the match, so topLevel stays true; without a match the last
      // comparison leaves it false.
      topLevel = w == up;
      return !topLevel;
    });
  return topLevel ? up : 0;
}

}  // namespace

// Answers 0 for a core window when no parent can be found and no frame is known yet, so callers
// have to test the result. The first frame found is remembered and passed to the hook library
// once; it then stands in for core windows whose parent cannot be found.
platform::HWND kstCapture::isCoreWindowChild(platform::HWND window) {
  if (platform::GetClassName(window) != "Windows.UI.Core.CoreWindow") return window;
  platform::HWND parent = platform::GetParent(window);
  if (!parent) parent = parentOnDisplay(window);
  if (!parent) return frameWindow;
  if (!frameWindow) {
    frameWindow = parent;
    hookLibrary->setFrameWindow(parent);
  }
  return parent;
}

// The window is clipped to the monitor and must then equal it. On a monitor of {0, 0, 1920, 1080},
// a window at {-8, -8, 1928, 1088} clips to the full monitor and counts, while one ending at 1040
// leaves a strip free and does not. Windows of the target process never count.
bool kstCapture::isForegroundOverlapping(const platform::MONITORINFO& monitor) {
  if (!win8) return false;
  const platform::HWND foreground = platform::GetForegroundWindow();
  if (!foreground || platform::MonitorFromWindow(foreground, platform::MONITOR_DEFAULTTONEAREST) != captureMonitor)
    return false;
  platform::DWORD pid = 0;
  platform::GetWindowThreadProcessId(foreground, &pid);
  if (pid == targetPid) return false;
  platform::RECT rect;
  if (!platform::GetWindowRect(foreground, &rect)) {
    captureLog().write("Failed to get window rect of foreground window: %d\n", static_cast<int>(platform::lastError()));
    return false;
  }
  const platform::RECT& m = monitor.rcMonitor;
  const platform::RECT shared{std::max(rect.left, m.left), std::max(rect.top, m.top), std::min(rect.right, m.right),
                              std::min(rect.bottom, m.bottom)};
  if (shared.left >= shared.right || shared.top >= shared.bottom) {
    captureLog().write("Failed to get intersection, so show the application.\n");
    return false;
  }
  if (shared != m) return false;
  captureLog().write("Metri mode is on top of our capture application\n");
  return true;
}

// Hidden windows are included too. One that two rows of the table find is added twice, which
// leaves the union unchanged.
WindowRegion kstCapture::getExcludedWindowsRegion() {
  WindowRegion region;
  for (const KstWindowName& name : kAllPluginWindows) {
    platform::RECT rect;
    const platform::HWND w = platform::FindWindow(name.className, name.title);
    if (w && platform::GetWindowRect(w, &rect)) region.push_back(rect);
  }
  return region;
}

// In global hook mode the target process is not looked at and its acknowledgement is left as it
// is.
void kstCapture::installTargetHooks() {
  CaptureLog& log = captureLog();
  if (!globalHookMode) {
    if (targetProcess.isOpen()) {
      // A console window needs no acknowledgement.
      hookLibrary->setAcknowledged(targetProcess.getImageName().find("cmd.exe") != std::string::npos);
    } else {
      log.write("KSTAppCapture: Failed to Open process, system error = %d", static_cast<int>(platform::lastError()));
    }
  }
  // The flags and the process list go to the library before installHooks, so that they are in
  // place when the hooks are installed.
  hookLibrary->setWin8Flag(win8);
  hookLibrary->setWin10Flag(win10);
  hookLibrary->setGlobalHookMode(globalHookMode);
  collectTargetProcessIds();
  if (!hookLibrary->installHooks()) {
    log.write("KSTAppCapture: installing Hook into the target Process Failed");
    hookLibrary->setAcknowledged(true);  // so that capture is not held back
  }
}

// Hands over relatedPids as it stands at the moment of the call; ids added afterwards need another
// call. The target's own id travels separately, and collectRelatedProcesses keeps it out of the
// map.
void kstCapture::collectTargetProcessIds() {
  std::vector<std::uint32_t> pids;
  pids.reserve(relatedPids.size());
  for (const auto& [pid, flag] : relatedPids) pids.push_back(pid);
  hookLibrary->setTargetProcessList(targetPid, pids.data(), static_cast<std::uint32_t>(pids.size()));
}

// The path is lowered first, so "POWERPNT.EXE" matches as well. For other programs relatedPids is
// not filled here.
void kstCapture::enableMultiProcess() {
  const std::string path = lower(targetProcess.getImageName());
  if (path.find("powerpnt.exe") == std::string::npos && path.find("iexplore.exe") == std::string::npos) return;
  captureLog().write("Enabled multi process processing for process: %s\n", targetProcess.getImageName().c_str());
  collectRelatedProcesses();
}

// Adds to relatedPids without clearing it. A process that ended since the snapshot fails to open,
// has an empty file name and is therefore not related.
void kstCapture::collectRelatedProcesses() {
  for (const std::uint32_t pid : platform::processes().runningProcessIds()) {
    if (pid == targetPid) continue;
    KstProcess candidate;
    candidate.open(pid, true);  // processes come and go while the snapshot is walked
    if (isRelatedProcess(targetProcess, candidate)) relatedPids[pid] = 1;
  }
}

// Mechanisms 2 and 3 fall back to kstAppCapture2 when duplication is not allowed: (3, true) gives
// kstDupMagScreenCapture2 and (3, false) gives kstAppCapture2. Mechanism 4 is chosen whatever
// useDuplication says, and unknown numbers end at kstAppCapture2.
CaptureClass captureClassFor(int feature, bool useDuplication) {
  if (feature == kFeatureDuplicationScreenWidget && useDuplication) return CaptureClass::kstDupMagScreenCapture2;
  if (feature == kFeatureDuplicationScreen && useDuplication) return CaptureClass::kstDupMagScreenCapture;
  if (feature == kFeatureDuplicationApp) return CaptureClass::kstDupMagAppCapture;
  return CaptureClass::kstAppCapture2;
}

}  // namespace kst::appcapture
