/*
 * Turns the masked bits of a report into Event1 when a bit is set or Event0 when none is, and runs
 * it on the control's own Boost.Statechart machine, whose transitions call the control's notify
 * methods. Reports and forced states both run under the control's mutex, but a forced state makes
 * no notification. An event the current state has no reaction for is discarded, which is how a
 * held button reported again is ignored, except by the relaxed toggle. The retrigger kind adds a
 * thread of its own, which notifies outside that mutex.
 */
#include "marrow/devices/HidControls.h"

#include <boost/mpl/list.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/statechart/state_machine.hpp>
#include <boost/statechart/transition.hpp>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

namespace kst::devices {

namespace sc = boost::statechart;
namespace mpl = boost::mpl;

namespace {

// A machine whose events can be queued behind the one it is running.
template <class Derived, class Initial>
struct Machine : sc::state_machine<Derived, Initial> {
  using sc::state_machine<Derived, Initial>::post_event;
  // True while an event runs. It is used under the control's mutex, so a caller that finds it true
  // is the same thread, back inside its own notification.
  bool busy = false;
};

// Runs one event on a machine. A notification can come back on the same thread to force the
// control's state; that event is queued on the machine and runs once the current one is done.
template <class Machine, class Event>
void deliver(Machine& machine, const Event& event) {
  // The transition that is notifying has left its old state and not yet entered the new one, so
  // the event has to wait. The running process_event takes it off the queue before it returns.
  if (machine.busy) {
    machine.post_event(event);
    return;
  }
  machine.busy = true;
  try {
    machine.process_event(event);
  } catch (...) {
    // Without this reset a throwing handler would leave the mark set, and later events would be
    // queued but not run.
    machine.busy = false;
    throw;
  }
  machine.busy = false;
}

// The event types are given in the order Event0, Event1. This thread may already hold the lock, as
// in OnOffControl::handleInput, which the recursive mutex allows. The result is true even when no
// state reacted.
template <class Machine, class Off, class On>
bool feed(std::recursive_mutex& mutex, Machine& machine, const Bytes& masked) {
  std::lock_guard lock(mutex);
  if (Control::anyBitSet(masked)) {
    deliver(machine, On());
  } else {
    deliver(machine, Off());
  }
  return true;
}

// Forces a toggle's state through its own events.
template <class Machine, class ForceOff, class ForceOn>
bool force(std::recursive_mutex& mutex, Machine& machine, bool on) {
  std::lock_guard lock(mutex);
  if (on) {
    deliver(machine, ForceOn());
  } else {
    deliver(machine, ForceOff());
  }
  return true;
}

}  // namespace

// ---- once: fires on the press ------------------------------------------------------------
namespace once {
struct Event0 : sc::event<Event0> {};
struct Event1 : sc::event<Event1> {};
struct StateKeyUp;
struct StateKeyDown;
struct StateMachine : Machine<StateMachine, StateKeyUp> {
  explicit StateMachine(Control& c) : control(c) {}
  // Levels 0, 1, 1, 0, 1 fire twice: the second 1 in a row meets StateKeyDown, which reacts to
  // Event0 alone.
  void pressed(const Event1&) { control.notifyTriggered(); }
  Control& control;
};
struct StateKeyUp : sc::simple_state<StateKeyUp, StateMachine> {
  using reactions = sc::transition<Event1, StateKeyDown, StateMachine, &StateMachine::pressed>;
};
struct StateKeyDown : sc::simple_state<StateKeyDown, StateMachine> {
  using reactions = sc::transition<Event0, StateKeyUp>;
};
}  // namespace once

// ---- onoff: follows the level ------------------------------------------------------------
namespace onoff {
struct Event0 : sc::event<Event0> {};
struct Event1 : sc::event<Event1> {};
struct StateOff;
struct StateOn;
// Levels 0, 1, 1, 0 give one on and one off.
struct StateMachine : Machine<StateMachine, StateOff> {
  explicit StateMachine(Control& c) : control(c) {}
  void on(const Event1&) {
    if (!silent) control.notifyOn();
  }
  void off(const Event0&) {
    if (!silent) control.notifyOff();
  }
  Control& control;
  bool silent = false;
  // Kept out of the machine's queue, because a queued event would run with silent false and so
  // would notify. If a notification forces several states, the last one counts.
  std::optional<bool> forced;  // a state forced from within a notification
};
struct StateOff : sc::simple_state<StateOff, StateMachine> {
  using reactions = sc::transition<Event1, StateOn, StateMachine, &StateMachine::on>;
};
struct StateOn : sc::simple_state<StateOn, StateMachine> {
  using reactions = sc::transition<Event0, StateOff, StateMachine, &StateMachine::off>;
};
}  // namespace onoff

// ---- relaxedtoggle: every report with a bit set toggles -----------------------------------
namespace relaxedtoggle {
// No state reacts to this event, so a release is ignored. Levels 1, 1, 0, 1 give on, off, nothing,
// on.
struct Event0 : sc::event<Event0> {};
struct Event1 : sc::event<Event1> {};
// Each force event has a reaction only in the opposite state, so forcing the present state does
// nothing. Its transition names no action, hence no notification.
struct EventForceToOn : sc::event<EventForceToOn> {};
struct EventForceToOff : sc::event<EventForceToOff> {};
struct StateKeyOff;
struct StateKeyOn;
struct StateMachine : Machine<StateMachine, StateKeyOff> {
  explicit StateMachine(Control& c) : control(c) {}
  void on(const Event1&) { control.notifyOn(); }
  void off(const Event1&) { control.notifyOff(); }
  Control& control;
};
struct StateKeyOff : sc::simple_state<StateKeyOff, StateMachine> {
  using reactions = mpl::list<sc::transition<Event1, StateKeyOn, StateMachine, &StateMachine::on>,
                              sc::transition<EventForceToOn, StateKeyOn>>;
};
struct StateKeyOn : sc::simple_state<StateKeyOn, StateMachine> {
  using reactions = mpl::list<sc::transition<Event1, StateKeyOff, StateMachine, &StateMachine::off>,
                              sc::transition<EventForceToOff, StateKeyOff>>;
};
}  // namespace relaxedtoggle

// ---- toggle: a press toggles, a release must come before the next press counts ------------
namespace toggle {
struct Event0 : sc::event<Event0> {};
struct Event1 : sc::event<Event1> {};
// Leads to StateOn, even from StatePreOff, so a report without the bit must come before a press
// can turn the control off.
struct EventForceToOn : sc::event<EventForceToOn> {};
// Leads to StatePreOn, from which the next report with the bit set notifies on, whether or not a
// release came between.
struct EventForceToOff : sc::event<EventForceToOff> {};
struct StatePreOn;   // off, released
struct StateOn;      // on, not yet released
struct StatePreOff;  // on, released
struct StateOff;     // off, not yet released
// Levels 1, 1, 0, 1, 0 lead to StateOn, StateOn, StatePreOff, StateOff and StatePreOn, notifying
// on at the first and off at the fourth.
struct StateMachine : Machine<StateMachine, StatePreOn> {
  explicit StateMachine(Control& c) : control(c) {}
  void on(const Event1&) { control.notifyOn(); }
  void off(const Event1&) { control.notifyOff(); }
  Control& control;
};
struct StatePreOn : sc::simple_state<StatePreOn, StateMachine> {
  using reactions = mpl::list<sc::transition<Event1, StateOn, StateMachine, &StateMachine::on>,
                              sc::transition<EventForceToOn, StateOn>>;
};
struct StateOn : sc::simple_state<StateOn, StateMachine> {
  using reactions = mpl::list<sc::transition<Event0, StatePreOff>, sc::transition<EventForceToOff, StatePreOn>>;
};
struct StatePreOff : sc::simple_state<StatePreOff, StateMachine> {
  using reactions = mpl::list<sc::transition<Event1, StateOff, StateMachine, &StateMachine::off>,
                              sc::transition<EventForceToOn, StateOn>, sc::transition<EventForceToOff, StatePreOn>>;
};
struct StateOff : sc::simple_state<StateOff, StateMachine> {
  using reactions = mpl::list<sc::transition<Event0, StatePreOn>, sc::transition<EventForceToOn, StateOn>,
                              sc::transition<EventForceToOff, StatePreOn>>;
};
}  // namespace toggle

// ---- switchx: a notification on every change of level ------------------------------------
namespace switchx {
struct Event0 : sc::event<Event0> {};
struct Event1 : sc::event<Event1> {};
struct StateOff;
struct StateOn;
struct StateMachine : Machine<StateMachine, StateOff> {
  explicit StateMachine(Control& c) : control(c) {}
  // Both changes make the same notification, so the handler learns the usage but not the new
  // level.
  void switchedOn(const Event1&) { control.notifyTriggered(); }
  void switchedOff(const Event0&) { control.notifyTriggered(); }
  Control& control;
};
struct StateOff : sc::simple_state<StateOff, StateMachine> {
  using reactions = sc::transition<Event1, StateOn, StateMachine, &StateMachine::switchedOn>;
};
struct StateOn : sc::simple_state<StateOn, StateMachine> {
  using reactions = sc::transition<Event0, StateOff, StateMachine, &StateMachine::switchedOff>;
};
}  // namespace switchx

// ---- retrigger: fires on the press, then every period while held -------------------------
namespace retrigger {

namespace {
class RealSleeper final : public Sleeper {
 public:
  void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};
RealSleeper realSleeper;
}  // namespace

// The repeat worker. Its lock is never held while it sleeps or notifies, so a press on the
// reader thread never waits for it; a press that comes while it sleeps starts a new initial
// delay, as a press that waited for the sleep to end would.
class AutoFireKey {
 public:
  // With real sleeps a held key repeats about 250, 350 and 450 ms after the press, besides the
  // notification the press itself makes. Time spent in the handler lengthens the period.
  static constexpr int kInitialDelayMs = 250;
  static constexpr int kPeriodMs = 100;

  // A sleeper passed in must outlive the worker, which calls it from its own thread.
  AutoFireKey(Control& control, Sleeper* sleeper)
      : control_(control), sleeper_(sleeper ? *sleeper : realSleeper), worker_([this] { (*this)(); }) {}
  ~AutoFireKey() { stop(); }

  void arm() {
    {
      std::lock_guard lock(mutex_);
      active_ = true;
      // Lets the worker tell a new press from the one it is timing, even when a release and a
      // press both fall within one sleep.
      ++presses_;
    }
    wake_.notify_one();
  }
  // Needs no wake-up, because the worker sees the flag when its sleep ends. A repeat already on
  // its way still goes out.
  void disarm() {
    std::lock_guard lock(mutex_);
    active_ = false;
  }
  // Ends the worker; the wake-up cannot be lost because the flags change under its lock.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      active_ = false;
    }
    wake_.notify_one();
    // Waits for the sleep or notification in progress to end. A second call finds nothing to join.
    // It must not run on the worker, since a thread cannot join itself.
    if (worker_.joinable()) worker_.join();
  }

  void operator()() {
    std::unique_lock lock(mutex_);
    while (running_) {
      wake_.wait(lock, [this] { return !running_ || active_; });
      if (!running_) break;
      const std::uint64_t press = presses_;
      lock.unlock();
      sleeper_.sleepMs(kInitialDelayMs);
      lock.lock();
      // Take presses at 0 and 200 ms with a release between: at 250 ms the count is 2, not 1, so
      // the worker starts over and first repeats at 500 ms.
      while (running_ && active_ && presses_ == press) {
        lock.unlock();
        // Runs without the control's mutex, so it can overlap a notification from the reader
        // thread.
        control_.notifyTriggered();
        sleeper_.sleepMs(kPeriodMs);
        lock.lock();
      }
    }
  }

 private:
  Control& control_;
  Sleeper& sleeper_;
  std::mutex mutex_;  // guards running_, active_ and presses_
  std::condition_variable wake_;
  bool running_ = true;
  bool active_ = false;
  std::uint64_t presses_ = 0;
  std::thread worker_;  // last: it starts once the fields above exist
};

struct Event0 : sc::event<Event0> {};
struct Event1 : sc::event<Event1> {};
struct StateKeyUp;
struct StateKeyDown;
struct StateMachine : Machine<StateMachine, StateKeyUp> {
  StateMachine(Control& c, Sleeper* sleeper) : control(c), autoFire(c, sleeper) {}
  // Notifies before arming, so the initial delay starts after the first notification has returned,
  // and a handler that throws leaves the repeat unarmed.
  void pressed(const Event1&) {
    control.notifyTriggered();
    autoFire.arm();
  }
  void released(const Event0&) { autoFire.disarm(); }
  Control& control;
  AutoFireKey autoFire;
};
struct StateKeyUp : sc::simple_state<StateKeyUp, StateMachine> {
  using reactions = sc::transition<Event1, StateKeyDown, StateMachine, &StateMachine::pressed>;
};
struct StateKeyDown : sc::simple_state<StateKeyDown, StateMachine> {
  using reactions = sc::transition<Event0, StateKeyUp, StateMachine, &StateMachine::released>;
};
}  // namespace retrigger

// ---- the controls -------------------------------------------------------------------------

OnceControl::OnceControl(IControlEventHandler* handler, const HidReportField& field)
    : Control(handler, field), machine_(std::make_unique<once::StateMachine>(*this)) {
  // The machine is in no state until it is initiated, so this must come before the first report,
  // here and in the other controls.
  machine_->initiate();
}
OnceControl::~OnceControl() = default;
bool OnceControl::handleInput(const Bytes& masked) {
  return feed<once::StateMachine, once::Event0, once::Event1>(mutex(), *machine_, masked);
}

OnOffControl::OnOffControl(IControlEventHandler* handler, const HidReportField& field)
    : Control(handler, field), machine_(std::make_unique<onoff::StateMachine>(*this)) {
  machine_->initiate();
}
OnOffControl::~OnOffControl() = default;
bool OnOffControl::handleInput(const Bytes& masked) {
  std::lock_guard lock(mutex());
  feed<onoff::StateMachine, onoff::Event0, onoff::Event1>(mutex(), *machine_, masked);
  // If the handler answers notifyOn with setState(false), the event still ends in StateOn; this
  // step then moves the machine to StateOff silently. The exchange clears the request so that it
  // is applied once.
  if (const auto forced = std::exchange(machine_->forced, std::nullopt)) force(*forced);
  return true;
}
bool OnOffControl::setState(bool on) {
  std::lock_guard lock(mutex());
  if (machine_->busy) {
    machine_->forced = on;  // forced once the running event is done, still silently
  } else {
    force(on);
  }
  return true;
}
// The caller holds the mutex and the machine must not be busy; otherwise deliver would only queue
// the event, and silent would be false again before it ran.
void OnOffControl::force(bool on) {
  machine_->silent = true;
  if (on) {
    deliver(*machine_, onoff::Event1());
  } else {
    deliver(*machine_, onoff::Event0());
  }
  machine_->silent = false;
}

RelaxedToggleControl::RelaxedToggleControl(IControlEventHandler* handler, const HidReportField& field)
    : Control(handler, field), machine_(std::make_unique<relaxedtoggle::StateMachine>(*this)) {
  machine_->initiate();
}
RelaxedToggleControl::~RelaxedToggleControl() = default;
bool RelaxedToggleControl::handleInput(const Bytes& masked) {
  return feed<relaxedtoggle::StateMachine, relaxedtoggle::Event0, relaxedtoggle::Event1>(mutex(), *machine_,
                                                                                         masked);
}
bool RelaxedToggleControl::setState(bool on) {
  return force<relaxedtoggle::StateMachine, relaxedtoggle::EventForceToOff, relaxedtoggle::EventForceToOn>(
      mutex(), *machine_, on);
}

ToggleControl::ToggleControl(IControlEventHandler* handler, const HidReportField& field)
    : Control(handler, field), machine_(std::make_unique<toggle::StateMachine>(*this)) {
  machine_->initiate();
}
ToggleControl::~ToggleControl() = default;
bool ToggleControl::handleInput(const Bytes& masked) {
  return feed<toggle::StateMachine, toggle::Event0, toggle::Event1>(mutex(), *machine_, masked);
}
bool ToggleControl::setState(bool on) {
  return force<toggle::StateMachine, toggle::EventForceToOff, toggle::EventForceToOn>(mutex(), *machine_, on);
}

SwitchControl::SwitchControl(IControlEventHandler* handler, const HidReportField& field)
    : Control(handler, field), machine_(std::make_unique<switchx::StateMachine>(*this)) {
  machine_->initiate();
}
SwitchControl::~SwitchControl() = default;
bool SwitchControl::handleInput(const Bytes& masked) {
  return feed<switchx::StateMachine, switchx::Event0, switchx::Event1>(mutex(), *machine_, masked);
}

RetriggerControl::RetriggerControl(IControlEventHandler* handler, const HidReportField& field,
                                   retrigger::Sleeper* sleeper)
    : Control(handler, field), machine_(std::make_unique<retrigger::StateMachine>(*this, sleeper)) {
  machine_->initiate();
}
// Joins the worker while the control is still whole, because the repeats go through it.
RetriggerControl::~RetriggerControl() { machine_->autoFire.stop(); }
bool RetriggerControl::handleInput(const Bytes& masked) {
  return feed<retrigger::StateMachine, retrigger::Event0, retrigger::Event1>(mutex(), *machine_, masked);
}

// ---- factory ------------------------------------------------------------------------------

int classifyControlKind(int direction, std::uint16_t usage, std::uint16_t productId, bool hasReport19) {
  if (direction == kHidOutput) return kIndicatorField;
  switch (usage) {
    case 0x20:  // Hook Switch
      // Product 0x0A55 without report 19 gives kToggleControl, and with it kOnOffControl.
      return (productId == 0x0A55 || productId == 0x0A56) && !hasReport19 ? kToggleControl : kOnOffControl;
    case 0x01: case 0x04: case 0x05: case 0x21: case 0x23: case 0x2F: case 0x70: case 0x97: case 0xE9:
    case 0xEA: case 0x160:
      return kOnceControl;
    default:
      return 0;
  }
}

// The control keeps the device as a plain pointer, so the device must outlive it. Kinds 1, 5, 6
// and 8 do not come from classifyControlKind but are built when a field carries them.
std::unique_ptr<Control> createControl(IControlEventHandler* device, const HidReportField& field) {
  switch (field.kind) {
    case kCustomControl: return std::make_unique<CustomControl>(device, field);
    case kOnOffControl: return std::make_unique<OnOffControl>(device, field);
    case kOnceControl: return std::make_unique<OnceControl>(device, field);
    case kRetriggerControl: return std::make_unique<RetriggerControl>(device, field);
    case kRelaxedToggleControl: return std::make_unique<RelaxedToggleControl>(device, field);
    case kToggleControl: return std::make_unique<ToggleControl>(device, field);
    case kSwitchControl: return std::make_unique<SwitchControl>(device, field);
    // kIndicatorField and the 0 of an unmatched usage both end here, so callers must expect null.
    default: return nullptr;
  }
}

}  // namespace kst::devices
