// The platform's audio messages on the call manager: table rows, device arrivals and removals,
// the device-working check, the volume report and the audio engine switch.
#include <gtest/gtest.h>

#include <algorithm>

#include <pj/log.h>
#include <pjmedia/sdp.h>

#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/MediaDirectionWords.h"
#include "marrow/clientcore/callmanager/OstrelError.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VoiceEngineObservers.h"
#include "platform/audio/FakeAudioService.h"
#include "platform/fake/FakeMediaDevices.h"
#include "sipstack/pjmedia/tests/test_support.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

using kst::platform::audio::Target;

struct Results : talk_base::MessageHandler {
  void OnMessage(talk_base::Message*) override {}
};

// A payload that counts its deletions.
struct Counted : talk_base::TypedMessageData<std::int32_t> {
  Counted(std::int32_t value, int& deletions) : TypedMessageData<std::int32_t>(value), deletions(deletions) {}
  ~Counted() override { ++deletions; }
  int& deletions;
};

class AudioMessagesTest : public ::testing::Test {
 protected:
  kst::platform::audio::FakeAudioService sound{kst::platform::clock()};
  kst::platform::FakeMediaDevices devices;
  talk_base::Thread sip, queue;
  Results results;
  std::shared_ptr<talk_base::testing::CapturedText> log = std::make_shared<talk_base::testing::CapturedText>();

  AudioMessagesTest() {
    add(Target::Source, "mic-1", "Built-in Mic", "pci");
    add(Target::Sink, "spk-1", "Speakers", "pci");
    sound.setDefault(Target::Sink, "spk-1");
    sound.setDefault(Target::Source, "mic-1");
    talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(log), talk_base::LS_INFO);
  }
  ~AudioMessagesTest() override {
    talk_base::testing::resetLogging();
    getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, false);
    getAudioFeatures().set(AudioFeature::EnableDisableAudioEngine, false);
  }
  void add(Target side, const std::string& id, const std::string& name, const std::string& bus) {
    kst::platform::audio::AudioDevice d;
    d.identifier = id;
    d.name = name;
    d.bus = bus;
    sound.addDevice(side, d);
  }
  void deliver(tamberSipManager& manager, std::uint32_t id, talk_base::MessageData* payload = nullptr) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = payload;
    manager.OnMessage(&msg);
  }
  // Ids due now on a thread, payloads dropped; `kept` takes the payload of the id asked for.
  std::vector<std::uint32_t> due(talk_base::Thread& thread, std::uint32_t keepId = 0,
                                 std::unique_ptr<talk_base::MessageData>* kept = nullptr) {
    std::vector<std::uint32_t> ids;
    talk_base::Message msg;
    while (thread.Get(&msg, 0, false)) {
      ids.push_back(msg.message_id);
      if (kept && msg.message_id == keepId) kept->reset(msg.pdata);
      else delete msg.pdata;
    }
    return ids;
  }
  void startUp(tamberSipManager& manager) {
    talk_base::Message init;
    ASSERT_TRUE(sip.Get(&init, 0, false));
    sip.Dispatch(&init);
    due(queue);
  }
  std::vector<ChangeDevInfo> changeResult() {
    std::unique_ptr<talk_base::MessageData> payload;
    const auto ids = due(queue, API_MSG_DEVICES_CHANGED, &payload);
    auto* typed = dynamic_cast<talk_base::TypedMessageData<std::vector<ChangeDevInfo>>*>(payload.get());
    return typed ? typed->data() : std::vector<ChangeDevInfo>{};
  }
};

// Rows that only log, do nothing or hand on: every payload goes with its message.
TEST_F(AudioMessagesTest, TableRowsActAsListedAndFreeTheirPayloads) {
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  due(sip);
  struct Row {
    std::uint32_t id;
    std::int32_t value;
    std::vector<std::uint32_t> sipPosts;
    std::string line;
  };
  const std::vector<Row> rows = {
      {MSG_SET_AUDIO_OPTIONS, 1, {}, "*** Unimplemented switch case ***MSG_SET_AUDIO_OPTIONS"},
      {MSG_RESET_DRIVER, 0, {}, ""},
      {MSG_RESET_DRIVER, 3, {}, ""},
      {MSG_RESET_DRIVER, 1, {MSG_SET_AUDIO_SETTINGS}, ""},
      {MSG_RESET_DRIVER, 2, {MSG_SET_AUDIO_SETTINGS}, ""},
      {MSG_SEND_OSTREL_ERROR, 2, {}, ""},  // no call to carry it
      {MSG_OSTREL_DO_CALLBACKS, 0, {}, ""},
      {MSG_SPEAKING_WHILE_MUTED_TICK, 1, {}, ""},
      {92, 0, {}, ""},
      {MSG_SEND_OSTREL_ERROR + 1, 0, {}, ""},
  };
  for (const Row& row : rows) {
    int deletions = 0;
    log->take();
    std::unique_ptr<talk_base::MessageData> settings;
    deliver(manager, row.id, new Counted(row.value, deletions));
    EXPECT_EQ(deletions, 1) << row.id;
    EXPECT_EQ(due(sip, MSG_SET_AUDIO_SETTINGS, &settings), row.sipPosts) << row.id << " " << row.value;
    if (settings) {
      auto* map = dynamic_cast<talk_base::TypedMessageData<std::map<std::string, std::int32_t>>*>(settings.get());
      ASSERT_NE(map, nullptr);
      EXPECT_EQ(map->data(), (std::map<std::string, std::int32_t>{{"reset_driver", 1}}));
    }
    EXPECT_TRUE(due(queue).empty()) << row.id;
    EXPECT_NE(log->take().find(row.line), std::string::npos) << row.id;
  }
}

// In queue mode a driver reset's settings wait in the media-event queue and reach the SIP
// thread with its next drain.
TEST_F(AudioMessagesTest, DriverResetSettingsGoThroughTheQueueInQueueMode) {
  getAudioFeatures().set(AudioFeature::UseLockFreeQueue, true);
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  due(sip);
  deliver(manager, MSG_RESET_DRIVER, new talk_base::TypedMessageData<std::int32_t>(1));
  const std::vector<std::uint32_t> direct = due(sip);
  deliver(manager, MSG_DRAIN_MEDIA_EVENTS);
  std::unique_ptr<talk_base::MessageData> settings;
  const std::vector<std::uint32_t> drained = due(sip, MSG_SET_AUDIO_SETTINGS, &settings);
  getAudioFeatures().set(AudioFeature::UseLockFreeQueue, false);
  EXPECT_TRUE(direct.empty());
  EXPECT_EQ(std::count(drained.begin(), drained.end(), MSG_SET_AUDIO_SETTINGS), 1);
  auto* map = dynamic_cast<talk_base::TypedMessageData<std::map<std::string, std::int32_t>>*>(settings.get());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->data(), (std::map<std::string, std::int32_t>{{"reset_driver", 1}}));
}

TEST_F(AudioMessagesTest, VoiceLibraryErrorsCarryTheirTexts) {
  EXPECT_EQ(ostrelErrorInfoText(2), "ostrel_error error_code= '2' error_msg='UnexpectedSdpResponse'");
  for (auto [code, text] : std::vector<std::pair<int, std::string>>{
           {1, "DllNotLoaded"}, {2, "UnexpectedSdpResponse"}, {7, "unknownError"}, {0, "unknownError"}}) {
    EXPECT_EQ(ostrelErrorText(code), text) << code;
  }
  // Without the library beside the plug-in the engine is refused and the service is told.
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  due(sip);
  std::unique_ptr<talk_base::MessageData> error;
  EXPECT_FALSE(manager.platformIsOstrelSupported());
  EXPECT_EQ(due(sip, MSG_SEND_OSTREL_ERROR, &error), std::vector<std::uint32_t>{MSG_SEND_OSTREL_ERROR});
  auto* code = dynamic_cast<talk_base::TypedMessageData<std::int32_t>*>(error.get());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->data(), OSTREL_DLL_NOT_LOADED);
  EXPECT_NE(log->take().find("Ostrel DLL is not loaded. Not enabling ostrel audio."), std::string::npos);
}

TEST_F(AudioMessagesTest, AnswerWithoutTheVoiceLibraryCodecFallsBack) {
  auto answer = [](std::vector<std::string> formats) {
    pjmedia_sdp_session sdp;
    pjmedia_sdp_media audio;
    audio.desc.media = "audio";
    audio.desc.fmt = std::move(formats);
    sdp.media.push_back(audio);
    return sdp;
  };
  EXPECT_TRUE(tamberSipManager::answerCarriesVoiceLibraryCodec(answer({"120", "121", "0"})));
  EXPECT_FALSE(tamberSipManager::answerCarriesVoiceLibraryCodec(answer({"120", "0", "8"})));
  EXPECT_FALSE(tamberSipManager::answerCarriesVoiceLibraryCodec(pjmedia_sdp_session{}));
}

// An arrival is found once in the lists and reported; a change the lists do not show yet is
// retried once, then given up; a removed microphone is reported, a removed speaker is not; the
// automatic entry is never taken for a device.
std::string* stackLog = nullptr;

TEST_F(AudioMessagesTest, DeviceChangesAreFoundOrRetriedOnce) {
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  startUp(manager);
  add(Target::Sink, "spk-9", "Dock", "usb");
  log->take();  // what the start-up listed
  std::string listedEntries;
  stackLog = &listedEntries;
  const int level = pj_log_get_level();
  const pj_log_func writer = pj_log_get_log_func();
  pj_log_set_level(4);
  pj_log_set_log_func([](int, const char* data, int length) { stackLog->append(data, length); });
  struct Restore {
    int level;
    pj_log_func writer;
    ~Restore() {
      pj_log_set_log_func(writer);
      pj_log_set_level(level);
      stackLog = nullptr;
    }
  } restore{level, writer};
  deliver(manager, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(true));
  // The lists read afresh are logged as the start-up logs them: a heading, then each entry.
  const std::string listed = log->take();
  for (const char* heading : {"Audio capture Devices: ", "Audio playout Devices: ", "Video capture Devices: "})
    EXPECT_NE(listed.find(heading), std::string::npos) << heading << listed;
  EXPECT_NE(listedEntries.find(": Dock Id: spk-9 source: "), std::string::npos) << listedEntries;
  EXPECT_NE(listedEntries.find(": Built-in Mic Id: mic-1 source: "), std::string::npos) << listedEntries;
  const std::vector<ChangeDevInfo> added = changeResult();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].type, 2);
  EXPECT_EQ(added[0].action, 1);
  EXPECT_EQ(added[0].guid, "spk-9");
  EXPECT_EQ(added[0].name, "Dock");

  // The second pass finds nothing new: one retry, then the give-up line.
  deliver(manager, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(true));
  EXPECT_NE(log->take().find("No new added devices found.Retrying once."), std::string::npos);
  deliver(manager, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(false));
  EXPECT_NE(log->take().find("No new added devices found.\n"), std::string::npos);
  EXPECT_TRUE(changeResult().empty());

  sound.removeDevice(Target::Sink, "spk-9");
  deliver(manager, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(true));
  EXPECT_NE(log->take().find("No device is removed.Retrying once."), std::string::npos);
  sound.removeDevice(Target::Source, "mic-1");
  listedEntries.clear();
  deliver(manager, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(false));
  const std::string relisted = log->take();
  EXPECT_NE(relisted.find("Audio capture Devices: "), std::string::npos) << relisted;
  EXPECT_EQ(listedEntries.find("Id: mic-1 "), std::string::npos) << listedEntries;
  const std::vector<ChangeDevInfo> removed = changeResult();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].type, 1);
  EXPECT_EQ(removed[0].action, 2);
  EXPECT_EQ(removed[0].guid, "mic-1");
  // The automatic entry leaves with the last microphone and returns with the next one, and is
  // never reported as a device.
  add(Target::Source, "mic-2", "USB Mic", "usb");
  deliver(manager, MSG_DEVICES_CHANGED, new talk_base::TypedMessageData<bool>(false));
  const std::vector<ChangeDevInfo> back = changeResult();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].guid, "mic-2");
  sip.Clear(&manager);
}

// The check runs 15 ticks after the audio starts on the levels the polls left: a silent,
// unmuted microphone gives result 13 once; a muted one never does.
TEST_F(AudioMessagesTest, SilentMicrophoneIsReportedOnceUnlessMuted) {
  for (bool muted : {false, true}) {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    due(sip);
    manager.lastMicLevel = 0;
    manager.keptMicMute = muted;
    manager.startDevicePolling();
    std::vector<std::uint32_t> results;
    for (int tick = 0; tick < 2 * tamberSipManager::kDeviceCheckTicks + 2; ++tick) {
      manager.checkAudioDevicesWorking();
      for (std::uint32_t id : due(queue)) results.push_back(id);
      if (tick == tamberSipManager::kDeviceCheckTicks - 1) manager.lastMicLevel = 5;
    }
    EXPECT_EQ(results, muted ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{API_MSG_MIC_NOT_WORKING})
        << muted;
    sip.Clear(&manager);
  }
}

// Message 79 keeps the record and asks for one report; with the voice-library engine the
// report reads the device manager and scales to 0-255.
TEST_F(AudioMessagesTest, VolumeStatisticsAreReportedScaled) {
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  due(sip);
  cricket::VolumeStats stats;
  stats.system_volume = 0.5f;
  deliver(manager, MSG_VOLUME_STATS_CHANGED, new talk_base::TypedMessageData<cricket::VolumeStats>(stats));
  EXPECT_EQ(manager.volumeStats().system_volume, 0.5f);
  EXPECT_EQ(due(sip), std::vector<std::uint32_t>{MSG_GET_VOLUME_STATS});

  // Without the voice-library engine the sound device is read for the line alone: with no
  // device open every read fails, shows -1 and leaves the cached values.
  log->take();
  deliver(manager, MSG_GET_VOLUME_STATS);
  EXPECT_NE(log->take().find("Speaker volume = -1, Speaker mute state = -1, Session volume = -1, Session mute state "
                             "= -1, Mic volume = -1, Mic mute state = -1"),
            std::string::npos);
  EXPECT_EQ(manager.keptSpeakerVolume.load(), 255);
  EXPECT_EQ(manager.keptMicVolume.load(), 255);

  manager.meetingFeatures.set("ostrel_client_win");
  sound.changeVolume(Target::Sink, "spk-1", 255);
  sound.changeVolume(Target::Source, "mic-1", 128);
  sound.changeMute(Target::Source, "mic-1", true);
  log->take();
  deliver(manager, MSG_GET_VOLUME_STATS);
  const std::string line = log->take();
  EXPECT_NE(line.find("Speaker volume = 255, Speaker mute state = 0"), std::string::npos) << line;
  EXPECT_NE(line.find("Mic volume = 128, Mic mute state = 1"), std::string::npos) << line;
  sip.Clear(&manager);
}

// A speaker's mute and volume by id: "-1" is the default one; an id no speaker has is a failure
// and leaves the caller's value alone.
TEST_F(AudioMessagesTest, SpeakerEndpointReadsByIdAndFailForUnknownIds) {
  add(Target::Sink, "spk-2", "Headset", "usb");
  sound.changeVolume(Target::Sink, "spk-1", 51);
  sound.changeVolume(Target::Sink, "spk-2", 255);
  sound.changeMute(Target::Sink, "spk-2", true);
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  struct Row {
    std::string id;
    std::int32_t answer;
    bool mute;
    float volume;
  };
  for (const Row& row : {Row{"-1", 0, false, 0.2f}, Row{"spk-2", 0, true, 1.0f}, Row{"spk-3", -1, false, -2.0f},
                         Row{"", -1, false, -2.0f}, Row{"mic-1", -1, false, -2.0f}}) {
    bool mute = false;
    float volume = -2.0f;
    EXPECT_EQ(manager.readAudioEndpoints(row.id, &mute), row.answer) << row.id;
    EXPECT_EQ(manager.readAudioEndpoints2(row.id, &volume), row.answer) << row.id;
    EXPECT_EQ(mute, row.mute) << row.id;
    EXPECT_FLOAT_EQ(volume, row.volume) << row.id;
  }
  EXPECT_NE(log->take().find("No audio endpoint with the id spk-3"), std::string::npos);
  sip.Clear(&manager);
}

// The endpoint features at construction: the first statistics through the listener's thread,
// and the ducking opt-out, which needs the listener.
TEST_F(AudioMessagesTest, ConstructionReadsStatisticsAndOptsOutOfDucking) {
  getAudioFeatures().set(AudioFeature::WinCoreAudioImprovementsPhase2, true);
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    EXPECT_NE(log->take().find("Audio listener pointer is null, not able set ducking preference"), std::string::npos);
    sip.Clear(&manager);
  }
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotifyImprovement, true);
  sound.changeVolume(Target::Sink, "spk-1", 51);
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    const std::string lines = log->take();
    EXPECT_NE(lines.find("Core Audio: DisableDucking"), std::string::npos);
    EXPECT_EQ(lines.find("Not able to get the initial volume stats"), std::string::npos);
    EXPECT_FLOAT_EQ(manager.volumeStats().system_volume, 0.2f);
    sip.Clear(&manager);
  }
  getAudioFeatures().set(AudioFeature::WinCoreAudioImprovementsPhase2, false);
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotifyImprovement, false);
  // Without the listener's opt-out the construction opts each active speaker out itself.
  {
    tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
    const std::string lines = log->take();
    EXPECT_NE(lines.find("Ducking preference disabled with hr 0"), std::string::npos) << lines;
    EXPECT_NE(lines.find("tamberSipManager construction complete"), std::string::npos) << lines;
    sip.Clear(&manager);
  }
}

// The stream's start selects the chosen devices' endpoints, so the statistics describe them
// rather than the default devices; without the synchronous change the warning says the first
// figures may still be the old devices'.
TEST_F(AudioMessagesTest, StatisticsDescribeTheChosenEndpointsOnceSelected) {
  add(Target::Sink, "spk-2", "Headset", "usb");
  add(Target::Source, "mic-2", "Headset Mic", "usb");
  sound.changeVolume(Target::Sink, "spk-1", 51);
  sound.changeVolume(Target::Sink, "spk-2", 204);
  sound.changeVolume(Target::Source, "mic-1", 255);
  sound.changeVolume(Target::Source, "mic-2", 102);
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotifyImprovement, true);
  struct Reset {
    ~Reset() { getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotifyImprovement, false); }
  } reset;
  struct Manager : tamberSipManager {
    using tamberSipManager::tamberSipManager;
    void choose(const std::string& mic, const std::string& speaker) {
      currentDevices_.MicrophoneID = mic;
      currentDevices_.SpeakerID = speaker;
    }
  } manager(&sip, &results, &queue, SipManagerSettings{});
  ASSERT_TRUE(manager.getVolumeStats());
  EXPECT_FLOAT_EQ(manager.volumeStats().system_volume, 0.2f);
  manager.choose("mic-2", "spk-2");
  log->take();
  manager.applySelectedDeviceGuids();
  ASSERT_TRUE(manager.getVolumeStats());
  EXPECT_FLOAT_EQ(manager.volumeStats().system_volume, 0.8f);
  EXPECT_FLOAT_EQ(manager.volumeStats().mic_volume, 0.4f);
  EXPECT_EQ(log->take().find("Error while setting guid"), std::string::npos);

  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotifyImprovement, false);
  manager.choose("mic-1", "spk-1");
  manager.applySelectedDeviceGuids();
  EXPECT_NE(log->take().find("Core audio synchronous device change is not enabled. The initials device volumes "
                             "retrieved might be incorrect"),
            std::string::npos);
  sip.Clear(&manager);
}

// The DSP statistics carry the volumes of the devices in use: the device manager's cached
// record under the endpoint listener, else the selected speaker's endpoint (scaled to 0-255,
// truncated); what neither gives stays as the engine delivered it.
TEST_F(AudioMessagesTest, StatisticsVolumesComeFromTheCachedRecordOrTheSelectedEndpoint) {
  add(Target::Sink, "spk-2", "Headset", "usb");
  sound.changeVolume(Target::Sink, "spk-1", 51);
  sound.changeVolume(Target::Sink, "spk-2", 204);
  sound.changeMute(Target::Sink, "spk-2", true);
  sound.changeVolume(Target::Source, "mic-1", 102);
  getAudioFeatures().set(AudioFeature::WinCoreAudioDevNotify2, true);
  struct Manager : tamberSipManager {
    using tamberSipManager::tamberSipManager;
    void selectSpeaker(const std::string& id) {
      std::lock_guard<std::mutex> lock(selectedLock_);
      selectedSpeakerId_ = id;
    }
  } manager(&sip, &results, &queue, SipManagerSettings{});
  AudioFeatures features;
  features.set(AudioFeature::EnablePostForAudioCallbackMessages, true);
  features.set(AudioFeature::WinCoreAudioDevNotify2, true);
  int stream = 0;
  KSTVoEAudioStatsCallback stats(&stream, &manager, nullptr, nullptr, 0, nullptr, &features);
  webrtc::AudioDspMetrics cached{};
  stats.onStats(&cached);
  EXPECT_FLOAT_EQ(cached.words[23].f, 51.0f);   // the default speaker's 20 %
  EXPECT_FLOAT_EQ(cached.words[22].f, 0.0f);
  EXPECT_FLOAT_EQ(cached.words[25].f, 102.0f);  // the microphone's 40 %

  features.set(AudioFeature::WinCoreAudioDevNotify2, false);
  manager.selectSpeaker("spk-2");
  webrtc::AudioDspMetrics endpoint{};
  endpoint.words[25].f = 7.0f;
  stats.onStats(&endpoint);
  EXPECT_FLOAT_EQ(endpoint.words[23].f, 204.0f);
  EXPECT_FLOAT_EQ(endpoint.words[22].f, 1.0f);
  EXPECT_FLOAT_EQ(endpoint.words[25].f, 7.0f);  // no engine here: left as delivered
  sip.Clear(&manager);
}

TEST_F(AudioMessagesTest, AudioEngineSwitchFollowsTheFeatureAndTheState) {
  tamberSipManager manager(&sip, &results, &queue, SipManagerSettings{});
  due(sip);
  deliver(manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(false));
  EXPECT_NE(log->take().find("Ignoring enableAudioEngine() call.\"enable_disable_audio_engine\" feature is disabled."),
            std::string::npos);
  EXPECT_TRUE(manager.isAudioEngineEnabled());

  getAudioFeatures().set(AudioFeature::EnableDisableAudioEngine, true);
  deliver(manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(true));
  EXPECT_NE(log->take().find("Audio Engine already enabled"), std::string::npos);
  // Disabling turns the audio line inactive first.
  deliver(manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(false));
  EXPECT_NE(log->take().find("Setting audio direction to inactive"), std::string::npos);
  EXPECT_EQ(manager.audioDirection(), "inactive");
  EXPECT_FALSE(manager.isAudioEngineEnabled());
  deliver(manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(true));
  EXPECT_NE(log->take().find("Enabled Audio Engine"), std::string::npos);
  EXPECT_TRUE(manager.isAudioEngineEnabled());
}

// The page switches the engine off while the call's offer exchange is still open: no dialog
// takes the state INFO yet, and the answer that ends the exchange brings back the word the
// far end answered ("sendrecv"), which the media update asks to turn inactive again.
TEST_F(AudioMessagesTest, EngineSwitchedOffDuringTheOfferExchangeStaysInactiveAndIsReported) {
  struct Manager : tamberSipManager {
    using tamberSipManager::sendOwedEngineState;
    using tamberSipManager::setPlacedCallId;
    using tamberSipManager::tamberSipManager;
  } manager(&sip, &results, &queue, SipManagerSettings{});
  due(sip);
  getAudioFeatures().set(AudioFeature::EnableDisableAudioEngine, true);
  media_test::LogRecorder pjLog;
  manager.setPlacedCallId(0);  // placed, no dialog yet
  const char* refused = "Sipua failed to send sent INFO (sysinfo) audio_engine_state value='disabled'";

  deliver(manager, MSG_ENABLE_AUDIO_ENGINE, new talk_base::TypedMessageData<bool>(false));
  EXPECT_EQ(manager.audioDirection(), "inactive");
  EXPECT_EQ(pjLog.count(refused), 1u);

  // What the media update does with the answer: the negotiated words become the current
  // ones and the wanted ones are asked for again.
  const SipManager::DirectionWords wanted = manager.directions();
  SipManager::DirectionWords negotiated = wanted;
  negotiated.audio = "sendrecv";
  manager.setDirections(negotiated);
  deliver(manager, MSG_CALL_MEDIA_DIRECTION,
          new talk_base::TypedMessageData<MediaStreamsDirection>(
              {false, false, sends(wanted.video), receives(wanted.video), wanted.content == "inactive"}));
  EXPECT_EQ(manager.audioDirection(), "inactive");
  EXPECT_EQ(pjLog.count("Ignoring invalid audio direction change"), 0u);
  // The page asking for audio while the engine is off is still refused.
  deliver(manager, MSG_CALL_MEDIA_DIRECTION,
          new talk_base::TypedMessageData<MediaStreamsDirection>({true, true, false, false, true}));
  EXPECT_EQ(manager.audioDirection(), "inactive");
  EXPECT_EQ(pjLog.count("Ignoring invalid audio direction change from inactive to sendrecv"), 1u);

  // The refused INFO is tried again with the next media update.
  manager.sendOwedEngineState();
  EXPECT_EQ(pjLog.count(refused), 2u);
}

}  // namespace
}  // namespace kst_loft
