// The Linux device lists: the audio service's endpoints of a private PulseAudio daemon, and V4L2 nodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/MediaDevices.h"
#include "platform/fake/FakeV4l2Devices.h"
#include "tests/peers/PulseAudioServer.h"

namespace kst::platform {
namespace {

std::vector<std::string> ids(const std::vector<MediaDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

TEST(LinuxMediaDevices, PulseEndpointsAppearAndVanish) {
  testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.started());
  ASSERT_TRUE(pulse.waitReady());

  // The defaults first; the only monitor listed is the default microphone.
  auto speakers = mediaDevices().audioPlayoutDevices();
  ASSERT_EQ(ids(speakers), (std::vector<std::string>{"vsink", "vsrc"}));
  EXPECT_EQ(speakers[0].name, "VirtualSink");
  EXPECT_EQ(speakers[0].source, "");
  auto microphones = mediaDevices().audioCaptureDevices();
  ASSERT_EQ(ids(microphones), std::vector<std::string>{"vsrc.monitor"});
  EXPECT_EQ(microphones[0].name, "Monitor of VirtualSource");

  ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=v2"));
  // The new sink comes after the default one, which stays in front.
  EXPECT_EQ(ids(mediaDevices().audioPlayoutDevices()), (std::vector<std::string>{"vsink", "vsrc", "v2"}));
  // Given a name instead of an index, pactl unloads every instance of the module, so vsink and
  // vsrc vanish along with v2.
  ASSERT_TRUE(pulse.pactl("unload-module module-null-sink"));
  EXPECT_TRUE(mediaDevices().audioPlayoutDevices().empty());
}

TEST(LinuxMediaDevices, NoSoundServerGivesEmptyLists) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied before the setenv below, which may invalidate the pointer; after that, old serves only
  // to tell whether the variable was set.
  const std::string previous = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kst-no-pulse", 1);
  // Nothing listens at that socket path, so the connection fails and the lists come back empty.
  EXPECT_TRUE(mediaDevices().audioCaptureDevices().empty());
  EXPECT_TRUE(mediaDevices().audioPlayoutDevices().empty());
  old ? ::setenv("PULSE_SERVER", previous.c_str(), 1) : ::unsetenv("PULSE_SERVER");
}

TEST(V4l2Cameras, NodeNumbersOfVideoNames) {
  // The name must be "video" and then digits up to its end. Nine digits are accepted and ten are
  // refused, so a very long number gives -1 instead of overflowing.
  const std::pair<const char*, long> cases[] = {
      {"video0", 0}, {"video12", 12}, {"video123456789", 123456789}, {"video", -1}, {"videoX", -1},
      {"video1a", -1}, {"vbi0", -1}, {"video1234567890", -1}, {"video123456789012345678901234567890", -1}};
  for (const auto& [name, number] : cases) EXPECT_EQ(v4l2NodeNumber(name), number) << name;
}

// Adds five nodes of which two must remain. Each rejected node is a copy of the good USB camera
// with its own path and one telling difference, so a failure points at the rule that broke.
TEST(V4l2Cameras, CaptureNodesWithTheStackIds) {
  FakeV4l2Devices fake;
  EXPECT_TRUE(listV4l2Cameras(fake).empty());
  FakeV4l2Devices::Device usb;
  usb.path = "/dev/video0";
  usb.card = "HD Webcam";
  usb.vendor = "046D";
  usb.product = "0825";
  fake.add(usb);
  // Same card and USB ids as the camera, but the node delivers metadata instead of pictures, so
  // only its capabilities can rule it out.
  auto metadata = usb;
  metadata.path = "/dev/video1";
  metadata.deviceCaps = V4L2_CAP_META_CAPTURE;
  fake.add(metadata);
  FakeV4l2Devices::Device loopback;
  loopback.path = "/dev/video2";
  loopback.card = "Dummy video device";
  loopback.busInfo = "platform:v4l2loopback-000";
  fake.add(loopback);
  // Here the card name alone differs from the accepted camera, so the name is what keeps it off
  // the list.
  auto adapter = usb;
  adapter.path = "/dev/video3";
  adapter.card = "google camera adapter 0";
  fake.add(adapter);
  auto busy = usb;
  busy.path = "/dev/video4";
  // A node that cannot be opened is left out without ending the listing.
  busy.openError = EBUSY;
  fake.add(busy);

  const auto cameras = listV4l2Cameras(fake);
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(cameras[0].name, "HD Webcam");
  // The USB form carries vendor and product in lower case (046D becomes vid_046d), followed by the
  // bus position. The loopback device below has no USB ids set, and its id is just the prefix and
  // its bus info.
  EXPECT_EQ(cameras[0].id, "\\\\?\\usb#vid_046d&pid_0825&mi_00#usb-0000:00:14.0-1");
  EXPECT_EQ(cameras[1].name, "Dummy video device");
  EXPECT_EQ(cameras[1].id, "\\\\?\\platform:v4l2loopback-000");
}

}  // namespace
}  // namespace kst::platform
