/*
 * Runs the capture process from its command line to its exit code. In hook-only mode it installs
 * the hooks and polls until the parent ends; otherwise it creates a capture object and drives it
 * from one loop that also pumps window messages. Each pass of that loop either retries init or
 * takes one frame, and the result decides whether to go on, set up again, switch to the GDI
 * mechanism or stop. The shared parameters have to be initialised before init, and again after a
 * destroy or a change of object.
 */
#include "kstAppCapture/program/kstAppCaptureMain.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "kstAppCapture/program/AppCaptureArgs.h"
#include "kstAppCapture/program/Backoff.h"
#include "kstAppCapture/program/CaptureLog.h"
#include "kstAppCapture/program/kstAppCapture2.h"
#include "kstAppCapture/program/kstDupMagAppCapture.h"
#include "kstAppCapture/program/kstDupMagScreenCapture.h"
#include "kstAppCapture/program/kstDupMagScreenCapture2.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/process/Processes.h"
#include "platform/window/Window.h"

namespace kst::appcapture {
namespace {

namespace pw = platform;

constexpr int kHookOnlyPollMs = 200;
// Upper limit on the pause after a pass without a frame, so that a low frame rate does not delay
// the next attempt.
constexpr int kNothingCapturedMaxSleepMs = 50;

pw::UINT gQuitMessage = 0;

pw::LRESULT kstAppCaptureWndProc(pw::HWND window, pw::UINT message, pw::WPARAM wParam, pw::LPARAM lParam) {
  // The id stays 0 until kstAppCaptureMain registers the message; the test for 0 keeps an ordinary
  // message 0 from ending the program.
  if (gQuitMessage != 0 && message == gQuitMessage) {
    captureLog().write("Received Quit Exit\n");
    pw::PostQuitMessage(0);
    return 0;
  }
  if (message == pw::WM_DESTROY) {
    captureLog().write("Received wm_destroy Exit\n");
    pw::PostQuitMessage(0);
    return 0;
  }
  return pw::DefWindowProc(window, message, wParam, lParam);
}

bool initSharedAppParams(kstCapture& capture, bool globalHookMode, const std::string& paramsName) {
  if (capture.initAppParams(paramsName) == 0) {
    capture.globalHookMode = globalHookMode;
    return true;
  }
  captureLog().write("Failed to initialise shared app params data!\n");
  return false;
}

// Cuts the name to kSharedNameLength - 1 units so the terminator always fits. The cast to unsigned
// char avoids sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
void copyName(char16_t (&to)[kSharedNameLength], const std::string& from) {
  std::size_t n = 0;
  for (; n + 1 < kSharedNameLength && n < from.size(); ++n) to[n] = static_cast<unsigned char>(from[n]);
  to[n] = u'\0';
}

std::string narrowName(const char16_t* name) {
  std::string text;
  for (std::size_t i = 0; i < kSharedNameLength && name[i] != u'\0'; ++i) text += static_cast<char>(name[i]);
  return text;
}

// Starts the hook-only copy of this program; it ends by itself once this process ended.
void LaunchAppCapture32(const SharedNames& names, int feature, int monitorIndex,
                        const std::string& logFolder) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string program = (self.parent_path() / "kstAppCapture64").string();
  char line[pw::kMaxCommandLine + 64];
  // The /p value is this process's own id, because the copy has to end with this process and not
  // with the parent that started it.
  const int length = std::snprintf(
      line, sizeof line, "\"%s\" /h:1 /n:%s /m:%s /c:%d /p:%ld /i:%u /l:\"%s\"", program.c_str(),
      narrowName(names.mappingName).c_str(), narrowName(names.mutexName).c_str(), feature,
      static_cast<long>(::getpid()), static_cast<unsigned>(monitorIndex), logFolder.c_str());
  // Static, so the process object outlives this call.
  static std::unique_ptr<pw::Process> hookOnlyCopy;
  // snprintf returns the length the whole text needs, so a cut command line is recognised here and
  // not started. A failed start is only logged, and the capture goes on without the copy.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line)
    hookOnlyCopy = pw::processes().start(line);
  if (!hookOnlyCopy) {
    captureLog().write("LaunchAppCapture32 failed with error = %ld, args = %s\n",
                       static_cast<long>(pw::lastError()), line);
  }
}

// An end before the loop: the log is closed first, so that the window's WM_DESTROY line is not
// taken for a quit.
int endEarly(CaptureLog& log, pw::HWND window) {
  log.close();
  if (window) pw::DestroyWindow(window);
  return kExitFailed;
}

// The process's elevation in the log: root is the elevated ("high") case; there is no lowered one.
void logProcessIntegrityLevel() {
  captureLog().write(::geteuid() == 0 ? "High Integrity Process\n" : "Medium Process\n");
}

// One successful set-up is enough for kExitCaptured, even if a later capture ended with
// kCaptureFatal. The last result counts only when no set-up ever succeeded.
int exitCodeOf(bool setUpSucceeded, int lastResult) {
  if (setUpSucceeded) return kExitCaptured;
  return lastResult == kCaptureMechanismUnusable ? kExitLegacyWanted : kExitFailed;
}

}  // namespace

std::unique_ptr<kstCapture> createCaptureObject(int feature, bool useDuplication) {
  switch (captureClassFor(feature, useDuplication)) {
    case CaptureClass::kstDupMagScreenCapture:
      return std::make_unique<kstDupMagScreenCapture>();
    case CaptureClass::kstDupMagScreenCapture2:
      return std::make_unique<kstDupMagScreenCapture2>();
    case CaptureClass::kstDupMagAppCapture:
      return std::make_unique<kstDupMagAppCapture>();
    case CaptureClass::kstAppCapture2:
      break;
  }
  return std::make_unique<kstAppCapture2>();
}

// kstAppCaptureMain sleeps and creates capture objects only through these two functions, so a
// caller can replace both.
AppCaptureEnvironment systemEnvironment() {
  return {[](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, createCaptureObject};
}

int kstAppCaptureMain(const std::vector<std::string>& words, const AppCaptureEnvironment& environment) {
  gQuitMessage = pw::RegisterWindowMessage(kQuitMessageName);
  const AppCaptureArgs args = parseAppCaptureArgs(words);
  int feature = args.feature;
  CaptureLog& log = captureLog();
  if (args.logFolder) log.open(*args.logFolder);
  log.write("kstAppCapture Enter, requested feature: %d\n", feature);
  if (!hasRequiredArgs(args)) {
    log.write("Command line Param Error!! \n");
    return endEarly(log, 0);
  }

  const std::string parentText = std::to_string(args.parentPid);
  pw::WNDCLASS windowClass;
  windowClass.style = pw::CS_HREDRAW | pw::CS_VREDRAW;
  windowClass.lpfnWndProc = kstAppCaptureWndProc;
  windowClass.lpszClassName = parentText;
  pw::RegisterClass(windowClass);

  const std::vector<pw::MONITORINFO> monitorList = pw::EnumDisplayMonitors();
  pw::MONITORINFO chosen;
  // An index outside the list falls back to the first monitor: index 3 with two monitors selects
  // entry 0. The set-up below still receives the index as given.
  if (!monitorList.empty()) {
    const bool inRange =
        args.monitorIndex >= 0 && static_cast<std::size_t>(args.monitorIndex) < monitorList.size();
    chosen = monitorList[inRange ? static_cast<std::size_t>(args.monitorIndex) : 0];
  }
  const int width = std::abs(chosen.rcMonitor.right - chosen.rcMonitor.left);
  const int height = std::abs(chosen.rcMonitor.bottom - chosen.rcMonitor.top);
  const pw::HWND window = pw::CreateWindowEx(pw::WS_EX_LAYERED | pw::WS_EX_TRANSPARENT | pw::WS_EX_TOPMOST,
                                             parentText, parentText, pw::WS_POPUP | pw::WS_CLIPCHILDREN, 0, 0,
                                             std::max(width, 1), std::max(height, 1), 0, nullptr);
  if (!window) {
    log.write("CreateWindowEx Failed: %d\n", static_cast<int>(pw::lastError()));
    return endEarly(log, window);
  }
  pw::SetLayeredWindowAttributes(window, 0, 255, pw::LWA_ALPHA);

  IKstAppCaptureDll* hookLibrary = getKStAppCaptureHandle();
  std::unique_ptr<kstCapture> capture;
  std::unique_ptr<pw::Process> parent;
  if (args.hookOnly) {
    log.write("Global hook is always enabled in Win App Capture Hook only mode\n");
    SharedNames names{};
    copyName(names.mappingName, args.mappingName.value_or(""));
    copyName(names.mutexName, args.mutexName.value_or(""));
    const bool global = true;
    hookLibrary->setSharedNames(&names, &global, chosen.handle);
    hookLibrary->installHooks();
    parent = pw::processes().open(args.parentPid);
  } else {
    parent = pw::processes().open(args.parentPid);
    capture = environment.createCapture(feature, args.useDuplication);
    if (!capture) {
      log.write("Failed to create capture module, low memory");
      return endEarly(log, window);
    }
    if (!initSharedAppParams(*capture, args.globalHookMode, args.paramsName.value_or(""))) {
      log.write("Failed to initialise app capture");
      // The capture object is destroyed while the window it may have been tied to still exists;
      // endEarly removes the window afterwards.
      capture->destroy();
      return endEarly(log, window);
    }
    if (args.globalHookMode) {
      log.write("Global hook is enabled in Win App Capture\n");
      hookLibrary->openStateBlock(0);
      hookLibrary->setSharedNames(nullptr, nullptr, chosen.handle);
      log.write("Launching 64 bit App capture in hook only mode\n");
      SharedNames names{};
      // The copy receives the names the hook library reports, not the ones from this command line,
      // so the state block is opened before they are read.
      hookLibrary->getSharedNames(&names, nullptr, nullptr);
      LaunchAppCapture32(names, feature, args.monitorIndex, args.logFolder.value_or(""));
    } else {
      log.write("Global hook is not enabled in Win App Capture\n");
    }
    log.write(
        "init Object Name :%.131s Mutex Name :%.131s Capture AppId :%d Parent AppId :%d Capture Fps :%d "
        "DpiAware :%d Event Name: %.131s Monitor Index: %d\n",
        args.mappingName->c_str(), args.mutexName->c_str(), static_cast<int>(args.targetPid),
        static_cast<int>(args.parentPid), args.fps, args.dpiAware, args.eventName->c_str(),
        args.monitorIndex);
    logProcessIntegrityLevel();
  }

  const CaptureSetUp setUp{args.mappingName.value_or(""),
                           args.mutexName.value_or(""),
                           args.targetPid,
                           args.parentPid,
                           args.fps,
                           args.monitorIndex,
                           args.dpiAware,
                           args.eventName.value_or(""),
                           window,
                           args.dpiX,
                           args.dpiY};
  // 30 frames per second give 33 ms. A rate of zero or less, or above 1000, gives 0 and thus no
  // pacing.
  const std::uint32_t frameIntervalMs = args.fps > 0 ? 1000u / static_cast<std::uint32_t>(args.fps) : 0;
  Backoff backoff(environment.sleep);
  bool setUpPending = true;
  bool setUpSucceeded = false;
  int lastResult = kCaptureDone;
  pw::MSG message;
  for (;;) {
    if (message.message == pw::WM_QUIT) break;
    // Takes at most one message per pass, so a busy queue cannot hold up the capture. The quit
    // message only posts WM_QUIT, which a later pass fetches, so another frame may be taken in
    // between.
    if (pw::PeekMessage(&message, 0, 0, 0, pw::PM_REMOVE)) {
      pw::TranslateMessage(&message);
      pw::DispatchMessage(&message);
      if (message.message == pw::WM_QUIT) break;
    }
    if (args.hookOnly) {
      environment.sleep(kHookOnlyPollMs);
      // A parent that could not be opened, or whose exit code cannot be read, counts as ended.
      if (!parent || parent->exitCode().value_or(0) != pw::kStillActive) break;
      continue;
    }
    int result;
    if (setUpPending) {
      result = capture->init(setUp);
      if (result == kCaptureFatal) {
        log.write("init Failed!!\n");
        lastResult = result;
        break;
      }
      if (result == kCaptureDone) {
        setUpPending = false;
        setUpSucceeded = true;
      }
    } else {
      const std::int64_t start = pw::clock().monotonicMs();
      result = capture->capture();
      if (result == kCaptureFatal) {
        lastResult = result;
        break;
      }
      // The time spent capturing is taken off the interval: at 33 ms, a 12 ms capture leaves 21
      // ms, and a 40 ms one leaves -7, so the next starts at once.
      const std::int64_t left =
          static_cast<std::int64_t>(frameIntervalMs) - (pw::clock().monotonicMs() - start);
      // At 5 frames per second a 10 ms attempt leaves 190 ms, which is cut to 50 when nothing was
      // captured.
      const std::int64_t pause =
          result == kCaptureNothing ? std::min<std::int64_t>(left, kNothingCapturedMaxSleepMs) : left;
      if (pause > 0) environment.sleep(static_cast<int>(pause));
    }
    lastResult = result;
    // Both init and capture can lead here. The object is kept but torn down, so its parameters are
    // initialised again before the next init.
    if (result == kCaptureSetUpLater) {
      capture->destroy();
      setUpPending = true;
      // Only a capture notices its parent's end: a set-up retried for ever (its monitor gone
      // with the parent's display) would outlive the parent by as long.
      if (!parent || parent->exitCode().value_or(0) != pw::kStillActive) {
        log.write("Parent process died, so return failure\n");
        lastResult = kCaptureFatal;
        break;
      }
      backoff.backoffSleep();
      if (!initSharedAppParams(*capture, args.globalHookMode, args.paramsName.value_or(""))) {
        log.write("Failed to initialise app capture during magnifier switch");
        break;
      }
    } else if (result == kCaptureMechanismUnusable) {
      // These two features are not replaced inside this process. If no set-up has succeeded, the
      // exit code becomes kExitLegacyWanted and the choice passes to the caller.
      if (feature == kFeatureDuplicationScreen || feature == kFeatureDuplicationScreenWidget) {
        log.write("Screen capture failed, need to switch to legacy capture mechanisms, current feature: %d!",
                  feature);
        break;
      }
      // The old object is released before its successor is created, so the two never hold their
      // resources at the same time.
      capture.reset();
      feature = kFeatureGdiApp;
      capture = environment.createCapture(feature, args.useDuplication);
      if (!capture) {
        log.write("No memory!");
        return endEarly(log, window);
      }
      // On failure lastResult is still kCaptureMechanismUnusable, so the exit code is
      // kExitLegacyWanted unless an earlier set-up succeeded.
      if (!initSharedAppParams(*capture, args.globalHookMode, args.paramsName.value_or(""))) {
        log.write("Failed to initialise app capture during magnifier switch");
        break;
      }
      setUpPending = true;
    }
  }

  if (args.hookOnly) {
    hookLibrary->removeHooks();
  } else if (capture) {
    // destroy() must tolerate a repeated call: when the parent died during a set-up retry, the
    // loop has already called it on this object.
    capture->destroy();
    capture.reset();
  }
  const int code = exitCodeOf(setUpSucceeded, lastResult);
  log.write("kstAppCapture exit code: %d\n", code);
  log.close();
  return code;
}

}  // namespace kst::appcapture
