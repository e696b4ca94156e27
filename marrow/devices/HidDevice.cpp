/*
 * Turns one HID interface into input controls and writable indicator reports, and runs the thread
 * that feeds the controls. Construction opens the handle, parses the capabilities into fields,
 * zeroes the outputs and starts the reader last. Incoming bytes go from the reader to the
 * controls, whose events come back through onControlEvent to the manager; indicator changes go
 * from setIndicator through the output reports to write. Reports, indicators and suppression share
 * lock(), which is the manager's mutex when there is a manager, so the reader has to be joined
 * with that mutex free.
 */
#include "marrow/devices/HidDevice.h"

#include <array>
#include <stdexcept>

#include "marrow/devices/HidControls.h"
#include "marrow/devices/HidUsageNames.h"
#include "marrow/devices/HidUsages.h"
#include "platform/hid/HidReportParser.h"
#include "talk/base/logging.h"

namespace kst::devices {

using namespace kst::platform::hidp;

using namespace kst::devices::usages;

namespace {
constexpr std::size_t kReadBytes = 64;
// Bounds how long the destructor waits for an idle reader, because running_ is looked at again
// after each timeout.
constexpr int kReadTimeoutMs = 100;

bool hasReport19Product(std::uint16_t productId) { return productId == 0x0A55 || productId == 0x0A56; }
}  // namespace

// ---- output reports -----------------------------------------------------------------------

HidOutputReport::HidOutputReport(HidDevice& device, const std::vector<HidReportField>& fields) : device_(device) {
  for (const HidReportField& f : fields) {
    // A field with usage 0 cannot be addressed by setUsage, yet it still counts for the report's
    // size and ID below.
    if (f.usage != 0) fields_.emplace_back(f.usage, f.mask);
  }
  if (!fields.empty()) {
    current_.assign(fields.front().mask.size(), 0);
    reportId_ = fields.front().reportId;
  }
}

// The new state is built in a copy and kept once send returns true. With current_ at 01 and a mask
// of 04, on gives 05 and off gives 01 again; bits of other fields in the same report are carried
// along unchanged.
bool HidOutputReport::setUsage(std::uint16_t usage, bool on) {
  for (const auto& [fieldUsage, mask] : fields_) {
    if (fieldUsage != usage) continue;
    Bytes next = current_;
    for (std::size_t i = 0; i < next.size() && i < mask.size(); ++i) {
      next[i] = on ? std::uint8_t(next[i] | mask[i]) : std::uint8_t(next[i] & ~mask[i]);
    }
    const bool sent = send(next);
    if (sent) current_ = next;
    return sent;
  }
  // HidDevice::setIndicator asks the reports in turn and stops at the first false, so a report
  // without this usage must not end the round.
  return true;
}

void HidOutputReport::clear() {
  if (fields_.empty()) return;
  const Bytes zeros(current_.size(), 0);
  if (send(zeros)) current_ = zeros;
}

bool HidOutputReport::send(const Bytes& bytes) {
  Bytes report;
  // One extra byte for the report ID, which current_ leaves out and which has to come first in the
  // bytes written.
  report.reserve(bytes.size() + 1);
  report.push_back(reportId_);
  report.insert(report.end(), bytes.begin(), bytes.end());
  return device_.write(report);
}

// ---- the device ---------------------------------------------------------------------------

HidDevice::HidDevice(const HidDeviceEntry& entry, IHidDeviceEventHandler* manager)
    : entry_(entry), manager_(manager) {
  std::unique_ptr<kst::platform::HidHandle> handle = kst::platform::hid().openPath(entry_.path);
  if (!handle) throw std::runtime_error("Failed to open device.");
  handle_ = std::move(handle);
  parseCapabilities();
  {
    std::lock_guard guard(lock());
    for (auto& report : outputReports_) report->clear();
  }
  // Set before the thread starts, since the loop in operator() would otherwise see false and end
  // at once.
  running_ = true;
  reader_ = std::thread([this] { (*this)(); });
}

HidDevice::~HidDevice() {
  {
    // This block ends before the join: the reader takes the same lock for each report, and joining
    // it with the lock held could deadlock.
    std::lock_guard guard(lock());
    for (auto& report : outputReports_) report->clear();
  }
  running_ = false;
  if (reader_.joinable()) reader_.join();
  // Auto-repeat workers notify this device: they end while all of it is still there.
  controls_.clear();
}

namespace {

// The button capabilities of one direction as report fields.
std::vector<HidReportField> buttonFields(HIDP_REPORT_TYPE type, std::uint16_t count, std::uint16_t reportLength,
                                         const HidPreparsedData* data,
                                         std::vector<HIDP_BUTTON_CAPS>& caps) {
  caps.assign(count, HIDP_BUTTON_CAPS{});
  std::uint16_t length = count;
  if (count == 0 || HidP_GetButtonCaps(type, caps, length, data) != HIDP_STATUS_SUCCESS) length = 0;
  caps.resize(length);
  std::vector<HidReportField> fields;
  const int direction = type == HidP_Input ? kHidInput : kHidOutput;
  for (const HIDP_BUTTON_CAPS& cap : caps) {
    // The parser finds the button's bit itself: setting this one data index in a zeroed report
    // leaves bytes that serve as the field's mask.
    Bytes report(reportLength, 0);
    const HIDP_DATA item{cap.notRangeDataIndex(), 1};
    std::uint32_t done = 1;
    HidP_SetData(type, {&item, 1}, done, data, report);
    HidReportField field;
    field.direction = direction;
    field.reportId = cap.ReportID;
    // The leading ID byte is cut off so that mask and payload offsets agree. With report ID 2, the
    // bytes 02 04 00 become the mask 04 00.
    field.mask = !report.empty() && report[0] == cap.ReportID ? Bytes(report.begin() + 1, report.end()) : report;
    field.usagePage = cap.UsagePage;
    // Usage 7 of the button page is passed on as usage 1, while the name below is still looked up
    // under 7.
    field.usage = cap.UsagePage == kButtonPage && cap.notRangeUsage() == 7 ? 1 : cap.notRangeUsage();
    field.name = hidUsageName(cap.UsagePage, cap.notRangeUsage());
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

// Each early return leaves the device open but without controls or output reports; setIndicator
// then has nothing to write and returns true.
void HidDevice::parseCapabilities() {
  const auto descriptor = kst::platform::hid().reportDescriptor(entry_.path);
  if (!descriptor) return;
  std::string error;
  PreparsedDataPtr data = HidD_GetPreparsedData(*descriptor, &error);
  if (!data) {
    LOG(LS_WARNING) << "HID report descriptor of " << entry_.path << " refused: " << error;
    return;
  }
  HIDP_CAPS caps;
  if (HidP_GetCaps(data.get(), caps) != HIDP_STATUS_SUCCESS) return;
  if (caps.UsagePage != kTelephonyPage && caps.UsagePage != kConsumerPage) return;

  std::vector<HIDP_BUTTON_CAPS> buttonCaps;
  std::vector<HidReportField> outputs =
      buttonFields(HidP_Output, caps.NumberOutputButtonCaps, caps.OutputReportByteLength, data.get(), buttonCaps);
  if (hasReport19Product(entry_.productId)) {
    for (const HIDP_BUTTON_CAPS& cap : buttonCaps) entry_.report19 = entry_.report19 || cap.ReportID == 0x19;
  }
  // Output fields come first, so the report-0x19 flag is known when inputs are classified.
  for (HidReportField& f : outputs) {
    f.kind = classifyControlKind(f.direction, f.usage, entry_.productId, entry_.report19);
    outputFields_[f.reportId].push_back(std::move(f));
  }
  inputFields_ =
      buttonFields(HidP_Input, caps.NumberInputButtonCaps, caps.InputReportByteLength, data.get(), buttonCaps);
  for (HidReportField& f : inputFields_) {
    f.kind = classifyControlKind(f.direction, f.usage, entry_.productId, entry_.report19);
  }
  for (const HidReportField& f : inputFields_) {
    // A field for which createControl gives null gets no control, so input for it raises no event.
    if (std::unique_ptr<Control> control = createControl(this, f)) controls_.push_back(std::move(control));
  }
  // Fields are grouped by report ID because a report is written whole: two indicators in one
  // report must share the same current_ bytes.
  for (const auto& [id, fields] : outputFields_) {
    outputReports_.push_back(std::make_unique<HidOutputReport>(*this, fields));
  }
}

void HidDevice::operator()() {
  const std::shared_ptr<kst::platform::HidHandle> handle = handle_;
  std::array<std::uint8_t, kReadBytes> buffer{};
  while (running_) {
    const int n = handle->readTimeout(buffer, kReadTimeoutMs);
    if (n < 0) break;  // the device is gone; it stays in place until the next refresh
    if (n == 0) continue;
    std::lock_guard guard(lock());
    // Reports of a product that is not selected are still read, then dropped. Without a manager,
    // every report is dropped here.
    if (!manager_ || manager_->selectedProductId() != entry_.productId) continue;
    const std::span<const std::uint8_t> report(buffer.data(), static_cast<std::size_t>(n));
    for (auto& control : controls_) control->processReport(report);
  }
}

void HidDevice::onControlEvent(const std::uint16_t& usage) {
  // The mutex is recursive, so a control may call this from within processReport, where the reader
  // already holds it.
  std::lock_guard guard(lock());
  if (manager_ && !suppressed_) manager_->onControlEvent(usage);
}

void HidDevice::setEventsSuppressed(bool suppressed) {
  std::lock_guard guard(lock());
  suppressed_ = suppressed;
  for (auto& control : controls_) {
    // Suppressing forces the hook switch controls off and lifting it forces them on, whatever
    // their state was before.
    if (control->usage() == kHookSwitch) control->setState(!suppressed);
  }
}

bool HidDevice::setIndicator(std::uint16_t usage, bool on) {
  std::lock_guard guard(lock());
  for (auto& report : outputReports_) {
    // The first failure ends the call: later reports are not written and the controls below keep
    // their state.
    if (!report->setUsage(usage, on)) return false;
  }
  // The button's control follows its light: 0x09 (Mute) moves 0x2F, and 0x17 (Off-Hook) moves
  // 0x20. Other indicators have no follower; kLedHold is also 0x20, but as an LED usage it moves
  // no control.
  const std::uint16_t follower = usage == kLedMute ? kPhoneMute : usage == kLedOffHook ? kHookSwitch : 0;
  if (follower != 0) {
    for (auto& control : controls_) {
      if (control->usage() == follower) control->setState(on);
    }
  }
  return true;
}

bool HidDevice::resetIndicators() {
  std::lock_guard guard(lock());
  for (auto& report : outputReports_) report->clear();
  return true;
}

bool HidDevice::write(const Bytes& report) {
  if (!handle_) return false;
  handle_->write(report);  // a failed write is not reported: the device may be on its way out
  return true;
}

}  // namespace kst::devices
