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
#include "platform/process/Processes.h"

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

// A process the capture knows by id: the plug-in's (parent) or the captured application's
// (target). Opened for queries only; the image path is read once and kept.
class KstProcess {
 public:
  // Logs when the process cannot be opened (unless quiet); the object then answers as a dead
  // process.
  void open(std::uint32_t pid, bool quiet = false);
  void close();
  std::uint32_t id() const { return pid_; }
  bool isOpen() const { return process_ != nullptr; }
  bool isAlive();
  // Full path of the program file; empty when it cannot be read.
  const std::string& getImageName();
  // The file name part of the image path (after the last '/' or '\\'); empty without a separator.
  const std::string& getFileName();

 private:
  std::uint32_t pid_ = 0;
  std::unique_ptr<platform::Process> process_;
  std::string imageName_, fileName_;
  bool fileNameRead_ = false;
};

// Processes captured together: same program file name, character for character.
bool isRelatedProcess(KstProcess& a, KstProcess& b);

// A window table entry: class and title, nullptr matching any.
struct KstWindowName {
  const char* className;
  const char* title;
};

// The union of some window rectangles.
using WindowRegion = std::vector<platform::RECT>;

struct WindowEntry {
  platform::HWND window = 0;
  std::uint32_t processId = 0;
};

// The visible top-level windows with their processes, top-most first; the visible children of a
// store application's frame window ("ApplicationFrameWindow") come just before the frame.
std::vector<WindowEntry> collectVisibleWindows();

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

  // The plug-in's visible windows of the table in use (the info-bar table when the info bar is
  // on); new ones are added to the map and set *found. Answers the map's size.
  std::size_t collectVisibleExcludedWindows(std::map<platform::HWND, int>& windows, bool* found);
  bool isExcludedWindowClass(platform::HWND window);
  // A store application's core window stands for its frame (its parent); other windows for
  // themselves.
  platform::HWND isCoreWindowChild(platform::HWND window);
  // Whether a full-monitor window of another process is in front on the captured monitor.
  bool isForegroundOverlapping(const platform::MONITORINFO& monitor);
  // The rectangles of the plug-in's own windows.
  WindowRegion getExcludedWindowsRegion();
  void installTargetHooks();
  void collectTargetProcessIds();
  void enableMultiProcess();
  void collectRelatedProcesses();

  static bool isWindows8OrLater() { return true; }
  static bool isWindows10OrLater() { return true; }

  bool globalHookMode = false;
  bool infoBarEnabled = false;
  bool magnifierDisabled = false;

 protected:
  // The display's monitors in enumeration order; tests give their own.
  virtual std::vector<platform::MONITORINFO> enumerateMonitors();
  // Window classes that are never part of a captured application.
  void fillExcludedClasses();

  std::unique_ptr<platform::SharedMapping> frameMapping;
  std::unique_ptr<platform::SharedMutex> frameMutex;
  std::unique_ptr<platform::SharedEvent> firstWriteEvent;
  platform::HMONITOR captureMonitor = 0;
  std::uint32_t frameInterval = 0;
  bool win8 = false;
  bool win10 = false;
  platform::HWND frameWindow = 0;
  KstProcess parentProcess;
  KstProcess targetProcess;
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

// The capture class each mechanism maps to.
enum class CaptureClass {
  kstAppCapture2,           // 1: GDI application capture
  kstDupMagScreenCapture,   // 2: screen by duplication
  kstDupMagScreenCapture2,  // 3: screen by duplication with widget tracking
  kstDupMagAppCapture,      // 4: application by duplication
};

// Mechanism 3 and 2 need duplication allowed; everything else is the GDI capture.
CaptureClass captureClassFor(int feature, bool useDuplication);

}  // namespace kst::appcapture
