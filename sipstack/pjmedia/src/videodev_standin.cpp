/*
 * Provides two video devices that need no hardware: a capture device that draws colour bars, and a
 * render device that counts frames and keeps the bytes of the last buffer it was given. The
 * factory creates the stream, checks the wanted format with the stream's own accepts(), and fills
 * in param before anyone can start it. From then on param.fmt is shared between the caller and the
 * capture thread under the stream's mutex_, so set_cap() can change the picture while frames are
 * flowing.
 */
#include "pjmedia/videodev_standin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "video/video_frame.h"

// Bars from left to right: entry i fills the i-th eighth of the picture's width.
const standin_yuv STANDIN_BARS[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                     {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

namespace {

const char* const kThis = "standin_dev.c";

// The bars of one picture; a frame object the encoder and the port share by reference.
webrtc::I420VideoFrame* bars(int w, int h) {
  // The count starts at zero, so AddRef() gives the caller one reference, which it must release.
  auto* f = new webrtc::RefCountImpl<webrtc::I420VideoFrame>();
  f->AddRef();
  // Chroma planes are rounded up for odd sizes: a width of 353 needs 177 columns.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  f->CreateEmptyFrame(w, h, w, cw, cw);
  for (int x = 0; x < w; ++x) {
    // At width 640, columns 0 to 79 give bar 0, column 80 gives 1 and column 639 gives 7.
    const standin_yuv& c = STANDIN_BARS[x * 8 / w];
    for (int y = 0; y < h; ++y) f->buffer(0)[y * f->stride(0) + x] = c.y;
  }
  for (int x = 0; x < cw; ++x) {
    // Chroma column x lies under luma column 2x, so column 40 at width 640 takes bar 1, as luma
    // column 80 does.
    const standin_yuv& c = STANDIN_BARS[std::min(7, x * 2 * 8 / w)];
    for (int y = 0; y < ch; ++y) {
      f->buffer(1)[y * f->stride(1) + x] = c.u;
      f->buffer(2)[y * f->stride(2) + x] = c.v;
    }
  }
  return f;
}

// Eight columns are the least that show each bar. Both parts of the frame rate must be positive
// because the pattern stream divides by num and would not wait between frames with a zero denum.
bool valid_size(const pjmedia_format& fmt) {
  const auto& v = fmt.det.vid;
  return v.size.w >= 8 && v.size.h >= 2 && v.size.w <= 3840 && v.size.h <= 2160 && v.fps.num > 0 && v.fps.denum > 0;
}

bool valid_i420(const pjmedia_format& fmt) { return fmt.id == PJMEDIA_FORMAT_I420 && valid_size(fmt); }

// Bytes of one packed picture of the format.
size_t picture_bytes(const pjmedia_format& fmt) {
  const size_t pixels = size_t(fmt.det.vid.size.w) * fmt.det.vid.size.h;
  // For 640x360, I420 takes 345600 bytes: a full luma plane and two quarter-size chroma planes.
  return fmt.id == PJMEDIA_FORMAT_RGBA ? pixels * 4 : pixels * 3 / 2;
}

class PatternStream : public standin_stream {
 public:
  PatternStream(const pjmedia_vid_dev_cb& cb, void* user) : cb_(cb), user_(user) {}
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined
  // first.
  ~PatternStream() override { stop(); }

  pj_status_t start() override {
    std::lock_guard<std::mutex> l(mutex_);
    // A second start keeps the running thread. After stop() a new one can start, and count_ goes
    // on, so timestamps do not jump back.
    if (thread_.joinable()) return PJ_SUCCESS;
    quit_ = false;
    thread_ = std::thread([this] { run(); });
    return PJ_SUCCESS;
  }
  pj_status_t stop() override {
    std::unique_lock<std::mutex> l(mutex_);
    if (!thread_.joinable()) return PJ_SUCCESS;
    quit_ = true;
    cv_.notify_all();
    // The handle is moved out and the lock released before join(), because run() needs mutex_ to
    // wake up and leave. The capture callback must not call stop(), as the thread would be joining
    // itself.
    std::thread t = std::move(thread_);
    l.unlock();
    t.join();
    return PJ_SUCCESS;
  }
  // Read on request when nobody takes the callback's frames.
  pj_status_t get_frame(pjmedia_frame* frame) override {
    // Shares count_ with the capture thread, and hands the caller the image's reference to
    // release.
    std::lock_guard<std::mutex> l(mutex_);
    *frame = next_frame();
    return PJ_SUCCESS;
  }

 private:
  // The caller holds mutex_, which guards count_ and param.fmt.
  pjmedia_frame next_frame() {
    pjmedia_frame f;
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    f.image = bars(int(param.fmt.det.vid.size.w), int(param.fmt.det.vid.size.h));
    const auto& fps = param.fmt.det.vid.fps;
    // Multiplying before dividing keeps rounding from adding up: at 30/1 the stamps run 33, 66,
    // 100.
    f.timestamp = ++count_ * 1000 * uint64_t(fps.denum) / uint64_t(fps.num);  // ms, never 0
    return f;
  }
  void run() {
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> l(mutex_);
    while (!quit_) {
      const auto& fps = param.fmt.det.vid.fps;
      // Deadlines build on the previous deadline, not on the current time, so a slow callback
      // causes no lasting drift. At 30/1 the step is 33333 microseconds.
      next += std::chrono::microseconds(int64_t(1'000'000) * fps.denum / fps.num);
      // The wait gives up mutex_ while it sleeps; it returns true only when stop() has set quit_.
      if (cv_.wait_until(l, next, [this] { return quit_; })) break;
      pjmedia_frame f = next_frame();
      // The callback runs unlocked so that it can call get_cap(), set_cap() or get_frame(), which
      // take the same mutex.
      l.unlock();
      if (cb_.capture_cb) cb_.capture_cb(this, user_, &f);
      // Drops the reference from bars(); a callback that keeps the image needs its own.
      ref_frame_dec_ref(&f);
      l.lock();
    }
  }

  pjmedia_vid_dev_cb cb_;
  void* user_;
  std::condition_variable cv_;
  bool quit_ = false;
  uint64_t count_ = 0;
  std::thread thread_;
};

class StandinFactory : public pjmedia_vid_dev_factory {
 public:
  unsigned get_dev_count() override { return 2; }
  pj_status_t get_dev_info(unsigned index, pjmedia_vid_dev_info* info) override {
    if (index >= 2) return PJMEDIA_EVID_INVDEV;
    info->driver = STANDIN_DRIVER;
    info->name = index == 0 ? STANDIN_PATTERN_NAME : STANDIN_RECORDER_NAME;
    info->dir = index == 0 ? PJMEDIA_DIR_CAPTURE : PJMEDIA_DIR_RENDER;
    info->has_callback = index == 0;
    info->caps = PJMEDIA_VID_DEV_CAP_FORMAT;
    info->fmt.clear();
    // 640x360 comes first because pjmedia_vid_dev_default_param() falls back to the front entry.
    // Other sizes within valid_size() are accepted too.
    for (auto [w, h] : {std::pair{640u, 360u}, std::pair{352u, 288u}, std::pair{1280u, 720u}}) {
      pjmedia_format f;
      pjmedia_format_init_video(&f, PJMEDIA_FORMAT_I420, w, h, 30, 1);
      info->fmt.push_back(f);
    }
    if (index == 1) {
      pjmedia_format f;
      pjmedia_format_init_video(&f, PJMEDIA_FORMAT_RGBA, 1280, 720, 30, 1);
      info->fmt.push_back(f);
    }
    return PJ_SUCCESS;
  }
  pj_status_t create_stream(const pjmedia_vid_dev_param& param, unsigned local_index, const pjmedia_vid_dev_cb& cb,
                            void* user_data, pjmedia_vid_dev_stream** out) override {
    standin_stream* s = nullptr;
    if (local_index == 0) s = new PatternStream(cb, user_data);
    else if (local_index == 1) s = new standin_recorder_stream();
    else return PJMEDIA_EVID_INVDEV;
    // accepts() is virtual: RGBA opens the recorder but not the pattern.
    if (!s->accepts(param.fmt)) {
      delete s;
      return PJMEDIA_EBADFMT;
    }
    s->param = param;
    s->name = local_index == 0 ? STANDIN_PATTERN_NAME : STANDIN_RECORDER_NAME;
    PJ_LOG(4, (kThis, "%s opened at %ux%u", s->name.c_str(), param.fmt.det.vid.size.w, param.fmt.det.vid.size.h));
    *out = s;
    return PJ_SUCCESS;
  }
};

}  // namespace

pj_status_t standin_recorder_stream::start() { return PJ_SUCCESS; }
pj_status_t standin_recorder_stream::stop() { return PJ_SUCCESS; }

pj_status_t standin_stream::get_cap(pjmedia_vid_dev_cap cap, void* value) {
  if (cap != PJMEDIA_VID_DEV_CAP_FORMAT || !value) return PJMEDIA_EVID_INVCAP;
  std::lock_guard<std::mutex> l(mutex_);
  *static_cast<pjmedia_format*>(value) = param.fmt;
  return PJ_SUCCESS;
}

pj_status_t standin_stream::set_cap(pjmedia_vid_dev_cap cap, const void* value) {
  if (cap != PJMEDIA_VID_DEV_CAP_FORMAT || !value) return PJMEDIA_EVID_INVCAP;
  const auto& fmt = *static_cast<const pjmedia_format*>(value);
  // A refused format leaves the current one in place; an accepted one shows from the next picture
  // drawn.
  if (!accepts(fmt)) return PJMEDIA_EBADFMT;
  std::lock_guard<std::mutex> l(mutex_);
  param.fmt = fmt;
  return PJ_SUCCESS;
}

bool standin_stream::accepts(const pjmedia_format& fmt) const { return valid_i420(fmt); }

bool standin_recorder_stream::accepts(const pjmedia_format& fmt) const {
  return valid_i420(fmt) || (fmt.id == PJMEDIA_FORMAT_RGBA && valid_size(fmt));
}

pj_status_t standin_recorder_stream::put_frame(const pjmedia_frame* frame) {
  if (!frame || (!frame->buf && !frame->image)) return PJ_EINVAL;
  std::lock_guard<std::mutex> l(mutex_);
  // A camera's image is shown as it is: counted, its bytes are not kept.
  if (frame->buf) {
    const size_t picture = picture_bytes(param.fmt);
    // Extra bytes past one picture are cut off, while a shorter buffer is kept at its own length.
    last_.assign(static_cast<const uint8_t*>(frame->buf),
                 static_cast<const uint8_t*>(frame->buf) + std::min(frame->size, picture));
  }
  ++frames_;
  return PJ_SUCCESS;
}

unsigned standin_recorder_stream::frames() {
  std::lock_guard<std::mutex> l(mutex_);
  return frames_;
}

std::vector<uint8_t> standin_recorder_stream::last_frame(pjmedia_format* fmt) {
  std::lock_guard<std::mutex> l(mutex_);
  // This is the stream's current format, read under the same lock as the bytes.
  if (fmt) *fmt = param.fmt;
  return last_;
}

// The caller owns the factory and must unregister it before letting it go, since the registry
// holds only a raw pointer.
std::unique_ptr<pjmedia_vid_dev_factory> pjmedia_standin_factory_create() {
  return std::make_unique<StandinFactory>();
}
