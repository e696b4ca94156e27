#include "kstAppCapture/program/kstCapture.h"

#include "kstAppCapture/program/CaptureLog.h"
#include "platform/LastError.h"
#include "platform/window/Window.h"

namespace kst::appcapture {

kstCapture::kstCapture() : hookLibrary(getKStAppCaptureHandle()) {}

kstCapture::~kstCapture() {
  captureLog().write("~kstCapture\n");
}

std::vector<platform::MONITORINFO> kstCapture::enumerateMonitors() {
  return platform::EnumDisplayMonitors();
}

int kstCapture::init(const CaptureSetUp& setUp) {
  CaptureLog& log = captureLog();
  log.write("kstCapture: init Enter\n");
  targetPid = setUp.targetPid;
  parentPid = setUp.parentPid;
  window = setUp.window;
  captureMonitor = 0;
  scaleX = static_cast<float>(setUp.dpiX / 96.0);
  scaleY = static_cast<float>(setUp.dpiY / 96.0);
  excludedClasses = {"MSO_BORDEREFFECT_WINDOW_CLASS", "Sticky_Notes_Note_Adornment",
                     "Sticky_Notes_Top_Window", "KSTBorder", "KSTPresenterWidget"};

  monitors = {};
  for (const platform::MONITORINFO& info : enumerateMonitors()) {
    log.write("Monitor info: rect: %d %d %d %d\n", info.rcMonitor.left, info.rcMonitor.top,
              info.rcMonitor.right, info.rcMonitor.bottom);
    if (info.dwFlags & platform::MONITORINFOF_PRIMARY)
      monitors.primaryIndex = static_cast<int>(monitors.records.size());
    monitors.records.push_back({info.handle, info.rcMonitor, info.rcMonitor.right - info.rcMonitor.left,
                                info.rcMonitor.bottom - info.rcMonitor.top});
  }
  if (setUp.monitorIndex < 0 || static_cast<std::size_t>(setUp.monitorIndex) >= monitors.records.size()) {
    log.write("m_capture_monitor not initialised properly, let's try again after some time\n");
    return kCaptureSetUpLater;
  }
  const MonitorRecord& chosen = monitors.records[static_cast<std::size_t>(setUp.monitorIndex)];
  captureMonitor = chosen.monitor;
  captureMonitorRect = chosen.rect;
  frameInterval = setUp.fps > 0 ? 1000u / static_cast<std::uint32_t>(setUp.fps) : 0;

  platform::NamedObjects& named = platform::namedObjects();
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
  if (!appParams || !appParams->getMagnifierCaptureEnabled(&magnifier)) {
    magnifier = true;
    log.write("GetMagnifierCaptureEnabled failed\n");
  }
  log.write("MagnifierCaptureEnabled = %d\n", magnifier ? 1 : 0);
  magnifierDisabled = !magnifier;
  log.write("kstCapture: init Exit - success\n");
  return kCaptureDone;
}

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
  if (!appParams->getInfoBarEnabled(&infoBarEnabled)) log.write("Error in retrieving infoBarEnabled status");
  return 0;
}

void kstCapture::destroy() {
  captureLog().write("kstCapture: destroy Enter\n");
  if (appParams) appParams->close();
  appParams.reset();
  frameMapping.reset();
  frameMutex.reset();
  firstWriteEvent.reset();
  monitors = {};
  visibleExcludedWindows.clear();
  relatedPids.clear();
  captureLog().write("kstCapture: destroy Exit\n");
}

platform::HWND kstCapture::findPresenterWidget() {
  platform::HWND widget = platform::FindWindow("KSTPresenterWidget", nullptr);
  if (widget && platform::IsWindowVisible(widget)) return widget;
  widget = platform::FindWindow(nullptr, "KSTPresenterWidget");
  if (widget && platform::IsWindowVisible(widget)) return widget;
  return 0;
}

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

}  // namespace kst::appcapture
