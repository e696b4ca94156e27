// The camera devices' format choice over scripted device information.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scripted_camera.h"
#include "vid_dev/webrtc_capture_dev.h"

using namespace vid_dev_test;
using webrtc::kVideoI420;
using webrtc::kVideoMJPEG;
using webrtc::kVideoYUY2;

namespace {

// The settings are captured by value, so each read during a refresh gets the same answer.
webrtc_cap_host hostWith(webrtc_cap_settings s) {
  webrtc_cap_host h;
  h.settings = [s] { return s; };
  return h;
}

webrtc_cap_settings cpu(int w, int h) {
  webrtc_cap_settings s;
  s.cpu_width = w;
  s.cpu_height = h;
  return s;
}

std::shared_ptr<ScriptedCamera> camera(std::vector<webrtc::VideoCaptureCapability> caps, std::string id = "scripted-0") {
  auto c = std::make_shared<ScriptedCamera>();
  c->caps = std::move(caps);
  c->id = std::move(id);
  return c;
}

// Reads through get_dev_info, so the heights are the reported 16:9 ones and not those in caps.
std::vector<std::pair<unsigned, unsigned>> sizes(webrtc_cap_factory& f, unsigned dev = 0) {
  pjmedia_vid_dev_info info;
  EXPECT_EQ(f.get_dev_info(dev, &info), PJ_SUCCESS);
  std::vector<std::pair<unsigned, unsigned>> out;
  for (const auto& fmt : info.fmt) out.emplace_back(fmt.det.vid.size.w, fmt.det.vid.size.h);
  return out;
}

}  // namespace

TEST(CameraFormat, SixteenByNineHeightsAndScreenSizes) {
  // Width 176 is the odd case: it gives 99, which drops to 96.
  for (auto [w, h] : {std::pair{1280, 720}, {640, 360}, {176, 96}, {320, 180}}) EXPECT_EQ(heightFor16x9(w), h) << w;
  // In turn: wider than 16:9 and bound by the width, narrower and bound by the height, exactly
  // 16:9, and two that fit already.
  struct Case {
    int w, h, ow, oh;
  } cases[] = {{3840, 1600, 1920, 800}, {2560, 1600, 1728, 1080}, {3840, 2160, 1920, 1080}, {1920, 1080, 1920, 1080},
               {1280, 1024, 1280, 1024}};
  for (const Case& c : cases) {
    int ow = 0, oh = 0;
    screenShareSize(c.w, c.h, &ow, &oh);
    EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h;
  }
}

TEST(CameraFormat, PreferredSizesFollowTheProcessor) {
  // The camera has all five preferred sizes, so a size missing below was left out because of the
  // CPU limit.
  const std::vector<webrtc::VideoCaptureCapability> all = {cap(1280, 720, 30), cap(640, 480, 30), cap(640, 360, 30),
                                                           cap(320, 240, 30), cap(320, 180, 30)};
  CameraList list({camera(all)});
  {
    auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(640, 480)));
    ASSERT_EQ(f->get_dev_count(), 1u);
    // A processor limited to 640x480 never looks for 720p.
    EXPECT_EQ(sizes(*f).front(), (std::pair{640u, 360u}));
    // Four remain once 720p is skipped. 640x480 and 640x360 are both reported as 640x360, so sizes
    // repeat.
    EXPECT_EQ(sizes(*f).size(), 4u);
  }
  // Widths 1280, 640 and 320 are met exactly; 1920 is wider than each format and falls back to the
  // first, 1280x720.
  struct Case {
    int cpuWidth;
    unsigned width;
  } cases[] = {{1280, 1280}, {640, 640}, {320, 320}, {1920, 1280}};
  for (const Case& c : cases) {
    auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(c.cpuWidth, c.cpuWidth * 9 / 16)));
    pjmedia_vid_dev_param p;
    ASSERT_EQ(f->default_param(0, &p), PJ_SUCCESS);
    EXPECT_EQ(p.fmt.det.vid.size.w, c.width) << c.cpuWidth;
    EXPECT_EQ(p.fmt.det.vid.size.h, unsigned(heightFor16x9(int(c.width))));
    EXPECT_EQ(p.clock_rate, 30000u);
    EXPECT_EQ(p.dir, PJMEDIA_DIR_CAPTURE);
  }
}

TEST(CameraFormat, TypeChoiceAndReportedSizes) {
  // The MJPEG preference applies above 640x480, so the cases that use it offer 1280x720.
  webrtc_cap_settings mjpegFirst = cpu(1280, 720);
  mjpegFirst.prefer_mjpeg = true;
  // In the first case I420 replaces the YUY2 already chosen. In the last, the id holds both parts
  // that find_format looks for, so the MJPEG entry is skipped and YUY2 is left although MJPEG is
  // preferred.
  struct Case {
    const char* what;
    std::vector<webrtc::VideoCaptureCapability> caps;
    std::string id;
    webrtc_cap_settings settings;
    webrtc::RawVideoType firstType;
  } cases[] = {
      {"YUY2 then I420 ends I420", {cap(640, 480, 30, kVideoYUY2), cap(640, 480, 30, kVideoI420)}, "c", cpu(640, 480), kVideoI420},
      {"MJPEG preferred above 640x480", {cap(1280, 720, 30, kVideoI420), cap(1280, 720, 30, kVideoMJPEG)}, "c", mjpegFirst, kVideoMJPEG},
      {"that model never MJPEG", {cap(1280, 720, 30, kVideoMJPEG), cap(1280, 720, 30, kVideoYUY2)},
       "usb#vid_046d&pid_0828#x", mjpegFirst, kVideoYUY2},
  };
  for (const Case& c : cases) {
    CameraList list({camera(c.caps, c.id)});
    auto f = pjmedia_webrtc_capture_factory(hostWith(c.settings));
    ASSERT_EQ(f->get_dev_count(), 1u) << c.what;
    ASSERT_FALSE(f->device(0)->caps.empty()) << c.what;
    EXPECT_EQ(f->device(0)->caps[0].rawType, c.firstType) << c.what;
  }
  // No preferred size matches: the closest to 720p, reported at its 16:9 height.
  CameraList list({camera({cap(1280, 960, 30), cap(160, 120, 15)})});
  auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(1280, 720)));
  // caps keeps the camera's own 960 lines, because the capture is started from it; 720 is just
  // what callers are told.
  EXPECT_EQ(f->device(0)->caps[0].height, 960);
  EXPECT_EQ(sizes(*f), (std::vector<std::pair<unsigned, unsigned>>{{1280, 720}}));
  pjmedia_vid_dev_info info;
  // Index 1 is one past the single camera, and 520004 is the number PJMEDIA_EVID_BADINDEX must
  // have.
  EXPECT_EQ(f->get_dev_info(1, &info), 520004);
  pjmedia_vid_dev_param p;
  EXPECT_EQ(f->default_param(1, &p), 520004);
}

TEST(CameraFormat, NoCapabilitiesAndSingleFormatSwitch) {
  auto hd = camera({}, "hd");
  // The space before HD counts, as refresh searches for " HD". With a CPU above 640x480 it puts
  // 1280x720 ahead of the two standard sizes.
  hd->cameraName = "Some HD camera";
  CameraList list({hd});
  webrtc_cap_settings s = cpu(1280, 720);
  s.single_format = true;
  // Answers false for each product, which cuts the list to one format; an empty optional would
  // leave it whole.
  s.camera_table = [](const std::string&) { return std::optional<bool>(false); };
  auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(1280, 720)));
  EXPECT_EQ(sizes(*f), (std::vector<std::pair<unsigned, unsigned>>{{1280, 720}, {640, 360}, {320, 180}}));
  auto single = pjmedia_webrtc_capture_factory(hostWith(s));
  EXPECT_EQ(sizes(*single).size(), 1u);
}

// Monitors and applications are named by the pseudo camera's id with the screen index and,
// for an application, its identity after it.
TEST(CameraFormat, ScreenShareIdsAndNamesOfMonitorsAndApplications) {
  const std::string id(kScreenShareDeviceId);
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(KST::screenShareDeviceId(0, 0), id + "\\0");
  EXPECT_EQ(KST::screenShareDeviceId(1, 42), id + "\\1\\42");
  // Ids count screens from 0, names from 1.
  EXPECT_EQ(KST::screenShareDeviceName(0), "Screen Share 1");
  EXPECT_EQ(KST::screenShareDeviceName(2), "Screen Share 3");
  // The check goes by the beginning: text after the id is accepted, while an id one character
  // short is not.
  for (const std::string yes : {id, id + "\\1", id + "anything"}) EXPECT_TRUE(isScreenShareDeviceId(yes)) << yes;
  for (const std::string no : {std::string("{7306149c-b8c7-4227-9946-6d6316edc64e}\\1"), id.substr(0, 37), std::string()})
    EXPECT_FALSE(isScreenShareDeviceId(no)) << no;
}

// The screen entry and each monitor's entry (the screen id with "\\<index>") alike.
TEST(CameraFormat, ScreenShareOffersScaledI420AndFullRgba) {
  for (const std::string id : {std::string(kScreenShareDeviceId), std::string(kScreenShareDeviceId) + "\\1"}) {
    SCOPED_TRACE(id);
    // Matches none of the preferred sizes, which don't matter for a screen. Fitted to 1080 lines,
    // the width is 1.6 * 1080 = 1728.
    webrtc::VideoCaptureCapability screen = cap(2560, 1600, 15, webrtc::kVideoARGB);
    auto c = camera({screen}, id);
    c->cameraName = kScreenShareDeviceName;
    CameraList list({c});
    auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(1280, 720)));
    pjmedia_vid_dev_info info;
    ASSERT_EQ(f->get_dev_info(0, &info), PJ_SUCCESS);
    ASSERT_EQ(info.fmt.size(), 2u);
    EXPECT_EQ(info.fmt[0].id, PJMEDIA_FORMAT_I420);
    EXPECT_EQ(info.fmt[0].det.vid.size.w, 1728u);
    EXPECT_EQ(info.fmt[0].det.vid.size.h, 1080u);
    EXPECT_EQ(info.fmt[1].id, PJMEDIA_FORMAT_RGBA);
    EXPECT_EQ(info.fmt[1].det.vid.size.w, 2560u);
    // The height stays 1600 and doesn't become 1440, because get_dev_info leaves screens out of
    // the 16:9 rounding.
    EXPECT_EQ(info.fmt[1].det.vid.size.h, 1600u);
  }
}

// The screen-share stream's capture thread resizes the screen device while the SIP thread's
// refresh is rebuilding the list: the resize lands in one whole list, never in the one being
// built, and what the readers see is a list as it was put in place.
TEST(CameraFormat, ScreenResizeDuringARefreshSeesAWholeList) {
  webrtc::VideoCaptureCapability screen = cap(2560, 1600, 15, webrtc::kVideoARGB);
  auto sc = camera({screen}, kScreenShareDeviceId);
  sc->cameraName = kScreenShareDeviceName;
  auto cam = camera({cap(1280, 720, 30), cap(640, 480, 30)}, "scripted-1");
  CameraList list({sc, cam});
  std::thread resizer;
  std::atomic<int> calls{0};
  webrtc_cap_factory* factory = nullptr;
  webrtc_cap_host host;
  // The settings are read again while the list is being built: the resize starts there.
  host.settings = [&] {
    // In the tested refresh the first read is made by refresh itself, the second and third by the
    // two find_format rounds for the screen, which is first in the list. The thread therefore
    // starts while the new list is being built. During construction factory is still null, so
    // nothing starts.
    if (++calls == 3 && factory)
      resizer = std::thread([factory] {
        int w = 0, h = 0;
        factory->refresh_screen_share_device(kScreenShareDeviceId, 1280, 800, &w, &h);
        pjmedia_vid_dev_info info;
        for (unsigned i = 0; i < factory->get_dev_count(); ++i) factory->get_dev_info(i, &info);
      });
    return cpu(1280, 720);
  };
  auto f = pjmedia_webrtc_capture_factory(host);
  factory = f.get();
  // Construction has already refreshed once and used up some reads, so the count starts over.
  calls = 0;
  ASSERT_EQ(f->refresh(), PJ_SUCCESS);
  ASSERT_TRUE(resizer.joinable());
  resizer.join();
  ASSERT_EQ(f->get_dev_count(), 2u);
  pjmedia_vid_dev_info info;
  ASSERT_EQ(f->get_dev_info(0, &info), PJ_SUCCESS);
  ASSERT_FALSE(info.fmt.empty());
  // Either the resize came before the new list went in (the capture size again) or after it.
  const unsigned w = info.fmt[0].det.vid.size.w;
  // 1728 means the resize hit the old list and was replaced; 1280 means it hit the new one, where
  // 1280x800 fits without scaling.
  EXPECT_TRUE(w == 1728u || w == 1280u) << w;
}

// A page that chose no camera gets the first camera as the default capture device, never a
// screen; with only screens there is no default.
TEST(CameraFormat, TheDefaultCaptureDeviceIsNeverAScreen) {
  auto screen = camera({cap(1920, 1080, 15, webrtc::kVideoARGB)}, kScreenShareDeviceId);
  screen->cameraName = kScreenShareDeviceName;
  auto cam = camera({cap(640, 480, 30)}, "scripted-1");
  {
    // The screen is listed first, so simply taking device 0 would fail the test.
    CameraList list({screen, cam});
    auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(1280, 720)));
    ASSERT_EQ(f->get_dev_count(), 2u);
    ASSERT_EQ(pjmedia_vid_register_factory(f.get()), PJ_SUCCESS);
    pjmedia_vid_dev_info info;
    const pj_status_t st = pjmedia_vid_dev_get_info(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &info);
    // Unregistered before the assertion: a failed ASSERT leaves the function and destroys f, which
    // must not still be registered then.
    pjmedia_vid_unregister_factory(f.get());
    ASSERT_EQ(st, PJ_SUCCESS);
    // refresh puts the device's unique id into driver, so this identifies the camera.
    EXPECT_EQ(info.driver, "scripted-1");
  }
  {
    CameraList list({screen});
    auto f = pjmedia_webrtc_capture_factory(hostWith(cpu(1280, 720)));
    ASSERT_EQ(pjmedia_vid_register_factory(f.get()), PJ_SUCCESS);
    pjmedia_vid_dev_index id = 0;
    const pj_status_t st = pjmedia_vid_dev_resolve(PJMEDIA_VID_DEFAULT_CAPTURE_DEV, &id);
    pjmedia_vid_unregister_factory(f.get());
    EXPECT_NE(st, PJ_SUCCESS);
  }
}
