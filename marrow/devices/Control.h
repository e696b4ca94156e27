// The base of every input control of a HID device: the field it was built from, the masking
// of incoming reports down to the field's bits, and the notifications to its handler.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace kst::devices {

using Bytes = std::vector<std::uint8_t>;

enum HidFieldDirection { kHidInput = 1, kHidOutput = 2 };

// One button capability of an interface.
struct HidReportField {
  int kind = 0;  // ControlKind
  int direction = kHidInput;
  std::uint8_t reportId = 0;
  Bytes mask;  // data bytes (report id left out) with only this capability's bit set
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  std::string name;
};

class IControlEventHandler {
 public:
  virtual ~IControlEventHandler() = default;
  virtual void onControlTriggered(const std::uint16_t& usage) = 0;
  virtual void onControlOn(const std::uint16_t& usage) = 0;
  virtual void onControlOff(const std::uint16_t& usage) = 0;
};

class Control {
 public:
  Control(IControlEventHandler* handler, const HidReportField& field);
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Takes the masked data bytes of one report; true when the control handled them.
  virtual bool handleInput(const Bytes& masked) = 0;
  // Forces the control's state without a notification.
  virtual bool setState(bool on);

  // One input report as read (report id first unless the id is 0): checks its id and
  // length, masks it and hands it to handleInput. False when the report is not for this
  // control or its handling failed.
  bool processReport(std::span<const std::uint8_t> report);

  void notifyTriggered();
  void notifyOn();
  void notifyOff();
  static bool anyBitSet(const Bytes& masked);

  std::uint16_t usage() const { return usage_; }
  std::uint8_t reportId() const { return reportId_; }
  const Bytes& mask() const { return mask_; }

 protected:
  // Serialises one control's events: reports, forced states and the auto-repeat's arming.
  // Recursive because a notification may force the state of the control that made it.
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  IControlEventHandler* handler_;
  std::uint16_t usage_;
  std::uint8_t reportId_;
  Bytes mask_;
  std::recursive_mutex mutex_;
};

// Kind 1: a control that ignores all input.
class CustomControl final : public Control {
 public:
  using Control::Control;
  bool handleInput(const Bytes&) override { return false; }
};

}  // namespace kst::devices
