/*
 * Captures from a V4L2 node, or from a screen through a capturer that a registered factory makes;
 * Init chooses by the id, and a module with a screen capturer forwards its calls to it. For a
 * camera, Init opens the node, SetCameraOutput sets the format and maps the buffers, and runGraph
 * queues them, turns streaming on and starts captureLoop, which passes the filled buffers to
 * IncomingFrame. When the node fails, the capture thread sets lost_ and ends, and the next
 * StartCapture opens the node again. Starting and stopping are serialised by apiLock_.
 */
#include "video/capture/video_capture_ds.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "audio/system_wrappers/trace.h"
#include "video/capture/device_info_rules.h"

namespace KST {
namespace {
// The lock, the factory and the capability are function statics, built on first use, so
// registering from another file's static initialiser works whatever the order.
std::mutex& factoryLock() {
  static std::mutex m;
  return m;
}
ScreenCapturerFactory& factory() {
  static ScreenCapturerFactory f;
  return f;
}
ScreenCapability& capabilityOfScreens() {
  static ScreenCapability c;
  return c;
}
}  // namespace

// Both values change under one lock, so the capability belongs to the factory set with it.
void setScreenCapturerFactory(ScreenCapturerFactory f, ScreenCapability capability) {
  std::lock_guard l(factoryLock());
  factory() = std::move(f);
  capabilityOfScreens() = std::move(capability);
}

ScreenCapability screenCapability() {
  std::lock_guard l(factoryLock());
  return capabilityOfScreens();
}

bool hasScreenCapturer() {
  std::lock_guard l(factoryLock());
  return bool(factory());
}

std::unique_ptr<ScreenCapturer> createScreenCapturer(int monitor, webrtc::VideoCaptureExternal& sink) {
  ScreenCapturerFactory f;
  {
    std::lock_guard l(factoryLock());
    // Copied under the lock and called outside it, so a slow factory blocks no one and a factory
    // may itself call the functions above without locking the mutex twice. With no factory set the
    // result is null.
    f = factory();
  }
  return f ? f(monitor, sink) : nullptr;
}

}  // namespace KST

namespace webrtc::videocapturemodule {
namespace {

constexpr size_t kMaxDeviceIdLength = 1024;
constexpr uint32_t kBufferCount = 4;
// How long the capture thread waits for a buffer before it looks at its stop flag again.
constexpr int kPollMs = 200;

// Compares the settings that need a new format or new buffers. Other fields, such as the expected
// delay, do not force a reconfiguration.
bool sameGraphSettings(const VideoCaptureCapability& a, const VideoCaptureCapability& b) {
  return a.width == b.width && a.height == b.height && a.maxFPS == b.maxFPS && a.rawType == b.rawType &&
         a.codecType == b.codecType && a.interlaced == b.interlaced;
}

}  // namespace

VideoCaptureDS::VideoCaptureDS(int32_t id, kst::platform::V4l2Devices& devices, ScreenSource screens)
    : VideoCaptureImpl(id), devices_(devices), deviceInfo_(id, devices, std::move(screens)) {}

// The order matters: streaming off wakes the poll, the thread is joined, and only then are the
// buffers it reads unmapped and the node closed. A lost node gets no more stream calls.
VideoCaptureDS::~VideoCaptureDS() {
  quit_ = true;
  if (streaming_ && !lost_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    devices_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
  }
  stopThread();
  releaseBuffers();
  if (fd_ >= 0) devices_.close(fd_);
  if (screenCapturer_) {
    screenCapturer_->clearCursorCallback();
    screenCapturer_->stopSharing();
    screenCapturer_.reset();
  }
}

// Returns -1 for a null or overlong id, an unknown camera, a node that does not open or a screen
// without a capturer. The id is stored first because SetCameraOutput looks the camera up by it.
int32_t VideoCaptureDS::Init(int32_t id, const char* uniqueId) {
  ChangeUniqueId(id);
  if (!uniqueId || std::strlen(uniqueId) > kMaxDeviceIdLength) return -1;
  deviceUniqueId_ = uniqueId;
  if (deviceInfo_.Init() != 0) return -1;

  if (DeviceInfoDS::isScreenId(uniqueId)) {
    // A screen that cannot be captured gives no module.
    screenCapturer_ = KST::createScreenCapturer(DeviceInfoDS::parseMonitorIndex(uniqueId), *this);
    if (!screenCapturer_) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to create the screen capturer");
      return -1;
    }
    screenCapturer_->init();
    return 0;
  }

  const auto node = deviceInfo_.findCamera(uniqueId);
  if (!node) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to create capture filter.");
    return -1;
  }
  node_ = *node;
  fd_ = devices_.open(node_.path);
  if (fd_ < 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to create capture filter.");
    fd_ = -1;
    return -1;
  }
  // Configures the node with the default request from the base constructor, 640x480 at 30. A
  // StartCapture with those same settings can then go straight to runGraph.
  if (SetCameraOutput(requestedCapability_) != 0) return -1;
  logFilterGraph();
  Trace::Add(kTraceStateInfo, kTraceVideoCapture, id_, "Capture device '%s' initialized.", uniqueId);
  return 0;
}

// Needs a node that is not streaming and has no buffers, since a driver may refuse a new format
// while buffers exist. StartCapture ensures this by calling stopForReconfiguration on a configured
// graph first.
int32_t VideoCaptureDS::SetCameraOutput(const VideoCaptureCapability& requested) {
  if (screenCapturer_) return 0;
  requestedCapability_ = requested;
  VideoCaptureCapability best;
  const int32_t index = deviceInfo_.GetBestMatchedCapability(deviceUniqueId_.c_str(), requested, best);
  if (index < 0) return -1;
  // The request can lower the rate but not raise it: 15 asked of a 30 camera gives 15, and 60
  // gives 30. A request of 0 drops to 0 here and becomes 30 on the next line.
  if (requested.maxFPS < best.maxFPS) best.maxFPS = requested.maxFPS;
  if (best.maxFPS <= 0) best.maxFPS = 30;
  // This locks apiLock_ again when the call comes from StartCapture, so that mutex has to be a
  // recursive one.
  SetCaptureDelay(best.expectedCaptureDelay);
  VideoCaptureCapabilityV4l2 node;
  if (deviceInfo_.GetWindowsCapability(index, node) != 0) return -1;

  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = uint32_t(node.width);
  format.fmt.pix.height = uint32_t(node.height);
  format.fmt.pix.pixelformat = node.fourcc;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  int result = devices_.ioctl(fd_, VIDIOC_S_FMT, &format);
  if (result == 0 && best.maxFPS > 0 && node.supportFrameRateControl) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 takes the time of one frame in seconds, not a rate, so 15 frames a second is written as
    // 1/15.
    parm.parm.capture.timeperframe = {1, uint32_t(best.maxFPS)};
    result = devices_.ioctl(fd_, VIDIOC_S_PARM, &parm);
  }
  if (result != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to set capture device output format");
    return -1;
  }
  // What the node settled on is what its buffers hold.
  fourcc_ = format.fmt.pix.pixelformat;
  resultingCapability_ = VideoCaptureCapability{};
  resultingCapability_.width = int32_t(format.fmt.pix.width);
  resultingCapability_.height = int32_t(format.fmt.pix.height);
  resultingCapability_.maxFPS = best.maxFPS;
  resultingCapability_.rawType = rawTypeForFourcc(fourcc_);
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_,
             "SetMatchingMediaType width:%d height:%d fps:%d capDelay:%d rawType:%d codecType: %d",
             best.width, best.height, best.maxFPS, best.expectedCaptureDelay, int(best.rawType),
             best.codecType);
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Kept for the log in logFilterGraph; a node that cannot answer shows as 0/0 and does not fail
  // the call.
  interval_ = devices_.ioctl(fd_, VIDIOC_G_PARM, &parm) == 0 ? parm.parm.capture.timeperframe : v4l2_fract{};
  // A node has no crossbar or camcorder decoder in front of it; those steps do not apply.
  Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "No crossbar or camcorder step for a V4L2 node");

  result = connectBuffers();
  if (result != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to connect the Capture graph %d", result);
    return -1;
  }
  configured_ = true;
  return 0;
}

// Returns 0 or a negative errno value. The driver may grant another number of buffers than asked
// for, so the loop runs to the count it wrote back.
int VideoCaptureDS::connectBuffers() {
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (const int r = devices_.ioctl(fd_, VIDIOC_REQBUFS, &request); r != 0) return r;
  if (request.count == 0) return -ENOMEM;
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (const int r = devices_.ioctl(fd_, VIDIOC_QUERYBUF, &b); r != 0) return r;
    void* start = devices_.mmap(fd_, b.length, off_t(b.m.offset));
    if (!start) return -ENOMEM;
    // Pushed in index order, so a position in buffers_ equals the driver's buffer index; runGraph
    // and captureLoop rely on that.
    buffers_.push_back({start, b.length});
  }
  return 0;
}

// Unmaps first, then asks for zero buffers, which makes the driver free its own; it may refuse
// that while mappings remain. The thread must have ended, since it reads these mappings.
void VideoCaptureDS::releaseBuffers() {
  for (const auto& b : buffers_) devices_.munmap(b.start, b.length);
  buffers_.clear();
  if (fd_ >= 0 && !lost_) {
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    devices_.ioctl(fd_, VIDIOC_REQBUFS, &none);
  }
}

int VideoCaptureDS::stopForReconfiguration() {
  // Set before streaming goes off, so the thread woken by that leaves at its quit_ check and does
  // not take the error for a lost node.
  quit_ = true;
  int sum = 0;
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Streaming off wakes the capture thread's poll.
  if (streaming_ && !lost_) sum += devices_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
  stopThread();
  streaming_ = false;
  releaseBuffers();
  configured_ = false;
  if (sum != 0)
    Trace::Add(kTraceError, kTraceVideoCapture, id_,
               "Failed to Stop the Capture device for reconfiguration %d", sum);
  return sum;
}

bool VideoCaptureDS::reopen() {
  // The new node is opened before anything old is given up. If that fails, lost_ stays set and a
  // later StartCapture can try again.
  const int fd = devices_.open(node_.path);
  if (fd < 0) return false;
  releaseBuffers();  // unmapped only: the node that had them is gone
  if (fd_ >= 0) devices_.close(fd_);
  fd_ = fd;
  // Cleared only after releaseBuffers, which reads it to skip the request to the dead node.
  lost_ = false;
  streaming_ = false;
  configured_ = false;
  return true;
}

int32_t VideoCaptureDS::StartCapture(const VideoCaptureCapability& capability) {
  std::lock_guard api(apiLock_);
  if (screenCapturer_) return screenCapturer_->startCaptureThread() == 0 ? 0 : -1;
  if (fd_ < 0) return -1;
  if (lost_) {
    // The capture loop has returned by itself, but its thread object is still joinable and has to
    // be joined before the buffers go.
    stopThread();
    if (!reopen()) {
      Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to start the Capture device, hr = %08X",
                 unsigned(ENODEV));
      return -1;
    }
  }
  // After a reopen configured_ is false, so the format and buffers are set up anew even for
  // unchanged settings.
  if (!configured_ || !sameGraphSettings(capability, requestedCapability_)) {
    if (configured_) stopForReconfiguration();
    if (SetCameraOutput(capability) != 0) return -1;
    logFilterGraph();
  }
  return runGraph();
}

int32_t VideoCaptureDS::runGraph() {
  if (streaming_) return 0;
  int result = 0;
  // The driver fills only queued buffers, and turning streaming off takes them all out of the
  // queue, so each start queues the whole set again.
  for (uint32_t i = 0; i < buffers_.size() && result == 0; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    result = devices_.ioctl(fd_, VIDIOC_QBUF, &b);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (result == 0) result = devices_.ioctl(fd_, VIDIOC_STREAMON, &type);
  if (result != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to start the Capture device, hr = %08X",
               unsigned(-result));
    return -1;
  }
  streaming_ = true;
  // A finished thread must be joined before thread_ is assigned, as assigning over a joinable
  // std::thread ends the program. stopThread may set quit_, so the flag is cleared after it and
  // not before.
  stopThread();
  quit_ = false;
  thread_ = std::thread([this] { captureLoop(); });
  return 0;
}

// Leaves the buffers and configured_ as they are, so a restart with equal settings skips the
// format step. apiLock_ is held through the join, so a data callback must not call a method that
// takes it. streaming_ is cleared even when the ioctl fails.
int32_t VideoCaptureDS::StopCapture() {
  std::lock_guard api(apiLock_);
  if (screenCapturer_) return screenCapturer_->stopCapture() == 0 ? 0 : -1;
  if (fd_ < 0) return -1;
  quit_ = true;
  int result = 0;
  if (streaming_ && !lost_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    result = devices_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
  }
  stopThread();
  streaming_ = false;
  if (result != 0) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "Failed to stop the capture graph. %d", result);
    return -1;
  }
  return 0;
}

bool VideoCaptureDS::CaptureStarted() {
  if (screenCapturer_) return screenCapturer_->isCaptureStarted() == 1;
  const bool running = streaming_ && !lost_;
  Trace::Add(kTraceInfo, kTraceVideoCapture, id_, "CaptureStarted %d", int(running));
  return running;
}

int32_t VideoCaptureDS::CaptureSettings(VideoCaptureCapability& settings) {
  // Reports what was asked for, not the size the node settled on.
  settings = requestedCapability_;
  return 0;
}

void VideoCaptureDS::RegisterMouseCursorChangeCallback(MouseCursorChangeCallback* callback) {
  std::lock_guard api(apiLock_);
  if (!screenCapturer_) return;
  if (callback)
    screenCapturer_->setCursorCallback(callback);
  else
    screenCapturer_->clearCursorCallback();
}

int32_t VideoCaptureDS::SetCaptureFeatureSettings(const CaptureFeatureSettings& settings) {
  std::lock_guard api(apiLock_);
  if (screenCapturer_) return screenCapturer_->setScreenShareParams(settings);
  // A camera has no such settings and reports success; a screen id without a capturer is an error.
  return DeviceInfoDS::isScreenId(deviceUniqueId_.c_str()) ? -1 : 0;
}

void VideoCaptureDS::setMouseCapture(bool on) {
  std::lock_guard api(apiLock_);
  if (!screenCapturer_) {
    Trace::Add(kTraceError, kTraceVideoCapture, id_, "setMouseCapture failed: _screenCapturer");
    return;
  }
  screenCapturer_->setMouseCapture(on);
}

// Must not run on the capture thread. Without a stream-off the loop notices quit_ when its poll
// times out, after at most kPollMs, or when the frame in hand is finished.
void VideoCaptureDS::stopThread() {
  if (!thread_.joinable()) return;
  quit_ = true;
  thread_.join();
}

void VideoCaptureDS::captureLoop() {
  pthread_setname_np(pthread_self(), "capture_thread");
  while (!quit_) {
    const int events = devices_.poll(fd_, kPollMs);
    if (quit_) break;
    if (events == 0 || events == -EINTR) continue;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    // A failed poll takes the same path as a failed dequeue, so both end in the lost state below.
    int result = events < 0 ? events : devices_.ioctl(fd_, VIDIOC_DQBUF, &b);
    // The poll reported an event but no filled buffer was ready; this is not a failure.
    if (result == -EAGAIN) continue;
    if (result == 0 && b.index < buffers_.size()) {
      // Only the bytes the driver filled: a JPEG is decoded from those alone.
      const size_t used = std::min<size_t>(b.bytesused, buffers_[b.index].length);
      // Converts and delivers within the call. The buffer is queued again only afterwards, so the
      // driver cannot overwrite it while it is read. The result is ignored: one bad picture does
      // not end the capture. A capture time of 0 makes the frame take the current time.
      IncomingFrame(static_cast<const uint8_t*>(buffers_[b.index].start), used, resultingCapability_, 0);
      result = devices_.ioctl(fd_, VIDIOC_QBUF, &b);
    }
    if (result != 0) {
      // The node is gone (or broken): one trace, and the thread ends.
      lost_ = true;
      Trace::Add(kTraceError, kTraceVideoCapture, id_, "Capture device '%s' lost, error %d",
                 node_.path.c_str(), -result);
      return;
    }
  }
}

void VideoCaptureDS::logFilterGraph() {
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "======== Start Log Capture Filter Graph ========");
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "Filter %02d: '%s'", 1, node_.name.c_str());
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "    node: %s", node_.path.c_str());
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "    format: %s %dx%d", fourccText(fourcc_).c_str(),
             resultingCapability_.width, resultingCapability_.height);
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "    interval: %u/%u", interval_.numerator,
             interval_.denominator);
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "    buffers: %zu", buffers_.size());
  Trace::Add(kTraceWarning, kTraceVideoCapture, id_, "========  End Log Capture Filter Graph ========");
}

}  // namespace webrtc::videocapturemodule
