// HID interfaces of the machine: enumeration, open by path, reads with a time-out and writes
// (hidapi's hidraw back end), and each interface's report descriptor. Tests install FakeHid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kst::platform {

// One enumerated HID interface (one top-level collection; a path with several collections is
// listed once for each).
struct HidInterfaceInfo {
  std::string path;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::wstring productString;  // empty when the device has none
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
};

// An opened interface; closing happens once, when the last owner lets go.
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  // Reads one input report into `buffer`: its length, 0 on time-out, -1 when the device is gone.
  virtual int readTimeout(std::span<std::uint8_t> buffer, int timeoutMs) = 0;
  // Writes one output report whose first byte is the report id (0 without ids); -1 on error.
  virtual int write(std::span<const std::uint8_t> report) = 0;
};

class Hid {
 public:
  virtual ~Hid() = default;
  // Interfaces of `vendorId`; product 0 lists every product of the vendor.
  virtual std::vector<HidInterfaceInfo> enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;
  // Null when the path cannot be opened.
  virtual std::unique_ptr<HidHandle> openPath(const std::string& path) = 0;
  // The interface's report descriptor; none when it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> reportDescriptor(const std::string& path) = 0;
};

Hid& hid();
// Replaces the process-wide HID service; nullptr brings back hidapi. The caller keeps ownership.
void setHid(Hid* replacement);

}  // namespace kst::platform
