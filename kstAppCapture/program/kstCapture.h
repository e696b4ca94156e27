// Base of every capture object: opens the plug-in's frame mapping, frame mutex, first-write
// event and parameters block by the names it was given, picks the monitor and knows the
// processes and the plug-in's own windows that stay out of the picture.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kstAppCapture/dll/KstAppCaptureDll.h"
#include "kstAppCapture/program/AppParamsView.h"
#include "platform/monitors/Monitors.h"
#include "platform/named/NamedObjects.h"

namespace kst::appcapture {

// Results of init and capture.
enum CaptureResult : int {
  kCaptureDone = 0,
  kCaptureFatal = 1,
  kCaptureSetUpLater = 2,
  kCaptureNoNewFrame = 3,
  kCaptureNoUpdates = 4,
  kCaptureNothing = 8,
  kCaptureMechanismUnusable = 9,
};

// The requested and delivered mechanism (AppCaptureFeature).
enum AppCaptureFeature : int {
  kFeatureGdiApp = 1,
  kFeatureDuplicationScreen = 2,
  kFeatureDuplicationScreenWidget = 3,
  kFeatureDuplicationApp = 4,
};

struct MonitorRecord {
  platform::HMONITOR monitor = 0;
  platform::RECT rect;
  int largestWidth = 0;
  int largestHeight = 0;
};

struct MonitorList {
  std::vector<MonitorRecord> records;
  int primaryIndex = 0;
};

struct CaptureSetUp {
  std::string mappingName;
  std::string mutexName;
  std::uint32_t targetPid = 0;
  std::uint32_t parentPid = 0;
  int fps = 0;
  int monitorIndex = 0;
  int dpiAware = 0;
  std::string eventName;
  platform::HWND window = 0;
  int dpiX = 96;
  int dpiY = 96;
};

class kstCapture {
 public:
  kstCapture();
  virtual ~kstCapture();
  virtual int init(const CaptureSetUp& setUp);
  virtual void destroy();
  virtual int capture() = 0;
  virtual std::uint32_t getFrameInterval() { return frameInterval; }

  int initAppParams(const std::string& name);
  platform::HWND GetKstWindowHandle(int windowId);
  platform::HWND findPresenterWidget();
  bool getCaptureRect(platform::RECT* rect) const;

  bool globalHookMode = false;
  bool infoBarEnabled = false;
  bool magnifierDisabled = false;

 protected:
  // The display's monitors in enumeration order; tests give their own.
  virtual std::vector<platform::MONITORINFO> enumerateMonitors();

  std::unique_ptr<platform::SharedMapping> frameMapping;
  std::unique_ptr<platform::SharedMutex> frameMutex;
  std::unique_ptr<platform::SharedEvent> firstWriteEvent;
  platform::HMONITOR captureMonitor = 0;
  std::uint32_t frameInterval = 0;
  std::uint32_t targetPid = 0;
  std::uint32_t parentPid = 0;
  platform::HWND window = 0;
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  platform::RECT captureMonitorRect;
  MonitorList monitors;
  IKstAppCaptureDll* hookLibrary;
  bool lastFrameCaptured = true;
  std::map<platform::HWND, int> visibleExcludedWindows;
  std::map<std::uint32_t, int> relatedPids;
  std::set<std::string> excludedClasses;
  std::unique_ptr<AppParamsView> appParams;
};

// The capture object every mechanism maps to until the mechanisms themselves exist: it sets up
// like any capture and captures nothing.
class kstBaseOnlyCapture final : public kstCapture {
 public:
  int capture() override { return kCaptureNothing; }
};

}  // namespace kst::appcapture
