/*
 * Takes input, output and dual devices through open, start and release against the rig's
 * sub-system, which records the calls and the sample rates it was asked for and can refuse some of
 * them. A test first describes the device and the refusals, then initialises the manager, then
 * opens. Open, start and release run under the manager's lock, which the helpers take themselves.
 * The engine's lane pools, the manager's device list and the log then show what each step left
 * behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ManagerRig.h"
#include "voice/engine/device_db.h"
#include "voice/engine/engine.h"
#include "voice/engine/pool.h"

namespace OVCL::testing {
namespace {

// The device is handed back even when its open failed, because the caller still holds a reference
// that it must release.
struct Opened {
  DMDevice* device;
  bool ok;
};

// The reference is taken before Open, so it exists whatever Open returns. Each call needs one
// matching release().
Opened openDevice(ManagerRig& rig, DMDevice* device) {
  std::lock_guard<ManagerLock> guard(rig.manager.Mutex());
  device->AddRef();
  return {device, device->Open()};
}

// Drops the reference openDevice() took. Being the last one, it closes the device, so the pointer
// must not be used afterwards. With skipWait set, the close does not wait for the lanes to run
// their last block.
void release(ManagerRig& rig, DMDevice* device, bool skipWait) {
  std::lock_guard<ManagerLock> guard(rig.manager.Mutex());
  device->Release(skipWait);
}

// Covers the order in which an input tries sample rates. The first listed rate the engine can use
// is tried first, and after a refusal comes the highest one up to 48000: from 96000, 44100 and
// 16000 with 96000 refused, the next attempt is 44100. When nothing that low is offered, the
// largest rate is tried.
TEST(EngineBoundDevice, InputRateChoice) {
  struct Case {
    const char* name;
    std::vector<uint32_t> rates;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::set<uint32_t> refused;
    // The exact sequence of rates the sub-system sees. A rate the engine cannot use, such as
    // 22050, must not reach it at all.
    std::vector<uint32_t> tried;
    bool ok;
    // An empty text means that no message is checked for this row.
    const char* message;
  } cases[] = {
      {"first listed", {44100, 96000}, {}, {}, {44100}, true, ""},
      {"first refused: highest up to 48000", {96000, 44100, 16000}, {}, {96000}, {96000, 44100}, true, ""},
      {"only 96000", {96000}, {}, {}, {96000}, true, ""},
      {"no engine rate", {22050}, {}, {}, {}, false, "OVCLDMDEV05"},
      {"fallback to the largest", {96000, 192000}, {}, {96000}, {96000, 192000}, true, ""},
      {"all refused", {96000, 192000}, {}, {96000, 192000}, {96000, 192000}, false, "OVCLDMDEV15"},
      // The fallback (192000, 192000) is no candidate: the open ends instead of retrying it.
      {"fallback not offered", {}, {{88200, 88200}, {96000, 192000}, {192000, 96000}}, {88200}, {88200}, false,
       "OVCLDMDEV15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    // The second argument is the direction: 1 for input, 2 for output, 3 for both.
    OVCL_DeviceId id = rig.subsystem->AddDevice(1, 1, c.rates);
    rig.subsystem->devices[id].rate_pairs = c.pairs;
    rig.subsystem->refusedRates = c.refused;
    ASSERT_EQ(rig.Init(), 0);
    Opened o = openDevice(rig, new DMInputDevice(&rig.manager, id, 0));
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(rig.subsystem->triedRates, c.tried);
    // The last rate tried is the one accepted. The condition also protects back(), since the row
    // with no engine rate has an empty list.
    if (c.ok) EXPECT_EQ(o.device->Input().sample_rate, c.tried.back());
    if (*c.message) EXPECT_TRUE(rig.Logged(c.message));
    // A device whose open failed must not stay in the manager's list, although the test still
    // holds a reference to it.
    EXPECT_EQ(rig.manager.OpenDeviceCount(), c.ok ? 1u : 0u);
    release(rig, o.device, true);
  }
}

// The built-in database asks 16000 of Bluetooth outputs: that rate comes first, and mono stays
// for the attempts after it.
TEST(EngineBoundDevice, BluetoothOutputBelow44100IsForcedToMono) {
  struct Case {
    const char* name;
    uint32_t physical;
    std::set<uint32_t> refused;
    std::vector<uint32_t> tried;
    bool forced;
  } cases[] = {
      {"bluetooth", OVCL_DEVICE_PHYSICAL_TYPE_BLUETOOTH, {}, {16000}, true},
      {"bluetooth, 16000 refused", OVCL_DEVICE_PHYSICAL_TYPE_BLUETOOTH, {16000}, {16000, 48000}, true},
      {"wired", 0, {}, {48000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    OVCL_DeviceId id = rig.subsystem->AddDevice(1, 2, {48000}, c.physical);
    rig.subsystem->refusedRates = c.refused;
    ASSERT_EQ(rig.Init(), 0);
    Opened o = openDevice(rig, new DMOutputDevice(&rig.manager, id, OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE));
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(rig.subsystem->triedRates, c.tried);
    EXPECT_EQ(o.device->Output().forced_mono, c.forced);
    EXPECT_EQ(o.device->GetFormat(), c.forced ? OVCL_OUTPUT_FORMAT_MONO : OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE);
    // Compares in both directions: the accepted open asks for one channel exactly when mono was
    // forced, so the wired row must ask for another number.
    EXPECT_EQ(rig.subsystem->openedParams.back().channels == 1u, c.forced);
    release(rig, o.device, true);
  }
}

// A start during a pause reports success but leaves the device unstarted and takes nothing from
// the engine. The pause is requested before the device is opened, so Start() already meets it.
TEST(EngineBoundDevice, StartWhilePausedOpensNoLane) {
  ManagerRig rig;
  OVCL_DeviceId id = rig.subsystem->AddDevice(1, 1, {48000});
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.PauseAudio(false);
  rig.Serve();
  Opened o = openDevice(rig, new DMInputDevice(&rig.manager, id, 0));
  ASSERT_TRUE(o.ok);
  {
    std::lock_guard<ManagerLock> guard(rig.manager.Mutex());
    EXPECT_TRUE(o.device->Start());
  }
  EXPECT_FALSE(o.device->IsStarted());
  // -1 stands for no lane.
  EXPECT_EQ(o.device->Input().lane_id, -1);
  EXPECT_EQ(cdsp_pool_count(rig.manager.GetEngine()->input_lanes), 0u);
  release(rig, o.device, true);
}

// With every engine lane taken, a start fails; the debug line names the lane's settings too.
TEST(EngineBoundDevice, ALaneThatCannotOpenIsLoggedWithItsSettings) {
  struct Case {
    bool input;
    const char* message;
    const char* line;
  } cases[] = {
      {true, "OVCLDMDEV11", "cdsp_open_input_lane failed - "},
      {false, "OVCLDMDEV13", "cdsp_open_output_lane failed - "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ManagerRig rig;
    OVCL_DeviceId id = rig.subsystem->AddDevice(1, c.input ? 1 : 2, {48000});
    ASSERT_EQ(rig.Init(), 0);
    cdsp_engine* engine = rig.manager.GetEngine();
    // Ten lanes opened by hand fill the engine, so the device's own start finds none left. The ids
    // are kept because the test has to close these lanes itself.
    std::vector<int32_t> taken(10, -1);
    for (int32_t& lane : taken) {
      ASSERT_EQ(c.input ? cdsp_open_input_lane(engine, &lane, 48000, 0, nullptr)
                        : cdsp_open_output_lane(engine, &lane, 48000, 0, 5, nullptr),
                0);
    }
    // The cast gives both branches a common type; pointers to two sibling classes have none of
    // their own.
    DMDevice* device = c.input ? static_cast<DMDevice*>(new DMInputDevice(&rig.manager, id, 0))
                               : new DMOutputDevice(&rig.manager, id, OVCL_OUTPUT_FORMAT_MONO);
    Opened o = openDevice(rig, device);
    ASSERT_TRUE(o.ok);
    {
      // This guard has its own scope because release() below takes the manager's lock again.
      std::lock_guard<ManagerLock> guard(rig.manager.Mutex());
      EXPECT_FALSE(device->Start());
    }
    EXPECT_TRUE(rig.Logged(c.message));
    // Stays empty when no line matches, and then the searches below fail and print it.
    std::string failure;
    for (const auto& l : rig.Lines())
      if (l.find(c.line) != std::string::npos) failure = l;
    EXPECT_NE(failure.find(": sample_rate:48000, format:"), std::string::npos) << failure;
    for (const char* field : {", device.name:", ", device.iface:", ", device.vid:", ", device.pid:",
                              ", device.os_name:", ", device.os_version:", ", device.host_api:", ", device.mode:",
                              ", device.type:", ", device.processing:", ", channels:", ", block_size:",
                              ", latency_ms:", ", switches:"})
      EXPECT_NE(failure.find(field), std::string::npos) << field << " in " << failure;
    release(rig, device, true);
    for (int32_t lane : taken) c.input ? cdsp_close_input_lane(engine, lane) : cdsp_close_output_lane(engine, lane);
  }
}

// Stream, lanes, list and handle go in that order; a skipped wait leaves pending_stop alone.
TEST(EngineBoundDevice, LastReleaseStopsClosesLanesLeavesListAndClosesHandle) {
  ManagerRig rig;
  OVCL_DeviceId id = rig.subsystem->AddDevice(1, 1, {48000});
  rig.CaptureChainSwitches();
  ASSERT_EQ(rig.Init(), 0);
  Opened o = openDevice(rig, new DMInputDevice(&rig.manager, id, 0));
  ASSERT_TRUE(o.ok);
  {
    std::lock_guard<ManagerLock> guard(rig.manager.Mutex());
    bool started = o.device->Start();
    ASSERT_TRUE(started);
  }
  // Shows that a lane was really open, so the zero after the release means it was closed.
  EXPECT_EQ(cdsp_pool_count(rig.manager.GetEngine()->input_lanes), 1u);
  release(rig, o.device, true);
  EXPECT_EQ(rig.subsystem->calls, (std::vector<std::string>{"open", "start", "stop", "close"}));
  EXPECT_EQ(cdsp_pool_count(rig.manager.GetEngine()->input_lanes), 0u);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  EXPECT_EQ(rig.manager.PendingStop(), nullptr);
  EXPECT_FALSE(rig.Logged("OVCLDMDEV21"));
  const auto& lines = rig.Lines();
  // If the closing line is missing, laneClosed stays 0 and the comparison at the end fails.
  size_t laneClosed = 0, finishing = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("Finishing stop on device") != std::string::npos) finishing = i;
    if (lines[i].find("Closing CDSP input lane") != std::string::npos) laneClosed = i;
  }
  EXPECT_LT(finishing, laneClosed);
}

// The engine's drained report ends the wait as soon as the lanes ran their last block; a
// dual device waits for both of its lanes.
TEST(EngineBoundDevice, CloseWaitsForEveryLaneOfTheDevice) {
  for (bool dual : {false, true}) {
    SCOPED_TRACE(dual);
    ManagerRig rig;
    rig.subsystem->dual = dual;
    // At 32000 Hz the 640 frames used below are one block of 20 ms.
    OVCL_DeviceId id = rig.subsystem->AddDevice(1, 3, {32000});
    rig.CaptureChainSwitches();
    ASSERT_EQ(rig.Init(), 0);
    DMDevice* device = dual ? static_cast<DMDevice*>(new DMDualDevice(&rig.manager, id, 0, id, 0))
                            : new DMInputDevice(&rig.manager, id, 0);
    Opened o = openDevice(rig, device);
    ASSERT_TRUE(o.ok);
    {
      std::lock_guard<ManagerLock> guard(rig.manager.Mutex());
      ASSERT_TRUE(device->Start());
    }
    // The device's stream: blocks of silence until the sub-system closes it. As a real stream
    // thread, it runs no block once the close has returned: the device is freed right after.
    std::atomic<int> blocksWhileClosing{0};
    // The thread has to run before the release below, because the closing lanes drain only while
    // blocks keep coming.
    std::thread stream([&] {
      std::vector<float> samples(640 * 2);
      // The samples are interleaved: the second channel starts one float later, and a stride of 2
      // steps over the other channel.
      float* channels[2] = {samples.data(), samples.data() + 1};
      SubSystem::AudioBuffers buffers{2, 2, SubSystem::kFloatFormat, channels};
      SubSystem::StreamStatus status{};
      for (;;) {
        {
          // The lock covers the look-up and the callbacks together, so a block runs only for a
          // stream that was listed when the lock was taken.
          std::lock_guard<std::mutex> open(rig.subsystem->lock);
          if (std::none_of(rig.subsystem->streams.begin(), rig.subsystem->streams.end(),
                           [&](const auto& s) { return s.second.context == device; }))
            break;
          // Counts and runs blocks only once the manager is waiting for this device, so earlier
          // rounds do nothing.
          if (rig.manager.PendingStop() == device) {
            ++blocksWhileClosing;
            // Only the input lane runs at first: a dual device must still wait for its output.
            DMDevice::processInput(&status, &buffers, 640, device);
            // The counter has already gone up, so the output lane first runs in the fourth round.
            if (dual && blocksWhileClosing.load() > 3) {
              // The count is passed by pointer, so it is set afresh for every call.
              uint32_t frames = 640;
              DMDevice::pullOutput(&status, &buffers, &frames, device);
            }
          }
        }
        // Yields outside the lock, so that the closing thread gets a chance to take it.
        std::this_thread::yield();
      }
    });
    release(rig, device, false);
    // Ends by itself: the close removed the stream from the list, which breaks the loop.
    stream.join();
    EXPECT_FALSE(rig.Logged("OVCLDMDEV21"));
    EXPECT_TRUE(rig.Logged("", "CDSP prepare close complete on input lane"));
    // The output lane gets no block in the first three rounds, so a wait that ended on the input
    // lane within them would fail here.
    if (dual) EXPECT_GT(blocksWhileClosing.load(), 3);
    EXPECT_EQ(rig.manager.PendingStop(), nullptr);
  }
}

}  // namespace
}  // namespace OVCL::testing
