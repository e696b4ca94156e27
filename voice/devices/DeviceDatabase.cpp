/*
 * Checks a device database image and keeps the installed one. Parse turns raw bytes into a
 * DeviceDatabase or throws with a code, and the holder's Set swaps the result in only after Parse
 * has returned, so a rejected image leaves the current database in place. The holder's methods
 * take the same lock, which keeps version and payload reads apart from a swap.
 */
#include "voice/devices/DeviceDatabase.h"

#include <cstring>

#include "Filum/Util/Log.h"
#include "voice/common/Md5.h"
#include "voice/devices/BuiltinDeviceDatabase.h"
#include "voice/engine/device_db.h"

namespace OVCL {

namespace {

constexpr size_t kHeaderSize = 20;
constexpr size_t kDigestSize = 16;
constexpr const char* kMajorMessage =
    "Unsupported version of the device database. Database version(major) is not supported by OVC.";

// Assembles the value byte by byte, so neither alignment nor host byte order matters. The top byte
// is widened to unsigned first because shifting it as an int could reach the sign bit.
uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

[[noreturn]] void fail(int32_t code, const char* message) {
  throw DeviceDatabase::Exception(code, message);
}

}  // namespace

std::unique_ptr<DeviceDatabase> DeviceDatabase::Parse(const uint8_t* image, size_t size) {
  // Tested before the size, so even a four-byte image with this magic reports kIncompatible
  // instead of kCorrupted.
  if (image != nullptr && size >= 4 && std::memcmp(image, "MCDB", 4) == 0) fail(kIncompatible, kMajorMessage);
  // Header and digest take 36 bytes, so 37 is the smallest size accepted. Past this check, all
  // header reads below stay inside the image.
  if (image == nullptr || size <= kHeaderSize + kDigestSize) {
    fail(kCorrupted, "The size of the device database is too small");
  }
  if (std::memcmp(image, "OVDB", 4) != 0) fail(kCorrupted, "Invalid magic bytes of the device database");
  if (le32(image + 4) != 3) fail(kIncompatible, kMajorMessage);
  OVC::Md5 md5;
  auto digest = md5.Digest({image, size - kDigestSize});
  if (std::memcmp(digest.data(), image + size - kDigestSize, kDigestSize) != 0) {
    fail(kCorrupted, "MD5 checksum does not match the stored hash, database corrupted");
  }
  const uint32_t length = le32(image + 16);
  // The sum is done in 64 bits: a length of 0xFFFFFFF0 plus 36 would wrap to 20 in 32 bits. A
  // payload of 100 bytes needs an image of exactly 136.
  if (size != uint64_t{length} + kHeaderSize + kDigestSize) {
    fail(kCorrupted, "Incorrect buffer size or decoded payload size - assuming data corruption");
  }
  const uint32_t minor = le32(image + 8);
  if (minor < 9) {
    fail(kIncompatible,
         "Unsupported version of the device database. Database version(minor) is not supported by OVC.");
  }
  auto db = std::make_unique<DeviceDatabase>();
  db->major = 3;
  db->minor = minor;
  db->patch = le32(image + 12);
  db->payload.assign(image + kHeaderSize, image + kHeaderSize + length);
  // The engine checks the copied payload, the same bytes that GetDatabasePayload later hands out.
  if (cdsp_verify_database(db->payload.data(), db->payload.size()) != 0) {
    fail(kCorrupted, "CDSP database verification failed");
  }
  return db;
}

std::string DeviceDatabase::VersionText() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// current_ starts as an empty 0.0.0 database because Set reads its version before replacing it;
// that version also selects the "Initializing" message.
DeviceDatabaseHolder::DeviceDatabaseHolder(Filum::Util::LogFrontend* log, std::function<void()> restart)
    : log_(log), restart_(std::move(restart)), current_(std::make_unique<DeviceDatabase>()) {
  Set(kBuiltinDeviceDatabase, kBuiltinDeviceDatabaseSize, false);
}

int32_t DeviceDatabaseHolder::Set(const uint8_t* image, size_t size, bool restart) {
  Filum::Util::ScopedLock guard(&lock_);
  try {
    if (image != nullptr) {
      auto next = DeviceDatabase::Parse(image, size);
      if (current_->major != 0 || current_->minor != 0 || current_->patch != 0) {
        log_->Log("OVCLDM061", Filum::Util::INFO, "Updating database v. (%s) with v. (%s)",
                  current_->VersionText().c_str(), next->VersionText().c_str());
      } else {
        log_->Log("OVCLDM063", Filum::Util::INFO, "Initializing database v. (%s)",
                  next->VersionText().c_str());
      }
      current_ = std::move(next);
    } else {
      // The size argument is ignored here, and no version message is logged.
      current_ = DeviceDatabase::Parse(kBuiltinDeviceDatabase, kBuiltinDeviceDatabaseSize);
    }
  } catch (const DeviceDatabase::Exception& e) {
    log_->Log("OVCLDM060", Filum::Util::ERROR, "Failed to set device database. Error: (%d). Message: (%s)",
              e.code, e.what());
    return e.code;
  }
  // Reached only after a successful install. The guard is still in scope, so restart_ runs with
  // lock_ held.
  if (restart && restart_) restart_();
  return 0;
}

const uint8_t* DeviceDatabaseHolder::GetDatabasePayload() {
  Filum::Util::ScopedLock guard(&lock_);
  return current_->payload.data();
}

// One lock spans all three reads, so the numbers belong to the same database even if Set runs on
// another thread.
void DeviceDatabaseHolder::GetDeviceDatabaseVersion(uint32_t& major, uint32_t& minor, uint32_t& patch) {
  Filum::Util::ScopedLock guard(&lock_);
  major = current_->major;
  minor = current_->minor;
  patch = current_->patch;
}

}  // namespace OVCL
