// Camera capture streams: start and window, cropping and scaling of delivered frames,
// references, the cursor record, and the pattern camera behind the same interfaces.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "pj/log.h"
#include "pjmedia/event.h"
#include "scripted_camera.h"
#include "vid_dev/webrtc_capture_dev.h"
#include "vid_dev/webrtc_capture_stream.h"
#include "video/capture/pattern_camera.h"

using namespace vid_dev_test;

namespace {

// What the frame callback saw, shared between the thread that delivers and the test. The callback
// writes under the lock. Tests that push frames by hand read the fields without it, because those
// frames arrive on the test's own thread before emit returns.
struct Delivered {
  std::mutex lock;
  std::condition_variable cv;
  int frames = 0, width = 0, height = 0;
  std::vector<uint8_t> yColumn;  // Y of the middle column, top to bottom
  std::vector<uint8_t> yRow;     // Y of the middle row
  // Holds a counted reference once set, so whoever reads it later must also give that reference
  // back.
  webrtc::BASEVideoFrame* kept = nullptr;
  bool keep = false;
};

// Counts each delivery, but records size and samples only when the image is an I420 frame. With
// another image type the count rises and the old size stays.
pj_status_t onFrame(pjmedia_vid_dev_stream*, void* user, pjmedia_frame* frame) {
  auto* d = static_cast<Delivered*>(user);
  auto* f = dynamic_cast<webrtc::I420VideoFrame*>(frame->image);
  std::lock_guard<std::mutex> l(d->lock);
  ++d->frames;
  if (f) {
    d->width = f->width();
    d->height = f->height();
    d->yColumn.clear();
    // Steps by stride, not width, since rows may be padded. For 640x360 this reads column 320 of
    // rows 0 to 359.
    for (int y = 0; y < f->height(); ++y) d->yColumn.push_back(f->buffer(0)[y * f->stride(0) + f->width() / 2]);
    // Copies width bytes of the middle row, so stride padding stays out. For 640x360 that is row
    // 180 and 640 samples.
    d->yRow.assign(f->buffer(0) + (f->height() / 2) * f->stride(0),
                   f->buffer(0) + (f->height() / 2) * f->stride(0) + f->width());
  }
  // Only the first frame is kept. The reference is taken inside the callback, before the deliverer
  // can drop its own and free the frame.
  if (d->keep && !d->kept) {
    ref_frame_add_ref(frame);
    d->kept = static_cast<webrtc::BASEVideoFrame*>(frame->image);
  }
  d->cv.notify_all();
  return PJ_SUCCESS;
}

// The lambda holds its own copy of the settings, so the host stays usable after the argument is
// gone.
webrtc_cap_host host(webrtc_cap_settings s = {}) {
  webrtc_cap_host h;
  h.settings = [s] { return s; };
  return h;
}

pjmedia_vid_dev_param captureParam(unsigned w, unsigned h) {
  pjmedia_vid_dev_param p;
  p.dir = PJMEDIA_DIR_CAPTURE;
  pjmedia_format_init_video(&p.fmt, PJMEDIA_FORMAT_I420, w, h, 30, 1);
  return p;
}

// A reference-counted pattern frame of the size, one reference held by the caller.
webrtc::I420VideoFrame* patternFrame(int w, int h) {
  auto* f = new webrtc::RefCountImpl<webrtc::I420VideoFrame>();
  // Matches the one Release each caller makes after handing the frame on.
  f->AddRef();
  // Chroma strides round up, so an odd width keeps its last column: 641 gives 321.
  f->CreateEmptyFrame(w, h, w, (w + 1) / 2, (w + 1) / 2);
  webrtc::drawPattern(f);
  return f;
}

// A scripted camera listed alone, opened as device 0, with a stream that reports into delivered.
// The list is filled before the factory is made so that index 0 means this camera. The destructor
// body deletes the stream before the members go, so delivered, the factory and the camera outlive
// it.
struct StreamFixture {
  explicit StreamFixture(std::vector<webrtc::VideoCaptureCapability> caps, unsigned w, unsigned h,
                         webrtc_cap_settings s = {}) {
    camera->caps = std::move(caps);
    list = std::make_unique<CameraList>(std::vector<std::shared_ptr<webrtc::CameraSource>>{camera});
    factory = pjmedia_webrtc_capture_factory(host(s));
    pjmedia_vid_dev_cb cb{onFrame};
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor. A failure here lets the test body run on.
    EXPECT_EQ(factory->create_stream(captureParam(w, h), 0, cb, &delivered, &stream), PJ_SUCCESS);
  }
  ~StreamFixture() { delete stream; }
  // Usable only after a stream was created, since that is when the camera makes its module, and
  // only while something still holds a reference to the module.
  ScriptedModule& module() { return *camera->last; }

  std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>();
  std::unique_ptr<CameraList> list;
  std::unique_ptr<webrtc_cap_factory> factory;
  pjmedia_vid_dev_stream* stream = nullptr;
  Delivered delivered;
};

}  // namespace

TEST(CaptureStream, CreationChecksAndModuleReferences) {
  StreamFixture fx({cap(640, 360, 30)}, 640, 360);
  pjmedia_vid_dev_stream* other = nullptr;
  pjmedia_vid_dev_param render = captureParam(640, 360);
  // Only the direction differs from a good parameter set, so the refusal can come from nothing
  // else. The audio case below changes just the media type in the same way.
  render.dir = PJMEDIA_DIR_RENDER;
  EXPECT_EQ(fx.factory->create_stream(render, 0, {}, nullptr, &other), PJ_EINVAL);
  pjmedia_vid_dev_param audio = captureParam(640, 360);
  audio.fmt.type = PJMEDIA_TYPE_AUDIO;
  EXPECT_EQ(fx.factory->create_stream(audio, 0, {}, nullptr, &other), PJ_EINVAL);
  // One reference comes from createModule, the other was added while the stream was being created.
  // Both must be released for the module to delete itself below.
  EXPECT_EQ(fx.module().refs.load(), 2);
  bool destroyed = false;
  // The module cannot be asked anything once it is deleted, so its destructor reports through a
  // flag that the test owns.
  fx.module().destroyed = &destroyed;
  delete fx.stream;
  // Keeps the fixture's destructor from deleting the stream a second time.
  fx.stream = nullptr;
  EXPECT_TRUE(destroyed);
}

TEST(CaptureStream, WindowCapabilityDecidesWhenCaptureStarts) {
  StreamFixture fx({cap(640, 360, 30)}, 640, 360);
  // Starts as a non-null value, so the null seen afterwards proves that get_cap wrote to it.
  void* window = &fx;
  EXPECT_EQ(fx.stream->get_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &window), PJ_SUCCESS);
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(fx.stream->get_cap(PJMEDIA_VID_DEV_CAP_FORMAT, &window), PJMEDIA_EVID_INVCAP);
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_INPUT_SCALE, nullptr), PJ_SUCCESS);
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_RESIZE, nullptr), PJMEDIA_EVID_INVCAP);
  // A window is there from creation: start captures at once, with the desired size set.
  EXPECT_EQ(fx.stream->start(), PJ_SUCCESS);
  EXPECT_TRUE(fx.module().started);
  EXPECT_EQ(fx.module().desiredW, 640);
  EXPECT_EQ(fx.module().desiredH, 360);
  EXPECT_EQ(fx.module().startedWith.width, 640);
  // Setting a window while capture runs is accepted but must not start the module again, so the
  // start count stays at 1.
  EXPECT_EQ(fx.stream->set_cap(PJMEDIA_VID_DEV_CAP_OUTPUT_WINDOW, &fx), PJ_SUCCESS);
  EXPECT_EQ(fx.module().starts, 1);
  EXPECT_EQ(fx.stream->stop(), PJ_SUCCESS);
  EXPECT_FALSE(fx.module().started);
  // Stop takes the cursor callback away before deleting it.
  EXPECT_EQ(fx.module().cursor, nullptr);
  EXPECT_EQ(fx.module().data, nullptr);
}

TEST(CaptureStream, FramesAreCroppedScaledOrPassedOn) {
  // Each row gives the camera frame, the stream format, whether the module does the cropping, and
  // the size that must reach the callback. 1920x1080 to 1280x720 divides both sides by 1.5, so
  // nothing needs cutting. 320x480 is tall enough but too narrow for 640x360, and one short side
  // is enough to leave the frame as it is.
  struct Case {
    const char* what;
    int frameW, frameH;
    unsigned streamW, streamH;
    bool moduleCrops;
    int wantW, wantH;
  } cases[] = {
      {"4:3 into 16:9 cropped", 640, 480, 640, 360, false, 640, 360},
      {"full HD scaled", 1920, 1080, 1280, 720, false, 1280, 720},
      {"smaller frame uncropped", 320, 240, 640, 360, false, 320, 240},
      {"narrower frame uncropped", 320, 480, 640, 360, false, 320, 480},
      {"module crops: passed on", 640, 480, 640, 360, true, 640, 480},
  };
  for (const Case& c : cases) {
    webrtc_cap_settings s;
    // With this setting on, the stream leaves the picture alone, so 640x480 arrives whole although
    // the stream asked for 640x360.
    s.frame_cropping = c.moduleCrops;
    StreamFixture fx({cap(int(c.streamW), int(c.streamH), 30)}, c.streamW, c.streamH, s);
    ASSERT_EQ(fx.stream->start(), PJ_SUCCESS) << c.what;
    webrtc::I420VideoFrame* frame = patternFrame(c.frameW, c.frameH);
    fx.module().emit(*frame);
    // Drops the test's own reference. The checks below read what the callback copied, not the
    // frame.
    frame->Release();
    EXPECT_EQ(fx.delivered.frames, 1) << c.what;
    EXPECT_EQ(fx.delivered.width, c.wantW) << c.what;
    EXPECT_EQ(fx.delivered.height, c.wantH) << c.what;
  }
  // The crop takes 60 lines off the top and the bottom: the band is gone, the bars stay.
  StreamFixture fx({cap(640, 360, 30)}, 640, 360);
  ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
  webrtc::I420VideoFrame* frame = patternFrame(640, 480);
  // Makes sure the source has the band in its first row. Without that, its absence after the crop
  // would prove nothing.
  ASSERT_EQ(frame->buffer(0)[0], webrtc::kPatternBand.y);
  fx.module().emit(*frame);
  frame->Release();
  // The middle column is x = 320. With eight bars of 80 pixels across 640, 320 / 80 gives bar 4
  // for every remaining line.
  for (uint8_t y : fx.delivered.yColumn) ASSERT_EQ(y, STANDIN_BARS[4].y);
}

// The reference lines of level 6, kept while one lives.
struct ReferenceLines {
  // The log function below captures nothing and so cannot reach an object. The text and its lock
  // are static for that reason, and two live instances would share them.
  static inline std::mutex lock;
  static inline std::string text;
  // The level and function in force are saved by these initialisers, which run before the
  // constructor body replaces both.
  int level = pj_log_get_level();
  pj_log_func func = pj_log_get_log_func();
  ReferenceLines() {
    pj_log_set_level(6);
    pj_log_set_log_func([](int, const char* data, int len) {
      // Built from the given length, so the line needs no terminating zero.
      const std::string_view line(data, std::size_t(len));
      std::lock_guard guard(lock);
      if (line.find("REFCOUNT: ") != std::string_view::npos) text.append(line).append("\n");
    });
  }
  ~ReferenceLines() {
    // The earlier function goes back first, so new lines no longer come here when the text is
    // cleared for the next user.
    pj_log_set_log_func(func);
    pj_log_set_level(level);
    std::lock_guard guard(lock);
    text.clear();
  }
  std::size_t count(const std::string& what) {
    std::lock_guard guard(lock);
    std::size_t n = 0;
    // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST(CaptureStream, KeptFrameLivesUntilTheLastReference) {
  // Declared before the fixture, so it is destroyed after it and still collects the lines logged
  // while the stream is torn down.
  ReferenceLines log;
  StreamFixture fx({cap(640, 360, 30)}, 640, 360);
  ASSERT_EQ(fx.stream->start(), PJ_SUCCESS);
  fx.delivered.keep = true;
  webrtc::I420VideoFrame* frame = patternFrame(640, 480);  // cropped: a frame of the stream's own
  fx.module().emit(*frame);
  frame->Release();
  ASSERT_NE(fx.delivered.kept, nullptr);
  EXPECT_EQ(log.count("REFCOUNT: Capture thread: croppedFrame about to be released as it falls out of scope: ts="), 1u);
  // The record passed to the callback is not kept, only its image. A new record with a timestamp
  // of its own lets the log lines caused here be told from those of the delivery.
  pjmedia_frame record;
  record.timestamp = 77;
  record.image = fx.delivered.kept;
  // The callback's reference is the only one left once the stream has dropped its cropped frame,
  // so adding one gives 2. The two releases then give 1 and 0.
  EXPECT_EQ(ref_frame_add_ref(&record), 2);
  EXPECT_EQ(ref_frame_dec_ref(&record), 1);
  EXPECT_EQ(static_cast<webrtc::I420VideoFrame*>(fx.delivered.kept)->width(), 640);
  // The count reaches 0 and the frame is deleted, so the kept pointer must not be used after this.
  EXPECT_EQ(ref_frame_dec_ref(&record), 0);
  EXPECT_EQ(log.count("REFCOUNT: ref_frame_add_ref: ts=77 new count=2, obj=0x"), 1u);
  EXPECT_EQ(log.count("REFCOUNT: ref_frame_dec_ref: ts=77, new count=1, obj=0x"), 1u);
  EXPECT_EQ(log.count("REFCOUNT: ref_frame_dec_ref: Deleting frame with ts=77, obj=0x"), 1u);
}

TEST(CaptureStream, CursorChangeBecomesARemoteControlRecord) {
  std::vector<kst_rdc_input> posted;
  auto camera = std::make_shared<ScriptedCamera>();
  camera->caps = {cap(640, 360, 30)};
  CameraList list({camera});
  webrtc_cap_host h = host();
  // Writes to posted by reference, which works because posted is declared before the factory and
  // the stream and outlives both.
  h.post_cursor_info = [&](const kst_rdc_input& r) { posted.push_back(r); };
  webrtc_cap_factory factory(h);
  // The factory is constructed directly here, so the test makes the init call itself before
  // creating a stream.
  factory.init();
  pjmedia_vid_dev_stream* stream = nullptr;
  ASSERT_EQ(factory.create_stream(captureParam(640, 360), 0, {}, nullptr, &stream), PJ_SUCCESS);
  ASSERT_EQ(stream->start(), PJ_SUCCESS);
  ASSERT_NE(camera->last->cursor, nullptr);
  camera->last->cursor->OnMouseCursorChange(7);
  // Fatal, since the checks below index the first record.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].flags, 0x20000000u);
  EXPECT_EQ(posted[0].eventType, 200);
  EXPECT_EQ(posted[0].value, 7u);
  EXPECT_EQ(posted[0].data, 0u);
  delete stream;
}

namespace {
struct Orientation {
  int events = 0;
  int64_t w = 0, h = 0;
};
pj_status_t onOrientation(pjmedia_event* e, void* user) {
  auto* o = static_cast<Orientation*>(user);
  // Events of other types from the same stream are ignored, so the count covers size changes
  // alone.
  if (e->type == PJMEDIA_FOURCC('O', 'R', 'N', 'T')) {
    ++o->events;
    o->w = e->values[0];
    o->h = e->values[1];
  }
  return PJ_SUCCESS;
}
}  // namespace

TEST(CaptureStream, ScreenSizeChangeReconfiguresAndStopsDelivery) {
  auto screen = std::make_shared<ScriptedCamera>();
  screen->id = kScreenShareDeviceId;
  screen->cameraName = kScreenShareDeviceName;
  screen->caps = {cap(1920, 1080, 15, webrtc::kVideoI420)};
  CameraList list({screen});
  auto factory = pjmedia_webrtc_capture_factory(host());
  Delivered delivered;
  pjmedia_vid_dev_stream* stream = nullptr;
  ASSERT_EQ(factory->create_stream(captureParam(1920, 1080), 0, {onFrame}, &delivered, &stream), PJ_SUCCESS);
  Orientation o;
  // Subscribed before start, so that the event raised by the first frame cannot be missed.
  pjmedia_event_subscribe(nullptr, onOrientation, &o, stream);
  ASSERT_EQ(stream->start(), PJ_SUCCESS);
  // Two frames of the same new size: the first must raise the event, the second must not raise it
  // again, and neither may reach the callback.
  for (int i = 0; i < 2; ++i) {
    webrtc::I420VideoFrame* frame = patternFrame(2560, 1600);
    screen->last->emit(*frame);
    frame->Release();
  }
  EXPECT_EQ(o.events, 1);
  // 2560x1600 is fitted into 1920x1080 with its shape kept. The factors are 0.75 and 0.675, and
  // the smaller one wins: 2560 * 0.675 = 1728 and 1600 * 0.675 = 1080.
  EXPECT_EQ(o.w, 1728);
  EXPECT_EQ(o.h, 1080);
  EXPECT_EQ(delivered.frames, 0);
  // The subscription points at a local and names the stream, so it is taken back while both still
  // exist.
  pjmedia_event_unsubscribe(nullptr, onOrientation, &o, stream);
  delete stream;
}

TEST(PatternCamera, DeliversBarsThroughTheCaptureStream) {
  CameraList list({webrtc::createPatternCamera()});
  webrtc_cap_settings s;
  // These two values are what default_param is expected to offer as the device's size below.
  s.cpu_width = 640;
  s.cpu_height = 360;
  auto factory = pjmedia_webrtc_capture_factory(host(s));
  ASSERT_EQ(factory->get_dev_count(), 1u);
  pjmedia_vid_dev_param p;
  ASSERT_EQ(factory->default_param(0, &p), PJ_SUCCESS);
  EXPECT_EQ(p.fmt.det.vid.size.w, 640u);
  EXPECT_EQ(p.fmt.det.vid.size.h, 360u);
  Delivered delivered;
  pjmedia_vid_dev_stream* stream = nullptr;
  ASSERT_EQ(factory->create_stream(p, 0, {onFrame}, &delivered, &stream), PJ_SUCCESS);
  ASSERT_EQ(stream->start(), PJ_SUCCESS);
  {
    std::unique_lock<std::mutex> l(delivered.lock);
    // This camera delivers without the test pushing frames, so the test has to wait. The predicate
    // covers frames that came before the wait as well as wakeups without a frame.
    delivered.cv.wait(l, [&] { return delivered.frames >= 2; });
  }
  // The checks below read without the lock and so depend on delivery having ended here.
  stream->stop();
  EXPECT_EQ(delivered.width, 640);
  EXPECT_EQ(delivered.height, 360);
  ASSERT_EQ(delivered.yRow.size(), 640u);
  // Samples the centre of each 80-pixel bar, away from its edges: bar 0 at x = 40, bar 3 at 280,
  // bar 7 at 600.
  for (int bar = 0; bar < 8; ++bar) EXPECT_EQ(delivered.yRow[size_t(bar * 80 + 40)], STANDIN_BARS[bar].y) << bar;
  delete stream;
}
