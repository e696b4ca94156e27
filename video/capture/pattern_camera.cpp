/*
 * Provides cameras without a device behind them, which deliver a drawn colour bar picture at a
 * steady rate. A PatternCamera describes the source and makes PatternModule objects; StartCapture
 * on a module starts a thread that draws the picture once, then copies or crops it into a new
 * frame for each tick and hands that to the registered callback. threadLock_ guards the thread and
 * its quit flag, callbackLock_ the callback pointers, and the settings that may change during
 * capture are atomics.
 */
#include "video/capture/pattern_camera.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace webrtc {

const standin_yuv kPatternBand = {150, 44, 186};

void drawPattern(I420VideoFrame* frame) {
  const int w = frame->width(), h = frame->height();
  if (w <= 0 || h <= 0) return;
  // The bars fill a 16:9 area in the middle and what remains is split into a band above and below.
  // At 640x480 the middle is 360 rows, so rows 0 to 59 and 420 to 479 are band; at 1280x720 there
  // is no band.
  const int middle = w * 9 / 16;
  const int band = h > middle ? (h - middle) / 2 : 0;
  auto colour = [&](int x, int y) -> const standin_yuv& {
    if (y < band || y >= h - band) return kPatternBand;
    // Gives an index from 0 to 7, because x stays below w. At a width of 640 each bar is 80 pixels
    // wide.
    return STANDIN_BARS[x * 8 / w];
  };
  for (int y = 0; y < h; ++y) {
    uint8_t* row = frame->buffer(kYPlane) + y * frame->stride(kYPlane);
    for (int x = 0; x < w; ++x) row[x] = colour(x, y).y;
  }
  for (int cy = 0; cy < (h + 1) / 2; ++cy) {
    uint8_t* u = frame->buffer(kUPlane) + cy * frame->stride(kUPlane);
    uint8_t* v = frame->buffer(kVPlane) + cy * frame->stride(kVPlane);
    for (int cx = 0; cx < (w + 1) / 2; ++cx) {
      // A chroma sample takes the colour of the top left pixel of its 2x2 block, without
      // averaging, so a block that spans two bars gets the left one's chroma.
      const standin_yuv& c = colour(std::min(w - 1, cx * 2), std::min(h - 1, cy * 2));
      u[cx] = c.u;
      v[cx] = c.v;
    }
  }
}

std::vector<uint8_t> patternYuyv(int width, int height) {
  // Four YUYV bytes carry two pixels, so the width has to be even: 641 becomes 640, and 1 becomes
  // 0 and gives an empty result.
  width &= ~1;
  if (width <= 0 || height <= 0) return {};
  I420VideoFrame picture;
  picture.CreateEmptyFrame(width, height, width, width / 2, width / 2);
  drawPattern(&picture);
  std::vector<uint8_t> out(size_t(width) * size_t(height) * 2);
  const uint8_t* yp = picture.buffer(kYPlane);
  const uint8_t* up = picture.buffer(kUPlane);
  const uint8_t* vp = picture.buffer(kVPlane);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = yp + y * picture.stride(kYPlane);
    // I420 has one chroma row for two luma rows and YUYV has chroma on every row, so rows 0 and 1
    // both read chroma row 0.
    const uint8_t* u = up + y / 2 * picture.stride(kUPlane);
    const uint8_t* v = vp + y / 2 * picture.stride(kVPlane);
    uint8_t* o = &out[size_t(y) * size_t(width) * 2];
    for (int x = 0; x < width; x += 2, o += 4) {
      o[0] = row[x];
      o[1] = u[x / 2];
      o[2] = row[x + 1];
      o[3] = v[x / 2];
    }
  }
  return out;
}

namespace {

std::vector<VideoCaptureCapability> patternCapabilities() {
  std::vector<VideoCaptureCapability> caps;
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{640, 480}, std::pair{640, 360}, std::pair{320, 180}}) {
    VideoCaptureCapability c;
    c.width = w;
    c.height = h;
    c.maxFPS = 30;
    c.rawType = kVideoI420;
    caps.push_back(c);
  }
  return caps;
}

class PatternModule final : public VideoCaptureModule {
 public:
  PatternModule(int32_t id, bool noisy) : id_(id), noisy_(noisy) {}

  int32_t AddRef() override { return ++refs_; }
  // The count starts at 0 and createModule takes the first reference. The result is kept in a
  // local because the object is gone after the delete.
  int32_t Release() override {
    const int32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Must not be called from inside a data callback: the capture thread holds this non-recursive
  // mutex while the callback runs.
  void RegisterCaptureDataCallback(VideoCaptureDataCallback& callback) override {
    std::lock_guard<std::mutex> l(callbackLock_);
    data_ = &callback;
  }
  void DeRegisterCaptureDataCallback() override {
    std::lock_guard<std::mutex> l(callbackLock_);
    data_ = nullptr;
  }
  void RegisterMouseCursorChangeCallback(MouseCursorChangeCallback* callback) override {
    std::lock_guard<std::mutex> l(callbackLock_);
    cursor_ = callback;
  }

  int32_t StartCapture(const VideoCaptureCapability& capability) override {
    if (capability.width <= 0 || capability.height <= 0 || capability.width > 4096 || capability.height > 4096)
      return -1;
    // Ends a running capture first, so a second start simply replaces the settings. It has to come
    // before the lock below, because StopCapture takes threadLock_ itself.
    StopCapture();
    std::lock_guard<std::mutex> l(threadLock_);
    capability_ = capability;
    // A rate outside 1 to 60 becomes 30, which also keeps the division in run() away from zero.
    if (capability_.maxFPS <= 0 || capability_.maxFPS > 60) capability_.maxFPS = 30;
    quit_ = false;
    started_ = true;
    thread_ = std::thread([this] { run(); });
    return 0;
  }
  int32_t StopCapture() override {
    std::unique_lock<std::mutex> l(threadLock_);
    if (!thread_.joinable()) return 0;
    quit_ = true;
    wake_.notify_all();
    // The thread is moved out and the lock dropped before the join, since run() needs threadLock_
    // to leave its wait and would otherwise never end. A second call then finds nothing joinable
    // and returns 0. The caller must be on another thread, as a thread cannot join itself.
    std::thread t = std::move(thread_);
    l.unlock();
    t.join();
    started_ = false;
    return 0;
  }
  bool CaptureStarted() override { return started_; }

  void EnableFrameCropping(bool on) override { cropping_ = on; }
  bool FrameCroppingEnabled() override { return cropping_; }
  void SetDesiredSize(int32_t width, int32_t height) override {
    desiredW_ = width;
    desiredH_ = height;
  }
  void EnableRGBDelivery(bool) override {}
  void SetChromaScaleFactor(int32_t) override {}
  void EnableVideoVividness(bool) override {}
  void EnableCameraResolutionAdjustment(bool) override {}
  void setMouseCapture(bool) override {}
  int32_t SetCaptureFeatureSettings(const CaptureFeatureSettings&) override { return 0; }

 private:
  // The thread uses this object's members, so it has to end before they are destroyed.
  ~PatternModule() override { StopCapture(); }

  // The captured picture, cut to the desired size around its middle when the module crops.
  I420VideoFrame* nextFrame(const I420VideoFrame& full, int64_t renderMs) {
    int w = full.width(), h = full.height(), x0 = 0, y0 = 0;
    const int dw = desiredW_, dh = desiredH_;
    if (cropping_ && dw > 0 && dh > 0 && dw <= w && dh <= h) {
      // Offsets are rounded down to even so that half of them is a whole chroma sample and the
      // colours stay aligned. Cutting 318x182 from 640x360 gives 161 and 89, which become 160 and
      // 88.
      x0 = ((w - dw) / 2) & ~1;
      y0 = ((h - dh) / 2) & ~1;
      w = dw;
      h = dh;
    }
    auto* f = new RefCountImpl<I420VideoFrame>();
    // This reference passes to the caller; run() drops it after delivery.
    f->AddRef();
    f->CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2);
    for (int p = 0; p < 3; ++p) {
      // Planes 1 and 2 are chroma: half the offset, and half the size rounded up so that an odd
      // last column or row is kept.
      const int px = p ? x0 / 2 : x0, py = p ? y0 / 2 : y0;
      const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
      for (int y = 0; y < ph; ++y)
        std::memcpy(f->buffer(p) + y * f->stride(p), full.buffer(p) + (py + y) * full.stride(p) + px, size_t(pw));
    }
    f->set_render_time_ms(renderMs);
    return f;
  }

  // Fresh noise over the lower half of the luma plane, so that no two pictures are alike. Mild
  // (a band of 24 levels): full-range noise cannot be squeezed to a low rate at any quantiser,
  // and an encoder that cannot keep to its rate drops frames and sends the rest in bursts.
  void addNoise(I420VideoFrame* frame) {
    for (int y = frame->height() / 2; y < frame->height(); ++y) {
      uint8_t* row = frame->buffer(0) + y * frame->stride(0);
      for (int x = 0; x < frame->width(); ++x) {
        noise_ ^= noise_ << 13;
        noise_ ^= noise_ >> 17;
        noise_ ^= noise_ << 5;
        // Luma stays between 116 and 139.
        row[x] = uint8_t(116 + noise_ % 24);
      }
    }
  }

  void run() {
    I420VideoFrame full;
    // Read without the lock: StartCapture writes capability_ before it creates this thread and
    // changes it again only after joining it.
    const int w = capability_.width, h = capability_.height;
    full.CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2);
    drawPattern(&full);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    std::unique_lock<std::mutex> l(threadLock_);
    while (!quit_) {
      // Counts on from the previous deadline and not from the current time, so small delays do not
      // add up. At 30 frames a second the step is 33333 microseconds; after a slow callback the
      // overdue frames follow without a wait.
      next += std::chrono::microseconds(1'000'000 / capability_.maxFPS);
      // True means a stop was asked for; false means the deadline passed and a frame is due.
      if (wake_.wait_until(l, next, [this] { return quit_; })) break;
      // Released during drawing and delivery, so StopCapture can set quit_ without waiting for the
      // callback.
      l.unlock();
      // The added 1 makes the first possible render time 1, so that no frame carries 0.
      const int64_t ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count() + 1;
      if (noisy_) addNoise(&full);
      I420VideoFrame* frame = nextFrame(full, ms);
      {
        std::lock_guard<std::mutex> cb(callbackLock_);
        if (data_) data_->OnIncomingCapturedFrame(id_, *frame);
      }
      // A callback that wants to keep the frame past its return needs a reference of its own.
      frame->Release();
      l.lock();
    }
  }

  const int32_t id_;
  const bool noisy_;
  // Must not start at 0: the shifts and xors in addNoise would keep it at 0 and the noise would be
  // a flat grey.
  uint32_t noise_ = 2463534242u;
  std::atomic<int32_t> refs_{0};
  std::mutex callbackLock_;  // held while a callback runs, so deregistering waits for it
  VideoCaptureDataCallback* data_ = nullptr;
  MouseCursorChangeCallback* cursor_ = nullptr;
  std::mutex threadLock_;
  std::condition_variable wake_;
  std::thread thread_;
  // Not atomic, so it is read and written with threadLock_ held, which also keeps a wake-up from
  // being missed.
  bool quit_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> cropping_{false};
  std::atomic<int32_t> desiredW_{0}, desiredH_{0};
  VideoCaptureCapability capability_;
};

class PatternCamera final : public CameraSource {
 public:
  PatternCamera(std::string name, std::string uniqueId, bool noisy)
      : name_(std::move(name)), uniqueId_(std::move(uniqueId)), noisy_(noisy) {}
  std::string name() const override { return name_; }
  std::string uniqueId() const override { return uniqueId_; }
  std::string productId() const override { return ""; }
  std::vector<VideoCaptureCapability> capabilities() const override { return patternCapabilities(); }
  // The module is returned with one reference, which the caller has to give back with Release.
  VideoCaptureModule* createModule(int32_t id) override {
    auto* m = new PatternModule(id, noisy_);
    m->AddRef();
    return m;
  }

 private:
  std::string name_, uniqueId_;
  bool noisy_;
};

}  // namespace

std::shared_ptr<CameraSource> createPatternCamera() {
  return std::make_shared<PatternCamera>(kPatternCameraName, kPatternCameraId, false);
}

// Carries the same name and id as the plain pattern camera; only the noise flag differs.
std::shared_ptr<CameraSource> createNoisyPatternCamera() {
  return std::make_shared<PatternCamera>(kPatternCameraName, kPatternCameraId, true);
}

std::shared_ptr<CameraSource> createPatternCamera(std::string name, std::string uniqueId) {
  return std::make_shared<PatternCamera>(std::move(name), std::move(uniqueId), false);
}

}  // namespace webrtc
