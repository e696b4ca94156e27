/*
 * Checks the plain records that describe a device: how an id is classified, ordered and printed,
 * how device infos compare, what the built-in entries contain, and what copying an entry does.
 * Each test builds its own values and calls the record functions directly, with no manager, engine
 * or sub-system behind them, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>

#include "voice/devices/DeviceRecords.h"

namespace OVCL {
namespace {

// Lays out all 24 bytes: byte 1, five letters, then eighteen '0' characters. The filler is the
// character '0' (0x30), not a null byte. The letters argument must hold at least five characters,
// because exactly five are copied.
OVCL_DeviceId fileId(const char* letters) {
  OVCL_DeviceId id = {};
  id.bytes[0] = 1;
  std::memcpy(id.bytes + 1, letters, 5);
  std::memset(id.bytes + 6, '0', 18);
  return id;
}

TEST(DeviceIdTest, BuiltInIdsAreTheirOwnAndNotFileDevices) {
  EXPECT_TRUE(DeviceId::isNoDevice(OVCL_NO_DEVICE));
  EXPECT_FALSE(DeviceId::isFollower(OVCL_NO_DEVICE));
  EXPECT_TRUE(DeviceId::isFollower(OVCL_DEFAULT_AUDIO_FOLLOWER));
  EXPECT_TRUE(DeviceId::isFollower(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER));
  // Both start with byte 1; only the follower is a follower.
  OVCL_DeviceId fake = fileId("FAKEI");
  EXPECT_EQ(fake.bytes[0], OVCL_DEFAULT_AUDIO_FOLLOWER.bytes[0]);
  EXPECT_FALSE(DeviceId::isFollower(fake));
  EXPECT_FALSE(DeviceId::isNoDevice(fake));
  EXPECT_EQ(DeviceId::owningSubSystem(fake), DeviceId::kFileSubSystem);
  EXPECT_EQ(DeviceId::owningSubSystem(OVCL_DEFAULT_AUDIO_FOLLOWER), DeviceId::kAudioSubSystem);
  EXPECT_EQ(DeviceId::owningSubSystem(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER), DeviceId::kAudioSubSystem);
  EXPECT_EQ(DeviceId::owningSubSystem(OVCL_NO_DEVICE), DeviceId::kAudioSubSystem);

  EXPECT_EQ(deviceIdToString(OVCL_NO_DEVICE), std::string(48, '0'));
  // Each byte prints as two hex digits: the leading byte 2 gives "02" and the other 23 bytes give
  // 46 zeros.
  EXPECT_EQ(deviceIdToString(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER), "02" + std::string(46, '0'));
}

TEST(DeviceIdTest, OrderIsUnsignedBytewise) {
  OVCL_DeviceId a = fileId("FAKEI"), b = a, c = a;
  // Only the last byte differs, so the comparison has to look at the whole id to tell the two
  // apart.
  b.bytes[23] = static_cast<uint8_t>(a.bytes[23] + 1);
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  // As signed chars 0x80 would be -128 and sort before 0x7f. As unsigned bytes it is 128 and sorts
  // after 127, which is the order the map below depends on.
  a.bytes[5] = 0x7f;
  c.bytes[5] = 0x80;
  EXPECT_TRUE(a < c);
  std::map<OVCL_DeviceId, int> m{{c, 1}, {a, 2}};
  EXPECT_EQ(m.begin()->second, 2);
}

TEST(DeviceRecordTest, NamesAreCutAndEqualityIgnoresThePhysicalTypeAndTheTail) {
  OVCL_DeviceInfo a = {}, b = {};
  std::string longName(300, 'x');
  setDeviceName(a, longName);
  EXPECT_EQ(std::strlen(a.name), 255u);
  // The third argument lowers the limit on the name's length; without it 255 characters remain.
  setDeviceName(b, longName, 254);
  EXPECT_EQ(std::strlen(b.name), 254u);

  // 259 characters are cut to 255, which makes this name equal to the one in a. The 254-character
  // name set before would have differed.
  setDeviceName(b, std::string(255, 'x') + "tail");
  b.physical_type = OVCL_DEVICE_PHYSICAL_TYPE_HEADSET;
  EXPECT_FALSE(a != b);
  b.direction = OVCL_DIRECTION_INPUT;
  EXPECT_TRUE(a != b);
}

TEST(DeviceRecordTest, BuiltInEntriesAndTheirTexts) {
  SSDevice none = makeNoDeviceEntry();
  EXPECT_STREQ(none.ovcl_device.name, "No Device");
  EXPECT_EQ(none.ovcl_device.type, uint32_t(OVCL_DEVICE_TYPE_NONE));
  EXPECT_STREQ(makeDefaultAudioDeviceEntry().ovcl_device.name, "Default Audio Device");
  SSDevice comm = makeDefaultCommunicationsDeviceEntry();
  EXPECT_STREQ(comm.ovcl_device.name, "Default Communications Device");
  EXPECT_FALSE(comm.ovcl_device.id != OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER);

  EXPECT_EQ(outputFormatMaskToString(3), "OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE");
  EXPECT_EQ(directionMaskToString(0), "NONE");

  std::ostringstream text;
  // The type 7 has no name, so the printer must fall back to UNDEFINED with the number.
  comm.hardware_id.type = 7;
  comm.supported_sample_rates = {48000, 16000};
  printSubSystemDevice(text, comm, "  ", "\t");
  EXPECT_EQ(text.str(),
            "  ovcl_device:\n"
            "  \tid: 02" +
                std::string(46, '0') +
                "\n"
                "  \tname: Default Communications Device\n"
                "  \ttype: OVCL_DEVICE_TYPE_FOLLOWER\n"
                "  \tphysical_type: OVCL_DEVICE_PHYSICAL_TYPE_UNKNOWN\n"
                "  \tdirection: OVCL_DIRECTION_INPUT_AND_OUTPUT\n"
                "  \tdefault_audio_device: OVCL_DIRECTION_UNKNOWN (0)\n"
                "  \tdefault_communication_device: OVCL_DIRECTION_UNKNOWN (0)\n"
                "  \tsupported_formats: OVCL_OUTPUT_FORMAT_MONO | OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE\n"
                "  hardware_id:\n"
                "  \tname: \n"
                "  \ttype: UNDEFINED(7)\n"
                "  \tvendor: 0\n"
                "  \tproduct: 0\n"
                "  \trevision: 0\n"
                "  supported_sample_rates.size: 2\n"
                "  \t0: 48000\n"
                "  \t1: 16000\n");
}

TEST(DeviceRecordTest, CopiesOwnTheirData) {
  SSDevice a = makeNoDeviceEntry();
  a.hardware_id.name = "usb";
  a.supported_sample_rates = {44100};
  a.processing[8] = true;
  SSDevice b = a;
  // The source changes after the copy was made; storage shared between the two would show up in b.
  a.supported_sample_rates[0] = 1;
  a.hardware_id.name = "x";
  EXPECT_EQ(b.supported_sample_rates[0], 44100u);
  EXPECT_EQ(b.hardware_id.name, "usb");
  EXPECT_TRUE(b.processing[8]);
  EXPECT_TRUE(SSDevice().rate_pairs.empty());
}

}  // namespace
}  // namespace OVCL
