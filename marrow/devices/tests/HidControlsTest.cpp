/*
 * Feeds hand-made reports to single controls and compares the notifications they send to a
 * Recorder, in order. One table covers the state machines of the kinds that createControl builds,
 * and a further test covers the checks a report passes before its mask is applied. The auto-repeat
 * control runs its own worker thread, so its test swaps real sleeping for a clock that it moves by
 * hand.
 */
#include <gtest/gtest.h>

#include "marrow/devices/HidControls.h"
#include "marrow/devices/tests/Recorder.h"

namespace kst::devices {
namespace {

using test::Recorder;
using Events = std::vector<std::string>;

// Steps of a sequence: a report with the bit set (1) or clear (0), or a forced state.
enum Step { kClear, kSet, kForceOn, kForceOff };

// 0xFF sets all bits of the data byte, so kSet works whichever bit of it the field's mask picks.
// Forced states go through setState() and should leave no event of their own.
Events run(Control& control, Recorder& recorder, const std::vector<Step>& steps) {
  for (Step s : steps) {
    switch (s) {
      case kClear: control.processReport(Bytes{0x01, 0x00}); break;
      case kSet: control.processReport(Bytes{0x01, 0xFF}); break;
      case kForceOn: control.setState(true); break;
      case kForceOff: control.setState(false); break;
    }
  }
  return recorder.events();
}

// The toggle kind needs a release between presses: set gives "on", a second set is the same press,
// clear arms the next change, and set then gives "off". Forcing a state moves the machine
// silently, so set, clear, force off, set yields "on" twice with no "off" between.
TEST(HidControls, EachKindNotifiesAsItsMachineSays) {
  const struct {
    const char* name;
    int kind;
    std::vector<Step> steps;
    Events expected;
  } cases[] = {
      {"once: held button fires once", kOnceControl, {kSet, kSet, kSet, kClear}, {"triggered"}},
      {"once: two presses", kOnceControl, {kSet, kClear, kSet}, {"triggered", "triggered"}},
      {"once: forced state does nothing", kOnceControl, {kForceOn, kSet}, {"triggered"}},
      {"onoff: follows the level", kOnOffControl, {kSet, kSet, kClear, kClear}, {"on", "off"}},
      {"onoff: forced on is silent, release notifies off", kOnOffControl, {kForceOn, kClear}, {"off"}},
      {"onoff: forced off is silent", kOnOffControl, {kSet, kForceOff, kSet}, {"on", "on"}},
      {"relaxedtoggle: every set report toggles", kRelaxedToggleControl, {kSet, kClear, kSet}, {"on", "off"}},
      {"relaxedtoggle: without releases", kRelaxedToggleControl, {kSet, kSet, kSet}, {"on", "off", "on"}},
      {"relaxedtoggle: forced on, then a press turns off", kRelaxedToggleControl, {kForceOn, kSet}, {"off"}},
      {"toggle: release needed between presses", kToggleControl, {kSet, kSet, kClear, kSet, kClear}, {"on", "off"}},
      {"toggle: forced on ignores the next press", kToggleControl, {kForceOn, kSet, kClear, kSet}, {"off"}},
      {"toggle: force off in PreOn, on in On change nothing", kToggleControl,
       {kForceOff, kSet, kForceOn, kClear, kSet}, {"on", "off"}},
      {"toggle: forced off from PreOff", kToggleControl, {kSet, kClear, kForceOff, kSet}, {"on", "on"}},
      {"switch: every change", kSwitchControl, {kSet, kClear, kClear, kSet}, {"triggered", "triggered", "triggered"}},
      {"custom: ignores everything", kCustomControl, {kSet, kClear, kForceOn}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh recorder and control, so no state carries over. The recorder is
    // declared first because the control keeps a pointer to it and must be destroyed before it.
    Recorder recorder;
    std::unique_ptr<Control> control = createControl(&recorder, test::field(c.kind));
    ASSERT_TRUE(control);
    EXPECT_EQ(run(*control, recorder, c.steps), c.expected);
  }
}

TEST(HidControls, KindsWithoutObjects) {
  Recorder recorder;
  // Indicator fields belong to output reports, and the other numbers name no kind; the answer is a
  // null pointer in each case.
  for (int kind : {int(kIndicatorField), 0, 9, -1}) EXPECT_FALSE(createControl(&recorder, test::field(kind))) << kind;
}

TEST(HidControls, ReportsAreCheckedBeforeTheyAreMasked) {
  Recorder recorder;
  HidReportField f = test::field(kSwitchControl, 2);
  // With a two-byte mask and a report id, a usable report has at least three bytes. Only bit 2 of
  // the second data byte counts: {0x02, 0xFB, 0x04, 0xFF} is set, {0x02, 0xFF, 0xFB} is clear.
  f.mask = {0x00, 0x04};
  SwitchControl withId(&recorder, f);
  EXPECT_FALSE(withId.processReport(Bytes{0x03, 0xFF, 0xFF}));  // another report id
  EXPECT_FALSE(withId.processReport(Bytes{0x02}));              // only the id byte
  EXPECT_FALSE(withId.processReport(Bytes{0x02, 0xFF}));        // shorter than the mask
  EXPECT_TRUE(withId.processReport(Bytes{0x02, 0xFB, 0x04, 0xFF}));  // longer: cut
  EXPECT_TRUE(withId.processReport(Bytes{0x02, 0xFF, 0xFB}));        // other bits only: clear
  // Two accepted reports, two changes: the three refused ones left the control's state alone.
  EXPECT_EQ(recorder.events(), (Events{"triggered", "triggered"}));

  Recorder noIdRecorder;
  // Report id 0 means that the reports carry no id byte, so the mask lines up with the first byte.
  f.reportId = 0;
  SwitchControl withoutId(&noIdRecorder, f);
  EXPECT_FALSE(withoutId.processReport(Bytes{}));
  EXPECT_TRUE(withoutId.processReport(Bytes{0x00, 0x04}));  // data from the first byte
  EXPECT_EQ(noIdRecorder.events(), (Events{"triggered"}));
}

// Sleeps that end when the test moves time on.
class SteppedSleeper : public retrigger::Sleeper {
 public:
  // The deadline is fixed and the sleep counted under one lock, so time moved on after
  // waitForSleeps() surely counts towards this sleep. A 250 ms sleep begun at 0 ends once now_
  // reaches 250. The wait has no timeout of its own: a test must pass the deadline before it
  // destroys the control.
  void sleepMs(int ms) override {
    std::unique_lock lock(mutex_);
    const long deadline = now_ + ms;
    ++sleeps_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline; });
  }
  // Waits until the worker has begun its nth sleep.
  void waitForSleeps(int n) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; }));
  }
  void advance(long ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards now_ and sleeps_
  std::condition_variable changed_;
  long now_ = 0;
  int sleeps_ = 0;
};

TEST(HidControls, RetriggerRepeatsWhileHeld) {
  const Bytes pressed{0x01, 0x01}, released{0x01, 0x00};
  {  // held 520 ms: at 0, 250, 350 and 450
    Recorder recorder;
    // Declared before the control, since the worker may be inside sleepMs() until the control is
    // gone.
    SteppedSleeper sleeper;
    auto control = std::make_unique<RetriggerControl>(&recorder, test::field(kRetriggerControl), &sleeper);
    control->processReport(pressed);
    control->processReport(pressed);  // still held: nothing new
    sleeper.waitForSleeps(1);
    // The first event comes with the press itself, before any time has passed.
    EXPECT_EQ(recorder.events().size(), 1u);
    sleeper.advance(250);
    sleeper.waitForSleeps(2);
    sleeper.advance(100);
    sleeper.waitForSleeps(3);
    sleeper.advance(100);
    sleeper.waitForSleeps(4);  // fired at 450, sleeping until 550
    sleeper.advance(70);
    control->processReport(released);
    // Brings the clock to 250 + 100 + 100 + 70 + 30 = 550, the end of the pending sleep. The
    // worker wakes, finds the button released at 520 and does not fire a fifth time.
    sleeper.advance(30);
    control.reset();
    EXPECT_EQ(recorder.events(), Events(4, "triggered"));
  }
  {  // released after 100 ms: no repeat
    Recorder recorder;
    SteppedSleeper sleeper;
    auto control = std::make_unique<RetriggerControl>(&recorder, test::field(kRetriggerControl), &sleeper);
    control->processReport(pressed);
    sleeper.waitForSleeps(1);
    sleeper.advance(100);
    control->processReport(released);
    // Completes the first 250 ms; the release at 100 has already cancelled the repeat.
    sleeper.advance(150);
    control.reset();
    EXPECT_EQ(recorder.events(), Events(1, "triggered"));
  }
}

}  // namespace
}  // namespace kst::devices
