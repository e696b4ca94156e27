// The control kinds that turn the bit levels of a HID button into notifications, each over a
// small state machine: once per press, the level of a bit, two toggles, a switch, and a press
// that repeats while held.
#pragma once

#include <memory>

#include "marrow/devices/Control.h"

namespace kst::devices {

enum ControlKind {
  kCustomControl = 1,
  kOnOffControl = 2,
  kOnceControl = 3,
  kIndicatorField = 4,  // output capabilities: no control
  kRetriggerControl = 5,
  kRelaxedToggleControl = 6,
  kToggleControl = 7,
  kSwitchControl = 8,
};

// The kind of a capability: `usage` is matched by its number, whatever its page.
int classifyControlKind(int direction, std::uint16_t usage, std::uint16_t productId, bool hasReport19);

// The control of a field's kind, owned by the caller; none for indicators and unknown kinds.
std::unique_ptr<Control> createControl(IControlEventHandler* device, const HidReportField& field);

namespace onoff { struct StateMachine; }
namespace once { struct StateMachine; }
namespace retrigger {
struct StateMachine;
// The auto-repeat's way of waiting; tests step it by hand.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleepMs(int ms) = 0;
};
}  // namespace retrigger
namespace relaxedtoggle { struct StateMachine; }
namespace toggle { struct StateMachine; }
namespace switchx { struct StateMachine; }

class OnOffControl final : public Control {
 public:
  OnOffControl(IControlEventHandler* handler, const HidReportField& field);
  ~OnOffControl() override;
  bool handleInput(const Bytes& masked) override;
  bool setState(bool on) override;

 private:
  void force(bool on);
  std::unique_ptr<onoff::StateMachine> machine_;
};

class OnceControl final : public Control {
 public:
  OnceControl(IControlEventHandler* handler, const HidReportField& field);
  ~OnceControl() override;
  bool handleInput(const Bytes& masked) override;

 private:
  std::unique_ptr<once::StateMachine> machine_;
};

class RetriggerControl final : public Control {
 public:
  // The repeat waits through `sleeper` (none: real sleeps).
  RetriggerControl(IControlEventHandler* handler, const HidReportField& field,
                   retrigger::Sleeper* sleeper = nullptr);
  ~RetriggerControl() override;
  bool handleInput(const Bytes& masked) override;

 private:
  std::unique_ptr<retrigger::StateMachine> machine_;
};

class RelaxedToggleControl final : public Control {
 public:
  RelaxedToggleControl(IControlEventHandler* handler, const HidReportField& field);
  ~RelaxedToggleControl() override;
  bool handleInput(const Bytes& masked) override;
  bool setState(bool on) override;

 private:
  std::unique_ptr<relaxedtoggle::StateMachine> machine_;
};

class ToggleControl final : public Control {
 public:
  ToggleControl(IControlEventHandler* handler, const HidReportField& field);
  ~ToggleControl() override;
  bool handleInput(const Bytes& masked) override;
  bool setState(bool on) override;

 private:
  std::unique_ptr<toggle::StateMachine> machine_;
};

class SwitchControl final : public Control {
 public:
  SwitchControl(IControlEventHandler* handler, const HidReportField& field);
  ~SwitchControl() override;
  bool handleInput(const Bytes& masked) override;

 private:
  std::unique_ptr<switchx::StateMachine> machine_;
};

}  // namespace kst::devices
