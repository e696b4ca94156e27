// The page's device choice (message 84) on the SIP thread: the chosen microphone and speaker
// open as the sound device and the page gets the result (52) and its local stream (1).
#include <gtest/gtest.h>

#include <pjsua.h>

#include "common/ksthelpers.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeMediaDevices.h"
#include "sipstack/voe_dev/webrtc_voe_internal.h"
#include "BuildPath.h"

namespace kst_loft {
namespace {

using kst::platform::audio::AudioDevice;
using kst::platform::audio::FakeAudioService;
using kst::platform::audio::Target;

class Results : public talk_base::MessageHandler {
 public:
  void OnMessage(talk_base::Message*) override {}
};

class ChangeDevicesTest : public ::testing::Test {
 protected:
  FakeAudioService sound{kst::platform::clock()};
  kst::platform::FakeMediaDevices devices;
  talk_base::Thread sip, queue;
  Results results;

  void SetUp() override {
    for (const char* id : {"mic", "spk", "spk2"}) {
      AudioDevice d;
      d.identifier = d.name = id;
      d.volume = 255;
      sound.addDevice(std::string(id) == "mic" ? Target::Source : Target::Sink, d);
    }
    sound.setDefault(Target::Source, "mic");
    sound.setDefault(Target::Sink, "spk");
    devices.set({{"mic", "mic", "", false}}, {{"spk", "spk", "", true}, {"spk2", "spk2", "", false}}, {});
  }
  void runSip() {
    talk_base::Message msg;
    while (sip.Get(&msg, 0, false)) sip.Dispatch(&msg);
  }
  // The next result of the id, skipping others.
  template <class T>
  T result(std::uint32_t id) {
    talk_base::Message msg;
    while (queue.Get(&msg, 0, false)) {
      std::unique_ptr<talk_base::MessageData> payload(msg.pdata);
      if (msg.message_id != id) continue;
      auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(payload.get());
      EXPECT_NE(typed, nullptr);
      return typed ? typed->data() : T{};
    }
    ADD_FAILURE() << "no result " << id;
    return T{};
  }
  static LocalMediaInfo choice(const std::string& mic, const std::string& spk) {
    LocalMediaInfo c;
    c.Microphone = c.MicrophoneID = mic;
    c.Speaker = c.SpeakerID = spk;
    return c;
  }
};

TEST_F(ChangeDevicesTest, TheChoiceOpensTheSoundDeviceAndTheUnknownOneGetsNoLocalStream) {
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  runSip();
  ASSERT_EQ(manager.audioEngineType(), 1);  // "webrtc_voe audio" registered at start-up

  manager.postSelectAutomaticMic(choice("mic", "spk"));
  runSip();
  const LocalMediaInfo opened = result<LocalMediaInfo>(API_MSG_LOCAL_MEDIA_INFO);
  EXPECT_EQ(opened.MicrophoneID, "mic");
  EXPECT_EQ(opened.SpeakerID, "spk");
  const CreateLocalStreams stream = result<CreateLocalStreams>(API_MSG_CREATE_LOCAL_STREAM);
  EXPECT_EQ(stream.first, 1);
  EXPECT_EQ(pjsua_snd_is_active(), 1);
  pjmedia_aud_stream* open = pjsua_get_snd_stream();

  // Another speaker switches the open stream in place.
  manager.postSelectAutomaticMic(choice("mic", "spk2"));
  runSip();
  EXPECT_EQ(result<LocalMediaInfo>(API_MSG_LOCAL_MEDIA_INFO).SpeakerID, "spk2");
  EXPECT_EQ(result<CreateLocalStreams>(API_MSG_CREATE_LOCAL_STREAM).first, 1);
  EXPECT_EQ(pjsua_get_snd_stream(), open);

  // A microphone no list holds: the stored microphone is cleared and the page hears failure.
  manager.postSelectAutomaticMic(choice("nomic", "spk"));
  runSip();
  const LocalMediaInfo partial = result<LocalMediaInfo>(API_MSG_LOCAL_MEDIA_INFO);
  EXPECT_EQ(partial.MicrophoneID, "");
  EXPECT_EQ(partial.SpeakerID, "spk");
  EXPECT_EQ(result<CreateLocalStreams>(API_MSG_CREATE_LOCAL_STREAM).first, 0);
  EXPECT_EQ(manager.audioCaptureDeviceIndex(), -4);
}

// A device change stops the device checks and polls and, once the sound device is open again,
// starts the device-working check afresh: one check pending, the polls' budgets cleared.
TEST_F(ChangeDevicesTest, OpeningTheSoundDeviceRestartsTheDeviceCheck) {
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  runSip();
  auto pendingChecks = [&] {
    talk_base::MessageList removed;
    sip.Clear(&manager, MSG_CHECK_AUDIO_DEVICES, &removed);
    for (auto& msg : removed) {
      delete msg.pdata;
      sip.PostDelayed(tamberSipManager::kDeviceCheckPeriodMs, &manager, MSG_CHECK_AUDIO_DEVICES);
    }
    return removed.size();
  };
  EXPECT_EQ(pendingChecks(), 0u);
  manager.postSelectAutomaticMic(choice("mic", "spk"));
  runSip();
  EXPECT_EQ(pendingChecks(), 1u);
  manager.speakerLevelCountdown = tamberSipManager::kMeasurementBudgetMs;
  manager.micLevelCountdown = tamberSipManager::kMeasurementBudgetMs;
  manager.postSelectAutomaticMic(choice("mic", "spk2"));
  runSip();
  EXPECT_EQ(pendingChecks(), 1u);
  EXPECT_EQ(manager.speakerLevelCountdown.load(), 0);
  EXPECT_EQ(manager.micLevelCountdown.load(), 0);
  // The same choice again changes nothing and leaves the polls running.
  manager.speakerLevelCountdown = tamberSipManager::kMeasurementBudgetMs;
  manager.postSelectAutomaticMic(choice("mic", "spk2"));
  runSip();
  EXPECT_EQ(manager.speakerLevelCountdown.load(), tamberSipManager::kMeasurementBudgetMs);
  sip.Clear(&manager);
}

// The speaker test plays the sound the build put in the plug-in's config/ folder on the open
// speaker until message 82, posted 4000 ms later; a second request during the test does
// nothing, and another speaker restarts it there.
TEST_F(ChangeDevicesTest, SpeakerTestPlaysTheBuiltSoundUntilStopped) {
  KST::setPluginPath(kst::testing::BuildPath(KST_BUILD_DIR) + "/libnpkstplugin.so");
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  runSip();
  manager.postSelectAutomaticMic(choice("mic", "spk"));
  runSip();
  ASSERT_EQ(pjsua_snd_is_active(), 1);
  auto playing = [] {
    auto* stream = reinterpret_cast<webrtc_voe_stream*>(pjsua_get_snd_stream());
    return stream && stream->factory->file->IsPlayingFileLocally(stream->channel) == 1;
  };
  auto pendingStops = [&] {
    talk_base::MessageList removed;
    sip.Clear(&manager, MSG_SET_SOUND_SETTING, &removed);
    for (std::size_t i = 0; i < removed.size(); ++i)
      sip.PostDelayed(tamberSipManager::kSpeakerTestMs, &manager, MSG_SET_SOUND_SETTING);
    return removed.size();
  };
  auto deliver = [&](std::uint32_t id) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    manager.OnMessage(&msg);
  };

  deliver(MSG_SPEAKER_TEST);
  EXPECT_TRUE(manager.speakerTestRunning());
  EXPECT_TRUE(playing());
  EXPECT_EQ(pendingStops(), 1u);
  deliver(MSG_SPEAKER_TEST);
  EXPECT_EQ(pendingStops(), 1u);

  manager.postSelectAutomaticMic(choice("mic", "spk2"));
  runSip();
  EXPECT_TRUE(manager.speakerTestRunning());
  EXPECT_TRUE(playing());
  EXPECT_EQ(pendingStops(), 1u);

  deliver(MSG_SET_SOUND_SETTING);
  EXPECT_FALSE(manager.speakerTestRunning());
  EXPECT_FALSE(playing());
  sip.Clear(&manager);
  KST::setPluginPath("");
}

}  // namespace
}  // namespace kst_loft
