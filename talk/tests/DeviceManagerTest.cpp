// The device manager's lists, defaults and capabilities on a scripted sound server and camera
// list, and the endpoints of a private PulseAudio daemon whose sinks carry hardware properties.
#include "talk/media/devices/win32devicemanager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeMediaDevices.h"
#include "platform/fake/ScratchDir.h"
#include "talk/tests/LogCapture.h"
#include "tests/peers/PulseAudioServer.h"

namespace cricket {
namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;

// The id expected for the Screen Share entry that heads the video lists, and for the default
// camera in the cases that have no better choice.
const std::string kScreenShareId = "{7306149c-b8c7-4227-9946-6d6316edc64f}";

// Flattens each device to name|id|in or ex, so a whole list is compared in one step and a failure
// prints readably. The jack flag is not included and needs its own check.
std::vector<std::string> rows(const std::vector<Device>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name + "|" + d.id + "|" + (d.is_internal ? "in" : "ex"));
  return out;
}

// The fakes are declared before the manager, so they exist when it is built and are destroyed
// after it.
class DeviceManagerTest : public ::testing::Test {
 protected:
  // The name is made to differ from the identifier, so a lookup that confused the two would show.
  // Bus, form factor and profile are the inputs that the in or ex result depends on.
  void add(Target side, const std::string& id, const std::string& bus, const std::string& formFactor = "",
           const std::string& profile = "") {
    AudioDevice d;
    d.identifier = id;
    d.name = id + " name";
    d.bus = bus;
    d.formFactor = formFactor;
    d.profile = profile;
    sound.addDevice(side, d);
  }

  FakeAudioService sound{kst::platform::clock()};
  kst::platform::FakeMediaDevices cameras;
  Win32DeviceManager manager;
};

TEST_F(DeviceManagerTest, AudioListsAreHeadedByTheAutomaticEntryOnlyWhenNotEmpty) {
  // The stale entry shows that the call clears the caller's list. With no devices the call still
  // succeeds, and no automatic entry is added.
  std::vector<Device> list{Device{"stale"}};
  EXPECT_TRUE(manager.GetAudioOutputDevices(&list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(manager.GetCapabilities(), 12);  // the pseudo camera is always there

  // Each sink tries one rule: usb in either case is external, and so is hdmi, whether it stands in
  // the profile of a pci device or in the form factor of one without a bus.
  add(Target::Sink, "builtin", "pci", "internal");
  add(Target::Sink, "headset", "usb");
  add(Target::Sink, "upper", "USB");
  add(Target::Sink, "display", "pci", "", "hdmi-stereo");
  add(Target::Sink, "monitor", "", "hdmi");
  sound.setDefault(Target::Sink, "builtin");
  EXPECT_TRUE(manager.GetAudioOutputDevices(&list));
  EXPECT_EQ(rows(list), (std::vector<std::string>{"Automatic Device|-1|in", "builtin name|builtin|in",
                                                  "headset name|headset|ex", "upper name|upper|ex",
                                                  "display name|display|ex", "monitor name|monitor|ex"}));
  // The value grows from 12 by 1 once there are sinks and by 2 more with a source, making 15.
  // Several sinks still add only 1.
  EXPECT_EQ(manager.GetCapabilities(), 13);
  add(Target::Source, "mic", "");
  EXPECT_EQ(manager.GetCapabilities(), 15);

  Device found;
  EXPECT_TRUE(manager.GetAudioInputDevice("", &found));
  // An empty name yields the id -1 with no name and the external flag, unlike the automatic entry
  // in the list, which is named and internal.
  EXPECT_EQ(rows({found}), (std::vector<std::string>{"|-1|ex"}));
  EXPECT_TRUE(manager.GetAudioOutputDevice("Automatic Device", &found));
  EXPECT_EQ(found.id, "-1");
  EXPECT_TRUE(manager.GetAudioOutputDevice("headset name", &found));
  EXPECT_EQ(found.id, "headset");
  EXPECT_FALSE(manager.GetAudioOutputDevice("headset", &found));  // names only, whole
  // Inputs and outputs are searched apart, so the name of a sink is not found among the sources.
  EXPECT_FALSE(manager.GetAudioInputDevice("headset name", &found));

  // Only a device whose port reports plugging has a jack.
  AudioDevice jack;
  // Filled by hand because add() never sets the jack flag.
  jack.identifier = "jack";
  jack.hasJack = true;
  sound.addDevice(Target::Sink, jack);
  EXPECT_TRUE(manager.GetAudioOutputDevices(&list));
  ASSERT_EQ(list.back().id, "jack");
  EXPECT_TRUE(list.back().has_jack);
  // Index 0 is the automatic entry, so index 1 is the first real sink, builtin.
  EXPECT_FALSE(list[1].has_jack);
}

TEST_F(DeviceManagerTest, DefaultRecordsChangeOnlyWhenRefreshed) {
  add(Target::Source, "mic1", "usb");
  add(Target::Source, "mic2", "pci");
  sound.setDefault(Target::Source, "mic1");
  EXPECT_TRUE(manager.UpdateDefaultInputDevices());
  EXPECT_EQ(manager.communicationsInput().id, "mic1");
  EXPECT_FALSE(manager.communicationsInput().is_internal);
  EXPECT_EQ(manager.consoleInput().id, "mic1");
  // Refreshing the inputs leaves the output records empty; each side has its own update call.
  EXPECT_EQ(manager.consoleOutput().id, "");

  sound.setDefault(Target::Source, "mic2");
  // The server's default has moved to mic2, but the record keeps mic1 until the next update.
  EXPECT_EQ(manager.consoleInput().id, "mic1");
  EXPECT_TRUE(manager.UpdateDefaultInputDevices());
  EXPECT_EQ(manager.consoleInput().id, "mic2");

  // A server that cannot be reached leaves the records as they were.
  sound.setReachable(false);
  // The update returns true even when nothing could be read, so its result does not tell whether
  // the records are fresh. The list call below does report the failure.
  EXPECT_TRUE(manager.UpdateDefaultInputDevices());
  EXPECT_EQ(manager.communicationsInput().id, "mic2");
  std::vector<Device> list;
  EXPECT_FALSE(manager.GetAudioInputDevices(&list));
  EXPECT_TRUE(list.empty());
}

TEST_F(DeviceManagerTest, VideoListHasTheScreenShareFirstAndDropsExcludedNames) {
  struct Case {
    std::vector<kst::platform::MediaDevice> cameras;
    std::vector<std::string> list;
    std::string defaultId;
  };
  // Each case gives the scripted cameras, the expected rows and the id chosen for an empty name.
  // In the second case the USB camera wins over the built-in one listed before it; in the third
  // the only camera left has no path, and the screen share is chosen. Cameras are listed as
  // internal whatever their last flag says.
  const std::vector<Case> cases = {
      {{}, {"Screen Share|" + kScreenShareId + "|in"}, kScreenShareId},
      {{{"Built-in", "\\\\?\\pci#cam", "", true}, {"Headset Cam", "\\\\?\\USB#VID_046D", "", false}},
       {"Screen Share|" + kScreenShareId + "|in", "Built-in|\\\\?\\pci#cam|in", "Headset Cam|\\\\?\\USB#VID_046D|in"},
       "\\\\?\\USB#VID_046D"},
      // The exclusion is a case-sensitive substring; a camera without a path is known by its name.
      {{{"Wide Panoramic Cam", "/dev/video0", "", false}, {"panoramic view", "", "", false},
        {"Old (VFW) driver", "/dev/video2", "", false}},
       {"Screen Share|" + kScreenShareId + "|in", "panoramic view|panoramic view|in"},
       kScreenShareId},
  };
  for (const Case& c : cases) {
    // Replaces the cameras of the case before, while the manager stays the same.
    cameras.set({}, {}, c.cameras);
    std::vector<Device> list;
    EXPECT_TRUE(manager.GetVideoCaptureDevicesWithScreenShare(&list));
    EXPECT_EQ(rows(list), c.list);
    Device chosen;
    EXPECT_TRUE(manager.GetVideoCaptureDevice("", &chosen));
    EXPECT_EQ(chosen.id, c.defaultId);
  }
  Device named;
  // The cameras of the last case are still in place here. The excluded name cannot be reached by
  // asking for it directly either.
  EXPECT_TRUE(manager.GetVideoCaptureDevice("panoramic view", &named));
  EXPECT_FALSE(manager.GetVideoCaptureDevice("Wide Panoramic Cam", &named));
}

// Has no lock, so it suits only signals raised on the test's own thread.
class Changes : public sigslot::has_slots<> {
 public:
  void OnChange(bool arrival) { seen.push_back(arrival); }
  std::vector<bool> seen;
};

// Camera changes come from the camera watcher's thread.
class WaitedChanges : public sigslot::has_slots<> {
 public:
  void OnChange(bool arrival) {
    std::lock_guard lock(mutex_);
    seen_.push_back(arrival);
    changed_.notify_all();
  }
  // Returns whatever has arrived once count is reached or 20 seconds have passed, so a missing
  // change shows as a failed comparison and not as a hang. A count of 0 returns at once.
  std::vector<bool> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> seen_;
};

// Only video<N> nodes count: a node created, one renamed into place and one removed are three
// changes; other names in the folder are none. The end marker is a last node, so nothing that
// should have been ignored can arrive after the wait.
TEST_F(DeviceManagerTest, CameraNodesArrivingAndLeavingAreDeviceChanges) {
  kst::platform::ScratchDir nodes("videonodes");
  Win32DeviceManager watched;
  // The folder is set before Init, which starts the watching and fails if the folder cannot be
  // watched.
  watched.SetVideoNodeFolder(nodes.path().string());
  ASSERT_TRUE(watched.Init());
  WaitedChanges changes;
  // Connected before the first node is touched, so no change can slip by unseen.
  watched.SignalDevicesChange.connect(&changes, &WaitedChanges::OnChange);
  auto touch = [&](const std::string& name) { std::ofstream(nodes / name) << ""; };
  touch("media0");
  touch("video");
  touch("videoX1");
  touch("video0");
  touch("video1.part");
  std::filesystem::rename(nodes / "video1.part", nodes / "video1");
  std::filesystem::remove(nodes / "video0");
  std::filesystem::remove(nodes / "media0");
  touch("video9");
  // The four values are video0 created, video1 renamed into place, video0 removed and video9
  // created. The media0, video, videoX1 and video1.part names add nothing, neither on creation nor
  // on removal.
  EXPECT_EQ(changes.waitFor(4), (std::vector<bool>{true, true, false, true}));
  watched.Terminate();
  // Stopped: nothing more is reported.
  touch("video2");
  EXPECT_EQ(changes.waitFor(0).size(), 4u);

  Win32DeviceManager unwatchable;
  unwatchable.SetVideoNodeFolder((nodes / "missing").string());
  EXPECT_FALSE(unwatchable.Init());
}

// The scripted server reports on the thread that makes the change, so the signals are seen at once.
TEST_F(DeviceManagerTest, DeviceChangesArriveWithAndWithoutTheListener) {
  // These devices and defaults are in place before Init, so they do not count as changes in the
  // rounds below.
  add(Target::Sink, "spk", "pci");
  add(Target::Source, "mic", "pci");
  sound.setDefault(Target::Sink, "spk");
  sound.setDefault(Target::Source, "mic");
  for (bool listener : {false, true}) {
    // Hides the fixture's manager: each round needs a new one, because the switch has to be set
    // before Init.
    Win32DeviceManager manager;
    manager.SetWatcherSwitch1(listener);
    ASSERT_TRUE(manager.Init());
    EXPECT_EQ(manager.listener() != nullptr, listener);
    Changes changes;
    manager.SignalDevicesChange.connect(&changes, &Changes::OnChange);
    add(Target::Sink, "usb", "usb");
    // Removing the device also restores the starting set for the second round.
    sound.removeDevice(Target::Sink, "usb");
    // Exactly one arrival and one removal in both modes, so running with the listener must not
    // report a change twice.
    EXPECT_EQ(changes.seen, (std::vector<bool>{true, false})) << listener;
    manager.Terminate();
  }
}

TEST_F(DeviceManagerTest, EndpointOperationsWithoutAListenerFailVisibly) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  // The fixture's manager is never initialised in this test, so it has no listener to pass these
  // calls to.
  EXPECT_FALSE(manager.SetMicMute(true));
  EXPECT_NE(captured->take().find("Audio listener pointer is null while setting mic mute status"), std::string::npos);
  VolumeStats stats;
  EXPECT_FALSE(manager.GetCurrentVolStats(&stats));
  // The earlier take() emptied the buffer, so this text can only come from the calls made after
  // it.
  EXPECT_NE(captured->take().find("GetCurrentVolStats failed"), std::string::npos);
  EXPECT_FALSE(manager.SetDeviceGUIDTimeout(true, "mic", 1000));
  EXPECT_FALSE(manager.SetSessionMute(true));
  // Reached even after a failed check, because EXPECT does not leave the test; an ASSERT above
  // would skip this reset.
  talk_base::testing::resetLogging();
}

// The server ducks nothing, so the opt-out is one line per active speaker; a server that cannot
// list them fails the opt-out.
TEST_F(DeviceManagerTest, DuckingOptOutNamesEachSpeakerAndFailsWithoutTheList) {
  add(Target::Sink, "spk-1", "pci");
  add(Target::Sink, "spk-2", "usb");
  add(Target::Source, "mic", "pci");
  manager.SetWatcherSwitch1(true);
  ASSERT_TRUE(manager.Init());
  // Capturing begins after Init, so the lines examined come from the ducking calls and not from
  // start-up.
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  EXPECT_TRUE(manager.SetDuckingPreference());
  std::string lines = captured->take();
  EXPECT_NE(lines.find("Core Audio: Ducking preference disabled for index = 0"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Core Audio: Ducking preference disabled for index = 1"), std::string::npos) << lines;
  // Two sinks take the indexes 0 and 1; an index 2 would mean that the microphone had been counted
  // as a speaker.
  EXPECT_EQ(lines.find("Core Audio: Ducking preference disabled for index = 2"), std::string::npos) << lines;

  sound.setReachable(false);
  EXPECT_FALSE(manager.SetDuckingPreference());
  lines = captured->take();
  // The failure is logged twice: once for the enumeration and once for the opt-out as a whole.
  EXPECT_NE(lines.find("Core Audio: Enumeration of Audio endpoints failed hr = "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Core Audio: Disabling ducking preference failed for all render devices hr = "),
            std::string::npos)
      << lines;
  // The server is made reachable again before the manager shuts down.
  sound.setReachable(true);
  talk_base::testing::resetLogging();
  manager.Terminate();
}

TEST(DeviceManagerPulse, UsbAndDisplaySinksAreNotInternal) {
  kst::testing::PulseAudioServer pulse;
  ASSERT_TRUE(pulse.waitReady());
  // The nested quotes keep the space-separated properties together as one module argument. A
  // failed ASSERT here leaves only the lambda, and the test goes on.
  auto loadSink = [&](const std::string& name, const std::string& properties) {
    ASSERT_TRUE(pulse.pactl("load-module module-null-sink sink_name=" + name + " 'sink_properties=\"" + properties +
                            "\"'"));
  };
  loadSink("usbspk", "device.bus=usb device.vendor.id=046d device.product.id=0a44 device.description=Headset");
  // The bus is pci, so only the form factor can make this sink external.
  loadSink("hdmispk", "device.bus=pci device.form_factor=hdmi device.description=Monitor");
  Win32DeviceManager manager;
  std::vector<Device> list;
  // The service reconnects to this test's daemon on its own time.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       rows(list).size() < 5 && std::chrono::steady_clock::now() < end;) {
    // The result is ignored because early calls may come before the service has connected. Polling
    // ends at five rows: the automatic entry, the two sinks loaded above and the daemon's own two
    // virtual devices.
    manager.GetAudioOutputDevices(&list);
    if (rows(list).size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sorting starts at the second entry, so the automatic one stays at the head while the rest no
  // longer depend on the server's order.
  std::sort(list.begin() + 1, list.end(), [](const Device& a, const Device& b) { return a.id < b.id; });
  EXPECT_EQ(rows(list), (std::vector<std::string>{"Automatic Device|-1|in", "Monitor|hdmispk|ex", "Headset|usbspk|ex",
                                                  "VirtualSink|vsink|in", "VirtualSource|vsrc|in"}));
  EXPECT_TRUE(manager.UpdateDefaultOutputDevices());
  // Loading further sinks has not moved the default away from the daemon's own virtual sink.
  EXPECT_EQ(manager.communicationsOutput().id, "vsink");
}

}  // namespace
}  // namespace cricket
