/*
 * Checks how the device manager turns a follower id into a real device, and what it reopens and
 * reports when defaults, selections or the pause state change. Each test builds its own
 * ManagerRig, adds devices to its subsystem before Init and then acts on the manager. Opening,
 * closing and reporting happen while the rig serves, so Serve or ServeRunning comes between an
 * action and the checks on its outcome. Where AddAudioRef puts devices in use, the matching
 * RemAudioRef must bring the open count back to 0.
 */
#include <gtest/gtest.h>

#include "ManagerRig.h"
#include "voice/client/OVCL_Text.h"

namespace OVCL::testing {
namespace {

using Change = std::pair<uint32_t, OVCL_DeviceId>;

TEST(DeviceFollowers, ResolutionTable) {
  struct Device {
    uint8_t n;
    // Each is a bit mask, 1 for input and 2 for output, so 3 covers both. The first row's {1, 2,
    // 0, 2} is an output-only device that is the communications default for output and no audio
    // default.
    uint32_t direction, audio, communications;
  };
  struct Case {
    const char* name;
    std::vector<Device> devices;
    OVCL_DeviceId follower;
    bool input;
    uint8_t expected;  // 0: no device
  } cases[] = {
      {"two communications outputs: the first listed", {{1, 2, 0, 2}, {2, 2, 0, 2}}, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER,
       false, 1},
      {"mask 1 is followed for input", {{1, 3, 0, 1}, {2, 3, 0, 2}}, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, true, 1},
      {"mask 1 is not followed for output", {{1, 3, 0, 1}, {2, 3, 0, 2}}, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, false,
       2},
      {"mask 3 serves both", {{1, 3, 0, 3}}, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, false, 1},
      {"the audio follower reads the console default", {{1, 3, 0, 3}, {2, 3, 3, 0}}, OVCL_DEFAULT_AUDIO_FOLLOWER, true,
       2},
      {"an input-only device never serves output", {{1, 1, 3, 3}}, OVCL_DEFAULT_AUDIO_FOLLOWER, false, 0},
      {"no default at all", {{1, 3, 0, 0}}, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    // Key 0 stands for a row that expects no device, so one comparison with ids[c.expected] covers
    // both outcomes.
    std::map<uint8_t, OVCL_DeviceId> ids{{0, OVCL_NO_DEVICE}};
    for (const auto& d : c.devices) {
      ids[d.n] = rig.subsystem->AddDevice(d.n, d.direction, {48000});
      rig.subsystem->SetDefaults(ids[d.n], d.audio, d.communications);
    }
    ASSERT_EQ(rig.Init(), 0);
    EXPECT_EQ(rig.manager.ResolveFollower(c.follower, c.input), ids[c.expected]);
    OVCL_DeviceInfo info{};
    // Finding no device is not an error here: the call still returns 0 and fills info with the
    // no-device id and name.
    ASSERT_EQ(rig.manager.GetFollowedDevice(c.follower, c.input ? 1 : 2, &info), 0);
    EXPECT_EQ(info.id, ids[c.expected]);
    if (c.expected == 0) {
      EXPECT_STREQ(info.name, "No Device");
    }
  }
}

TEST(DeviceFollowers, FailingListResolvesToNoDevice) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 3, {48000});
  ASSERT_EQ(rig.Init(), 0);
  // Set after Init has succeeded, so the failure hits the lookup itself. Device 1 exists, yet the
  // follower must resolve to no device.
  rig.subsystem->listResult = SubSystem::DeviceFailed;
  EXPECT_EQ(rig.manager.ResolveFollower(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, true), OVCL_NO_DEVICE);
  OVCL_DeviceInfo info{};
  EXPECT_EQ(rig.manager.GetFollowedDevice(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 1, &info), 0);
  EXPECT_STREQ(info.name, "No Device");
  EXPECT_TRUE(rig.Logged("OVCLDM019"));
}

// The default moves from A to B while the devices are in use: one reopen on B and one ROUTING
// report; nothing moves without users.
TEST(DeviceFollowers, DefaultMoveReopensOnlyWhileInUse) {
  ManagerRig rig;
  rig.subsystem->dual = true;
  OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
  OVCL_DeviceId b = rig.subsystem->AddDevice(2, 3, {48000}, 0, 0);
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);

  // No audio reference is held, so CheckFollowers must neither log the move nor open anything,
  // although the default is now b.
  rig.subsystem->SetDefaults(a, 0, 0);
  rig.subsystem->SetDefaults(b, 3, 3);
  rig.manager.CheckFollowers();
  EXPECT_FALSE(rig.Logged("OVCLDM038"));
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  EXPECT_TRUE(rig.subsystem->calls.empty());

  // Puts the default back on a before the first user arrives, so the first open lands on a and the
  // later move has a known start.
  rig.subsystem->SetDefaults(a, 3, 3);
  rig.subsystem->SetDefaults(b, 0, 0);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  EXPECT_EQ(rig.manager.CurrentInput()->Input().id, a);
  rig.changes.clear();

  rig.subsystem->SetDefaults(a, 0, 0);
  rig.subsystem->SetDefaults(b, 3, 3);
  rig.subsystem->Notify(OVCL_DEVICE_CHANGE_PROPERTIES, a, 3);
  rig.ServeRunning();
  EXPECT_TRUE(rig.Logged("OVCLDM038"));
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  EXPECT_EQ(rig.manager.CurrentInput()->Input().id, b);
  // One device object serves both directions, hence equal pointers and an open count of 1 instead
  // of 2.
  EXPECT_EQ(rig.manager.CurrentOutput(), rig.manager.CurrentInput());
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 1u);
  // Order matters: the subsystem's event for a is passed on first, then the move is reported.
  // ROUTING carries the follower's id and not b, so the new device has to be asked for with
  // GetFollowedDevice.
  EXPECT_EQ(rig.changes, (std::vector<Change>{{OVCL_DEVICE_CHANGE_PROPERTIES, a},
                                              {OVCL_DEVICE_CHANGE_ROUTING, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER}}));
  OVCL_DeviceInfo info{};
  rig.manager.GetFollowedDevice(OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 3, &info);
  EXPECT_EQ(info.id, b);

  // Nothing moved since: the event is passed on and nothing else is reported.
  rig.changes.clear();
  rig.subsystem->Notify(OVCL_DEVICE_CHANGE_PROPERTIES, b, 3);
  rig.ServeRunning();
  EXPECT_EQ(rig.changes, (std::vector<Change>{{OVCL_DEVICE_CHANGE_PROPERTIES, b}}));
  rig.manager.RemAudioRef();
  rig.ServeRunning();
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
}

// A device that could not open is stood in for by a placeholder until a resume opens it.
TEST(DeviceFollowers, ResumeReplacesPlaceholders) {
  ManagerRig rig;
  OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  // 48000 is the only rate the device was given, so refusing it leaves nothing to open with. The
  // refusal must be lifted before the resume, which tries the real device again.
  rig.subsystem->refusedRates = {48000};
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  EXPECT_TRUE(rig.manager.CurrentInput()->IsNoDevice());
  EXPECT_TRUE(rig.manager.CurrentOutput()->IsNoDevice());
  rig.subsystem->refusedRates.clear();
  rig.manager.PauseAudio(false);
  rig.manager.ResumeAudio();
  rig.ServeRunning();
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  EXPECT_EQ(rig.manager.CurrentInput()->Input().id, a);
  EXPECT_EQ(rig.manager.CurrentOutput()->Output().id, a);
  EXPECT_TRUE(rig.manager.CurrentInput()->IsStarted());
  rig.manager.RemAudioRef();
  rig.ServeRunning();
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
}

// A sub-system that holds one open device: a new selection makes the old device's users let go
// of it, one count each, before it opens.
TEST(DeviceFollowers, SingleOpenDeviceSubSystemClosesTheOthersFirst) {
  ManagerRig rig;
  rig.subsystem->dual = true;
  rig.subsystem->single = false;
  rig.subsystem->multipleOpen = false;
  rig.subsystem->AddDevice(1, 3, {48000});
  OVCL_DeviceId b = rig.subsystem->AddDevice(2, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  ASSERT_EQ(rig.manager.OpenDeviceCount(), 1u);
  // The results must end up as exactly one 0: the callback runs once for the pair, not once per
  // direction.
  ASSERT_EQ(rig.manager.SetDevice(b, b, &ManagerRig::OnResult, &rig), 0);
  rig.ServeRunning();
  EXPECT_TRUE(rig.Logged("OVCLDM046"));
  EXPECT_EQ(rig.results, std::vector<int32_t>{0});
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  EXPECT_EQ(rig.manager.CurrentInput()->Input().id, b);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 1u);
  rig.manager.RemAudioRef();
  rig.ServeRunning();
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
}

TEST(DeviceFollowers, SelectionReports) {
  ManagerRig rig;
  OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
  rig.subsystem->AddDevice(2, 3, {48000});
  ASSERT_EQ(rig.Init(), 0);
  // The steps share one rig, so each starts from the selection the step before it left, and
  // reordering them changes what is reported. No audio reference is held, so the reports do not
  // depend on a device being in use.
  struct Step {
    OVCL_DeviceId selection;
    std::vector<Change> reported;
  } steps[] = {
      {a, {{OVCL_DEVICE_CHANGE_CURRENT, a}}},
      {a, {}},
      // Back to a follower: the selection and the device behind it.
      {OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER,
       {{OVCL_DEVICE_CHANGE_CURRENT, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER},
        {OVCL_DEVICE_CHANGE_ROUTING, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER}}},
      {OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, {}},
  };
  for (const auto& step : steps) {
    rig.changes.clear();
    ASSERT_EQ(rig.manager.SetInputDevice(step.selection, nullptr, nullptr), 0);
    rig.Serve();
    EXPECT_EQ(rig.changes, step.reported) << deviceIdToString(step.selection);
  }
}

}  // namespace
}  // namespace OVCL::testing
