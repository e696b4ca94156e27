// The plug-in's side of the capture program: creates the four named objects of a launch (frame
// mapping, frame mutex, first-write event, 12-byte parameters block), starts the program with
// their names on its command line, reads its frames under the frame mutex, asks it to quit and
// relaunches it after abrupt ends, at most twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/AppCaptureContract.h"
#include "platform/named/NamedObjects.h"
#include "platform/process/Processes.h"

namespace kst::video {

inline constexpr const char* kAppCaptureProgram = "kstAppCapture64";
constexpr int kAppCaptureQuitTimeoutMs = 2000;
constexpr int kFrameWaitMs = 500;
constexpr int kMaxRelaunches = 2;
constexpr int kAppCaptureLegacyWanted = appcapture::kExitLegacyWanted;

struct AppCaptureSettings {
  std::string pluginFolder;
  std::string programFile = kAppCaptureProgram;
  std::string logsFolder;
  std::uint32_t targetPid = 0;  // 0: a monitor
  int feature = 2;              // requested AppCaptureFeature
  int monitorIndex = 0;
  int fps = 5;
  int dpiAware = 0;
  int dpiX = 96;
  int dpiY = 96;
  bool globalHookMode = false;
  bool infoBarEnabled = false;
  bool mouseCaptureEnabled = false;
};

enum class FrameRead { copied, noNewFrame, programEnded, legacyWanted };

// The folder of the newest installed version: of the sub-keys of "HKCU\Software\Kestrin" whose
// "Uninstall" value is a version "a.b.c.d", the highest version's, as
// <roaming data>/Kestrin/<sub-key>/<version>. Empty when there is none or no data folder.
std::string readInstallDirectory();

class AppCaptureLauncher {
 public:
  using Log = std::function<void(const std::string&)>;
  AppCaptureLauncher(AppCaptureSettings settings, Log log);
  ~AppCaptureLauncher();

  // Does work only at the first call, after a granted relaunch or when the size changed.
  // False only when both start attempts failed.
  bool launchAppCapture(int width, int height);
  // The two reads answer the program's numbers: duplication 0 copied, 2 no new frame;
  // application 0 copied, 1 no new frame; both -1 when the program ended abruptly (a relaunch
  // is asked for when one is left) and -2 when it wants legacy capture.
  int readDuplicationFrame(std::span<std::uint8_t> out);
  int readApplicationFrame(std::span<std::uint8_t> out);
  FrameRead readFrame(std::span<std::uint8_t> out);
  // Sends the quit message to this process's program and closes the objects.
  void stopCapture();

  int relaunchCount() const { return relaunchCount_; }
  bool programRunning() const { return process_ != nullptr; }
  platform::Process* process() { return process_.get(); }
  // The program of the launch before, once it was stopped or seen ended.
  platform::Process* previousProcess() { return previousProcess_.get(); }
  // Names of the current launch: mapping, mutex, event, parameters.
  std::string objectNames() const;
  std::string lastCommandLine() const { return commandLine_; }
  // The parameters block of the current launch; null before it.
  platform::SharedMapping* parameters() { return params_.get(); }

 private:
  bool createObjects();
  void closeObjects();
  bool startProgram();
  std::string switchPart() const;

  AppCaptureSettings settings_;
  Log log_;
  int width_ = 0, height_ = 0;
  bool haveFrameBuffer_ = false;
  bool relaunchRequested_ = false;
  int relaunchCount_ = 0;
  bool magnifierAllowed_ = true;
  std::unique_ptr<platform::SharedMapping> frame_, params_;
  std::unique_ptr<platform::SharedMutex> mutex_;
  std::unique_ptr<platform::SharedEvent> event_;
  std::unique_ptr<platform::Process> process_;
  std::unique_ptr<platform::Process> previousProcess_;
  std::string commandLine_;
};

}  // namespace kst::video
