// The Linux device lists: the audio service's endpoints of a private PulseAudio daemon, and V4L2 nodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/MediaDevices.h"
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
  EXPECT_EQ(ids(mediaDevices().audioPlayoutDevices()), (std::vector<std::string>{"vsink", "vsrc", "v2"}));
  ASSERT_TRUE(pulse.pactl("unload-module module-null-sink"));
  EXPECT_TRUE(mediaDevices().audioPlayoutDevices().empty());
}

TEST(LinuxMediaDevices, NoSoundServerGivesEmptyLists) {
  const char* old = std::getenv("PULSE_SERVER");
  const std::string previous = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/kst-no-pulse", 1);
  EXPECT_TRUE(mediaDevices().audioCaptureDevices().empty());
  EXPECT_TRUE(mediaDevices().audioPlayoutDevices().empty());
  old ? ::setenv("PULSE_SERVER", previous.c_str(), 1) : ::unsetenv("PULSE_SERVER");
}

TEST(V4l2Cameras, OnlyCaptureNodesNamedVideoNCount) {
  const auto dir = std::filesystem::path(std::getenv("TEST_TMPDIR")) / "dev";
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(listV4l2Cameras(dir.string()).empty());
  // Files that are not V4L2 nodes, and names that only look like one, are skipped.
  for (const char* name : {"video0", "video12", "videoX", "video", "video123456789012345678901234567890"}) std::ofstream(dir / name) << "x";
  EXPECT_TRUE(listV4l2Cameras(dir.string()).empty());
  EXPECT_TRUE(listV4l2Cameras((dir / "missing").string()).empty());
}

}  // namespace
}  // namespace kst::platform
