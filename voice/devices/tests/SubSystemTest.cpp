/*
 * Checks what a sub-system answers when it overrides little beyond the required methods, how a
 * device list is copied into a caller's array, and how error codes become text. ThreeDevices fills
 * its map once, in its constructor, and GetDeviceList passes that map to the base class's
 * copyDeviceList, so the capacity rules under test are those of the base class.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "voice/devices/SubSystem.h"

namespace OVCL {
namespace {

// Overrides only what every sub-system must answer.
class ThreeDevices : public SubSystem {
 public:
  ThreeDevices() {
    for (uint8_t n = 1; n <= 3; ++n) {
      SSDevice d;
      // The ids differ only in byte 23, so the map keeps three separate entries;
      // DeviceListCapacity expects the one ending in 3 to come out last.
      d.ovcl_device.id.bytes[0] = 9;
      d.ovcl_device.id.bytes[23] = n;
      devices_[d.ovcl_device.id] = d;
    }
  }
  int32_t GetAudioSubSystem() override { return 0; }
  int32_t GetDeviceList(SSDevice* out, uint32_t* count) override {
    return copyDeviceList(devices_, out, count, [](const SSDevice& d) -> const SSDevice& { return d; });
  }
  int32_t GetDevice(const OVCL_DeviceId*, SSDevice&) override { return UnknownDevice; }
  bool HasDevice(const OVCL_DeviceId*) override { return false; }
  int32_t StartDevice(DeviceHandle) override { return NoError; }
  int32_t StopDevice(DeviceHandle) override { return NoError; }
  int32_t CloseDevice(DeviceHandle) override { return NoError; }
  void StateDump(const std::string&, Filum::Util::StateDumper*) override {}

  std::map<OVCL_DeviceId, SSDevice> devices_;
};

TEST(SubSystemTest, BaseAnswers) {
  ThreeDevices s;
  EXPECT_EQ(s.Identifier(), 255);
  // The first argument becomes the identifier; until then it reads 255.
  EXPECT_EQ(s.Initialize(1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(s.Identifier(), 1);
  EXPECT_FALSE(s.ManagesDefaultDevices());
  EXPECT_TRUE(s.SupportsMultipleOpenDevices());
  EXPECT_FALSE(s.ProvidesEchoReference());
  EXPECT_TRUE(s.SupportsSingleDirectionDevices());
  EXPECT_FALSE(s.SupportsDualDevices());
  EXPECT_TRUE(s.SupportsDeviceSelection());
  EXPECT_EQ(s.GetOsName(), nullptr);

  SubSystem::DeviceParams p = {};
  SubSystem::NativeDeviceInfo info;
  SubSystem::DeviceHandle h = nullptr;
  EXPECT_EQ(s.OpenDualDevice(&OVCL_NO_DEVICE, p, &OVCL_NO_DEVICE, p, nullptr, &h), SubSystem::NotSupported);
  // The base class refuses this open even though SupportsSingleDirectionDevices answers true, so a
  // sub-system that keeps that answer has to override the open calls itself.
  EXPECT_EQ(s.OpenInputDevice(&OVCL_NO_DEVICE, p, nullptr, &h), SubSystem::NotSupported);
  EXPECT_EQ(s.GetDualNativeDeviceInfo(&OVCL_NO_DEVICE, p, p, &info), SubSystem::NotSupported);
  EXPECT_EQ(s.GetInputNativeDeviceInfo(&OVCL_NO_DEVICE, p, &info), SubSystem::NotSupported);
  EXPECT_EQ(s.GetOutputNativeDeviceInfo(&OVCL_NO_DEVICE, p, &info), SubSystem::NotSupported);
}

TEST(SubSystemTest, DeviceListCapacity) {
  ThreeDevices s;
  uint32_t count = 0;
  EXPECT_EQ(s.GetDeviceList(nullptr, &count), SubSystem::MoreData);
  EXPECT_EQ(count, 3u);
  SubSystem::SSDevice two[2];
  // The count is read as the array's capacity and overwritten with the number needed, so it must
  // be set again before each call.
  count = 2;
  EXPECT_EQ(s.GetDeviceList(two, &count), SubSystem::MoreData);
  EXPECT_EQ(count, 3u);
  SubSystem::SSDevice three[3];
  count = 3;
  EXPECT_EQ(s.GetDeviceList(three, &count), SubSystem::NoError);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(three[2].ovcl_device.id.bytes[23], 3);
}

TEST(SubSystemTest, ErrorTexts) {
  EXPECT_STREQ(SubSystem::errorToString(0), "NoError");
  EXPECT_STREQ(SubSystem::errorToString(6), "DeviceFailed");
  EXPECT_STREQ(SubSystem::errorToString(14), "OptionsRequired");
  EXPECT_STREQ(SubSystem::errorToString(99), "Unknown");
  EXPECT_STREQ(SubSystem::errorToString(-1), "Unknown");
}

}  // namespace
}  // namespace OVCL
