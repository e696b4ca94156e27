// The camera device information over scripted V4L2 nodes: the listing with screens first, the
// capability maps (rates, raw types), the best match and the delay table.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <mutex>

#include "audio/system_wrappers/trace.h"
#include "platform/fake/FakeV4l2Devices.h"
#include "capture_test_support.h"
#include "video/capture/device_info_ds.h"
#include "video/capture/device_info_rules.h"

namespace webrtc::videocapturemodule {
namespace {

using kst::platform::FakeV4l2Devices;

// Turns scripted camera nodes into the listing and capability tables of DeviceInfoDS and checks
// them entry by entry. Tests build nodes with format and camera, add them to a FakeV4l2Devices,
// hand that to DeviceInfoDS with a number of screens, and read back through entry and
// capabilities. A device is listed first because its unique id is the key for the capability
// calls. The last tests call the rule functions directly, with no devices at all. Unless a test
// gives its own intervals, each size offers 1/30 s.
FakeV4l2Devices::Format format(uint32_t fourcc, std::vector<std::pair<uint32_t, uint32_t>> sizes,
                               std::vector<std::pair<uint32_t, uint32_t>> intervals = {{1, 30}}) {
  FakeV4l2Devices::Format f{fourcc, {}};
  for (auto [w, h] : sizes) f.sizes.push_back({w, h, intervals});
  return f;
}

// Builds a USB camera with a default vendor and product, which a test overrides on the returned
// value before adding it. The vendor is in upper case on purpose of the id check: 046D must come
// back as vid_046d.
FakeV4l2Devices::Device camera(std::string path, std::string card, std::vector<FakeV4l2Devices::Format> formats) {
  FakeV4l2Devices::Device d;
  d.path = std::move(path);
  d.card = std::move(card);
  d.vendor = "046D";
  d.product = "0825";
  d.formats = std::move(formats);
  return d;
}

struct Entry {
  int result;
  std::string name, id, product;
};
Entry entry(DeviceInfoDS& info, uint32_t n) {
  // The buffers start zeroed, so the strings built from them are terminated even when the call
  // fails and writes nothing.
  char name[256] = {}, id[256] = {}, product[129] = {};
  const int r = info.GetDeviceName(n, name, sizeof name, id, sizeof id, product, sizeof product);
  return {r, name, id, product};
}

std::vector<VideoCaptureCapability> capabilities(DeviceInfoDS& info, const std::string& id) {
  std::vector<VideoCaptureCapability> out;
  // An unknown device gives -1, so the loop does not run and the result is empty.
  const int n = info.NumberOfCapabilities(id.c_str());
  for (int i = 0; i < n; ++i) {
    VideoCaptureCapability c;
    EXPECT_EQ(info.GetCapability(id.c_str(), uint32_t(i), c), 0);
    out.push_back(c);
  }
  return out;
}

TEST(DeviceInfoDS, ListsScreensFirstThenCaptureNodesWithoutAdapters) {
  FakeV4l2Devices fake;
  fake.add(camera("/dev/video0", "HD Webcam C270", {format(V4L2_PIX_FMT_YUYV, {{640, 480}})}));
  auto metadata = camera("/dev/video1", "HD Webcam C270", {});
  // The node offers metadata and no video capture, so it must not appear as a second camera of the
  // same name.
  metadata.deviceCaps = V4L2_CAP_META_CAPTURE;
  fake.add(metadata);
  fake.add(camera("/dev/video2", "Old driver (VFW)", {format(V4L2_PIX_FMT_YUYV, {{640, 480}})}));
  fake.add(camera("/dev/video3", "google camera adapter 0", {format(V4L2_PIX_FMT_YUYV, {{640, 480}})}));
  auto loopback = camera("/dev/video4", "Dummy video device", {format(V4L2_PIX_FMT_YUYV, {{640, 480}})});
  // Without a vendor there are no USB ids to build from: the unique id then comes from the bus
  // information and the product stays empty.
  loopback.vendor.clear();
  loopback.busInfo = "platform:v4l2loopback-000";
  fake.add(loopback);

  DeviceInfoDS info(0, fake, screens(2));
  TraceLines traces;
  // Two screens and two of the five nodes. The metadata node, the (VFW) driver and the google
  // camera adapter are left out.
  EXPECT_EQ(info.NumberOfDevices(), 4u);
  EXPECT_EQ(traces.count("Monitor count: 2"), 1) << "each listing counts the monitors once";
  const Entry s0 = entry(info, 0), s1 = entry(info, 1), cam = entry(info, 2), other = entry(info, 3);
  EXPECT_EQ(s0.result, 0);
  EXPECT_EQ(s0.name, "Screen Share 1");
  // The id ends in a backslash and the digit 0, not in a null character. Ids count monitors from 0
  // while names count from 1, so Screen Share 1 has index 0.
  EXPECT_EQ(s0.id, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\0");
  EXPECT_EQ(s0.product, "");
  EXPECT_EQ(s1.name, "Screen Share 2");
  EXPECT_EQ(s1.id, "{7306149c-b8c7-4227-9946-6d6316edc64f}\\1");
  EXPECT_EQ(cam.result, 0);
  EXPECT_EQ(cam.name, "HD Webcam C270");
  EXPECT_EQ(cam.id, "\\\\?\\usb#vid_046d&pid_0825&mi_00#usb-0000:00:14.0-1");
  EXPECT_EQ(cam.product, "usb#vid_046d&pid_0825");
  EXPECT_EQ(other.name, "Dummy video device");
  EXPECT_EQ(other.id, "\\\\?\\platform:v4l2loopback-000");
  EXPECT_EQ(other.product, "");
  // Index 4 is one past the last of the four entries.
  EXPECT_EQ(entry(info, 4).result, -1);

  // The screen device has its one capability, whatever is asked.
  const auto screen = capabilities(info, s1.id);
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0].width, 640);
  EXPECT_EQ(screen[0].expectedCaptureDelay, 120);
  EXPECT_EQ(info.NumberOfCapabilities(s0.id.c_str()), 1);
}

TEST(DeviceInfoDS, BusyOrVanishedNodesAreNotListed) {
  FakeV4l2Devices fake;
  fake.add(camera("/dev/video0", "Cam", {format(V4L2_PIX_FMT_YUYV, {{640, 480}})}));
  DeviceInfoDS info(0, fake, screens(0));
  // The id has to be read while the node still opens, so that the later capability call asks for a
  // device that was once listed.
  const std::string id = entry(info, 0).id;
  fake.setOpenError("/dev/video0", EBUSY);
  // A node that cannot be opened is left out of the count and does not make the listing fail.
  EXPECT_EQ(info.NumberOfDevices(), 0u);
  EXPECT_EQ(info.NumberOfCapabilities(id.c_str()), -1);
  // No node may stay open after the calls, whether its open succeeded or not.
  EXPECT_EQ(fake.openCount(), 0);
}

TEST(DeviceInfoDS, FrameRateFromIntervals) {
  // Intervals are fractions of a second, turned into units of 100 ns: 1/30 s is 333333. For 1/60
  // and 1/50 s these are 166666 and 200000, and the longer one gives 50 frames a second. Zero
  // intervals or an empty list fall back to 30 without rate control. When the driver cannot set
  // the rate, the first interval counts, so 1/15 s gives 15 although 1/30 s is also listed.
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> intervals;
    bool timePerFrame;
    int fps;
    bool rateControl;
  } cases[] = {
      {{{1, 30}, {1, 25}, {1, 15}}, true, 30, true},      // 333333, 400000, 666666
      {{{1, 15}, {1, 25}, {1, 30}}, true, 30, true},      // order does not matter
      {{{1, 60}, {1, 50}}, true, 50, true},               // all above 30: the lowest rate
      {{{0, 1}, {0, 1}}, true, 30, false},                // zeros
      {{}, true, 30, false},                              // no list
      {{{1, 15}, {1, 30}}, false, 15, false},             // no rate control: the default interval
  };
  for (const auto& c : cases) {
    FakeV4l2Devices fake;
    auto d = camera("/dev/video0", "Cam", {format(V4L2_PIX_FMT_YUYV, {{640, 480}}, c.intervals)});
    d.timePerFrame = c.timePerFrame;
    fake.add(d);
    DeviceInfoDS info(0, fake, screens(0));
    const std::string id = entry(info, 0).id;
    const auto caps = capabilities(info, id);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].maxFPS, c.fps) << c.intervals.size();
    VideoCaptureCapabilityV4l2 full;
    // This call takes no device id, so it follows capabilities, which has just asked for this
    // camera.
    ASSERT_EQ(info.GetWindowsCapability(0, full), 0);
    EXPECT_EQ(full.supportFrameRateControl, c.rateControl);
    EXPECT_EQ(full.fourcc, V4L2_PIX_FMT_YUYV);
  }
}

TEST(DeviceInfoDS, RawTypesByFourccAndUnknownOnesDropped) {
  TraceLines traces;
  FakeV4l2Devices fake;
  // NV12 alone has the size 640x480, so the trace line about the dropped type can be told from the
  // others.
  fake.add(camera("/dev/video0", "Cam",
                  {format(V4L2_PIX_FMT_YUV420, {{320, 240}}), format(V4L2_PIX_FMT_YUYV, {{320, 240}}),
                   format(V4L2_PIX_FMT_UYVY, {{320, 240}}), format(V4L2_PIX_FMT_RGB24, {{320, 240}}),
                   format(V4L2_PIX_FMT_NV12, {{640, 480}}), format(V4L2_PIX_FMT_RGB565, {{320, 240}}),
                   format(V4L2_PIX_FMT_MJPEG, {{320, 240}})}));
  DeviceInfoDS info(0, fake, screens(0));
  const auto caps = capabilities(info, entry(info, 0).id);
  std::vector<int> types;
  for (const auto& c : caps) types.push_back(int(c.rawType));
  // The numbers follow the order in which the formats were added, and NV12 leaves no gap: RGB24 is
  // 6 and RGB565, the next one kept, is 7.
  EXPECT_EQ(types, (std::vector<int>{0, 2, 3, 6, 7, 10}));
  EXPECT_EQ(traces.count("Device support unknown media type NV12, width 640, height 480"), 1);
}

TEST(DeviceInfoDS, CapabilityErrors) {
  TraceLines traces;
  FakeV4l2Devices fake;
  fake.add(camera("/dev/video0", "Cam", {format(V4L2_PIX_FMT_YUYV, {{640, 480}})}));
  DeviceInfoDS info(0, fake, screens(0));
  const std::string id = entry(info, 0).id;
  VideoCaptureCapability c;
  EXPECT_EQ(info.NumberOfCapabilities(nullptr), -1);
  EXPECT_EQ(info.GetCapability(nullptr, 0, c), -1);
  EXPECT_EQ(traces.count("deviceUniqueIdUTF8 parameter not set in call to GetCapability"), 1);
  // The camera has one capability, so index 1 is the first invalid one.
  EXPECT_EQ(info.GetCapability(id.c_str(), 1, c), -1);
  EXPECT_EQ(traces.count("deviceCapabilityNumber 1 is invalid in call to GetCapability"), 1);
  EXPECT_EQ(info.NumberOfCapabilities("\\\\?\\usb#vid_046d&pid_0825&mi_00#usb"), -1);  // a prefix is no match
  // An id of 1100 characters is refused for its length, with its own trace line, and is not merely
  // reported as unknown.
  EXPECT_EQ(info.NumberOfCapabilities(std::string(1100, 'a').c_str()), -1);
  EXPECT_EQ(traces.count("Device name too long"), 1);
}

// A size that covers the request wins over a nearer one that falls short: for 640x400, 640x480 is
// 80 lines over and still beats 640x360, which is 40 under. For 800x600 the choice is 1280x720, as
// 640x480 is too small and 1920x1080 further away. When nothing is large enough the largest is
// taken, so 640x480 gets 352x288.
TEST(DeviceInfoDS, BestMatchedCapability) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    int width, height;
    int wantIndex, wantWidth, wantHeight;
  } cases[] = {
      {{{640, 480}, {1280, 720}, {1920, 1080}}, 1280, 720, 1, 1280, 720},
      {{{320, 240}, {352, 288}}, 640, 480, 1, 352, 288},
      {{{1920, 1080}, {640, 480}, {1280, 720}}, 800, 600, 2, 1280, 720},
      {{{640, 360}, {640, 480}}, 640, 400, 1, 640, 480},
  };
  for (const auto& c : cases) {
    FakeV4l2Devices fake;
    fake.add(camera("/dev/video0", "Cam", {format(V4L2_PIX_FMT_YUYV, c.sizes)}));
    DeviceInfoDS info(0, fake, screens(0));
    VideoCaptureCapability requested, result;
    requested.width = c.width;
    requested.height = c.height;
    requested.maxFPS = 30;
    EXPECT_EQ(info.GetBestMatchedCapability(entry(info, 0).id.c_str(), requested, result), c.wantIndex);
    EXPECT_EQ(result.width, c.wantWidth);
    EXPECT_EQ(result.height, c.wantHeight);
  }
}

TEST(DeviceInfoDS, BestMatchPrefersAskedRawTypeAtEqualSizeAndRate) {
  FakeV4l2Devices fake;
  fake.add(camera("/dev/video0", "Cam",
                  {format(V4L2_PIX_FMT_MJPEG, {{640, 480}}), format(V4L2_PIX_FMT_YUYV, {{640, 480}})}));
  DeviceInfoDS info(0, fake, screens(0));
  const std::string id = entry(info, 0).id;
  VideoCaptureCapability requested, result;
  requested.width = 640;
  requested.height = 480;
  requested.maxFPS = 30;
  // Neither format is I420. YUY2 at index 1 must still win over MJPEG at index 0, so the order of
  // listing does not decide here.
  requested.rawType = kVideoI420;
  EXPECT_EQ(info.GetBestMatchedCapability(id.c_str(), requested, result), 1);
  EXPECT_EQ(result.rawType, kVideoYUY2);
  // With no raw type asked for, the two are equal and the first one stays.
  requested.rawType = kVideoUnknown;
  EXPECT_EQ(info.GetBestMatchedCapability(id.c_str(), requested, result), 0);
  EXPECT_EQ(info.GetBestMatchedCapability(nullptr, requested, result), -1);
}

TEST(DeviceInfoDS, ExpectedDelayByCameraModel) {
  FakeV4l2Devices fake;
  auto lifecam = camera("/dev/video0", "Microsoft LifeCam Cinema", {format(V4L2_PIX_FMT_YUYV, {{1280, 720}, {640, 480}})});
  lifecam.vendor = "045e";
  lifecam.product = "075d";
  fake.add(lifecam);
  fake.add(camera("/dev/video1", "Cam", {format(V4L2_PIX_FMT_YUYV, {{1280, 720}})}));
  DeviceInfoDS info(0, fake, screens(0));
  const auto life = capabilities(info, entry(info, 0).id);
  ASSERT_EQ(life.size(), 2u);
  // The delay depends on both model and size: this camera gets 166 at 1280x720 and 125 at 640x480,
  // while the other camera gets the default 120 at 1280x720.
  EXPECT_EQ(life[0].expectedCaptureDelay, 166);
  EXPECT_EQ(life[1].expectedCaptureDelay, 125);
  EXPECT_EQ(capabilities(info, entry(info, 1).id).at(0).expectedCaptureDelay, 120);
}

// A size that is not in the table takes the delay of the nearest row instead of a value in
// between: 1920x1080 gets 166, the same as 1280x720 for this model. Height counts as well as
// width, since 640x480 gives 125 and 640x400 gives 120.
TEST(DeviceInfoRules, CaptureDelayPicksClosestTableSize) {
  const char* life = "usb#vid_045e&pid_075d";
  struct Case {
    int width, height, delay;
  } cases[] = {{640, 480, 125}, {1920, 1080, 166}, {100, 100, 109}, {800, 450, 125}, {800, 590, 127}, {640, 400, 120}};
  for (const auto& c : cases)
    EXPECT_EQ(capCaptureDelay(kCameraDelays, 1, life, c.width, c.height), c.delay) << c.width << "x" << c.height;
}

TEST(DeviceInfoRules, ProductIdFromUniqueId) {
  char out[129];
  EXPECT_TRUE(getProductId("\\\\?\\usb#vid_046d&pid_0825&mi_00#usb-1", out, sizeof out));
  EXPECT_STREQ(out, "usb#vid_046d&pid_0825");
  for (const char* bad : {"\\\\?\\platform:v4l2loopback-000", "usb#vid_046d&pid_0825&mi_00", "\\\\?\\a&b"}) {
    EXPECT_FALSE(getProductId(bad, out, sizeof out)) << bad;
    EXPECT_STREQ(out, "");
  }
  // The product has 21 characters and needs 22 bytes with its terminator. It is refused and not
  // cut to fit, because a shortened id could match the wrong camera.
  char small[8];
  EXPECT_FALSE(getProductId("\\\\?\\usb#vid_046d&pid_0825&mi_00#", small, sizeof small));
  EXPECT_STREQ(small, "");
}

// Durations are in units of 100 ns, so 333333 means 30 frames a second. It is chosen whenever it
// is present, with shorter or longer ones beside it. If all are shorter, the longest is taken,
// 200000 out of 166666 and 200000. An empty list gives 0.
TEST(DeviceInfoRules, PickFrameDuration) {
  EXPECT_EQ(pickFrameDuration({}), 0);
  EXPECT_EQ(pickFrameDuration({333333, 400000, 666666}), 333333);
  EXPECT_EQ(pickFrameDuration({166666, 200000}), 200000);
  EXPECT_EQ(pickFrameDuration({166666, 333333, 1000000}), 333333);
}

}  // namespace
}  // namespace webrtc::videocapturemodule
