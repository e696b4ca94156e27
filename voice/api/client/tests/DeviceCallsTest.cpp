/*
 * Checks device selection, file devices, audio tests and routing reports on a library whose audio
 * subsystem is the fixture's, with one microphone and one speaker in it. Tests act from two sides:
 * through the exports as a host would, and by calling the library's own routing methods under its
 * lock. Results come back as device reports collected by the fixture or as the engine's current
 * devices, mostly after pumping, since changes and callbacks arrive later than the call.
 * Directions are 1 for input, 2 for output and 3 for both.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "voice/api/ConfLib.h"
#include "voice/api/LibraryHolder.h"
#include "voice/api/client/ClientCallsImpl.h"
#include "voice/client/OVCL.h"

namespace OVConferenceClient {
namespace {

using ovccl_test::Library;

// Needs an initialised library. Code that feeds in reports or test states through this object
// holds the library lock while doing so, as Routed does.
ClientCallsImpl& Calls() {
  return dynamic_cast<ClientCallsImpl&>(LibraryHolder::Instance().Library()->Calls());
}

// A follower's id has only its first byte set; kind 2 follows the default communications device.
OVCL_DeviceId Follower(uint8_t kind) {
  OVCL_DeviceId id{};
  id.bytes[0] = kind;
  return id;
}

// The exported and inner id types hold the same bytes, so an id crosses over by plain copy.
OVCCL_DeviceId Exported(const OVCL_DeviceId& id) {
  OVCCL_DeviceId out;
  std::memcpy(&out, &id, sizeof out);
  return out;
}

// Compares the whole id byte for byte, so ids built by hand have to start zeroed.
bool SameId(const OVCCL_DeviceId& a, const OVCL_DeviceId& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Starts a test with both devices known and the start-up reports already delivered.
class DeviceCalls : public ::testing::Test {
 protected:
  // The devices are added before Init so that the library finds them as it starts. The predicate
  // of the last pump never holds, so it runs for its full time and drains the start-up callbacks.
  void SetUp() override {
    mic = lib.subsystem.AddDevice(1, 1, {48000});
    speaker = lib.subsystem.AddDevice(2, 2, {48000});
    ASSERT_EQ(lib.Init(), 0);
    lib.PumpUntil([] { return false; }, 200);
  }
  // Runs a routing report on the library's side, under its lock as the tick thread would.
  template <typename F>
  void Routed(F f) {
    {
      // The inner scope releases the lock before the pump, so callbacks are not delivered while
      // this thread holds it.
      Filum::Util::ScopedLock hold(LibraryHolder::Instance().Library()->LibraryLock());
      f(Calls());
    }
    lib.PumpUntil([] { return false; }, 100);
  }
  int Count(int32_t type, const OVCL_DeviceId& id) {
    int n = 0;
    for (const auto& d : lib.Devices()) n += d.type == type && SameId(d.id, id);
    return n;
  }

  Library lib;
  OVCL_DeviceId mic{}, speaker{};
};

// The first call, with a count of 0, answers 23 and writes how many entries there may be. That
// number goes back in as the capacity, must fit the 16 entries here, and is overwritten with the
// smaller number really listed.
TEST_F(DeviceCalls, ListLeavesOutFollowersAndNoDevice) {
  uint32_t count = 0;
  OVCCL_Device devices[16];
  ASSERT_EQ(OVCCL_GetAvailableDevices(devices, &count), 23) << "a size query";
  const uint32_t known = count;
  EXPECT_GE(known, 2u);
  ASSERT_EQ(OVCCL_GetAvailableDevices(devices, &count), 0);
  EXPECT_LT(count, known) << "followers are left out";
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_NE(devices[i].id.bytes[0], 0);
    EXPECT_NE(devices[i].id.bytes[0], 1);
    EXPECT_NE(devices[i].id.bytes[0], 2);
  }
  EXPECT_EQ(OVCCL_GetAvailableDevices(nullptr, &count), 5);
}

// An unknown device is no error for the host: the call answers 0, the engine's input goes to
// follower kind 2, and the wish is remembered. An unknown output format, by contrast, is refused
// with 16.
TEST_F(DeviceCalls, RefusedPreferredDeviceFallsBackToTheCommunicationsFollower) {
  OVCCL_DeviceId unknown{};
  unknown.bytes[0] = 7;
  unknown.bytes[5] = 9;
  EXPECT_EQ(OVCCL_SetPreferredInputDevice(unknown), 0);
  EXPECT_EQ(OVCCL_SetPreferredOutputFormat(3), 16);
  ASSERT_TRUE(lib.PumpUntil([] {
    OVCL_DeviceId input{};
    return OVCL_GetInputDevice(&input) == 0 && input.bytes[0] == 2;
  }));
  // The kept preference is what the host asked for: plugging that device in selects it.
  EXPECT_TRUE(Calls().IsPreferredDevice(*reinterpret_cast<OVCL_DeviceId*>(&unknown), 1));
}

TEST_F(DeviceCalls, FileDevicesAndRendering) {
  const std::string in = ::testing::TempDir() + "ovccl_in.wav";
  const std::string out = ::testing::TempDir() + "ovccl_out.wav";
  {
    // One second of 16 kHz mono silence.
    FILE* f = std::fopen(in.c_str(), "wb");
    // The sizes are little-endian: 0x3E80 is 16000 samples a second, times 2 bytes gives 0x7D00,
    // 32000 bytes for one second. The RIFF size 0x7D24 is 32036, the data plus the 36 header bytes
    // that follow the size field.
    const uint8_t header[44] = {'R', 'I', 'F', 'F', 0x24, 0x7D, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0,
                                0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0,
                                0x7D, 0, 0};
    std::fwrite(header, 1, sizeof header, f);
    const std::vector<uint8_t> silence(32000, 0);
    std::fwrite(silence.data(), 1, silence.size(), f);
    // Closing writes out the buffered bytes, so the library finds a complete file.
    std::fclose(f);
  }
  // Rendering 3 is not refused here; it is logged and replaced.
  EXPECT_EQ(OVCCL_SetFileAudioDevice(in.c_str(), out.c_str(), 3), 0);
  EXPECT_TRUE(lib.PumpUntil([&] { return lib.Logged("OVCCLLB068 Requestes rendering type (3) is unsupported by OVCCL"); }));
  OVCCL_Device device{};
  ASSERT_TRUE(lib.PumpUntil([&] {
    return OVCCL_GetCurrentInputDevice(&device) == 0 && std::string(device.name) == "Input File Device (" + in + ")";
  })) << device.name;
  // Starts at -1, so the 2 checked below must have been written by the call.
  OVCCL_OutputFormat renderer = -1;
  ASSERT_TRUE(lib.PumpUntil([&] {
    return OVCCL_GetCurrentOutputDevice(&device, &renderer) == 0 &&
           std::string(device.name) == "Output File Device (" + out + ")";
  }));
  EXPECT_EQ(renderer, 2) << "an unsupported rendering becomes headphone";
}

// One audio test runs at a time: a second start gets 18 and leaves state 2 as it was. The stop
// only asks for the end; the state returns to 0 with the completion, which needs pumping and works
// without a host callback too.
TEST_F(DeviceCalls, AudioTestsMapResultsAndKeepTheRunningOne) {
  ASSERT_EQ(OVCCL_StartOutputTest(nullptr, nullptr), 0);
  EXPECT_EQ(OVCCL_StartOutputTest(nullptr, nullptr), 18) << "a speaker test runs already";
  EXPECT_EQ(Calls().AudioTestState(), 2);
  EXPECT_EQ(OVCCL_StartInputTestPlay(nullptr, nullptr), 18) << "not in a microphone test";
  EXPECT_EQ(OVCCL_StopOutputTest(), 0);
  EXPECT_TRUE(lib.PumpUntil([] { return Calls().AudioTestState() == 0; })) << "the completion resets the state";
  int32_t on = 5;
  EXPECT_EQ(OVCCL_SetAudioLogging(1), 0);
  EXPECT_EQ(OVCCL_GetAudioLogging(&on), 0);
  EXPECT_EQ(on, 1);
}

// A stopped test reaches the host as interrupted (the inner library reports 12), not as an
// internal error.
TEST_F(DeviceCalls, AStoppedSpeakerTestIsReportedInterrupted) {
  // Static because a lambda passed as a C callback cannot capture. It is cleared since it keeps
  // its content if the test is repeated in one process.
  static std::vector<int32_t> results;
  results.clear();
  ASSERT_EQ(OVCCL_StartOutputTest([](int32_t r, void*) { results.push_back(r); }, nullptr), 0);
  EXPECT_EQ(OVCCL_StopOutputTest(), 0);
  ASSERT_TRUE(lib.PumpUntil([] { return !results.empty(); }));
  EXPECT_EQ(results, (std::vector<int32_t>{OVCCL_ERROR_TEST_INTERRUPTED}));
  EXPECT_EQ(Calls().AudioTestState(), 0);
}

// Walks one headset through plugging in, removal, re-plugging and removal while in use, counting
// the reports on the way. The steps build on each other, so their order matters.
TEST_F(DeviceCalls, RoutingReportsReachTheHostOnce) {
  // Drops the start-up reports, so the counts below hold only what this test causes.
  lib.ClearDevices();
  OVCL_DeviceId headset{};
  headset.bytes[0] = 9;
  headset.bytes[23] = 42;
  Routed([&](ClientCallsImpl& c) {
    c.OnDeviceAdded(headset, 3);
    c.OnDeviceAdded(headset, 3);
  });
  EXPECT_EQ(Count(OVCCL_DEVICE_CHANGE_ADDED, headset), 1) << "ADDED twice gives one callback";

  // A CURRENT report of a follower changes nothing.
  const auto before = lib.Devices().size();
  Routed([&](ClientCallsImpl& c) { c.OnCurrentDeviceChanged(Follower(2), 2); });
  EXPECT_EQ(lib.Devices().size(), before);

  // The host prefers the headset: a re-plug selects it again.
  EXPECT_EQ(OVCCL_SetPreferredOutputDevice(Exported(headset)), 0);
  Routed([&](ClientCallsImpl& c) { c.OnDeviceRemoved(headset, 2); });
  EXPECT_EQ(Count(OVCCL_DEVICE_CHANGE_REMOVED, headset), 1);
  Routed([&](ClientCallsImpl& c) { c.OnDeviceAdded(speaker, 2); });
  // The report alone is not enough to select the headset: it must also exist in the subsystem,
  // where number 42 gives the id built above with 42 in byte 23.
  lib.subsystem.AddDevice(42, 2, {48000});
  Routed([&](ClientCallsImpl& c) { c.OnDeviceAdded(headset, 2); });
  // The removal forgot the device, so this report is new and the total goes from 1 to 2.
  EXPECT_EQ(Count(OVCCL_DEVICE_CHANGE_ADDED, headset), 2);
  EXPECT_TRUE(lib.PumpUntil([&] {
    OVCL_DeviceId output{};
    uint32_t format = 0;
    return OVCL_GetOutputDevice(&output, &format) == 0 && std::memcmp(&output, &headset, sizeof output) == 0;
  })) << "the preferred device is selected again";

  // Removing the device in use makes the direction follow the communications default.
  Routed([&](ClientCallsImpl& c) { c.ApplyRoutingChange(headset, 2); });
  // At least one, because the selection after the re-plug may have reported it already.
  EXPECT_GE(Count(OVCCL_DEVICE_CHANGE_CURRENT, headset), 1);
  // The device leaves the subsystem before the report, so the follower can resolve only to what is
  // left, the speaker.
  lib.subsystem.Remove(headset);
  Routed([&](ClientCallsImpl& c) { c.OnDeviceRemoved(headset, 2); });
  EXPECT_EQ(Count(OVCCL_DEVICE_CHANGE_REMOVED, headset), 2);
  const auto changes = lib.Devices();
  ASSERT_FALSE(changes.empty());
  // CURRENT for the replacement has to come before REMOVED, so REMOVED is the last report.
  EXPECT_EQ(changes.back().type, OVCCL_DEVICE_CHANGE_REMOVED);
  bool followed = false;
  for (const auto& d : changes) followed |= d.type == OVCCL_DEVICE_CHANGE_CURRENT && SameId(d.id, speaker);
  EXPECT_TRUE(followed) << "CURRENT for what the communications follower resolves to";
}

// A change of output ends a speaker test or a playback but leaves a recording running; a change of
// input ends the recording but not the speaker test.
TEST_F(DeviceCalls, OutputChangeStopsOutputAndPlaybackTestsOnly) {
  struct Case {
    int32_t state;  // 1 recording, 2 speaker test, 3 playing back
    int32_t direction;
    bool stops;
  } cases[] = {{1, 2, false}, {2, 2, true}, {3, 2, true}, {1, 1, true}, {2, 1, false}};
  for (const auto& c : cases) {
    // Only whether a stop reaches the inner library is looked at: its log says so.
    Filum::Util::ScopedLock hold(LibraryHolder::Instance().Library()->LibraryLock());
    ClientCallsImpl& calls = Calls();
    // The state is set by hand with no real test behind it, so the difference in the stop counter
    // is the whole result. It goes back to 0 afterwards, so no row leaves a pretended test behind.
    calls.SetAudioTestStateForTest(c.state);
    const int before = calls.AudioTestStops();
    calls.StopAudioTest(c.direction);
    EXPECT_EQ(calls.AudioTestStops() - before, c.stops ? 1 : 0) << c.state << " " << c.direction;
    calls.SetAudioTestStateForTest(0);
  }
}

}  // namespace
}  // namespace OVConferenceClient
