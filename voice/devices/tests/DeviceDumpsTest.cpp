/*
 * Tests what the device manager tells about itself: state dumps, audio statistics, native device
 * information and logged descriptions. Each test builds a ManagerRig, adds devices to its
 * sub-system and calls Init before asking the manager anything. Where a running lane is needed,
 * the test takes an audio reference and serves the manager so that devices open, and gives the
 * reference back at the end. The expected values come from the rig's settings or are written
 * straight into the engine's lane.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ManagerRig.h"
#include "voice/devices/tests/RecordingLog.h"
#include "voice/engine/engine.h"
#include "voice/engine/engine_objects.h"
#include "voice/engine/output_lane.h"
#include "voice/engine/param_access.h"
#include "voice/engine/pool.h"

namespace OVCL::testing {
namespace {

// The folder may stand anywhere in the path, so callers end it with a slash; otherwise "input_1"
// would also match "input_12". Empty entries don't count.
bool hasEntryIn(const std::map<std::string, std::string>& entries, const std::string& folderPart) {
  for (const auto& [path, content] : entries) {
    if (path.find(folderPart) != std::string::npos && !content.empty()) return true;
  }
  return false;
}

TEST(DeviceDumps, StateDumpCarriesTheTextSummaryAndLaneTaps) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  {
    // First dump, with no audio reference taken: the summary must name No Device for both
    // directions, and the statistics are there all the same.
    Filum::Util::MemoryStateDumper dumper;
    rig.manager.StateDump("dm/", dumper);
    auto entries = takeEntries(dumper);
    ASSERT_TRUE(entries.count("spdumps"));
    EXPECT_NE(entries["spdumps"].find("CurrentInputDevice:{No Device}"), std::string::npos);
    EXPECT_NE(entries["spdumps"].find("CurrentOutputDevice:{No Device}"), std::string::npos);
    ASSERT_TRUE(entries.count("dm/device_manager.txt"));
    EXPECT_NE(entries["dm/device_manager.txt"].find("Stats\n\tmic_clipping: 0\n"), std::string::npos);
  }
  rig.manager.SetAudioLogging(true);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  for (int i = 0; i < 20; ++i) rig.subsystem->PumpOnce();
  // The dump names its folders by lane id, for example "input_0/" for lane 0, so the id must be
  // valid before the path is built.
  int32_t lane = rig.manager.CurrentInput()->Input().lane_id;
  ASSERT_GE(lane, 0);
  Filum::Util::MemoryStateDumper dumper;
  rig.manager.StateDump("dm/", dumper);
  auto entries = takeEntries(dumper);
  const std::string laneFolder = "input_" + std::to_string(lane) + "/";
  EXPECT_TRUE(entries.count("binary/" + laneFolder + "input_stats.bin"));
  // Either kind of entry will do, as long as one of them has content.
  EXPECT_TRUE(hasEntryIn(entries, "audio/" + laneFolder) || hasEntryIn(entries, "state/" + laneFolder));
  EXPECT_NE(entries["spdumps"].find("CurrentInputDevice:{dev1"), std::string::npos);
  const std::string& text = entries["dm/device_manager.txt"];
  EXPECT_NE(text.find("\t\ttype: Input device\n"), std::string::npos);
  EXPECT_NE(text.find("\t\tlane_id: " + std::to_string(lane) + "\n"), std::string::npos);
  rig.manager.RemAudioRef();
  rig.ServeRunning();
}

// The output level is the mean of the lane's per-channel levels, read after its channel count.
TEST(DeviceDumps, OutputLevelIsTheMeanOfTheChannels) {
  ManagerRig rig;
  rig.subsystem->AddDevice(1, 3, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.AddAudioRef();
  rig.ServeRunning();
  cdsp_engine* engine = rig.manager.GetEngine();
  // Preset to -1 so that a call that leaves it unwritten fails the check below.
  int32_t out = -1;
  cdsp_get_primary_output_lane(engine, &out);
  ASSERT_GE(out, 0);
  // Blocks run until the stereo lane has published its levels; none runs while the test writes.
  int32_t channels = 0;
  // The limit turns a lane that never reports two channels into a failed check further down
  // instead of an endless loop.
  for (int i = 0; i < 1000 && channels != 2; ++i) {
    rig.subsystem->PumpOnce();
    cdsp_output_lane_get_param(engine, out, OUT_NUM_OUT_CHANS, 0, 1, &channels);
  }
  // The record stays acquired while its parameters are edited, and each step is undone in reverse
  // order: first the parameter lock, then the pool entry.
  auto* record = static_cast<cdsp_lane_record*>(cdsp_pool_acquire(engine->output_lanes, out, true));
  ASSERT_NE(record, nullptr);
  cdsp_param_set* set = static_cast<cdsp_output_lane*>(record->lane)->params;
  ASSERT_TRUE(cdsp_param_try_lock(set));
  ASSERT_EQ(set->values[OUT_NUM_OUT_CHANS].values[0], 2);
  // The stored values are -160 and -320. Their mean is -240, which divided by 8 gives the -30 dB
  // expected from GetStats.
  set->values[OUT_RMS_LEVEL].values[0] = -20 * 8;  // dB in eighths
  set->values[OUT_RMS_LEVEL].values[1] = -40 * 8;
  cdsp_param_unlock(set);
  cdsp_pool_release(engine->output_lanes, out);
  OVCL_AudioStats stats{};
  rig.manager.GetStats(&stats);
  EXPECT_FLOAT_EQ(stats.output_level, -30.0f);
  rig.manager.RemAudioRef();
  rig.ServeRunning();
}

TEST(DeviceDumps, NativeDeviceInfoResults) {
  // `asked` shows who gave the answer. It is null where the manager refuses by itself, with 14 for
  // a direction of 0 and 9 for an unknown device. Otherwise the sub-system is asked and its result
  // translated: NotSupported to 21, UnknownDevice to 9, DeviceFailed to 33.
  struct Case {
    const char* name;
    bool known;
    uint32_t direction;
    int32_t subsystemResult;
    int32_t result;
    const char* asked;  // or null
  } cases[] = {
      {"input", true, 1, SubSystem::NoError, 0, "input"},
      {"both directions ask the dual form", true, 3, SubSystem::NoError, 0, "dual"},
      {"direction 0", true, 0, SubSystem::NoError, 14, nullptr},
      {"unknown device", false, 1, SubSystem::NoError, 9, nullptr},
      {"refused", true, 1, SubSystem::NotSupported, 21, "input"},
      {"vanished", true, 1, SubSystem::UnknownDevice, 9, "input"},
      {"other failure", true, 1, SubSystem::DeviceFailed, 33, "input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
    ASSERT_EQ(rig.Init(), 0);
    rig.subsystem->nativeResult = c.subsystemResult;
    OVCL_DeviceId id = a;
    // One changed byte is enough to give an id that the sub-system never added.
    if (!c.known) id.bytes[23] = 50;
    SubSystem::NativeDeviceInfo info{};
    EXPECT_EQ(rig.manager.GetNativeDeviceInfo(id, c.direction, &info), c.result);
    // Comparing the whole list also catches a second request or one in the wrong form.
    EXPECT_EQ(rig.subsystem->nativeAsked,
              c.asked != nullptr ? std::vector<std::string>{c.asked} : std::vector<std::string>{});
    // The input settings reach the sub-system: one channel.
    if (c.result == 0 && c.direction == 1) {
      EXPECT_EQ(info.product, 1);
    }
  }
}

TEST(DeviceDumps, DeviceDescriptionFollowsTheFollower) {
  ManagerRig rig;
  OVCL_DeviceId a = rig.subsystem->AddDevice(1, 3, {48000});
  ASSERT_EQ(rig.Init(), 0);
  RecordingLog log;
  rig.manager.LogDeviceDescription(&log, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 3);
  // Direction 3 covers both input and output, and each gets its own line.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_TRUE(log.Has("OVCLDM059", "Direction: INPUT {"));
  EXPECT_TRUE(log.Has("OVCLDM059", "Direction: OUTPUT {"));
  // Cleared so that the final check covers the next three calls together: a line from any one of
  // them would fail it.
  log.lines.clear();
  rig.manager.LogDeviceDescription(&log, OVCL_NO_DEVICE, 3);
  OVCL_DeviceId unknown{};
  unknown.bytes[0] = 9;
  unknown.bytes[23] = 42;
  rig.manager.LogDeviceDescription(&log, unknown, 1);
  // A follower without a default device stands for no device.
  rig.subsystem->SetDefaults(a, 0, 0);
  rig.manager.LogDeviceDescription(&log, OVCL_DEFAULT_COMMUNICATIONS_FOLLOWER, 1);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace OVCL::testing
