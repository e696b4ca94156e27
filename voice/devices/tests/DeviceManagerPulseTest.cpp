// The manager on the system sub-system it creates itself, against a private sound server
// (tests/peers/PulseAudioServer.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ManagerRig.h"
#include "PulseAudioServer.h"

namespace OVCL::testing {
namespace {

std::vector<OVCL_DeviceInfo> deviceList(GenericDeviceManager& manager) {
  uint32_t length = 0;
  EXPECT_EQ(manager.GetDeviceList(nullptr, &length), 16);
  std::vector<OVCL_DeviceInfo> devices(length);
  EXPECT_EQ(manager.GetDeviceList(devices.data(), &length), 0);
  devices.resize(length);
  return devices;
}

const OVCL_DeviceInfo* named(const std::vector<OVCL_DeviceInfo>& devices, const std::string& name) {
  for (const auto& d : devices)
    if (name == d.name) return &d;
  return nullptr;
}

TEST(DeviceManagerPulse, DefaultAndWasapiKindsListTheServersDevices) {
  kst::testing::PulseAudioServer server;
  ASSERT_TRUE(server.waitReady());
  for (uint32_t kind : {uint32_t(OVCL_AUDIO_SUBSYSTEM_DEFAULT), uint32_t(OVCL_AUDIO_SUBSYSTEM_WASAPI)}) {
    SCOPED_TRACE(kind);
    ManagerRig rig;
    rig.config.subsystem = kind;
    rig.options.subsystem_override = nullptr;
    ASSERT_EQ(rig.Init(), 0);
    EXPECT_TRUE(rig.Logged("OVCLDM001"));
    EXPECT_EQ(rig.manager.GetAudioSubSystem(), int32_t(OVCL_AUDIO_SUBSYSTEM_WASAPI));

    const auto devices = deviceList(rig.manager);
    ASSERT_FALSE(devices.empty());
    // The server's defaults are followed by the manager, so it offers its two followers.
    ASSERT_GE(devices.size(), 3u);
    EXPECT_STREQ(devices[0].name, "No Device");
    EXPECT_STREQ(devices[1].name, "Default Audio Device");
    EXPECT_STREQ(devices[2].name, "Default Communications Device");
    OVCL_DeviceInfo selected{};
    ASSERT_EQ(rig.manager.GetInputDevice(&selected), 0);
    EXPECT_STREQ(selected.name, "Default Communications Device");
    const auto* microphone = named(devices, "Monitor of VirtualSource");
    const auto* speaker = named(devices, "VirtualSink");
    ASSERT_NE(microphone, nullptr);
    ASSERT_NE(speaker, nullptr);
    ASSERT_NE(named(devices, "VirtualSource"), nullptr);
    EXPECT_EQ(microphone->direction, uint32_t(OVCL_DIRECTION_INPUT));
    EXPECT_EQ(speaker->direction, uint32_t(OVCL_DIRECTION_OUTPUT));
    // The ids are the sub-system's, so the manager finds them again.
    OVCL_DeviceInfo found{};
    ASSERT_EQ(rig.manager.GetDevice(speaker->id, &found), 0);
    EXPECT_STREQ(found.name, "VirtualSink");
    rig.Stop();
    EXPECT_FALSE(rig.manager.initialized.load());
  }
}

// A machine without a sound server still gets a working manager; the sub-system keeps trying.
TEST(DeviceManagerPulse, NoServerLeavesOnlyTheBuiltInEntries) {
  const char* previous = std::getenv("PULSE_SERVER");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  {
    ManagerRig rig;
    rig.config.subsystem = OVCL_AUDIO_SUBSYSTEM_DEFAULT;
    rig.options.subsystem_override = nullptr;
    ASSERT_EQ(rig.Init(), 0);
    const auto devices = deviceList(rig.manager);
    ASSERT_FALSE(devices.empty());
    EXPECT_STREQ(devices[0].name, "No Device");
    for (size_t i = 1; i < devices.size(); ++i) EXPECT_TRUE(DeviceId::isFollower(devices[i].id)) << devices[i].name;
  }
  if (previous != nullptr)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace OVCL::testing
