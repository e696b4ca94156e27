/*
 * Covers reading a bus type and hex numbers out of endpoint texts, finding a USB revision in a
 * directory tree laid out like sysfs, and turning microphone-array bytes into a mask of
 * microphones to leave out. The array tests get their bytes from the geometry helper, whose
 * declared count may differ from the records it writes. A RecordingLog passed to the array object
 * shows which records were read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "voice/devices/DeviceRecords.h"
#include "voice/devices/HardwareIds.h"
#include "voice/devices/MicArrayGeometry.h"
#include "voice/devices/tests/RecordingLog.h"

namespace OVCL {
namespace {

struct IdRow {
  const char* text;
  uint32_t type;
  uint16_t vendor, product, revision;
};

// The parser returns true for each row, even one it can make nothing of; type 0 tells that no bus
// was recognised, and the numbers are then 0. A number ends at the first non-hex character, so
// "rev_31#x" gives 0x31, while "vid_zz12" gives 0.
TEST(HardwareIdTest, ReadsBusAndNumbersFromInterfaceTexts) {
  const IdRow rows[] = {
      {R"(\\?\usb#vid_046d&pid_0a45&mi_00#7&1b2c&0&0000#{6994ad04})", 2, 0x046D, 0x0A45, 0},
      {R"(\\?\hdaudio#func_01&ven_10ec&dev_0887&subsys_1043&rev_1000#4&2b#{6994})", 1, 0x10EC, 0x0887, 0x1000},
      {R"(\\?\USB#VID_046D&PID_0A44#x)", 2, 0x046D, 0x0A44, 0},
      {R"(\\?\pci#ven_8086&dev_a170&rev_31#x)", 1, 0x8086, 0xA170, 0x31},
      {R"(\\?\usb#pid_0a44&vid_04)", 2, 0, 0x0A44, 0},            // two characters behind the tag
      {R"(\\?\bth#vid_046d&pid_0a44#x)", 0, 0, 0, 0},             // unknown bus: no numbers
      {R"(\\?\#usb#vid_046d)", 0, 0, 0, 0},                       // '#' right behind the pair
      {R"(usb#vid_046d&pid_0a44)", 0, 0, 0, 0},                   // no "?\"
      {R"(#x\\?\usb#vid_046d&pid_0a44)", 0, 0, 0, 0},             // first '#' before the pair
      {R"(\\?\usb#vid_zz12&pid_0x1f#)", 2, 0, 0x1F, 0},
      {"", 0, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // No row expects 7, so an output the parser leaves unwritten shows up as a mismatch.
    uint16_t vendor = 7, product = 7, revision = 7;
    uint32_t type = 7;
    ASSERT_TRUE(parseHardwareId(row.text, &vendor, &product, &revision, &type));
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(vendor, row.vendor);
    EXPECT_EQ(product, row.product);
    EXPECT_EQ(revision, row.revision);
  }
  uint16_t v = 0;
  // The text is not what fails here, since rows above without a bus still return true; the null
  // outputs are.
  EXPECT_FALSE(parseHardwareId("x", &v, nullptr, &v, nullptr));
}

TEST(HardwareIdTest, ComposedServerPropertiesReadBack) {
  const std::string text = composeDeviceInterface("usb", "046D", "0a44");
  uint16_t vendor = 0, product = 0, revision = 0;
  uint32_t type = 0;
  ASSERT_TRUE(parseHardwareId(text, &vendor, &product, &revision, &type));
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(vendor, 0x046D);
  EXPECT_EQ(product, 0x0A44);
  EXPECT_EQ(composeDeviceInterface("bluetooth", "1", "2"), "");
}

TEST(HardwareIdTest, UsbRevisionComesFromTheMatchingSysfsDevice) {
  const auto root = std::filesystem::temp_directory_path() / ("sysfs-" + std::to_string(::getpid()));
  // The id files sit three levels above card1, so the search has to climb from the sound card's
  // path to reach them.
  const auto device = root / "devices/pci0000:00/usb1/1-2";
  std::filesystem::create_directories(device / "1-2:1.0/sound/card1");
  std::ofstream(device / "idVendor") << "046d\n";
  std::ofstream(device / "idProduct") << "0a44\n";
  std::ofstream(device / "bcdDevice") << "0121\n";
  uint16_t revision = 0;
  EXPECT_TRUE(findRevisionBySysfs(root, "/devices/pci0000:00/usb1/1-2/1-2:1.0/sound/card1", 0x046D, 0x0A44, &revision));
  EXPECT_EQ(revision, 0x0121);
  revision = 0;
  EXPECT_FALSE(findRevisionBySysfs(root, "/devices/pci0000:00/usb1/1-2/1-2:1.0/sound/card1", 0x046D, 0x0A45, &revision));
  EXPECT_FALSE(findRevisionBySysfs(root, "/devices/../../etc", 0x046D, 0x0A44, &revision));
  EXPECT_EQ(revision, 0);
  std::filesystem::remove_all(root);
}

// Writes nine header words (18 bytes), then six words (12 bytes) per microphone, low byte first.
// The second angle of a pair goes out before the first. A negative angle keeps its 16-bit pattern:
// -5236 becomes 60300, bytes 8C EB.
std::vector<uint8_t> geometry(uint16_t declared, const std::vector<std::pair<int16_t, int16_t>>& angles) {
  std::vector<uint16_t> words = {1, 0, static_cast<uint16_t>(-5236), 5236, static_cast<uint16_t>(-5236), 5236, 80, 8000, declared};
  for (const auto& [h, v] : angles) {
    for (uint16_t w : {uint16_t(0), uint16_t(10), uint16_t(0), uint16_t(0), static_cast<uint16_t>(v), static_cast<uint16_t>(h)})
      words.push_back(w);
  }
  std::vector<uint8_t> bytes;
  for (uint16_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  return bytes;
}

TEST(MicArrayTest, MicrophonesOutsideTheWindowAreExcludedUnlessAllAre) {
  // 30 degrees is 5236 in 1/10000 radian; 15 degrees (2618) is on the edge and so outside.
  struct Row {
    std::vector<std::pair<int16_t, int16_t>> angles;
    // Bit i excludes microphone i. In the first row microphones 1, 2 and 3 are outside: 2 + 4 + 8
    // = 0xE.
    uint32_t mask;
  } rows[] = {
      {{{0, 0}, {5236, 0}, {-5236, 0}, {0, 5236}}, 0xE},
      {{{5236, 0}, {-5236, 0}, {0, 5236}}, 0},  // all outside: the array is used whole
      {{{2617, -2617}, {2618, 0}}, 0x2},
  };
  for (const auto& row : rows) {
    RecordingLog log;
    const auto bytes = geometry(static_cast<uint16_t>(row.angles.size()), row.angles);
    MicArrayGeometry g(&log, bytes.data(), bytes.size());
    uint32_t mask = 0;
    g.excludedMicrophones(&mask);
    EXPECT_EQ(mask, row.mask);
  }
  EXPECT_FALSE(isMicrophoneArray(nullptr));
}

TEST(MicArrayTest, ReadsOnlyTheRecordsInsideTheData) {
  RecordingLog log;
  // 18 + 2 * 12 = 42 bytes are cut to 41. The 23 bytes behind the header hold one whole record, so
  // one microphone is read although 200 are declared.
  auto bytes = geometry(200, {{0, 0}, {5236, 0}});
  bytes.resize(bytes.size() - 1);  // the second record is cut
  MicArrayGeometry g(&log, bytes.data(), bytes.size());
  ASSERT_TRUE(g.HasGeometry());
  EXPECT_EQ(g.Microphones().size(), 1u);
  EXPECT_TRUE(log.HasText("Microphone array number of microphones: 200"));
  EXPECT_TRUE(log.HasText("Microphone number 0 is within configured angle"));
  EXPECT_FALSE(log.HasText("Microphone number: 1,"));
  // Starts at 9 to show that the mask is overwritten even when nothing is excluded.
  uint32_t mask = 9;
  g.excludedMicrophones(&mask);
  EXPECT_EQ(mask, 0u);

  RecordingLog none;
  // 17 bytes is one short of the header, so there is no geometry and nothing is logged.
  MicArrayGeometry empty(&none, bytes.data(), 17);
  EXPECT_FALSE(empty.HasGeometry());
  EXPECT_TRUE(none.lines.empty());
}

}  // namespace
}  // namespace OVCL
