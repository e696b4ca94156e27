/*
 * Tests how the device manager reacts to events from its sub-system: devices added, removed or
 * changed, device errors, forced device changes, system volume and interruptions. The usual path
 * is that the rig's sub-system raises an event, the rig serves the manager, and the test then
 * looks at the log, the changes seen by the host and the open devices. Until the manager has been
 * served or its async tasks drained, the effects can't be expected. Tests that take an audio
 * reference give it back before they end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ManagerRig.h"
#include "voice/client/OVCL_Text.h"
#include "voice/engine/engine.h"
#include "voice/engine/param_access.h"

namespace OVCL::testing {
namespace {

using Change = std::pair<uint32_t, OVCL_DeviceId>;

// Counts equal pairs of change kind and device id, so that tests can ask for exactly one report
// and notice duplicates.
size_t countOf(const std::vector<Change>& changes, const Change& wanted) {
  return static_cast<size_t>(std::count(changes.begin(), changes.end(), wanted));
}

// Reports about devices nobody uses reach the host once and open nothing.
TEST(DeviceEvents, ReportsForDevicesNotInUse) {
  OVCL_DeviceId unknown{};
  unknown.bytes[0] = 9;
  unknown.bytes[23] = 99;
  // An event id of null means that no event line is looked for. The removed device is one the
  // sub-system never had, and the host must hear of it even so.
  struct Case {
    const char* name;
    int32_t kind;
    bool known;
    const char* eventId;  // or null
  } cases[] = {
      {"removed, unknown", OVCL_DEVICE_CHANGE_REMOVED, false, "SPL32"},
      {"properties, not in use", OVCL_DEVICE_CHANGE_PROPERTIES, true, nullptr},
      {"added", OVCL_DEVICE_CHANGE_ADDED, true, "SPL31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    OVCL_DeviceId b = rig.subsystem->AddDevice(2, 3, {48000});
    ASSERT_EQ(rig.Init(), 0);
    const OVCL_DeviceId& id = c.known ? b : unknown;
    rig.subsystem->Notify(c.kind, id, 1);
    rig.Serve();
    EXPECT_EQ(countOf(rig.changes, {static_cast<uint32_t>(c.kind), id}), 1u);
    EXPECT_TRUE(rig.Logged("OVCLDM029", "on (input) device (" + deviceIdToString(id) + ")"));
    if (c.eventId != nullptr) {
      EXPECT_TRUE(rig.EventLogged(c.eventId, "GUID:{" + deviceIdToString(id) + "}"));
    }
    // No audio reference is held and no stream is open, so a report alone must not cause any call
    // that opens a device.
    EXPECT_TRUE(rig.subsystem->calls.empty());
    EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  }
}

// Global because the stream callback is a plain function and is opened here with a null context.
// It has to be reset before use.
int closedCalls = 0;
bool countClosed(OutputStreamFrame*, uint32_t, float*, float*, float*, float*, bool closed, void*) {
  if (closed) ++closedCalls;
  return true;
}

TEST(DeviceEvents, RemovingTheDeviceOfAPlayingStreamEndsIt) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 3, {48000});
  OVCL_DeviceId b = rig.subsystem->AddDevice(2, 2, {48000});
  ASSERT_EQ(rig.Init(), 0);
  closedCalls = 0;
  int32_t key = -1;
  ASSERT_EQ(rig.manager.OpenOutputStream(b, 0, &countClosed, nullptr, &key), 0);
  rig.ServeRunning();
  ASSERT_EQ(rig.manager.OpenDeviceCount(), 1u);
  // Still zero while the stream plays, so the one call counted later must come from the removal.
  ASSERT_EQ(closedCalls, 0);

  // Two separate steps: the device first disappears from the sub-system, then the manager is told.
  // By the time it reacts, the device can no longer be found.
  rig.subsystem->Remove(b);
  rig.subsystem->Notify(OVCL_DEVICE_CHANGE_REMOVED, b, 2);
  rig.ServeRunning();
  EXPECT_EQ(closedCalls, 1);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  // The key ended with its stream, so closing it again gives 5 and not 0.
  EXPECT_EQ(rig.manager.CloseOutputStream(key), 5);
  EXPECT_TRUE(rig.Logged("OVCLDM037"));
  EXPECT_TRUE(rig.EventLogged("SPL32", "Direction:{"));
  EXPECT_EQ(countOf(rig.changes, {OVCL_DEVICE_CHANGE_REMOVED, b}), 1u);
}

// A device error reopens the device, unless it comes from an instance that is gone.
TEST(DeviceEvents, DeviceErrorOfTheCurrentInstanceReopens) {
  ManagerRig rig;
  OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  DMDevice* input = rig.manager.CurrentInput();
  ASSERT_NE(input, nullptr);
  uint32_t instance = input->Instance();

  // An instance number other than the current one stands for an error that arrives after its
  // device was reopened. The task runs and is logged, but the device in use must keep its
  // instance.
  rig.manager.postAsyncTask(std::make_shared<DMTask::DeviceError>(input, instance + 1000));
  rig.DrainAsync();
  EXPECT_TRUE(rig.Logged("", "for device error"));
  EXPECT_FALSE(rig.Logged("OVCLDM036"));
  EXPECT_EQ(rig.manager.CurrentInput()->Instance(), instance);

  SubSystem::StreamCallbacks stream = rig.subsystem->StreamOf(input);
  ASSERT_NE(stream.device_error, nullptr);
  // This time the error takes the route of a real one, through the callback that the manager gave
  // the sub-system for this stream.
  stream.device_error(SubSystem::DeviceFailed, stream.context);
  rig.DrainAsync();
  EXPECT_TRUE(rig.Logged("OVCLDM036"));
  // Fetched again because reopening may replace the object; the earlier pointer must not be used
  // from here on. Same id but another instance number shows a true reopening.
  DMDevice* reopened = rig.manager.CurrentInput();
  ASSERT_NE(reopened, nullptr);
  EXPECT_NE(reopened->Instance(), instance);
  EXPECT_EQ(reopened->Input().id, a);
  EXPECT_TRUE(reopened->IsStarted());
  rig.manager.RemAudioRef();
  rig.ServeRunning();
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
}

TEST(DeviceEvents, ForcedChangeMovesTheUsers) {
  for (bool toNoDevice : {true, false}) {
    SCOPED_TRACE(toNoDevice ? "to No Device" : "to another device");
    ManagerRig rig;
    OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
    OVCL_DeviceId b = rig.subsystem->AddDevice(2, 3, {48000});
    rig.CaptureChainSwitches();
    ASSERT_EQ(rig.Init(), 0);
    // Selects the device explicitly, so that the checks below can tell a changed selection from a
    // changed current device.
    rig.manager.SetInputDevice(a, nullptr, nullptr);
    rig.manager.AddAudioRef();
    rig.ServeRunning();
    DMDevice* input = rig.manager.CurrentInput();
    ASSERT_NE(input, nullptr);
    SubSystem::StreamCallbacks stream = rig.subsystem->StreamOf(input);
    ASSERT_NE(stream.forced_device_change, nullptr);
    // A null device asks for No Device, a pointer for a move to that device.
    stream.forced_device_change(toNoDevice ? nullptr : &b, nullptr, stream.context);
    rig.ServeRunning();
    EXPECT_TRUE(rig.Logged("OVCLDM028"));
    ASSERT_NE(rig.manager.CurrentInput(), nullptr);
    if (toNoDevice) {
      // Going to No Device leaves the user's selection at `a` and changes only what is open.
      // Moving to `b` changes the selection too and logs an event.
      EXPECT_EQ(rig.manager.SelectedInput(), a);
      EXPECT_TRUE(rig.manager.CurrentInput()->IsNoDevice());
    } else {
      EXPECT_EQ(rig.manager.SelectedInput(), b);
      EXPECT_TRUE(rig.EventLogged("SPL36"));
      EXPECT_EQ(rig.manager.CurrentInput()->Input().id, b);
    }
    // The output device was not the one asking: it stays.
    EXPECT_FALSE(rig.manager.CurrentOutput()->IsNoDevice());
    rig.manager.RemAudioRef();
    rig.ServeRunning();
    EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  }
}

TEST(DeviceEvents, VolumeAndMuteReachThePrimaryInputLane) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  int32_t lane = -1;
  cdsp_get_primary_input_lane(rig.manager.GetEngine(), &lane);
  ASSERT_GE(lane, 0);
  // The kinds are the values of SystemVolumeChangeType: 0 and 1 are mutes, 2 and 4 are volumes. 7
  // lies outside the enumeration and must leave no event line.
  struct Case {
    int32_t kind;
    float volume;
    bool muted;
    const char* eventId;  // null: ignored
    const char* field;
  } cases[] = {
      {0, 0.0f, true, "SPL43", "SystemMicrophoneMute:{true}"},
      {1, 0.0f, true, "SPL43", "SystemSpeakerMute:{true}"},
      {2, 0.25f, false, "SPL44", "MicrophoneVolume:{0.25}"},
      {4, 0.5f, false, "SPL44", "ApplicationOutputVolume:{0.50}"},
      {7, 0.75f, true, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    rig.EventLogged("");  // takes in what was logged so far
    // Counting lines before the event is how the ignored kind is checked, since there is no text
    // to look for.
    size_t before = rig.eventLines.size();
    rig.subsystem->Volume(c.kind, c.volume, c.muted);
    rig.Serve();
    if (c.eventId == nullptr) {
      rig.EventLogged("");
      EXPECT_EQ(rig.eventLines.size(), before);
      continue;
    }
    EXPECT_TRUE(rig.EventLogged(c.eventId, c.field));
    // Each kind has its own parameter row, starting at 39: speaker mute, kind 1, is in row 40 and
    // application volume, kind 4, in row 43. All of them are read from the input lane, even those
    // about output.
    uint32_t row = 39 + static_cast<uint32_t>(c.kind);
    // Mutes are stored as integers and volumes as floats, so each needs its own getter. Both mute
    // cases set the mute, hence the 1.
    if (c.kind <= 1) {
      int32_t value = -1;
      cdsp_input_lane_get_param(rig.manager.GetEngine(), lane, row, 0, 1, &value);
      EXPECT_EQ(value, 1);
    } else {
      float value = -1;
      cdsp_input_lane_get_param_float(rig.manager.GetEngine(), lane, row, 0, 1, &value);
      EXPECT_FLOAT_EQ(value, c.volume);
    }
  }
  rig.manager.RemAudioRef();
  rig.ServeRunning();
}

TEST(DeviceEvents, AudioInterruptionPausesAndResumes) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 3, {48000});
  ASSERT_EQ(rig.Init(), 0);
  rig.subsystem->Interrupt(true);
  rig.Serve();
  EXPECT_FALSE(rig.manager.AudioEnabled());
  rig.subsystem->Interrupt(false);
  rig.Serve();
  EXPECT_TRUE(rig.manager.AudioEnabled());
  // The host sees 0 for the pause and 1 for the resumption, once each and in that order.
  EXPECT_EQ(rig.events, (std::vector<int32_t>{0, 1}));
}

}  // namespace
}  // namespace OVCL::testing
