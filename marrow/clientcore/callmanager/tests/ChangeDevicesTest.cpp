// The page's device choice (message 84) on the SIP thread: the chosen microphone and speaker
// open as the sound device and the page gets the result (52) and its local stream (1).
#include <gtest/gtest.h>

#include <cstdio>

#include <pjsua.h>

#include "common/AudioFeatures.h"
#include "common/ksthelpers.h"
#include "kstplugin/sipmanager/ostrel_voe_dev.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/SipManagerMsg.h"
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

// The page's engine switch decides: with it off a choice is kept, not opened (nor by a call's
// start), and switching it on opens the kept choice.
TEST_F(ChangeDevicesTest, AChoiceWhileThePageHasTheEngineOffOpensOnlyOnceItIsOn) {
  getAudioFeatures().set(AudioFeature::EnableDisableAudioEngine, true);
  struct Reset {
    ~Reset() { getAudioFeatures().set(AudioFeature::EnableDisableAudioEngine, false); }
  } reset;
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  runSip();
  sip.Post(&manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(false));
  runSip();
  ASSERT_FALSE(manager.isAudioEngineEnabled());

  manager.postSelectAutomaticMic(choice("mic", "spk2"));
  runSip();
  EXPECT_EQ(result<LocalMediaInfo>(API_MSG_LOCAL_MEDIA_INFO).SpeakerID, "spk2");
  EXPECT_EQ(pjsua_snd_is_active(), 0);
  manager.startAudioDevices();  // what a call's start asks for
  EXPECT_EQ(pjsua_snd_is_active(), 0);

  sip.Post(&manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(true));
  runSip();
  ASSERT_EQ(pjsua_snd_is_active(), 1);
  int capture = -9, playback = -9;
  ASSERT_EQ(pjsua_get_snd_dev(&capture, &playback), PJ_SUCCESS);
  EXPECT_EQ(capture, manager.audioCaptureDeviceIndex());
  EXPECT_EQ(playback, manager.audioPlaybackDeviceIndex());
  EXPECT_GE(playback, 0);
  sip.Clear(&manager);
}

// A sound factory listing the voice library's devices, each under the library's identifier;
// its streams take every setting but a test sound, which the library cannot play.
struct LibraryDevices : pjmedia_aud_dev_factory {
  struct Device {
    std::string name, id;
    bool capture;
  };
  std::vector<Device> devices;
  static LibraryDevices* of(pjmedia_aud_dev_factory* f) { return static_cast<LibraryDevices*>(f); }
  struct Stream : pjmedia_aud_stream {
    pjmedia_aud_param param;
  };
  LibraryDevices() {
    static pjmedia_aud_stream_op streamOps = [] {
      pjmedia_aud_stream_op o;
      o.get_param = [](pjmedia_aud_stream* s, pjmedia_aud_param* p) {
        *p = static_cast<Stream*>(s)->param;
        return pj_status_t(PJ_SUCCESS);
      };
      o.get_cap = [](pjmedia_aud_stream*, unsigned, void*) { return pj_status_t(PJMEDIA_EAUD_INVCAP); };
      o.set_cap = [](pjmedia_aud_stream*, unsigned cap, const void* value) {
        return pj_status_t(cap == PJMEDIA_AUD_DEV_CAP_TEST_SOUND && value ? PJ_EUNKNOWN : PJ_SUCCESS);
      };
      o.start = [](pjmedia_aud_stream*) { return pj_status_t(PJ_SUCCESS); };
      o.stop = [](pjmedia_aud_stream*) { return pj_status_t(PJ_SUCCESS); };
      o.destroy = [](pjmedia_aud_stream* s) {
        delete static_cast<Stream*>(s);
        return pj_status_t(PJ_SUCCESS);
      };
      return o;
    }();
    static pjmedia_aud_dev_factory_op ops = [] {
      pjmedia_aud_dev_factory_op o;
      o.default_param = [](pjmedia_aud_dev_factory* f, unsigned i, pjmedia_aud_param* p) {
        if (i >= of(f)->devices.size()) return pj_status_t(PJMEDIA_EAUD_INVDEV);
        *p = pjmedia_aud_param{};
        p->rec_id = p->play_id = int(i);
        return pj_status_t(PJ_SUCCESS);
      };
      o.create_stream = [](pjmedia_aud_dev_factory*, const pjmedia_aud_param* p, void*, pjmedia_aud_stream** out) {
        auto* s = new Stream;
        s->op = &streamOps;
        s->param = *p;
        *out = s;
        return pj_status_t(PJ_SUCCESS);
      };
      o.init = [](pjmedia_aud_dev_factory*) { return PJ_SUCCESS; };
      o.destroy = [](pjmedia_aud_dev_factory*) { return PJ_SUCCESS; };
      o.get_dev_count = [](pjmedia_aud_dev_factory* f) { return unsigned(of(f)->devices.size()); };
      o.get_dev_info = [](pjmedia_aud_dev_factory* f, unsigned i, pjmedia_aud_dev_info* info) {
        if (i >= of(f)->devices.size()) return pj_status_t(PJMEDIA_EAUD_INVDEV);
        const Device& d = of(f)->devices[i];
        *info = pjmedia_aud_dev_info{};
        std::snprintf(info->name, sizeof info->name, "%s", d.name.c_str());
        std::snprintf(info->driver, sizeof info->driver, "%s", d.id.c_str());
        (d.capture ? info->input_count : info->output_count) = 1;
        return pj_status_t(PJ_SUCCESS);
      };
      return o;
    }();
    op = &ops;
  }
};

// Under the voice library's engine a page id is found by the library's identifier of it; an
// id the library cannot convert is not found.
TEST_F(ChangeDevicesTest, UnderTheVoiceLibraryTheChosenIdIsFoundByTheLibrarysIdentifier) {
  struct Manager : tamberSipManager {
    using tamberSipManager::tamberSipManager;
    void useVoiceLibrary() { audioEngineType_ = kVoiceLibraryEngine; }
  } manager(&sip, &results, &queue, SipManagerSettings{});
  runSip();
  std::string micId, spkId;
  ASSERT_TRUE(ostrel::guidToClsid(micId, "mic", &manager, true));
  ASSERT_TRUE(ostrel::guidToClsid(spkId, "spk", &manager, false));
  LibraryDevices library;
  library.devices = {{"spk", spkId, false}, {"mic", micId, true}};
  ASSERT_EQ(pjmedia_aud_register_factory(&library), PJ_SUCCESS);
  struct Unregister {
    LibraryDevices& library;
    ~Unregister() { pjmedia_aud_unregister_factory(&library); }
  } unregister{library};
  manager.useVoiceLibrary();
  int mic = -4, spk = -4, none = -4;
  EXPECT_TRUE(manager.FindAudioDeviceIdx("mic", "mic", "", mic, true));
  EXPECT_TRUE(manager.FindAudioDeviceIdx("spk", "spk", "", spk, false));
  EXPECT_FALSE(manager.FindAudioDeviceIdx("", "", "", none, true));
  pjmedia_aud_dev_info info;
  ASSERT_EQ(pjmedia_aud_dev_get_info(mic, &info), PJ_SUCCESS);
  EXPECT_EQ(info.driver, micId);
  ASSERT_EQ(pjmedia_aud_dev_get_info(spk, &info), PJ_SUCCESS);
  EXPECT_EQ(info.driver, spkId);
  EXPECT_EQ(none, -4);
  sip.Clear(&manager);
}

// A speaker test the sound device cannot play tells the page (result 11 with 23); the voice
// library's device answers so when its wave does not play.
TEST_F(ChangeDevicesTest, ASpeakerTestThatCannotPlayTellsThePage) {
  struct Manager : tamberSipManager {
    using tamberSipManager::tamberSipManager;
    void useVoiceLibrary() { audioEngineType_ = kVoiceLibraryEngine; }
  } manager(&sip, &results, &queue, SipManagerSettings{});
  runSip();
  std::string micId, spkId;
  ASSERT_TRUE(ostrel::guidToClsid(micId, "mic", &manager, true));
  ASSERT_TRUE(ostrel::guidToClsid(spkId, "spk", &manager, false));
  LibraryDevices library;
  library.devices = {{"mic", micId, true}, {"spk", spkId, false}};
  ASSERT_EQ(pjmedia_aud_register_factory(&library), PJ_SUCCESS);
  struct Unregister {
    LibraryDevices& library;
    ~Unregister() {
      pjsua_close_snd_dev();
      pjmedia_aud_unregister_factory(&library);
    }
  } unregister{library};
  manager.useVoiceLibrary();
  manager.postSelectAutomaticMic(choice("mic", "spk"));
  runSip();
  ASSERT_EQ(pjsua_snd_is_active(), 1);
  talk_base::Message drop;
  while (queue.Get(&drop, 0, false)) delete drop.pdata;
  sip.Post(&manager, MSG_SPEAKER_TEST);
  runSip();
  EXPECT_EQ(result<std::int32_t>(API_MSG_SPEAKER_CHECK), 23);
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
