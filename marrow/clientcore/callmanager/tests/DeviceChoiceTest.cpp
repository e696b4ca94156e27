// Automatic microphone and speaker choice (message 84) and the level probe (85) over a scripted
// sound service, with the SIP thread's timers on a fake clock.
#include <gtest/gtest.h>

#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeMediaDevices.h"
#include "sipstack/voe_dev/webrtc_voe_dev.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

using kst::platform::audio::Target;

struct Results : talk_base::MessageHandler {
  void OnMessage(talk_base::Message*) override {}
};

class DeviceChoiceTest : public ::testing::Test {
 protected:
  kst::platform::FakeClock clock;
  kst::platform::audio::FakeAudioService sound{kst::platform::clock()};
  kst::platform::FakeMediaDevices devices;
  talk_base::Thread sip, queue;
  Results results;
  std::unique_ptr<tamberSipManager> manager;

  DeviceChoiceTest() {
    add(Target::Source, "mic-int", "Internal Mic", "pci");
    add(Target::Sink, "spk-int", "Internal Speakers", "pci");
    sound.setDefault(Target::Source, "mic-int");
    sound.setDefault(Target::Sink, "spk-int");
  }
  ~DeviceChoiceTest() override {
    if (manager) sip.Clear(manager.get());
  }
  void add(Target side, const std::string& id, const std::string& name, const std::string& bus,
           const std::string& vendor = "", const std::string& product = "") {
    kst::platform::audio::AudioDevice d;
    d.identifier = id;
    d.name = name;
    d.bus = bus;
    d.vendorId = vendor;
    d.productId = product;
    sound.addDevice(side, d);
  }
  void addHeadset() {
    add(Target::Source, "hs-mic", "Headset Mic", "usb", "046d", "0a44");
    add(Target::Sink, "hs-spk", "Headset", "usb", "046d", "0a44");
  }
  void start(const std::vector<std::string>& features = {}, const std::string& configXml = "") {
    SipManagerSettings settings;
    settings.customConfigXml = configXml;
    manager = std::make_unique<tamberSipManager>(&sip, &results, &queue, settings);
    sip.Clear(manager.get());  // the start-up request: the lists are read directly
    for (const auto& feature : features) manager->meetingFeatures.set(feature);
    if (!configXml.empty()) manager->createConfigHandler();
    manager->postLocalDevices();
    drain(queue);
  }
  // The relabellings a result 5 on the queue carries (none without one), as "type|id|name".
  std::vector<std::string> relabelled() {
    std::vector<std::string> out;
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (msg.message_id != API_MSG_DEVICES_CHANGED) continue;
      auto* typed = dynamic_cast<talk_base::TypedMessageData<std::vector<ChangeDevInfo>>*>(payload.get());
      if (!typed) continue;
      for (const ChangeDevInfo& change : typed->data()) {
        EXPECT_EQ(change.action, 3);
        out.push_back(std::to_string(change.type) + "|" + change.guid + "|" + change.name);
      }
    }
    return out;
  }
  std::vector<std::uint32_t> drain(talk_base::Thread& thread) {
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (thread.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      delete msg.pdata;
    }
    return ids;
  }
  void choose(const std::string& micId, const std::string& speakerId) {
    LocalMediaInfo choice;
    choice.MicrophoneID = micId;
    choice.SpeakerID = speakerId;
    talk_base::Message msg;
    msg.phandler = manager.get();
    msg.message_id = MSG_SELECT_AUTOMATIC_MIC;
    msg.pdata = new talk_base::TypedMessageData<LocalMediaInfo>(choice);
    manager->OnMessage(&msg);
  }
  // Runs the SIP thread's due messages after `ms`; answers the ids it ran.
  std::vector<std::uint32_t> runAfter(int ms) {
    clock.advanceMs(ms);
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      if (msg.message_id == MSG_SELECT_AUTOMATIC_MIC) {
        lastPosted.reset(msg.pdata);
      } else {
        sip.Dispatch(&msg);
      }
    }
    return ids;
  }
  std::unique_ptr<talk_base::MessageData> lastPosted;
};

// Both on automatic with a USB headset listed after the built-in devices: the headset's
// microphone and speaker, and the built-in microphone's probe is called off.
TEST_F(DeviceChoiceTest, BothAutomaticTakeTheUsbHeadset) {
  addHeadset();
  start();
  choose("-1", "-1");
  const LocalMediaInfo& chosen = manager->deviceChoice();
  EXPECT_EQ(chosen.MicrophoneID, "hs-mic");
  EXPECT_EQ(chosen.SpeakerID, "hs-spk");
  EXPECT_EQ(chosen.MicrophoneSelection, 0);  // Auto
  EXPECT_EQ(chosen.SpeakerSelection, 1);     // Paired
  EXPECT_EQ(manager->selectedMicKey(), manager->selectedSpeakerKey());
  EXPECT_NE(manager->selectedMicKey(), "-3");
  const auto ran = runAfter(1000);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), MSG_PROBE_MIC_LEVEL), 0);
}

// Built-in devices only and a silent microphone: 20 readings and a decision, which posts the
// console defaults as a new choice.
TEST_F(DeviceChoiceTest, SilentBuiltInMicrophoneFallsBackToTheConsoleDevices) {
  start();
  choose("-1", "-1");
  EXPECT_EQ(manager->deviceChoice().MicrophoneID, "mic-int");
  EXPECT_EQ(manager->deviceChoice().SpeakerID, "spk-int");
  int probes = 0;
  for (int step = 0; step < 30 && !lastPosted; ++step) {
    const auto ran = runAfter(tamberSipManager::kProbeStepMs);
    probes += static_cast<int>(std::count(ran.begin(), ran.end(), MSG_PROBE_MIC_LEVEL));
  }
  EXPECT_EQ(probes, tamberSipManager::kProbeRounds + 1);
  auto* next = dynamic_cast<talk_base::TypedMessageData<LocalMediaInfo>*>(lastPosted.get());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->data().MicrophoneID, "mic-int");
  EXPECT_EQ(next->data().SpeakerID, "spk-int");
}

// One side chosen by the user: the headset's other device comes with it (Paired); a built-in
// device has no pair and the other side is automatic.
TEST_F(DeviceChoiceTest, ManualSideBringsItsHeadsetPartner) {
  addHeadset();
  start();
  struct Case {
    std::string mic, speaker, wantMic, wantSpeaker;
    std::int32_t micKind, speakerKind;
  };
  const std::vector<Case> cases = {
      {"-1", "hs-spk", "hs-mic", "hs-spk", 1, 2},
      {"hs-mic", "-1", "hs-mic", "hs-spk", 2, 1},
      {"-1", "spk-int", "hs-mic", "spk-int", 0, 2},
      {"mic-int", "-1", "mic-int", "spk-int", 2, 0},
      {"mic-int", "hs-spk", "mic-int", "hs-spk", 2, 2},
  };
  auto log = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  for (const Case& c : cases) {
    log->take();
    choose(c.mic, c.speaker);
    const LocalMediaInfo& chosen = manager->deviceChoice();
    // A manual side without a partner names its own hardware key as the one not matched.
    const std::string lines = log->take();
    if (c.micKind == 0) {
      EXPECT_NE(lines.find("No matching device found Using automatic mic " + manager->selectedSpeakerKey() + "\n"),
                std::string::npos);
    }
    if (c.speakerKind == 0) {
      EXPECT_NE(lines.find("No matching device found. Using automatic speaker " + manager->selectedMicKey() + "\n"),
                std::string::npos);
    }
    EXPECT_EQ(chosen.MicrophoneID, c.wantMic) << c.mic << "/" << c.speaker;
    EXPECT_EQ(chosen.SpeakerID, c.wantSpeaker) << c.mic << "/" << c.speaker;
    EXPECT_EQ(chosen.MicrophoneSelection, c.micKind) << c.mic << "/" << c.speaker;
    EXPECT_EQ(chosen.SpeakerSelection, c.speakerKind) << c.mic << "/" << c.speaker;
  }
  talk_base::testing::resetLogging();
}

// With "label_automatic_device" the lists' automatic entries take the names of the devices the
// automatic choice stands for, and the page hears of it only when a name changed.
TEST_F(DeviceChoiceTest, AutomaticEntriesAreLabelledWithTheChosenDevices) {
  addHeadset();
  // The sound devices the choice opens, so the call has a current choice to label.
  pjmedia_aud_subsys_init();
  AudioFeatures soundFeatures;
  ASSERT_EQ(pjmedia_aud_register_factory(pjmedia_webrtc_voe_factory(soundFeatures, nullptr)), PJ_SUCCESS);
  start({"label_automatic_device"});
  choose("-1", "-1");
  EXPECT_EQ(relabelled(), (std::vector<std::string>{"1|-1|Headset Mic", "2|-1|Headset"}));
  choose("-1", "-1");
  EXPECT_EQ(relabelled(), std::vector<std::string>{});
  // A manual built-in speaker: the automatic speaker entry names the automatic speaker,
  // the headset's, which has not changed.
  choose("-1", "spk-int");
  EXPECT_EQ(relabelled(), std::vector<std::string>{});

  sip.Clear(manager.get());
  start();
  choose("-1", "-1");
  EXPECT_EQ(relabelled(), std::vector<std::string>{});
  sip.Clear(manager.get());
  manager.reset();
  pjmedia_aud_subsys_shutdown();
}

// With "audio_device_auto_selection_blacklist" a default device whose configuration entry says
// "automatic" 0 gives way to the first listed device that is not excluded; when every device
// is excluded the default stays.
TEST_F(DeviceChoiceTest, ExcludedDefaultMicrophoneGivesWay) {
  add(Target::Source, "mic-2", "Second Mic", "pci", "10ec", "0257");
  add(Target::Source, "mic-3", "Third Mic", "pci", "10ec", "0299");
  const std::string excludeInternal =
      R"(<config><devices><device id="MIC:PCI:8086:A170"><property name="automatic" value="0"/></device>)"
      R"(<device id="MIC:PCI:10EC:0257"><property name="automatic" value="0"/></device></devices></config>)";
  const std::string excludeAll =
      R"(<config><devices><device id="MIC:PCI"><property name="automatic" value="0"/></device></devices></config>)";
  struct Row {
    const char* what;
    std::vector<std::string> features;
    std::string config;
    std::string wantMic;
  };
  const Row rows[] = {
      {"excluded default", {"audio_device_auto_selection_blacklist"}, excludeInternal, "mic-3"},
      {"feature off", {}, excludeInternal, "mic-int"},
      {"every device excluded", {"audio_device_auto_selection_blacklist"}, excludeAll, "mic-int"},
  };
  for (const Row& row : rows) {
    sound.removeDevice(Target::Source, "mic-int");
    add(Target::Source, "mic-int", "Internal Mic", "pci", "8086", "a170");
    sound.setDefault(Target::Source, "mic-int");
    if (manager) sip.Clear(manager.get());
    start(row.features, row.config);
    choose("-1", "-1");
    EXPECT_EQ(manager->deviceChoice().MicrophoneID, row.wantMic) << row.what;
    EXPECT_EQ(manager->deviceChoice().SpeakerID, "spk-int") << row.what;
  }
}

}  // namespace
}  // namespace kst_loft
