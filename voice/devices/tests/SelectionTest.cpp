/*
 * Drives a real device manager over the scripted sub-system through selecting, pausing, opening
 * and failing devices. Each test scripts the sub-system, calls Init, and queues operations that
 * take effect only when the task queue is served. Serve runs them on the test's thread, while a
 * Served scope runs them on a thread of its own with the streams pumped. Results, pause events and
 * log lines gather in the rig and are compared afterwards, so an expected list covers every call
 * since it was last cleared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ManagerRig.h"

namespace OVCL::testing {
namespace {

// Two lowercase digits per byte without separators, so a leading byte of 9 gives "09", to match
// how the event log prints a GUID.
std::string Hex(const OVCL_DeviceId& id) {
  std::string out;
  char two[3];
  for (uint8_t b : id.bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Two devices, each serving both directions and default for both. The first one added is the one
// followed, so tests select b when they need a visible change.
struct SelectionRig : ManagerRig {
  OVCL_DeviceId a, b;
  SelectionRig() {
    a = subsystem->AddDevice(1, 3, {48000});
    b = subsystem->AddDevice(2, 3, {48000});
    subsystem->managesDefaults = false;
    // Must come before Init, which is handed these options.
    CaptureChainSwitches();
  }
};

TEST(DeviceSelection, PauseAndResumeReportTheirEvents) {
  SelectionRig rig;
  ASSERT_EQ(rig.Init(), 0);
  rig.manager.AddAudioRef();
  rig.Serve();
  // One audio user opens an input and an output, hence two.
  ASSERT_EQ(rig.manager.OpenDeviceCount(), 2u);
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop);
    rig.events.clear();
    {
      // Some thread must serve the queue here, or the wait on the barrier below would not end.
      ManagerRig::Served running(rig);
      rig.manager.PauseAudio(stop);
      rig.manager.ResumeAudio();
      // Queued behind the pause and the resume, so its event tells that both have been run.
      auto barrier = std::make_shared<DMTask::DMShutdown>(false);
      rig.manager.postTask(barrier);
      barrier->done_event.Wait();
    }
    // The Served scope has ended and joined its threads, so the host callbacks run on the test's
    // thread and nothing else touches events.
    rig.callbacks.runAll();
    // The pause reports 0 and the resume 1, whichever way PauseAudio was told to stop.
    EXPECT_EQ(rig.events, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(rig.manager.AudioEnabled());
    EXPECT_EQ(rig.manager.OpenDeviceCount(), 2u);  // paused devices stay open
  }
  // A resume whose start fails leaves the audio paused.
  rig.events.clear();
  {
    ManagerRig::Served running(rig);
    rig.manager.PauseAudio(false);
    auto barrier = std::make_shared<DMTask::DMShutdown>(false);
    rig.manager.postTask(barrier);
    barrier->done_event.Wait();
    // Changed only after the first barrier, when the pause is finished, so the failure meets the
    // resume alone.
    rig.subsystem->startResult = SubSystem::DeviceFailed;
    rig.manager.ResumeAudio();
    auto second = std::make_shared<DMTask::DMShutdown>(false);
    rig.manager.postTask(second);
    second->done_event.Wait();
  }
  rig.callbacks.runAll();
  // The failed resume reports 0 a second time instead of 1.
  EXPECT_EQ(rig.events, (std::vector<int32_t>{0, 0}));
  EXPECT_FALSE(rig.manager.AudioEnabled());
  rig.subsystem->startResult = SubSystem::NoError;
}

TEST(DeviceSelection, SetDeviceResults) {
  SelectionRig rig;
  ASSERT_EQ(rig.Init(), 0);
  OVCL_DeviceId unknown = rig.a;
  // The listed devices end in 1 and 2, so 77 names one the sub-system does not have.
  unknown.bytes[23] = 77;
  // Without users a selection only changes what is selected.
  ASSERT_EQ(rig.manager.SetInputDevice(rig.b, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  EXPECT_TRUE(rig.manager.SelectedInput() == rig.b);
  EXPECT_EQ(rig.manager.OpenDeviceCount(), 0u);
  // A device that cannot be opened leaves the selection.
  ASSERT_EQ(rig.manager.SetOutputDevice(unknown, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  EXPECT_FALSE(rig.manager.SelectedOutput() == unknown);
  // Without dual devices both ids are handed to the manager's own set-input and set-output
  // operations: the split result is what they answered (both queued), not the later opens'.
  ASSERT_EQ(rig.manager.SetDevice(unknown, rig.a, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  EXPECT_TRUE(rig.Logged("OVCLDM021"));
  EXPECT_TRUE(rig.manager.SelectedOutput() == rig.a);
  EXPECT_FALSE(rig.manager.SelectedInput() == unknown);
  // In call order: 0 for selecting b, 9 for the unknown output, and 0 for the split, although its
  // input is refused afterwards.
  EXPECT_EQ(rig.results, (std::vector<int32_t>{0, 9, 0}));
  // The event log tells each selection and each refusal.
  EXPECT_TRUE(rig.EventLogged("SPL33", "Input device Name:{dev2} selected with GUID:{" + Hex(rig.b) + "}."));
  EXPECT_TRUE(rig.EventLogged("SPL39", "Failed to select device with GUID:{" + Hex(unknown) + "} and output Format:{"));
  EXPECT_TRUE(rig.EventLogged("SPL38", "Failed to select device with GUID:{" + Hex(unknown) + "} as a new input device."));
  EXPECT_TRUE(rig.EventLogged("SPL34", "Output device Name:{dev1} selected with GUID:{" + Hex(rig.a) + "} and output Format:{"));
}

TEST(DeviceSelection, SplitSelectionOnADualOnlySubSystemIsRefused) {
  SelectionRig rig;
  rig.subsystem->dual = true;
  rig.subsystem->single = false;
  ASSERT_EQ(rig.Init(), 0);
  OVCL_DeviceId file{};
  // The listed devices start with another byte, which is what puts this id on a different
  // sub-system from a.
  file.bytes[0] = DeviceId::kFileSubSystem;
  file.bytes[23] = 5;
  // The two ids lie on two sub-systems, and the system one takes no output-only selection.
  ASSERT_EQ(rig.manager.SetDevice(file, rig.a, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  EXPECT_TRUE(rig.Logged("OVCLDM021"));
  EXPECT_EQ(rig.results, (std::vector<int32_t>{21}));
  // A dual selection on the one sub-system is told as such; one that cannot open as well.
  ASSERT_EQ(rig.manager.SetDevice(rig.a, rig.b, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  // The pair is named after its input, here dev1.
  EXPECT_TRUE(rig.EventLogged("SPL35", "Dual device Name:{dev1} selected with GUID:{"));
  OVCL_DeviceId unknown = rig.a;
  unknown.bytes[23] = 77;
  ASSERT_EQ(rig.manager.SetDevice(unknown, rig.b, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  EXPECT_TRUE(rig.EventLogged("SPL40", "Failed to select device with GUID:{" + Hex(unknown) + "} and output Format:{"));
  // The list has grown over the whole test: 21 for the split pair, 0 for the dual one, 9 for the
  // unknown input.
  EXPECT_EQ(rig.results, (std::vector<int32_t>{21, 0, 9}));
}

TEST(DeviceSelection, DualOnlySubSystemOpensOneDirectionAsADualDevice) {
  SelectionRig rig;
  rig.subsystem->dual = true;
  rig.subsystem->single = false;
  ASSERT_EQ(rig.Init(), 0);
  // No id is given for the input, so it opens whatever is selected, while the output below names b
  // itself. The two log lines expected later differ in their GUIDs for that reason.
  ASSERT_EQ(rig.manager.OpenInputStream([](const float*, uint32_t, bool, void*) {}, nullptr), 0);
  int32_t key = 0;
  ASSERT_EQ(rig.manager.OpenOutputStream(
                rig.b, 0, [](OutputStreamFrame*, uint32_t, float*, float*, float*, float*, bool, void*) { return false; },
                nullptr, &key),
            0);
  rig.Serve();
  EXPECT_TRUE(rig.Logged("OVCLDM032"));
  OVCL_DeviceId follower{};
  follower.bytes[0] = 2;  // the selection starts as the communications follower
  EXPECT_TRUE(rig.EventLogged("SPL41", "Audio system does not support opening separate input and output devices. "
                                       "Opening input device with GUID:{" + Hex(follower) + "} as dual device."));
  EXPECT_TRUE(rig.EventLogged("SPL42", "Audio system does not support opening separate input and output devices. "
                                       "Opening output device with GUID:{" + Hex(rig.b) + "} and output Format:{"));
}

TEST(DeviceSelection, ASelectedDeviceThatDoesNotStartGivesWayToNoDevice) {
  SelectionRig rig;
  ASSERT_EQ(rig.Init(), 0);
  // Opening still succeeds and only starting fails, so this takes a different path from an unknown
  // id.
  rig.subsystem->startResult = SubSystem::DeviceFailed;
  rig.manager.AddAudioRef();
  rig.Serve();
  // A failed start leaves a No Device object in place, not a null pointer; the check also guards
  // the dereference below.
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  ASSERT_NE(rig.manager.CurrentOutput(), nullptr);
  EXPECT_TRUE(rig.manager.CurrentInput()->IsNoDevice());
  EXPECT_TRUE(rig.manager.CurrentOutput()->IsNoDevice());
  // A later selection that opens but does not start ends as No Device as well.
  ASSERT_EQ(rig.manager.SetInputDevice(rig.b, &ManagerRig::OnResult, &rig), 0);
  rig.Serve();
  // The selection keeps b even though the device in use is No Device: what is selected and what
  // runs are separate.
  EXPECT_TRUE(rig.manager.SelectedInput() == rig.b);
  ASSERT_NE(rig.manager.CurrentInput(), nullptr);
  EXPECT_TRUE(rig.manager.CurrentInput()->IsNoDevice());
  rig.subsystem->startResult = SubSystem::NoError;
}

TEST(DeviceSelection, DefaultFormatOnAMonoDeviceBecomesHeadphone) {
  SelectionRig rig;
  ASSERT_EQ(rig.Init(), 0);
  // Set before the first user arrives, so the output is already mono when it is first opened.
  rig.manager.SetPreferredOutputFormat(OVCL_OUTPUT_FORMAT_MONO);
  rig.manager.AddAudioRef();
  {
    ManagerRig::Served running(rig);
    auto barrier = std::make_shared<DMTask::DMShutdown>(false);
    rig.manager.postTask(barrier);
    barrier->done_event.Wait();
    ASSERT_NE(rig.manager.CurrentOutput(), nullptr);
    EXPECT_EQ(rig.manager.CurrentOutput()->GetFormat(), OVCL_OUTPUT_FORMAT_MONO);
    // 0 withdraws the preference. The device then has to settle on a format itself, and the second
    // barrier waits until that task has run.
    rig.manager.SetPreferredOutputFormat(0);
    auto second = std::make_shared<DMTask::DMShutdown>(false);
    rig.manager.postTask(second);
    second->done_event.Wait();
  }
  OVCL_DeviceInfo info;
  uint32_t format = 0;
  rig.manager.GetOutputDevice(&info, &format);
  // The format reported is the one settled on, neither the 0 that was asked for nor the earlier
  // mono.
  EXPECT_EQ(format, uint32_t{OVCL_OUTPUT_FORMAT_OSTRELHEADPHONE});
}

}  // namespace
}  // namespace OVCL::testing
