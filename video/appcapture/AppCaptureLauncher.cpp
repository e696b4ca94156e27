/*
 * Runs the screen capture in a separate program and copies its frames out of shared memory.
 * launchAppCapture stops the earlier program, creates freshly named objects and starts a program
 * that gets those names on its command line; the reads then check the exit code, wait for the
 * event and copy under the shared mutex. A read that finds an abrupt end only notes that a
 * relaunch is due, so the caller must call launchAppCapture again to get it. Apart from the
 * launcher, readInstallDirectory picks the newest installed version's folder.
 */
#include "video/appcapture/AppCaptureLauncher.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/KeyValueStore.h"
#include "platform/KnownFolders.h"
#include "platform/LastError.h"
#include "platform/window/Window.h"

namespace kst::video {
namespace {

std::string text(const char* format, unsigned value) {
  char line[256];
  std::snprintf(line, sizeof line, format, value);
  return line;
}

}  // namespace

AppCaptureLauncher::AppCaptureLauncher(AppCaptureSettings settings, Log log)
    : settings_(std::move(settings)), log_(std::move(log)) {}

AppCaptureLauncher::~AppCaptureLauncher() {
  // Sends no quit message, so call stopCapture first when the program should be asked to leave.
  closeObjects();
}

std::string AppCaptureLauncher::objectNames() const {
  // Empty too when a launch failed part way. After an abrupt end the old names remain, because
  // readFrame leaves the objects open until the next launch or stop.
  if (!frame_ || !mutex_ || !event_ || !params_) return {};
  return frame_->name() + " " + mutex_->name() + " " + event_->name() + " " + params_->name();
}

bool AppCaptureLauncher::launchAppCapture(int width, int height) {
  if (relaunchRequested_ || width != width_ || height != height_) {
    haveFrameBuffer_ = false;
    relaunchRequested_ = false;
  }
  if (haveFrameBuffer_) return true;
  // An empty size starts nothing and keeps width_ and height_, but the flag is already cleared:
  // after 8x4 and then 0x4, the next 8x4 call launches anew.
  if (width <= 0 || height <= 0) return true;
  // Set before the attempt, so a failed one is not repeated at each call; a changed size brings
  // the next try.
  haveFrameBuffer_ = true;
  width_ = width;
  height_ = height;

  // Must come before createObjects: it resets the object members and moves process_ aside, which
  // afterwards would hit the new launch.
  stopCapture(true);
  // A failure here is logged and still answers true; programRunning() tells whether a program was
  // started.
  if (!createObjects()) return true;
  return startProgram();
}

// Stops at the first failure and keeps what was already made. readFrame copes with such a partial
// set, and closeObjects clears it at the next launch.
bool AppCaptureLauncher::createObjects() {
  platform::NamedObjects& named = platform::namedObjects();
  const std::string mappingName = platform::newGuidName();
  if (mappingName.empty())
    return log_(text("KSTAppCapture: failed to get file mapping GUID: %d", platform::lastError())), false;
  const std::string mutexName = platform::newGuidName();
  if (mutexName.empty())
    return log_(text("KSTAppCapture: failed to get mutex GUID: %d", platform::lastError())), false;
  const std::string eventName = platform::newGuidName();
  if (eventName.empty())
    return log_(text("KSTAppCapture: failed to get event GUID: %d", platform::lastError())), false;

  params_ = named.createMapping(platform::newGuidName(), appcapture::kAppCaptureProcessParamsSize);
  if (!params_) {
    log_(text(
        "KSTAppCapture: Failed to allocate memory or AppCaptureProcessParams init failed, system error: %d",
        platform::lastError()));
    return false;
  }
  const std::int32_t feature = settings_.feature;
  std::byte* block = params_->bytes().data();
  std::memcpy(block + appcapture::kRequestedFeatureOffset, &feature, 4);
  std::memcpy(block + appcapture::kDeliveredFeatureOffset, &feature, 4);
  block[appcapture::kInfoBarEnabledOffset] = std::byte{settings_.infoBarEnabled};
  block[appcapture::kMouseCaptureEnabledOffset] = std::byte{settings_.mouseCaptureEnabled};
  // Off for every launch after an abrupt end, since nothing sets the flag back.
  block[appcapture::kMagnifierCaptureEnabledOffset] = std::byte{magnifierAllowed_};

  // Four bytes per pixel: 8x4 needs 128. Casting first forms the product in size_t rather than
  // int; launchAppCapture has already turned away sizes that are not positive.
  const std::size_t frameSize = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  frame_ = named.createMapping(mappingName, frameSize);
  if (!frame_) {
    log_(text("KSTAppCapture: Error occured while creating file mapping object : %d", platform::lastError()));
    return false;
  }
  mutex_ = named.createMutex(mutexName);
  if (!mutex_) {
    log_(text("KSTAppCapture: App sharing mutext creation failed: %d", platform::lastError()));
    return false;
  }
  event_ = named.createEvent(eventName, false);
  if (!event_) {
    log_(text("KSTAppCapture: App sharing first write sync object creation failed: %d",
              platform::lastError()));
    return false;
  }
  return true;
}

void AppCaptureLauncher::closeObjects() {
  // After an abrupt end readFrame has already moved the process, and process_ is null. Without the
  // test, this move would overwrite previousProcess_ with null.
  if (process_) previousProcess_ = std::move(process_);
  frame_.reset();
  params_.reset();
  mutex_.reset();
  event_.reset();
}

// Dereferences the objects, so createObjects must have succeeded. The leading space lets the
// result follow the quoted program path directly. /p carries this process's id, the number
// stopCapture later uses to find the window; /s is 1 for a monitor and 0 when a target process is
// set.
std::string AppCaptureLauncher::switchPart() const {
  char line[platform::kMaxCommandLine * 2];
  std::snprintf(
      line, sizeof line,
      " /n:%s /m:%s /a:%u /p:%u /f:%d /i:%d /d:%d /s:%d /c:%d /x:%d /y:%d /l:\"%s\" /e:%s /g:%d /v:%s",
      frame_->name().c_str(), mutex_->name().c_str(), settings_.targetPid, static_cast<unsigned>(::getpid()),
      settings_.fps, settings_.monitorIndex, settings_.dpiAware, settings_.targetPid == 0 ? 1 : 0,
      settings_.feature, settings_.dpiX, settings_.dpiY, settings_.logsFolder.c_str(), event_->name().c_str(),
      settings_.globalHookMode ? 1 : 0, params_->name().c_str());
  return line;
}

bool AppCaptureLauncher::startProgram() {
  const std::string program = settings_.pluginFolder + "/" + settings_.programFile;
  const std::string switches = switchPart();
  commandLine_ = "\"" + program + "\"" + switches;
  // A line that does not fit the 512-character buffer is a failed first attempt.
  if (commandLine_.size() < platform::kMaxCommandLine) process_ = platform::processes().start(commandLine_);
  if (process_) {
    log_("KSTAppCapture: created successfully, pid:" + std::to_string(process_->id()) + ", " + commandLine_);
    return true;
  }
  log_("KSTAppCapture: CreateProcess 1 failed, error = " + std::to_string(platform::lastError()) +
       ", exe = " + commandLine_);
  process_ = platform::processes().start(program, switches);
  if (process_) {
    log_("KSTAppCapture: created successfully, pid:" + std::to_string(process_->id()) + ", " + program);
    return true;
  }
  log_("KSTAppCapture: CreateProcess 2 failed, error = " + std::to_string(platform::lastError()) +
       ", exe = " + program + ", params = " + switches);
  return false;
}

// The exit code is checked before the event, so the read that notices the end answers programEnded
// even if a frame is waiting. The duplication flag only selects the logged wording.
FrameRead AppCaptureLauncher::readFrame(std::span<std::uint8_t> out, bool duplication) {
  if (process_) {
    const std::optional<int> readable = process_->exitCode();
    // Not known to have ended: read on.
    if (!readable) log_("KSTAPPCAPTURE: Desktop Duplication, failed to get capture process exit code");
    const int code = readable.value_or(platform::kStillActive);
    // process_ is kept, so later reads repeat this answer and no relaunch is spent.
    if (code == kAppCaptureLegacyWanted) return FrameRead::legacyWanted;
    if (code != platform::kStillActive) {
      log_("KSTAPPCAPTURE: Desktop Duplication screen share process quit abruptly");
      magnifierAllowed_ = false;
      // Counted once: the ended program is let go, and the next launch starts a new one.
      previousProcess_ = std::move(process_);
      // With a limit of 2, the third abrupt end makes no request, and launchAppCapture at the same
      // size then starts nothing. A changed size still launches and is not counted.
      if (relaunchCount_ < kMaxRelaunches) {
        ++relaunchCount_;
        relaunchRequested_ = true;
      }
      return FrameRead::programEnded;
    }
  }
  if (!event_ || !mutex_ || !frame_) return FrameRead::noNewFrame;
  if (event_->wait(kFrameWaitMs) != platform::WaitResult::signaled) {
    log_(duplication ? "KSTAPPCAPTURE: Desktop Duplication, first write event is not in signaled state so return"
                     : "KSTAPPCAPTURE: First write event is not in signaled state so return");
    return FrameRead::noNewFrame;
  }
  const platform::WaitResult owned = mutex_->wait(kFrameMutexWaitMs);
  // An abandoned mutex was left locked by an owner that ended. The wait still grants ownership, so
  // the copy goes ahead and the release below is due as usual.
  if (owned != platform::WaitResult::signaled && owned != platform::WaitResult::abandoned) {
    return FrameRead::noNewFrame;
  }
  const std::size_t size = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  const std::span<std::byte> view = frame_->bytes();
  // The copy is bounded by frame, mapping and caller's buffer: an 8x4 frame read into 100 bytes
  // delivers 100 of its 128 and still answers copied.
  const std::size_t copied = std::min({size, view.size(), out.size()});
  std::memcpy(out.data(), view.data(), copied);
  mutex_->release();
  return FrameRead::copied;
}

namespace {
int frameReadNumber(FrameRead read, int noNewFrame) {
  switch (read) {
    case FrameRead::copied:
      return 0;
    case FrameRead::noNewFrame:
      return noNewFrame;
    case FrameRead::programEnded:
      return -1;
    case FrameRead::legacyWanted:
      return kAppCaptureLegacyWanted;
  }
  return noNewFrame;
}
}  // namespace

int AppCaptureLauncher::readDuplicationFrame(std::span<std::uint8_t> out) {
  return frameReadNumber(readFrame(out, true), 2);
}
int AppCaptureLauncher::readApplicationFrame(std::span<std::uint8_t> out) {
  return frameReadNumber(readFrame(out), 1);
}

// Asks the program to quit but does not wait for its end; the process moves to previousProcess_,
// where a caller can wait on it. The objects are closed whether or not the message got through.
void AppCaptureLauncher::stopCapture(bool atLaunch) {
  if (process_ && process_->isAlive()) {
    // Asked at each stop: a number kept from a stop that found no display was 0, and no later
    // stop sent the program its quit.
    const platform::UINT quitMessage = platform::RegisterWindowMessage(appcapture::kQuitMessageName);
    // This process's id serves as both class and title in the search. If the window is found but
    // no message number could be registered, nothing is sent or logged.
    const std::string own = std::to_string(::getpid());
    const platform::HWND window = platform::FindWindow(own.c_str(), own.c_str());
    if (!window) {
      log_(atLaunch ? "KSTAppCapture: FindWindow failed, capture application may not be running!"
                    : "KSTAppCapture: FindWindow Failed, capture application may not be running!");
    } else if (quitMessage != 0 &&
               !platform::SendMessageTimeout(window, quitMessage, 0, 0, platform::SMTO_ABORTIFHUNG,
                                             kAppCaptureQuitTimeoutMs, nullptr)) {
      log_(text(atLaunch ? "KSTAppCapture: Sending quit message failed. System error: %d"
                         : "KSTAppCapture: Sending quit message failed: System error: %d",
                platform::lastError()));
    }
  }
  closeObjects();
}

std::string readInstallDirectory() {
  constexpr const char* kMakerKey = "HKCU\\Software\\Kestrin";
  platform::KeyValueStore& store = platform::keyValueStore();
  std::array<int, 4> best{-1, -1, -1, -1};
  std::string bestKey, bestValue;
  for (const std::string& subKey : store.listSubKeys(kMakerKey)) {
    const auto value = store.readValue(std::string(kMakerKey) + "\\" + subKey, "Uninstall");
    if (!value || value->size() > 260) continue;
    std::array<int, 4> version{};
    int used = 0;
    // The whole value must be the version: it becomes a folder name.
    if (std::sscanf(value->c_str(), "%d.%d.%d.%d%n", &version[0], &version[1], &version[2], &version[3], &used) != 4 ||
        std::size_t(used) != value->size() || subKey == "." || subKey == ".." || subKey.find('/') != std::string::npos)
      continue;
    // The newest version wins, compared number by number from the first.
    if (version > best) {
      best = version;
      bestKey = subKey;
      bestValue = *value;
    }
  }
  if (bestKey.empty()) return {};
  try {
    return platform::installedVersionFolder(bestKey, bestValue);
  } catch (const std::exception&) {
    // To the caller a failed folder lookup looks the same as no installed version.
    return {};
  }
}

}  // namespace kst::video
