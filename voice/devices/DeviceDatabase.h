// The device database: an OVDB image (a versioned header, the engine's database as payload and
// an MD5 digest over everything before it) checked whole before it replaces the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Filum/Util/Lock.h"
#include "voice/common/Exception.h"

namespace Filum::Util {
class LogFrontend;
}

namespace OVCL {

struct DeviceDatabase {
  class Exception : public OVC::Exception {
   public:
    Exception(int32_t code, const char* message) : OVC::Exception(message), code(code) {}
    int32_t code;
  };
  static constexpr int32_t kIncompatible = 31;
  static constexpr int32_t kCorrupted = 32;

  // Throws Exception; reads nothing beyond size bytes.
  static std::unique_ptr<DeviceDatabase> Parse(const uint8_t* image, size_t size);

  std::string VersionText() const;

  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  std::vector<uint8_t> payload;
};

// The one installed database. Starts with the built-in image.
class DeviceDatabaseHolder {
 public:
  // restart: queued when an install asks for open devices to be reopened.
  DeviceDatabaseHolder(Filum::Util::LogFrontend* log, std::function<void()> restart);

  // No image reinstalls the built-in one. 0, or the code of a rejected image (nothing changes then).
  int32_t Set(const uint8_t* image, size_t size, bool restart);

  // Valid until the next Set.
  const uint8_t* GetDatabasePayload();
  void GetDeviceDatabaseVersion(uint32_t& major, uint32_t& minor, uint32_t& patch);

 private:
  Filum::Util::LogFrontend* log_;
  std::function<void()> restart_;
  Filum::Util::Mutex lock_;
  std::unique_ptr<DeviceDatabase> current_;
};

}  // namespace OVCL
