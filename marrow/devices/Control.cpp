/*
 * Cuts an input report down to the bits of one control and passes them to the derived class's
 * handleInput. The derived control answers through the notify methods, which send its usage to the
 * handler, or do nothing when there is none.
 */
#include "marrow/devices/Control.h"

#include <algorithm>
#include <exception>

namespace kst::devices {

Control::Control(IControlEventHandler* handler, const HidReportField& field)
    : handler_(handler), usage_(field.usage), reportId_(field.reportId), mask_(field.mask) {}

Control::~Control() = default;

bool Control::setState(bool) { return true; }

bool Control::processReport(std::span<const std::uint8_t> report) {
  std::span<const std::uint8_t> data;
  if (reportId_ == 0) {
    // Reports without ids arrive without the id byte.
    if (report.empty()) return false;
    data = report;
  } else {
    if (report.size() <= 1 || report[0] != reportId_) return false;
    data = report.subspan(1);
  }
  // Bytes past the mask are ignored; data byte 0x05 under mask 0x04 leaves 0x04.
  if (data.size() < mask_.size()) return false;
  Bytes masked(mask_.size());
  std::transform(mask_.begin(), mask_.end(), data.begin(), masked.begin(),
                 [](std::uint8_t m, std::uint8_t d) { return std::uint8_t(m & d); });
  // A std::exception from the handler ends here and counts as a failed report.
  try {
    return handleInput(masked);
  } catch (const std::exception&) {
    return false;
  }
}

void Control::notifyTriggered() {
  if (handler_) handler_->onControlTriggered(usage_);
}
void Control::notifyOn() {
  if (handler_) handler_->onControlOn(usage_);
}
void Control::notifyOff() {
  if (handler_) handler_->onControlOff(usage_);
}

bool Control::anyBitSet(const Bytes& masked) {
  return std::any_of(masked.begin(), masked.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace kst::devices
