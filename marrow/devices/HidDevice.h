// One opened HID interface of a headset or speakerphone: its button capabilities as report
// fields, input controls and output reports (indicators), and the reader thread that hands
// incoming reports to the controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marrow/devices/Control.h"
#include "platform/hid/Hid.h"

namespace kst::devices {

struct HidDeviceEntry {
  std::string index;  // 1-based position in the manager's list, in decimal
  std::string path;
  std::wstring productName;
  std::wstring instance;  // VID_vvvv&PID_pppp&UP_uuuu&U_xxxx, lower-case hexadecimal
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  bool report19 = false;  // set by the device when it has output capabilities in report 0x19
};

// The device manager as its devices see it.
class IHidDeviceEventHandler {
 public:
  virtual bool onControlEvent(std::uint16_t usage) = 0;
  virtual std::uint16_t selectedProductId() = 0;
  // The lock under which the manager and all its devices work: reports, indicator writes,
  // suppression and forced control states.
  virtual std::recursive_mutex& hidLock() = 0;

 protected:
  ~IHidDeviceEventHandler() = default;
};

class HidDevice;

class HidOutputReport {
 public:
  HidOutputReport(HidDevice& device, const std::vector<HidReportField>& fields);
  // Sets or clears the bits of the first field of `usage`; true without such a field.
  bool setUsage(std::uint16_t usage, bool on);
  void clear();
  bool send(const Bytes& bytes);

  std::uint8_t reportId() const { return reportId_; }
  const Bytes& current() const { return current_; }

 private:
  HidDevice& device_;
  std::vector<std::pair<std::uint16_t, Bytes>> fields_;
  Bytes current_;
  std::uint8_t reportId_ = 0;
};

class HidDevice : public IControlEventHandler {
 public:
  // Opens the interface; throws std::runtime_error("Failed to open device.") when it cannot.
  HidDevice(const HidDeviceEntry& entry, IHidDeviceEventHandler* manager);
  ~HidDevice() override;
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  // The reader loop.
  void operator()();

  void onControlTriggered(const std::uint16_t& usage) override { onControlEvent(usage); }
  void onControlOn(const std::uint16_t& usage) override { onControlEvent(usage); }
  void onControlOff(const std::uint16_t& usage) override { onControlEvent(usage); }
  void onControlEvent(const std::uint16_t& usage);

  void setEventsSuppressed(bool suppressed);
  bool setIndicator(std::uint16_t usage, bool on);
  bool resetIndicators();
  bool write(const Bytes& report);

  const HidDeviceEntry& entry() const { return entry_; }
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }
  const std::vector<HidReportField>& inputFields() const { return inputFields_; }
  const std::map<std::uint8_t, std::vector<HidReportField>>& outputFields() const { return outputFields_; }
  const std::vector<std::unique_ptr<HidOutputReport>>& outputReports() const { return outputReports_; }

 private:
  void parseCapabilities();
  std::recursive_mutex& lock() { return manager_ ? manager_->hidLock() : ownLock_; }

  HidDeviceEntry entry_;
  std::vector<std::unique_ptr<Control>> controls_;
  std::vector<std::unique_ptr<HidOutputReport>> outputReports_;
  std::vector<HidReportField> inputFields_;
  std::map<std::uint8_t, std::vector<HidReportField>> outputFields_;
  std::shared_ptr<kst::platform::HidHandle> handle_;
  std::atomic<bool> running_{false};
  bool suppressed_ = false;  // guarded by lock()
  std::thread reader_;
  IHidDeviceEventHandler* manager_;
  std::recursive_mutex ownLock_;  // used only by a device without a manager
};

}  // namespace kst::devices
