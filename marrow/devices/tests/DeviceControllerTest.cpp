/*
 * Runs a device controller end to end against a fake speakerphone. Input reports queued in FakeHid
 * come back as indicator reports written to the same fake, and the button results that the call
 * manager posts are collected by PageResults on the queue thread. Writes can be compared as soon
 * as press() returns, but results arrive on another thread and have to be waited for with
 * states(n). Most steps build on the indicator state left by the step before, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/devices/Control.h"
#include "marrow/devices/LogitechSRK.h"
#include "marrow/devices/tests/FakeDevices.h"
#include "talk/base/thread.h"

namespace kst::devices {
namespace {

namespace d = kst::platform::test_descriptors;
using kst::platform::FakeHid;
using Reports = std::vector<Bytes>;
using DeviceState = std::pair<std::uint16_t, bool>;

// The main script object's side: the device-state results posted to the queue thread.
class PageResults : public talk_base::MessageHandler {
 public:
  // The unique_ptr takes over pdata, so the payload is freed for messages that are not recorded
  // too. A payload of another type makes the cast null and is skipped.
  void OnMessage(talk_base::Message* msg) override {
    std::unique_ptr<talk_base::MessageData> payload(msg->pdata);
    auto* typed = dynamic_cast<talk_base::TypedMessageData<DeviceState>*>(payload.get());
    std::lock_guard lock(mutex_);
    if (msg->message_id == API_MSG_DEVICE_STATE_CHANGE && typed) states_.push_back(typed->data());
    arrived_.notify_all();
  }
  // Waits up to 10 seconds for `atLeast` results and then returns what there is, so a missing
  // result fails the caller's comparison and does not hang the test. With the default 0 it is a
  // plain snapshot.
  std::vector<DeviceState> states(std::size_t atLeast = 0) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return states_.size() >= atLeast; });
    return states_;
  }

 private:
  std::mutex mutex_;  // guards states_
  std::condition_variable arrived_;
  std::vector<DeviceState> states_;
};

class TestCallManager : public kst_loft::SipManager {
 public:
  using SipManager::SipManager;
  std::string getConfigPath() const override { return {}; }
  void parseCustomConfig() override {}
};

// A speakerphone (product 0x0A55): report 3 in = Hook Switch, Phone Mute, 0x97; report 0x19
// out = Off-Hook (bit 0), Mute (bit 1).
class SpeakerphoneTest : public ::testing::Test {
 protected:
  SpeakerphoneTest() {
    fake.add(test::interfaceInfo(kPath, 0x0A55, 0x0B), d::kSpeakerphone);
    queue.Start();
  }
  // The queue thread has to end before the members go: callManager and page are declared after
  // queue and so are destroyed before it, and a message still pending would reach a dead handler.
  ~SpeakerphoneTest() override { queue.Stop(); }

  // Waits until the fake is idle, because callers look at the writes caused by the report straight
  // afterwards. A failed ASSERT leaves only this helper, not the test that called it.
  void press(Bytes report) {
    fake.queueInput(kPath, std::move(report));
    ASSERT_TRUE(fake.waitIdle(kPath));
  }
  Bytes lastWrite() {
    const Reports w = fake.written(kPath);
    return w.empty() ? Bytes{} : w.back();
  }

  static constexpr const char* kPath = "/dev/srk";
  FakeHid fake;
  talk_base::Thread queue;
  PageResults page;
  TestCallManager callManager{nullptr, &page, &queue, SipManagerSettings{}};
};

// The five startup writes are compared in order: the mute bit goes on and off again (0x02, 0x00)
// before Off-Hook is left on (0x01). A mute press then gives 0x01 | 0x02 = 0x03, and the next
// press, after a release, goes back to 0x01.
TEST_F(SpeakerphoneTest, InitializeShowsOffHookAndMuteButtonTogglesTheIndicator) {
  auto controller = createDeviceController();
  ASSERT_TRUE(controller);
  ASSERT_TRUE(controller->initialize());
  EXPECT_TRUE(controller->registerEventHandler(&callManager));
  EXPECT_EQ(fake.written(kPath), (Reports{{0x19, 0x00}, {0x19, 0x00}, {0x19, 0x02}, {0x19, 0x00}, {0x19, 0x01}}));
  press({0x03, 0x02});
  EXPECT_EQ(lastWrite(), (Bytes{0x19, 0x03}));
  press({0x03, 0x00});
  press({0x03, 0x02});
  EXPECT_EQ(lastWrite(), (Bytes{0x19, 0x01}));
  EXPECT_EQ(page.states(2), (std::vector<DeviceState>{{0x2F, true}, {0x2F, false}}));
  // Drops the earlier writes so that the comparison after reset() sees the teardown alone.
  fake.clearWritten(kPath);
  controller.reset();
  // Mute off and call state 1 (Hold, Ring, Off-Hook off), then the device's own clear.
  EXPECT_EQ(fake.written(kPath), (Reports{{0x19, 0x01}, {0x19, 0x00}, {0x19, 0x00}}));
}

TEST_F(SpeakerphoneTest, HookSwitchGoesOnOnlyAfterA97Report) {
  auto controller = createDeviceController();
  controller->initialize();
  controller->registerEventHandler(&callManager);
  // Initialize forced the hook control on (Off-Hook on): the release is its first change.
  press({0x03, 0x00});  // hook off: dropped
  press({0x03, 0x01});  // hook on: dropped
  press({0x03, 0x00});
  press({0x03, 0x04});  // usage 0x97: arms the hook, not forwarded
  press({0x03, 0x00});
  press({0x03, 0x01});  // hook on: forwarded with state true
  press({0x03, 0x00});  // hook off: the arming was used up
  // Results are posted in order, so a hook change wrongly forwarded before the arming report would
  // stand ahead of this one in the list.
  EXPECT_EQ(page.states(1), (std::vector<DeviceState>{{0x20, true}}));
}

// Two mute sources share one indicator: it goes dark only when both have let go. Off-Hook stays on
// throughout, so muted is 0x03 and unmuted 0x01.
TEST_F(SpeakerphoneTest, MuteSourcesAreArbitrated) {
  auto c = createDeviceController();
  c->initialize();
  const Bytes muteOn{0x19, 0x03}, muteOff{0x19, 0x01};
  // Clears the record before the step, so the result holds that step's writes and nothing older.
  auto writesAfter = [&](auto&& step) {
    fake.clearWritten(kPath);
    step();
    return fake.written(kPath);
  };
  using T = IDeviceController;
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(T::kAudioMute, false)); }), Reports{});
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(T::kDnmMute, true)); }), Reports{muteOn});
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(T::kAudioMute, true)); }), Reports{});  // the first one
  // A repeated audio mute is written again although the indicator is already on.
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(T::kAudioMute, true)); }), Reports{muteOn});
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(T::kDnmMute, false)); }), Reports{});  // audio still muted
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(T::kAudioMute, false)); }), Reports{muteOff});
  EXPECT_EQ(writesAfter([&] { EXPECT_TRUE(c->setMute(static_cast<T::muteTypes>(5), true)); }), Reports{muteOn});

  // The mute asked for comes back after the controller is enabled again.
  EXPECT_EQ(writesAfter([&] { c->enable(false); }), Reports{});
  c->enable(true);
  // Checks the last write alone, so the test does not fix how many reports enabling sends.
  EXPECT_EQ(lastWrite(), muteOn);

  fake.clearWritten(kPath);
  EXPECT_TRUE(c->setDeviceState(0x17, false));  // can only switch Off-Hook on
  EXPECT_TRUE(c->setDeviceState(0x2F, false));
  EXPECT_FALSE(c->setDeviceState(0x18, true));
  // The request to switch 0x17 off still sends bit 0 set, with the mute kept: 0x03. Clearing 0x2F
  // then gives 0x01, and the refused 0x18 adds no write.
  EXPECT_EQ(fake.written(kPath), (Reports{{0x19, 0x03}, {0x19, 0x01}}));
  EXPECT_EQ(c->enableDelayMs(), 10000);
}

TEST_F(SpeakerphoneTest, FirstEventHandlerStaysAndDisabledControllerDropsButtons) {
  PageResults otherPage;
  TestCallManager other{nullptr, &otherPage, &queue, SipManagerSettings{}};
  auto c = createDeviceController();
  c->initialize();
  EXPECT_FALSE(c->registerEventHandler(nullptr));
  EXPECT_TRUE(c->registerEventHandler(&callManager));
  // Returns true although the first handler stays in place; the null handler before it was refused
  // and did not take the slot.
  EXPECT_TRUE(c->registerEventHandler(&other));
  c->enable(false);
  press({0x03, 0x02});  // dropped while disabled
  press({0x03, 0x00});
  c->enable(true);
  press({0x03, 0x02});
  // The state is true because the press made while disabled did not toggle the mute; had it
  // counted, this press would have reported false.
  EXPECT_EQ(page.states(1), (std::vector<DeviceState>{{0x2F, true}}));
  EXPECT_TRUE(otherPage.states().empty());
}

TEST_F(SpeakerphoneTest, CallStatesHoldAndResume) {
  LogitechSRK srk;
  srk.initialize();
  srk.registerEventHandler(&callManager);
  srk.setMute(IDeviceController::kDnmMute, true);
  const struct {
    const char* name;
    void (LogitechSRK::*operation)();
    Reports writes;
  } steps[] = {
      {"hold: Off-Hook and Mute out, mute kept", &LogitechSRK::indicateHold, {{0x19, 0x02}, {0x19, 0x00}}},
      {"resumed: Off-Hook and the kept mute back", &LogitechSRK::indicateCallResumed, {{0x19, 0x01}, {0x19, 0x03}}},
      {"ringing: no Ring indicator here", &LogitechSRK::indicateRinging, {}},
      {"started", &LogitechSRK::indicateCallStarted, {{0x19, 0x03}, {0x19, 0x03}}},
      {"ended", &LogitechSRK::indicateCallEnded, {{0x19, 0x01}, {0x19, 0x00}}},
      {"off hook", &LogitechSRK::indicateOffHook, {{0x19, 0x01}}},
      {"idle", &LogitechSRK::indicateIdle, {{0x19, 0x00}}},
  };
  // The steps run on one device and each starts from the bits left by the last. Hold begins at
  // 0x03, clears bit 0 (0x02) and then bit 1 (0x00); resume sets them again in the same order
  // (0x01, 0x03). Swapping rows changes the expected writes.
  for (const auto& step : steps) {
    fake.clearWritten(kPath);
    (srk.*step.operation)();
    EXPECT_EQ(fake.written(kPath), step.writes) << step.name;
  }
  press({0x03, 0x02});  // events stay suppressed after a resume
  press({0x03, 0x00});
  srk.indicateHold();
  press({0x03, 0x02});
  // The single result belongs to the press after indicateHold(), which lets events through again.
  EXPECT_EQ(page.states(1), (std::vector<DeviceState>{{0x2F, false}}));
}

TEST(DeviceController, WithoutDevicesEveryOperationSucceeds) {
  FakeHid fake;
  auto c = createDeviceController();
  EXPECT_TRUE(c->initialize());
  EXPECT_TRUE(c->setMute(IDeviceController::kAudioMute, true));
  EXPECT_TRUE(c->setDeviceState(0x17, true));
  EXPECT_TRUE(c->setDeviceState(0x2F, true));
  // The refusal depends on the usage and not on the hardware: 0x17 and 0x2F succeed with no device
  // present, 0x21 does not.
  EXPECT_FALSE(c->setDeviceState(0x21, true));
  c->enable(true);
}

}  // namespace
}  // namespace kst::devices
