/*
 * Tests the parser and the holder of the device database with edited copies of the built-in image.
 * The edits rely on its layout: magic at byte 0, major, minor and patch version at 4, 8 and 12,
 * payload size at 16, payload from 20, and an MD5 digest in the last 16 bytes. An edited copy goes
 * through sealed() when a check other than the digest is meant to answer, and stays unsealed when
 * the digest itself should fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "voice/common/Md5.h"
#include "voice/devices/BuiltinDeviceDatabase.h"
#include "voice/devices/DeviceDatabase.h"
#include "voice/devices/tests/RecordingLog.h"
#include "voice/engine/device_db.h"

namespace OVCL {
namespace {

std::vector<uint8_t> builtin() {
  return {kBuiltinDeviceDatabase, kBuiltinDeviceDatabase + kBuiltinDeviceDatabaseSize};
}

// Writes little-endian, as the header fields are stored: 10 becomes 0A 00 00 00. All four bytes
// must already exist in the image.
void put32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(v >> (8 * i));
}

// Re-seals an edited image so that only the edit is wrong.
std::vector<uint8_t> sealed(std::vector<uint8_t> image) {
  // The digest covers all but the last 16 bytes, which it then replaces. A shorter image would
  // make the subtraction wrap around.
  OVC::Md5 md5;
  auto d = md5.Digest({image.data(), image.size() - 16});
  std::copy(d.begin(), d.end(), image.end() - 16);
  return image;
}

TEST(DeviceDatabaseTest, RejectedImages) {
  std::vector<uint8_t> tiny = builtin();
  // 36 bytes are the 20 of the header and the 16 of the digest, with no payload. The size field is
  // set to 0 to agree with that, so the total size is what gets refused.
  tiny.resize(36);
  put32(tiny, 16, 0);
  std::vector<uint8_t> minor8 = builtin();
  put32(minor8, 8, 8);
  std::vector<uint8_t> badSize = builtin();
  put32(badSize, 16, 10);
  std::vector<uint8_t> flipped = builtin();
  flipped[40] ^= 1;
  std::vector<uint8_t> badMagic = builtin();
  badMagic[0] = 'X';
  std::vector<uint8_t> major4 = builtin();
  put32(major4, 4, 4);
  std::vector<uint8_t> badPayload = builtin();
  badPayload[21] = 'X';  // the engine's own magic

  // The rows also pin the order of the checks. The same wrong size field is reported as such when
  // sealed but as a checksum mismatch when not, so the digest is checked first. The four-byte
  // image fails on its major version with 31, not on its size with 32.
  struct Row {
    const char* what;
    std::vector<uint8_t> image;
    int32_t code;
    const char* message;
  } rows[] = {
      {"36 bytes", sealed(tiny), 32, "The size of the device database is too small"},
      {"MCDB", {'M', 'C', 'D', 'B'}, 31, "Database version(major)"},
      {"bad magic", sealed(badMagic), 32, "Invalid magic bytes"},
      {"major 4", sealed(major4), 31, "Database version(major)"},
      {"minor 8", sealed(minor8), 31, "Database version(minor)"},
      {"size field", sealed(badSize), 32, "Incorrect buffer size"},
      {"size field unsealed", badSize, 32, "MD5 checksum does not match"},
      {"flipped byte", flipped, 32, "MD5 checksum does not match"},
      {"payload", sealed(badPayload), 32, "CDSP database verification failed"},
  };
  for (const Row& r : rows) {
    try {
      DeviceDatabase::Parse(r.image.data(), r.image.size());
      // Reached only if Parse did not throw; the failure doesn't stop the loop, so the remaining
      // rows still run.
      ADD_FAILURE() << r.what << " was accepted";
    } catch (const DeviceDatabase::Exception& e) {
      EXPECT_EQ(e.code, r.code) << r.what;
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << r.what << ": " << e.what();
    }
  }
  EXPECT_THROW(DeviceDatabase::Parse(nullptr, 0), DeviceDatabase::Exception);
}

TEST(DeviceDatabaseTest, BuiltinImageIsWholeAndTheEngineReadsIt) {
  auto db = DeviceDatabase::Parse(kBuiltinDeviceDatabase, kBuiltinDeviceDatabaseSize);
  EXPECT_EQ(db->VersionText(), "3.9.0");
  EXPECT_EQ(cdsp_verify_database(db->payload.data(), db->payload.size()), 0);
  // A Bluetooth headset finds its own entry rather than the default record.
  cdsp_device_key key = {};
  key.name = "bt";
  key.interface = 3;
  key.mode = 5;
  key.type = 1;
  cdsp_input_device_info* in = nullptr;
  ASSERT_EQ(cdsp_get_input_device_info(&key, &in, db->payload.data()), 0);
  EXPECT_EQ(in->expected_jitter_ms, 120u);
  cdsp_free_input_device_info(&in);

  // With the variable naming an existing folder, the image is also written there for use outside
  // the test. A failed write is not noticed.
  if (const char* keep = std::getenv("KST_VOICE_KEEP")) {
    std::ofstream(std::string(keep) + "/builtin.ovdb", std::ios::binary)
        .write(reinterpret_cast<const char*>(kBuiltinDeviceDatabase),
               std::streamsize(kBuiltinDeviceDatabaseSize));
  }
}

TEST(DeviceDatabaseTest, InstallsLogAndRestart) {
  RecordingLog log;
  int restarts = 0;
  DeviceDatabaseHolder holder(&log, [&] { ++restarts; });
  // The first load logs its version but does not count as a restart.
  EXPECT_TRUE(log.Has("OVCLDM063", "Initializing database v. (3.9.0)"));
  EXPECT_EQ(restarts, 0);

  std::vector<uint8_t> newer = builtin();
  // Only the version changes, to 3.10.2, and the digest has to be renewed for the image to be
  // accepted.
  put32(newer, 8, 10);
  put32(newer, 12, 2);
  newer = sealed(newer);
  EXPECT_EQ(holder.Set(newer.data(), newer.size(), true), 0);
  EXPECT_TRUE(log.Has("OVCLDM061", "Updating database v. (3.9.0) with v. (3.10.2)"));
  EXPECT_EQ(restarts, 1);

  std::vector<uint8_t> broken = builtin();
  // One flipped bit without a new seal gives the digest error. The holder must then log a single
  // line, ask for no restart and keep 3.10.2.
  broken[50] ^= 0x10;
  size_t lines = log.lines.size();
  EXPECT_EQ(holder.Set(broken.data(), broken.size(), true), 32);
  EXPECT_TRUE(log.Has("OVCLDM060", "Error: (32)"));
  EXPECT_EQ(log.lines.size(), lines + 1);
  EXPECT_EQ(restarts, 1);
  uint32_t major, minor, patch;
  holder.GetDeviceDatabaseVersion(major, minor, patch);
  EXPECT_EQ(minor, 10u);
  EXPECT_EQ(patch, 2u);

  lines = log.lines.size();
  // No image means a return to the built-in one: the minor version is 9 again and a restart is
  // asked for, but nothing is logged.
  EXPECT_EQ(holder.Set(nullptr, 0, true), 0);
  EXPECT_EQ(log.lines.size(), lines);
  EXPECT_EQ(restarts, 2);
  holder.GetDeviceDatabaseVersion(major, minor, patch);
  EXPECT_EQ(minor, 9u);
  EXPECT_EQ(cdsp_verify_database(holder.GetDatabasePayload(), kBuiltinDeviceDatabaseSize - 36), 0);
}

}  // namespace
}  // namespace OVCL
