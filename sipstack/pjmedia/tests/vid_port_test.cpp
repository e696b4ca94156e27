// Video ports over devices: the capture queue between the device's thread and the clock,
// the per-frame capture callback, and colour bars carried from the stand-in capture device
// through two video streams to the stand-in recorder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "pjmedia/transport_udp.h"
#include "pjmedia/vid_port.h"
#include "pjmedia/vid_stream.h"
#include "pjmedia/videodev_standin.h"
#include "test_support.h"
#include "video/VideoCodecFactory.h"

using namespace media_test;

namespace {

// Registers a factory for the test's duration.
struct Registered {
  // The check is an EXPECT because ASSERT returns from the function, which a constructor does not
  // allow. Only the pointer is kept, so declare this object after its factory: destruction runs in
  // reverse order, and the factory is then still alive when it is unregistered.
  explicit Registered(pjmedia_vid_dev_factory* f) : f(f) { EXPECT_EQ(pjmedia_vid_register_factory(f), PJ_SUCCESS); }
  ~Registered() { pjmedia_vid_unregister_factory(f); }
  pjmedia_vid_dev_factory* f;
};

// A picture whose references the test counts.
class CountedImage : public RefCountedVideoImage {
 public:
  // The count starts at 1 for the test's own reference, and Release only counts down without
  // deleting. A picture can therefore live on the stack, as long as other holders let go of it
  // before it leaves scope.
  int AddRef() override { return ++refs; }
  int Release() override { return --refs; }
  std::atomic<int> refs{1};
};

// A capture device the test drives: it hands out whatever frame the test gives it.
class ManualStream : public pjmedia_vid_dev_stream {
 public:
  ManualStream(const pjmedia_vid_dev_cb& cb, void* user) : cb(cb), user(user) {}
  pj_status_t start() override { return PJ_SUCCESS; }
  pj_status_t stop() override { return PJ_SUCCESS; }
  // The callback runs on the caller's thread, so the test decides which frames fall between two
  // clock ticks. The frame record is a local that ends with this call, while the picture lives on,
  // so a receiver that queues the picture needs its own reference.
  void capture(CountedImage* image, uint64_t ts) {
    pjmedia_frame f;
    f.type = PJMEDIA_FRAME_TYPE_VIDEO;
    f.image = image;
    f.timestamp = ts;
    cb.capture_cb(this, user, &f);
  }
  pjmedia_vid_dev_cb cb;
  void* user;
};

class ManualFactory : public pjmedia_vid_dev_factory {
 public:
  unsigned get_dev_count() override { return 1; }
  pj_status_t get_dev_info(unsigned, pjmedia_vid_dev_info* info) override {
    info->name = "manual";
    info->driver = "test";
    info->dir = PJMEDIA_DIR_CAPTURE;
    info->has_callback = true;
    pjmedia_format f;
    pjmedia_format_init_video(&f, PJMEDIA_FORMAT_I420, 64, 48, 30, 1);
    info->fmt = {f};
    return PJ_SUCCESS;
  }
  pj_status_t create_stream(const pjmedia_vid_dev_param&, unsigned, const pjmedia_vid_dev_cb& cb, void* user,
                            pjmedia_vid_dev_stream** out) override {
    *out = last = new ManualStream(cb, user);
    return PJ_SUCCESS;
  }
  // A plain pointer to the newest stream, null until one is created. The factory does not delete
  // the stream, and another create_stream overwrites the pointer.
  ManualStream* last = nullptr;
};

// A client port that keeps the timestamps it was given.
struct RecordingClient {
  pjmedia_port port;
  std::vector<uint64_t> got;
  RecordingClient() {
    // The lambda below captures nothing and finds its client through this address. A client must
    // therefore stay where it was built: a copy would still record into the first object.
    port.user_data = this;
    port.put_frame = [](pjmedia_port* p, pjmedia_frame* f) {
      static_cast<RecordingClient*>(p->user_data)->got.push_back(f->timestamp);
      return PJ_SUCCESS;
    };
  }
};

// Serves render devices too, despite the name: the colour bar test passes it the default render
// device. The check is an EXPECT because ASSERT cannot be used in a function that returns a value.
pjmedia_vid_port_param captureParam(pjmedia_vid_dev_index id) {
  pjmedia_vid_port_param prm;
  EXPECT_EQ(pjmedia_vid_dev_default_param(id, &prm.vidparam), PJ_SUCCESS);
  return prm;
}

// A capture port on the test's own device.
class ManualCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device is looked up by driver and name because its index depends on what else is
    // registered. The member reg has already registered the factory when SetUp runs.
    pjmedia_vid_dev_index id = 0;
    ASSERT_EQ(pjmedia_vid_dev_lookup("test", "manual", &id), PJ_SUCCESS);
    pjmedia_vid_port_param prm = captureParam(id);
    ASSERT_EQ(pjmedia_vid_port_create(&prm, &vp), PJ_SUCCESS);
  }
  void TearDown() override {
    // A test that destroys the port itself sets vp to null, which keeps it from being destroyed
    // twice. TearDown runs before the members are destroyed, so the port is gone before reg
    // unregisters the factory.
    if (vp) pjmedia_vid_port_destroy(vp);
  }
  ManualFactory factory;
  Registered reg{&factory};
  pjmedia_vid_port* vp = nullptr;
};

TEST_F(ManualCapture, CaptureQueueKeepsTheNewestTwoAndReleasesEveryReference) {
  RecordingClient client;
  ASSERT_EQ(pjmedia_vid_port_connect(vp, &client.port), PJ_SUCCESS);

  // Three frames between two ticks: the first leaves the queue with its reference.
  CountedImage images[4];
  for (int i = 0; i < 3; ++i) factory.last->capture(&images[i], uint64_t(i + 1));
  // The queue holds two frames, so capturing timestamp 3 pushes out timestamp 1. That picture is
  // back to the test's single reference, while the other two count the test's and the queue's.
  EXPECT_EQ(images[0].refs, 1);
  EXPECT_EQ(images[1].refs, 2);
  EXPECT_EQ(images[2].refs, 2);
  for (int i = 0; i < 3; ++i) pjmedia_vid_port_clock_tick(vp);
  EXPECT_EQ(client.got, (std::vector<uint64_t>{2, 3}));  // a tick with nothing newer hands nothing on
  // An older frame captured late is not handed on after a newer one.
  factory.last->capture(&images[3], 2);
  // Timestamp 2 is below the 3 already handed on, so this tick passes nothing and the client still
  // has two entries.
  pjmedia_vid_port_clock_tick(vp);
  EXPECT_EQ(client.got.size(), 2u);

  // Destroyed here and not in TearDown, so that the counts can be read after the port has given up
  // whatever it still held.
  ASSERT_EQ(pjmedia_vid_port_destroy(vp), PJ_SUCCESS);
  vp = nullptr;
  for (const auto& image : images) EXPECT_EQ(image.refs, 1);  // only the test's own
}

TEST_F(ManualCapture, CaptureCallbackUntilUnregistered) {
  unsigned counted = 0;
  pjmedia_vid_dev_capture_cb cb;
  cb.cb = [](pjmedia_vid_dev_stream*, void* user, pjmedia_frame*) { ++*static_cast<unsigned*>(user); };
  ASSERT_EQ(pjmedia_vid_port_reg_cb(vp, &cb, &counted), PJ_SUCCESS);
  // Lives on the stack of the test body, so the port has to be destroyed before the body ends;
  // TearDown would come too late.
  CountedImage image;
  factory.last->capture(&image, 1);
  factory.last->capture(&image, 2);
  LogRecorder log;
  EXPECT_EQ(pjmedia_vid_port_unreg_cb(vp, &cb), PJ_SUCCESS);
  EXPECT_EQ(log.count("pjmedia_vid_port_unreg_cb - Unregistered the capture callback"), 1u);
  // This third frame must not reach the callback, so the counter stays at 2.
  factory.last->capture(&image, 3);
  EXPECT_EQ(counted, 2u);
  pjmedia_vid_port_destroy(vp);  // its queue still refers to the image
  vp = nullptr;
}

TEST(VidDev, RegistryNumbersDevicesAcrossFactoriesAndResolvesDefaults) {
  auto standin = pjmedia_standin_factory_create();
  ManualFactory manual;
  Registered reg1(standin.get()), reg2(&manual);
  EXPECT_EQ(pjmedia_vid_register_factory(&manual), PJ_EEXISTS);
  EXPECT_EQ(pjmedia_vid_dev_count(), 3u);
  pjmedia_vid_dev_info info;
  ASSERT_EQ(pjmedia_vid_dev_get_info(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &info), PJ_SUCCESS);
  EXPECT_EQ(info.name, STANDIN_PATTERN_NAME);
  EXPECT_EQ(info.id, 0);
  ASSERT_EQ(pjmedia_vid_dev_get_info(PJMEDIA_VID_DEFAULT_RENDER_DEV, &info), PJ_SUCCESS);
  EXPECT_EQ(info.name, STANDIN_RECORDER_NAME);
  ASSERT_EQ(pjmedia_vid_dev_get_info(2, &info), PJ_SUCCESS);
  EXPECT_EQ(info.name, "manual");
  EXPECT_EQ(pjmedia_vid_dev_get_info(3, &info), PJMEDIA_EVID_INVDEV);
  pjmedia_vid_dev_index id = 0;
  EXPECT_EQ(pjmedia_vid_dev_lookup("test", "none", &id), PJMEDIA_EVID_INVDEV);
  // A port asking for a format the device lacks takes the device's first one; a format
  // without a frame rate is refused.
  pjmedia_vid_port_param prm = captureParam(0);
  pjmedia_format_init_video(&prm.vidparam.fmt, PJMEDIA_FORMAT_RGBA, 640, 360, 30, 1);
  pjmedia_vid_port* vp = nullptr;
  ASSERT_EQ(pjmedia_vid_port_create(&prm, &vp), PJMEDIA_EBADFMT);  // no converter from I420
  // A rate of 0/1 gives no interval between frames. Both creations in this test are expected to
  // fail, so there is no port to destroy.
  prm.vidparam.fmt.det.vid.fps = {0, 1};
  EXPECT_EQ(pjmedia_vid_port_create(&prm, &vp), PJMEDIA_EVID_BADFORMAT);
}

// Mean of a luma or chroma block around a point of a packed I420 picture.
int sample(const std::vector<uint8_t>& pic, unsigned w, unsigned h, int plane, unsigned x, unsigned y) {
  // Chroma planes have half the luma width and height, rounded up for odd sizes. For 640x360 the
  // luma takes 230400 bytes, so U starts at 230400 and V at 230400 + 320 * 180 = 288000.
  const unsigned cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t off = plane == 0 ? 0 : plane == 1 ? size_t(w) * h : size_t(w) * h + size_t(cw) * ch;
  const unsigned pw = plane == 0 ? w : cw;
  // Callers give the point in luma coordinates for all three planes.
  if (plane) x /= 2, y /= 2;
  int sum = 0;
  // The point is the top left corner of the block, and the caller keeps the whole 4 by 4 block
  // inside the plane.
  for (unsigned dy = 0; dy < 4; ++dy)
    for (unsigned dx = 0; dx < 4; ++dx) sum += pic[off + size_t(y + dy) * pw + x + dx];
  return sum / 16;
}

// Pictures go from the pattern device through capPort into the encoding port of streams[0], as VP8
// over loopback UDP to streams[1], and from its decoding port through renPort to the recorder. The
// ports are connected before they are started, and teardown runs from the ports back to the codec
// factory.
TEST(VidPort, ColourBarsFromThePatternDeviceReachTheRecorderThroughTwoStreams) {
  auto standin = pjmedia_standin_factory_create();
  Registered reg(standin.get());
  pjmedia_vid_codec_mgr mgr;
  VideoCodecFactory* codecs = createVideoCodecFactory(&mgr, VideoCodecFactorySettings{});
  pjmedia_endpt* endpts[2] = {};
  for (auto*& e : endpts) {
    ASSERT_EQ(pjmedia_endpt_create(nullptr, 0, &e), PJ_SUCCESS);
    e->vid_codec_mgr = &mgr;
  }
  pj_sockaddr local;
  // Port 0 lets the system choose free ports, so parallel runs do not collide. The addresses it
  // chose are exchanged below.
  pj_sockaddr_init(AF_INET, &local, "127.0.0.1", 0);
  std::unique_ptr<pjmedia_transport_udp> tp[2];
  for (auto& t : tp) ASSERT_EQ(pjmedia_transport_udp::create(local, &t), PJ_SUCCESS);
  tp[0]->set_remote(tp[1]->rtp_addr(), tp[1]->rtcp_addr());
  tp[1]->set_remote(tp[0]->rtp_addr(), tp[0]->rtcp_addr());

  pjmedia_vid_stream_info info;
  ASSERT_EQ(mgr.get_codec_info(kVp8Pt, &info.codec_info), PJ_SUCCESS);  // VP8
  pjmedia_vid_codec_param param;
  ASSERT_EQ(mgr.get_default_param(&info.codec_info, &param), PJ_SUCCESS);
  param.enc_fmt.det.vid.size = {640, 360};
  param.enc_fmt.det.vid.avg_bps = 1000000;
  info.codec_param = param;
  info.tx_pt = info.rx_pt = kVp8Pt;
  pjmedia_vid_stream* streams[2] = {};
  // One record creates both streams with just the direction changed in between, so codec, size and
  // payload type agree at both ends.
  info.dir = PJMEDIA_DIR_ENCODING;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts[0], &info, tp[0].get(), nullptr, &streams[0]), PJ_SUCCESS);
  info.dir = PJMEDIA_DIR_DECODING;
  ASSERT_EQ(pjmedia_vid_stream_create(endpts[1], &info, tp[1].get(), nullptr, &streams[1]), PJ_SUCCESS);
  pjmedia_port *enc = nullptr, *dec = nullptr;
  ASSERT_EQ(pjmedia_vid_stream_get_port(streams[0], PJMEDIA_DIR_ENCODING, &enc), PJ_SUCCESS);
  EXPECT_EQ(pjmedia_vid_stream_get_port(streams[0], PJMEDIA_DIR_DECODING, &dec), PJ_EINVALIDOP);
  ASSERT_EQ(pjmedia_vid_stream_get_port(streams[1], PJMEDIA_DIR_DECODING, &dec), PJ_SUCCESS);

  pjmedia_vid_port_param cap = captureParam(PJMEDIA_VID_DEFAULT_CAPTURE_DEV);
  pjmedia_vid_port_param ren = captureParam(PJMEDIA_VID_DEFAULT_RENDER_DEV);
  pjmedia_format_init_video(&ren.vidparam.fmt, PJMEDIA_FORMAT_I420, 352, 288, 30, 1);  // until the first picture
  pjmedia_vid_port *capPort = nullptr, *renPort = nullptr;
  ASSERT_EQ(pjmedia_vid_port_create(&cap, &capPort), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_port_create(&ren, &renPort), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_port_connect(capPort, enc), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_port_connect(renPort, dec), PJ_SUCCESS);
  pjmedia_vid_stream_start(streams[0]);
  pjmedia_vid_stream_start(streams[1]);
  // The decoded pictures also go to a file.
  char dir[] = "/tmp/vid-port-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string prefix = std::string(dir) + "/";
  EXPECT_EQ(pjmedia_vid_stream_set_yuv_capture(streams[0], true, prefix.c_str()), PJ_EINVALIDOP);  // sends only
  // Switched on before either port starts, since the size check at the end expects at least the
  // recorder's 30 pictures in the file.
  ASSERT_EQ(pjmedia_vid_stream_set_yuv_capture(streams[1], true, prefix.c_str()), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_port_start(renPort), PJ_SUCCESS);
  ASSERT_EQ(pjmedia_vid_port_start(capPort), PJ_SUCCESS);
  // The recorder is renPort's stream, so this pointer must not be used once renPort is destroyed.
  auto* recorder = dynamic_cast<standin_recorder_stream*>(pjmedia_vid_port_get_stream(renPort));
  ASSERT_NE(recorder, nullptr);
  // Waits at most 500 * 20 ms = 10 s and leaves as soon as 30 pictures have arrived.
  for (int i = 0; i < 500 && recorder->frames() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pjmedia_vid_port_stop(capPort);
  pjmedia_vid_port_stop(renPort);

  EXPECT_GE(recorder->frames(), 30u);
  pjmedia_format fmt;
  std::vector<uint8_t> pic = recorder->last_frame(&fmt);
  ASSERT_EQ(fmt.det.vid.size.w, 640u);  // the recorder followed the decoded picture's size
  ASSERT_EQ(pic.size(), 640u * 360 * 3 / 2);
  for (unsigned bar = 0; bar < 8; ++bar) {
    // A bar is 80 pixels wide and the block covers pixels 36 to 39 of it. For bar 3 that is
    // columns 276 to 279 out of 240 to 319, well away from the edges, where lossy coding mixes
    // neighbouring colours.
    const unsigned x = bar * 80 + 36, y = 178;
    const standin_yuv& want = STANDIN_BARS[bar];
    EXPECT_NEAR(sample(pic, 640, 360, 0, x, y), want.y, 10) << "bar " << bar;
    EXPECT_NEAR(sample(pic, 640, 360, 1, x, y), want.u, 10) << "bar " << bar;
    EXPECT_NEAR(sample(pic, 640, 360, 2, x, y), want.v, 10) << "bar " << bar;
  }

  pjmedia_vid_port_destroy(capPort);
  pjmedia_vid_port_destroy(renPort);
  // Turned off before the directory is read, so the file no longer grows while its size is
  // checked.
  ASSERT_EQ(pjmedia_vid_stream_set_yuv_capture(streams[1], false, nullptr), PJ_SUCCESS);
  std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(dir), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("decoded", 0), 0u);
  const auto bytes = std::filesystem::file_size(files[0]);
  // One picture takes 640 * 360 * 3 / 2 = 345600 bytes, so 30 of them make 10368000. The zero
  // remainder below fits a file of whole pictures with no header.
  EXPECT_GE(bytes, 30u * 640 * 360 * 3 / 2);
  EXPECT_EQ(bytes % (640 * 360 * 3 / 2), 0u);
  std::filesystem::remove_all(dir);
  // The streams go first because they were created on the transports and endpoints. The codec
  // factory goes last, after the endpoints that point to its manager.
  for (auto* s : streams) pjmedia_vid_stream_destroy(s);
  for (auto& t : tp) t.reset();
  for (auto* e : endpts) pjmedia_endpt_destroy(e);
  destroyVideoCodecFactory(codecs);
}

}  // namespace
