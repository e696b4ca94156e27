/*
 * Captures a monitor or an application on its own thread and passes each frame to the sink.
 * setScreenShareParams decides the mechanism once, through startCapture, and then publishes the
 * target that captureFrame waits for. Each tick makes sure the capture program runs if one is used
 * and reads its frame; a screen share can otherwise take the magnifier's picture or copy the
 * screen itself. All ways write into the one buffer frame_, and a negative height in the
 * capability says that its rows run bottom-up. stopSharing ends the capture thread before it stops
 * the objects that thread reads.
 */
#include "ScreenCapturerWindows.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "CursorBlend.h"
#include "MagnifierScreenCapture.h"
#include "audio/system_wrappers/trace.h"
#include "platform/AppCaptureContract.h"
#include "platform/window/Window.h"
#include "video/appcapture/AppCaptureLauncher.h"
#include "video/capture/video_capture_impl.h"
#include "video/sharing/SharingBorderThread.h"

using namespace kst::platform;
using webrtc::Trace;
using webrtc::VideoCaptureCapability;

namespace KST {
namespace {

// Linux stands at the Windows 10 level of the system answers: the later-than-6.1 branches hold.
constexpr bool kLaterThan61 = true;
constexpr std::uint32_t kGrey = 0x808080;
// The window picker's watcher window and its message for a capturer that gave up on an application.
constexpr const char* kWatcherClass = "WindowBaseClass";
constexpr const char* kWatcherTitle = "libjingle Win32DesktopWatcher Window";
constexpr UINT kCapturerGaveUp = 1124;

// The plug-in's windows that must not appear in an in-process frame: (class, title), null = any.
struct Excluded {
  const char* className;
  const char* title;
};
constexpr Excluded kExcludedWindows[] = {
    {"KSTPresenterWidget", nullptr}, {"KSTBorder", "KSTBorder_0"}, {"KSTBorder", "KSTBorder_1"},
    {"KSTBorder", "KSTBorder_2"},    {"KSTBorder", "KSTBorder_3"}, {"KSTSharingBorderInfoBar", nullptr},
    {nullptr, "KSTPresenterWidget"},
};

// The unknown type marks an answer that describes no frame; callers fill it in only when they have
// one.
VideoCaptureCapability unknownCapability() {
  VideoCaptureCapability c;
  c.rawType = webrtc::kVideoUnknown;
  return c;
}

}  // namespace

// Uses captureId_, so it works only inside members of the capturer.
#define SC_LOG(level, ...) Trace::Add(webrtc::level, webrtc::kTraceVideoCapture, captureId_, __VA_ARGS__)

// Chooses the monitor and prepares the border thread with its magnifier, but starts neither
// thread; that waits for the share parameters and startCaptureThread.
ScreenCapturerWindows::ScreenCapturerWindows(int captureId, webrtc::VideoCaptureExternal& sink,
                                             ScreenCapturerOptions options, std::unique_ptr<ScreenDesktop> desktop)
    : captureId_(captureId), sink_(sink), options_(std::move(options)), desktop_(std::move(desktop)) {
  SC_LOG(kTraceWarning, "Creating screen capturer device");
  const std::vector<MONITORINFO> monitors = desktop_->monitors();
  const MonitorChoice choice = chooseMonitor(monitors, captureId_);
  HMONITOR primary = 0;
  if (choice.index >= 0) {
    monitor_ = monitors[std::size_t(choice.index)].handle;
    primary = monitors[std::size_t(choice.primary)].handle;
    monitorIndex_ = choice.index;
  }
  if (choice.tooLarge) SC_LOG(kTraceWarning, "Not safe to capture monitor: %08X", unsigned(monitor_));
  if (choice.invalidIndex)
    SC_LOG(kTraceError, "Screen capture, invalid monitor index: %d, default to primary", captureId_);
  safe_ = choice.safe;
  SC_LOG(kTraceWarning, "Safe to capture using magnifier flag: %d", int(safe_));
  // Only the primary monitor can use the magnifier. With an empty list both handles are 0 and
  // would compare equal, hence the test of the index.
  if (kLaterThan61 && monitor_ == primary && choice.index >= 0) {
    magnifierUsable_ = true;
    SC_LOG(kTraceWarning, "Magnifier can be used for capture");
  }
  if (options_.border) {
    border_ = std::make_unique<kst::video::SharingBorderThread>();
    auto magnifier = options_.compose ? std::make_unique<MagnifierScreenCapture>(getCaptureFps(), options_.compose)
                                      : std::make_unique<MagnifierScreenCapture>(getCaptureFps());
    // The border thread object takes ownership below; this plain pointer stays for copying frames
    // and is valid only as long as that object keeps the magnifier.
    magnifier_ = magnifier.get();
    border_->setMagnifier(std::move(magnifier));
  }
}

ScreenCapturerWindows::~ScreenCapturerWindows() {
  // The capture thread uses the launcher and the border, so it has to end before either is
  // stopped.
  stopCapture();
  if (launcher_) launcher_->stopCapture();
  if (border_) border_->stopBorderWindowThread();
  SC_LOG(kTraceWarning, "Deleting screen capturer device");
}

int ScreenCapturerWindows::getCaptureFps() {
  // Worked out once per process, so that the timer, the program and the ticks share one rate.
  static const int fps = captureFpsForCores(physicalCoreCount());
  return fps;
}

// Asks the system directly, because no capturer exists yet when the page wants the size. An index
// outside the list gives the unknown type.
VideoCaptureCapability ScreenCapturerWindows::getScreenCaptureCapability(int monitor) {
  VideoCaptureCapability c = unknownCapability();
  const std::vector<MONITORINFO> monitors = EnumDisplayMonitors();
  if (monitor < 0 || std::size_t(monitor) >= monitors.size()) return c;
  const RECT& r = monitors[std::size_t(monitor)].rcMonitor;
  c.width = r.right - r.left;
  c.height = r.bottom - r.top;
  // X gives monitors in the screen's own pixels: the physical size is the logical one.
  Trace::Add(webrtc::kTraceWarning, webrtc::kTraceVideoCapture, monitor,
             "Screen capture logical: (%dx%d) physical (%dx%d)", c.width, c.height, c.width, c.height);
  c.maxFPS = getCaptureFps();
  c.expectedCaptureDelay = 10;
  c.rawType = webrtc::kVideoARGB;
  return c;
}

// A second start while the thread exists does nothing. stopCapture joins the thread, after which
// it can be started again, so quit_ is cleared first.
int ScreenCapturerWindows::startCaptureThread() {
  if (!thread_.joinable()) {
    quit_ = false;
    thread_ = std::thread([this] {
      while (!quit_) captureLoopTick();
    });
    captureStarted_ = 1;
  }
  return 0;
}

int ScreenCapturerWindows::stopCapture() {
  SC_LOG(kTraceWarning, "ScreenCapturer::stopCapture");
  if (thread_.joinable()) {
    {
      // quit_ changes under the lock of the wait. Otherwise the tick could test it, miss the
      // notification sent just before it sleeps, and hold up the join for the rest of the
      // interval.
      std::lock_guard l(waitLock_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  return 0;
}

// One capture and then the rest of the interval: at 5 frames per second, a capture of 60 ms is
// followed by a wait of 140 ms, which stopCapture can cut short.
void ScreenCapturerWindows::captureLoopTick() {
  const auto interval = std::chrono::milliseconds(1000 / getCaptureFps());
  const auto t0 = std::chrono::steady_clock::now();
  captureFrame();
  // With the program the tick is paced by its frames (the frame read's wait).
  if (programRunning_) return;
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  if (elapsed >= interval) return;
  std::unique_lock l(waitLock_);
  wake_.wait_for(l, interval - elapsed, [this] { return quit_.load(); });
}

// The first call starts the border and prepares the launcher. Later calls replace the stored
// settings and the target, but the mechanism stays as first chosen.
int ScreenCapturerWindows::setScreenShareParams(const webrtc::CaptureFeatureSettings& settings) {
  params_ = settings;
  if (!paramsReceived_) {
    startCapture();
    paramsReceived_ = true;
  }
  // Stored last: the capture thread starts working once it sees a target.
  targetPid_ = settings.third;
  return 0;
}

void ScreenCapturerWindows::startCapture() {
  if (started_) return;
  const bool appShare = params_.third != 0;
  const bool duplication = params_.flags[0], complete = params_.flags[2], globalHooks = params_.flags[3];
  bool useMagnifier = appShare ? false : magnifierUsable_;
  // The complete feature is enough by itself; plain duplication also needs a monitor that was
  // found safe.
  programEligible_ = kLaterThan61 && (complete || (duplication && safe_));
  // The magnifier is given up for good here, so when the program fails a screen share falls back
  // to copying the screen.
  if (programEligible_ || appShare) useMagnifier = magnifierUsable_ = false;
  const FeatureChoice choice = getFeatureType(complete, duplication, appShare, kLaterThan61, globalHooks);
  if (choice.unknown) SC_LOG(kTraceError, "KSTAppCapture: Unknown feature type is being requested");
  requestedFeature_ = choice.feature;
  globalHook_ = choice.globalHook;
  infoBar_ = params_.flags[5];
  SC_LOG(kTraceWarning,
         "Screen/App capture flags: Desktop Duplication: %d, Scree/App capture using DD: %d, isAppShare: %d, "
         "isUseMagnifier: %d, enableInfoBar: %d\n",
         int(duplication), int(complete), int(appShare), int(useMagnifier), int(infoBar_));

  kst::video::AppCaptureSettings s;
  s.pluginFolder = options_.programFolder;
  if (!options_.programFile.empty()) s.programFile = options_.programFile;
  s.logsFolder = options_.logsFolder;
  s.targetPid = std::uint32_t(params_.third);
  s.feature = requestedFeature_;
  s.monitorIndex = monitorIndex_;
  s.fps = getCaptureFps();
  s.globalHookMode = globalHook_ != 0;
  s.infoBarEnabled = infoBar_;
  s.mouseCaptureEnabled = mouseCapture_;
  // Only prepared here; the program itself is started by launchAppCapture on the capture thread.
  launcher_ = std::make_unique<kst::video::AppCaptureLauncher>(
      s, [this](const std::string& line) { SC_LOG(kTraceError, "%s", line.c_str()); });

  if (border_) border_->startBorderWindowThread(monitor_, useMagnifier, appShare, infoBar_);
  started_ = true;
}

// Reaches a running program through its parameter block and a later one through mouseCapture_. The
// lock keeps a launch on the capture thread from replacing the block during the write.
void ScreenCapturerWindows::setMouseCapture(bool on) {
  SC_LOG(kTraceInfo, "setMouseCapture: %d", int(on));
  std::lock_guard l(launchLock_);
  mouseCapture_ = on;
  if (launcher_ && launcher_->parameters())
    launcher_->parameters()->bytes()[kst::appcapture::kMouseCaptureEnabledOffset] = std::byte{on};
  if (border_) border_->setInfoBarWideMode(!on);
}

void ScreenCapturerWindows::stopSharing() {
  // The shared objects and the buffer are read by the capture thread: it ends first.
  stopCapture();
  if (border_) border_->stop();
  if (launcher_) launcher_->stopCapture();
}

int ScreenCapturerWindows::getCursorInfo() { return cursorTypeForName(desktop_->cursorName()); }

void ScreenCapturerWindows::onCursorChanged() {
  const int type = getCursorInfo();
  // Called at every tick while the cursor is not drawn into the frame, so only a change of type is
  // passed on.
  if (type == lastCursorType_) return;
  lastCursorType_ = type;
  if (webrtc::MouseCursorChangeCallback* callback = cursorCallback_)
    callback->OnMouseCursorChange(type);
  else
    SC_LOG(kTraceError, "mCallBackCursorChange is NULL");
}

// Reads the monitor list anew each time, so a moved or resized monitor is followed. Returns false
// when the monitor is gone or has no area.
bool ScreenCapturerWindows::monitorGeometry(RECT* rect) {
  if (!monitor_) return false;
  for (const MONITORINFO& info : desktop_->monitors()) {
    if (info.handle != monitor_) continue;
    *rect = info.rcMonitor;
    return rect->right > rect->left && rect->bottom > rect->top;
  }
  return false;
}

// Runs at every tick. It fits the frame buffer to the monitor, starts the program again if it has
// ended, and returns true only when there is a program to read from.
bool ScreenCapturerWindows::launchAppCapture(int width, int height) {
  if (width != frameWidth_ || height != frameHeight_) {
    // The size is stored before the allocation, so a failed allocation is not tried again at every
    // tick but only when the size changes. A 1920x1080 monitor takes 8,294,400 bytes.
    frameWidth_ = width;
    frameHeight_ = height;
    try {
      frame_.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    } catch (const std::bad_alloc&) {
      // The launch still counts; the ticks copy and deliver nothing.
      frame_.clear();
    }
  }
  // An application share always needs the program; a screen share needs it only if eligible and
  // not yet fallen back.
  const bool usesProgram = targetPid_ != 0 || (programEligible_ && !forcedGdi_);
  if (!usesProgram || !launcher_) return false;
  // A launch makes the parameters block anew: it takes the mouse capture of now.
  std::lock_guard l(launchLock_);
  // Comparing the process before and after shows whether a new program was started. An unchanged
  // one leaves programRunning_ alone, so a flag cleared by a failed read is not set again.
  const kst::platform::Process* before = launcher_->process();
  const bool launched = launcher_->launchAppCapture(width, height);
  if (launcher_->parameters())
    launcher_->parameters()->bytes()[kst::appcapture::kMouseCaptureEnabledOffset] = std::byte{mouseCapture_.load()};
  if (!launcher_->process())
    programRunning_ = false;  // none started, or the last one ended
  else if (launcher_->process() != before)
    programRunning_ = true;
  // A launch that started no program (it could not be started, or its objects not be made)
  // leaves nothing to read: the tick must not wait for frames that never come.
  return launched && launcher_->process() != nullptr;
}

// One tick. An application share gets its frame from the program or not at all, while a screen
// share falls back step by step to a plain copy. The frame is delivered from frame_, described by
// the capability that the successful way filled in.
void ScreenCapturerWindows::captureFrame() {
  VideoCaptureCapability capability = unknownCapability();
  const int target = targetPid_;
  // Without a target yet the tick does nothing, so the launcher and settings made in startCapture
  // are not used too early.
  if (target == -1) return;
  // While the pointer is drawn into the frame the page need not be told its shape.
  if (!mouseCapture_) onCursorChanged();
  RECT rect;
  if (!monitorGeometry(&rect)) return;
  const int bpp = desktop_->bitsPerPixel();
  const bool launched = launchAppCapture(rect.right - rect.left, rect.bottom - rect.top);

  if (target != 0) {
    // No program to read from: the page's sharing ends through the window picker, told once.
    if (!launched) {
      if (!gaveUp_) notifyCaptureFailed();
      return;
    }
    const int r = requestedFeature_ == kFeatureApplicationDuplication ? copyDesktopDuplicationToBitmap(capability)
                                                                       : copyAppCaptureFrame(capability);
    // 0 is a frame and 4 a program that ended. Any other result just gives no frame this tick.
    // When a relaunch is allowed nothing more is needed, since the next tick's launchAppCapture
    // starts the program.
    if (r == 0) {
      deliver(capability);
    } else if (r == 4 && !allowRelaunch()) {
      SC_LOG(kTraceError, "KSTAPPCAPTURE: App Capture is stopped as relaunch retries exceeded");
      notifyCaptureFailed();
    }
    return;
  }

  bool got = false;
  if (!forcedGdi_ && programEligible_ && launched) {
    const int r = copyDesktopDuplicationToBitmap(capability);
    // No frame goes out this tick and no fallback is tried, whereas 1 and 3 go on to the plain
    // copy below.
    if (r == 2) return;
    if (r == 4) {
      if (allowRelaunch()) {
        SC_LOG(kTraceInfo, "KSTAPPCAPTURE: Relaunching kstappcapture process, as this is terminated unexpectedly");
        return;
      }
      SC_LOG(kTraceError, "KSTAPPCAPTURE: Relaunch retries exceeded, falling back to gdi");
      // From now on launchAppCapture starts no program for a screen share. This tick already goes
      // on to the plain copy, because r is not 0.
      forcedGdi_ = true;
      programRunning_ = false;
    }
    got = r == 0;
  } else {
    got = magnifierUsable_ && captureScreenMagnifier(capability);
  }
  if (!got) {
    // A way that failed may already have filled in a size and a top-down height, so the
    // description starts afresh.
    capability = unknownCapability();
    if (!(bpp == 32 ? captureScreenGdi32(capability) : captureScreenGdiDib(capability))) return;
  }
  deliver(capability);
}

// Turns the launcher's answers into the codes the callers test: a wish for legacy capture becomes
// 3, -1 becomes 4, and the rest pass unchanged.
int ScreenCapturerWindows::readProgramFrame(bool duplication) {
  const std::span<std::uint8_t> out(frame_);
  const int r = duplication ? launcher_->readDuplicationFrame(out) : launcher_->readApplicationFrame(out);
  if (r == kst::video::kAppCaptureLegacyWanted) {
    SC_LOG(kTraceError, "KSTAPPCAPTURE: Desktop Duplication screen share failed, now switch to legacy mode capture");
    return 3;
  }
  if (r == -1) return 4;
  return r;
}

int ScreenCapturerWindows::copyDesktopDuplicationToBitmap(VideoCaptureCapability& capability) {
  if (!launcher_) return 1;
  const int r = readProgramFrame(true);
  // Once this is cleared the loop waits by itself again instead of relying on the frame read.
  if (r == 3) programRunning_ = false;
  if (r != 0) return r;
  if (frame_.empty()) return 1;
  bool bottomUp = false;
  std::int32_t delivered = 0;
  if (auto* params = launcher_->parameters()) {
    // Copied out as bytes, since the parameter block is raw memory.
    std::memcpy(&delivered, params->bytes().data() + kst::appcapture::kDeliveredFeatureOffset, 4);
  } else {
    SC_LOG(kTraceWarning, "KSTAPPCAPTURE: Failed to get delivered feature type");
    return 1;
  }
  // A frame from another mechanism than the one asked for is taken as bottom-up. With the request
  // changed to GDI, the next tick of an application share reads through copyAppCaptureFrame, which
  // describes its frames the same way.
  if (delivered != requestedFeature_) {
    SC_LOG(kTraceWarning, "KSTAPPCAPTURE: App sharing delivery mechanism is not matching: requested %d, delivered: %d",
           requestedFeature_, int(delivered));
    requestedFeature_ = kFeatureApplicationGdi;
    bottomUp = true;
  }
  capability.width = frameWidth_;
  capability.height = bottomUp ? -frameHeight_ : frameHeight_;
  capability.rawType = webrtc::kVideoARGB;
  return 0;
}

// The counterpart for programs that capture by GDI: no delivered feature is checked, and the rows
// are always described as bottom-up.
int ScreenCapturerWindows::copyAppCaptureFrame(VideoCaptureCapability& capability) {
  if (!launcher_) return 1;
  const int r = readProgramFrame(false);
  // A program that ended paces no tick any more: the thread's own wait does.
  if (r == 3) programRunning_ = false;
  if (r != 0) return r;
  if (frame_.empty()) return 1;
  capability.width = frameWidth_;
  capability.height = -frameHeight_;
  capability.rawType = webrtc::kVideoARGB;
  return 0;
}

// Allows two relaunches: counts of 0 and 1 pass, then 2 is refused. The counter is put back to 2
// each time, so it stays refused and cannot overflow.
bool ScreenCapturerWindows::allowRelaunch() {
  const int old = relaunchCounter_++;
  if (old >= 2) {
    relaunchCounter_ = 2;
    return false;
  }
  return true;
}

void ScreenCapturerWindows::notifyCaptureFailed() {
  programRunning_ = false;
  // Set even if the watcher is not found, so captureFrame does not repeat the attempt at every
  // tick without a program.
  gaveUp_ = true;
  const HWND watcher =
      FindWindow(kWatcherClass, kWatcherTitle);
  if (!watcher) {
    SC_LOG(kTraceError, "KSTAppCapture: Failed to notify the parent, app capture may still be running = %d", 0);
    return;
  }
  if (!PostMessage(watcher, kCapturerGaveUp, 0, 0))
    SC_LOG(kTraceError, "KSTAppCapture: Post message failed, app capture may still be running = %d", 0);
}

// Paints the plug-in's own windows grey in the copy and returns whether the widget or the info bar
// has moved since the last call. The first sighting counts as a move.
bool ScreenCapturerWindows::maskPluginWindows(ScreenImage& image, const RECT& monitor) {
  bool moving = false;
  auto track = [&](const char* className, RECT& last, bool& have) {
    const HWND window = FindWindow(className, nullptr);
    RECT r;
    // A window that is gone leaves its last place remembered, so coming back at the same place is
    // no move.
    if (!window || !GetWindowRect(window, &r)) return;
    if (!have || !(r == last)) {
      last = r;
      have = true;
      moving = true;
    }
  };
  track("KSTPresenterWidget", lastWidgetRect_, haveWidgetRect_);
  track("KSTSharingBorderInfoBar", lastInfoBarRect_, haveInfoBarRect_);

  for (const Excluded& e : kExcludedWindows) {
    const HWND window = FindWindow(e.className, e.title);
    RECT r;
    if (!window || !GetWindowRect(window, &r)) continue;
    // Window positions are made relative to the monitor and clipped to the image: on a monitor
    // starting at 1920, a window from 1900 to 2000 covers columns 0 to 79. One on another monitor
    // gives an empty range.
    const int left = std::max(r.left - monitor.left, 0), top = std::max(r.top - monitor.top, 0);
    const int right = std::min(r.right - monitor.left, image.width);
    const int bottom = std::min(r.bottom - monitor.top, image.height);
    for (int y = top; y < bottom; ++y)
      std::fill_n(image.pixels.begin() + std::ptrdiff_t(y) * image.width + left, std::max(right - left, 0), kGrey);
  }
  return moving;
}

void ScreenCapturerWindows::drawCursorIntoFrame(ScreenImage& image, const RECT& monitor) {
  CursorImage cursor;
  if (desktop_->cursorImage(&cursor)) blendCursor(image, monitor, cursor);
}

// Copies the image upside down: at a height of 1080, row 0 goes to row 1079. This is why the
// callers report a negative height.
bool ScreenCapturerWindows::fillFrameBuffer(const ScreenImage& image) {
  // Never more than the buffer holds: a monitor that grew since it was sized gives no frame.
  if (image.width != frameWidth_ || image.height != frameHeight_ ||
      frame_.size() < std::size_t(image.width) * std::size_t(image.height) * 4)
    return false;
  const std::size_t rowBytes = std::size_t(image.width) * 4;
  for (int y = 0; y < image.height; ++y)
    std::memcpy(frame_.data() + std::size_t(image.height - 1 - y) * rowBytes,
                image.pixels.data() + std::size_t(y) * image.width, rowBytes);
  return true;
}

bool ScreenCapturerWindows::captureScreenGdi32(VideoCaptureCapability& capability) {
  RECT monitor;
  if (!monitorGeometry(&monitor)) return false;
  ScreenImage image;
  if (!desktop_->copyScreen(monitor, &image)) return false;
  // Checked here as well as in fillFrameBuffer, because the branch for a moving window returns
  // without calling it.
  if (image.width != frameWidth_ || image.height != frameHeight_) return false;
  const bool moving = maskPluginWindows(image, monitor);
  capability.width = image.width;
  capability.height = -image.height;
  capability.rawType = webrtc::kVideoARGB;
  // A plug-in window moved: its grey would lag behind it, so the previous frame goes again.
  if (moving) return true;
  // Drawn after the masking, so the pointer stays visible over a grey area.
  if (mouseCapture_) drawCursorIntoFrame(image, monitor);
  return fillFrameBuffer(image);
}

// Used when the screen is not 32 bits deep. It paints no windows grey and fills in the capability
// only once the frame is in the buffer.
bool ScreenCapturerWindows::captureScreenGdiDib(VideoCaptureCapability& capability) {
  RECT monitor;
  if (!monitorGeometry(&monitor)) return false;
  ScreenImage image;
  if (!desktop_->copyScreen(monitor, &image)) return false;
  if (mouseCapture_) drawCursorIntoFrame(image, monitor);
  if (!fillFrameBuffer(image)) return false;
  capability.width = image.width;
  capability.height = -image.height;
  capability.rawType = webrtc::kVideoARGB;
  return true;
}

bool ScreenCapturerWindows::captureScreenMagnifier(VideoCaptureCapability& capability) {
  RECT monitor;
  if (!monitorGeometry(&monitor)) return false;
  // The magnifier's image runs top-down.
  capability.width = monitor.right - monitor.left;
  capability.height = monitor.bottom - monitor.top;
  capability.rawType = webrtc::kVideoARGB;
  if (!border_ || !border_->magnifierEnabled() || !magnifier_ || frame_.empty()) return false;
  bool failed = false;
  // The reason for a failure is not looked at: either way captureFrame copies the screen in this
  // tick.
  return magnifier_->copyData(frame_.data(), frame_.size(), frameWidth_, frameHeight_, &failed);
}

void ScreenCapturerWindows::deliver(const VideoCaptureCapability& capability) {
  // The height may be negative, so the size is taken from absolute values. A description larger
  // than the buffer is dropped instead of letting the sink read past its end.
  const std::size_t size = std::size_t(std::abs(capability.width)) * std::size_t(std::abs(capability.height)) * 4;
  if (frame_.empty() || size == 0 || size > frame_.size()) return;
  sink_.IncomingFrame(frame_.data(), size, capability, 0);
}

// Registers how capturers are made and how a monitor's capability is asked for. The options are
// copied into the factory, which outlives this call, and each capturer gets its own desktop
// connection.
void installScreenCapturer(const std::string& programFolder, const std::string& logsFolder) {
  ScreenCapturerOptions options;
  options.programFolder = programFolder;
  options.logsFolder = logsFolder;
  setScreenCapturerFactory(
      [options](int monitor, webrtc::VideoCaptureExternal& sink) {
        return std::unique_ptr<ScreenCapturer>(
            std::make_unique<ScreenCapturerWindows>(monitor, sink, options, openX11ScreenDesktop()));
      },
      &ScreenCapturerWindows::getScreenCaptureCapability);
}

}  // namespace KST
