#include <gtest/gtest.h>

#include "platform/hid/Hid.h"

namespace kst::platform {
namespace {

// The build machines have no HID devices of the vendor: the list is empty, and paths that do
// not exist neither open nor give a descriptor.
TEST(LinuxHid, EnumeratesWithoutDevices) {
  for (const HidInterfaceInfo& i : hid().enumerate(0x046D, 0)) EXPECT_FALSE(i.path.empty());
  EXPECT_FALSE(hid().openPath("/dev/hidraw-none"));
  EXPECT_FALSE(hid().reportDescriptor("/dev/hidraw-none"));
  EXPECT_FALSE(hid().reportDescriptor("/dev/hidraw0/../../etc/passwd"));
  EXPECT_FALSE(hid().reportDescriptor("/dev/sda"));
}

}  // namespace
}  // namespace kst::platform
