/*
 * Exercises the call manager mainly through the messages it posts to its SIP thread. In the main
 * fixture that thread is never started, so posts stay queued: next() takes one out and payloadOf()
 * unpacks and frees it. Other tests give the manager no thread at all and look at the state it
 * keeps, and one starts the loop to see the exit message end it. The rest cover engine trace
 * forwarding, the bandwidth JSON, name tables and building the configuration from file and page
 * text. Log writers and trace filters are process-wide, so a test that replaces them must put them
 * back.
 */
#include "marrow/clientcore/callmanager/SipManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "audio/voice_engine/include/voe_base.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "pj/log.h"
#include "talk/base/logging.h"
#include "talk/tests/LogCapture.h"

namespace kst_loft {
namespace {

// A call manager that takes every post, so that the posts' ids and payloads show also for
// requests whose handlers are not built (the real one refuses those).
class TakesEveryPost : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  bool handles(std::uint32_t) const override { return true; }
};

// The SIP thread is not started: posts stay queued so the test can read them.
class SipManagerTest : public ::testing::Test {
 protected:
  talk_base::Thread sip;
  // Built after sip, which it posts to, and destroyed before it. The result handler and its queue
  // are null because no handler runs in these tests.
  TakesEveryPost manager{&sip, nullptr, nullptr, SipManagerSettings{}};

  // The start-up request the call manager posts to itself is not under test here.
  void SetUp() override { EXPECT_EQ(next().message_id, MSG_INIT_SIP); }

  // Takes the oldest post without waiting, so a missing post fails at once instead of hanging the
  // test. A payload in the returned message belongs to the caller.
  talk_base::Message next() {
    talk_base::Message msg;
    EXPECT_TRUE(sip.Get(&msg, 0, false));
    EXPECT_EQ(msg.phandler, &manager);
    return msg;
  }
  template <class T>
  T payloadOf(const talk_base::Message& msg) {
    // The cast gives null both for a missing payload and for one of another type. The test then
    // fails but goes on with a default value, and whatever payload there was is still freed.
    auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(msg.pdata);
    EXPECT_NE(typed, nullptr) << "message " << msg.message_id;
    T value = typed ? typed->data() : T{};
    delete msg.pdata;
    return value;
  }
  // Peek() leaves a message it finds in the queue, so this check does not disturb a later next().
  bool empty() {
    talk_base::Message msg;
    return !sip.Peek(&msg, 0);
  }
};

TEST_F(SipManagerTest, PostsWithoutPayloadCarryTheirIds) {
  const std::vector<std::pair<std::function<void()>, std::uint32_t>> cases = {
      {[&] { manager.postClose(); }, MSG_CLOSE},
      {[&] { manager.postExitSipUA(); }, MSG_EXIT_SIP_UA},
      {[&] { manager.postTurnCapturerOn(); }, MSG_TURN_CAPTURER_ON},
      {[&] { manager.postTurnCapturerOff(); }, MSG_TURN_CAPTURER_OFF},
      {[&] { manager.postClearLocalWindow(); }, MSG_CLEAR_LOCAL_WINDOW},
      {[&] { manager.post(MSG_RDC_TOKEN_REQUEST); }, MSG_RDC_TOKEN_REQUEST},
  };
  // Each post is read back before the next is made, so a call that posted twice would show up as a
  // wrong id in the following round or as a leftover at the end.
  for (const auto& [call, id] : cases) {
    call();
    talk_base::Message msg = next();
    EXPECT_EQ(msg.message_id, id);
    EXPECT_EQ(msg.pdata, nullptr);
  }
  EXPECT_TRUE(empty());
}

TEST_F(SipManagerTest, PostsCarryTheirPayloads) {
  manager.postPresentationEnable("Screen Share 2", "{id}\\1", 7, 99);
  auto share = payloadOf<screen_share_param>(next());
  EXPECT_EQ(share.deviceName, "Screen Share 2");
  EXPECT_EQ(share.deviceId, "{id}\\1");
  EXPECT_EQ(share.number, 7u);
  EXPECT_EQ(share.window, 99u);

  manager.postRegisterEvent("conference", 600, "application", "xml");
  auto reg = payloadOf<regEvent>(next());
  EXPECT_EQ(reg.event, "conference");
  EXPECT_EQ(reg.expiry, 600u);
  EXPECT_EQ(reg.contentSubtype, "xml");

  manager.postDeviceOperation(0x1234, true);
  talk_base::Message op = next();
  EXPECT_EQ(op.message_id, MSG_DEVICE_OPERATION);
  // The flag travels in bit 16, above the operation code: 0x10000 + 0x1234 = 0x11234.
  EXPECT_EQ(payloadOf<std::uint32_t>(op), 0x11234u);

  manager.postDeviceMute(0, true);
  talk_base::Message mute = next();
  EXPECT_EQ(mute.message_id, MSG_DEVICE_MUTE);
  using kst::devices::IDeviceController;
  // The extra parentheses keep the comma inside the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((payloadOf<std::pair<IDeviceController::muteTypes, bool>>(mute)),
            std::make_pair(IDeviceController::kAudioMute, true));

  manager.postStringList(MSG_SET_MEETING_FEATURES, {"a", "b"});
  EXPECT_EQ(payloadOf<std::vector<std::string>>(next()), (std::vector<std::string>{"a", "b"}));

  LocalMediaInfo info;
  info.Microphone = "Mic";
  manager.postSelectAutomaticMic(info);
  talk_base::Message select = next();
  EXPECT_EQ(select.message_id, MSG_SELECT_AUTOMATIC_MIC);
  EXPECT_EQ(payloadOf<LocalMediaInfo>(select).Microphone, "Mic");
}

// Each request changes one direction and fills in the others from those kept for the call. The
// kept ones are not altered by a request: audio sends in the first message, yet the second again
// starts from recvonly.
TEST_F(SipManagerTest, MediaDirectionKeepsTheOtherDirectionsOfTheCall) {
  manager.setDirections({"recvonly", "sendrecv", "inactive", "sendrecv"});
  manager.postCallMediaDirection(true);
  auto d = payloadOf<MediaStreamsDirection>(next());
  EXPECT_TRUE(d.audioSend);
  EXPECT_TRUE(d.audioReceive);
  EXPECT_TRUE(d.videoSend);
  EXPECT_TRUE(d.videoReceive);
  EXPECT_TRUE(d.content);

  manager.postCallMediaDirection2(false);
  d = payloadOf<MediaStreamsDirection>(next());
  EXPECT_FALSE(d.audioSend);  // recvonly does not send
  EXPECT_FALSE(d.videoSend);
}

// Nothing reads the queue between the two requests, so without the replacement two capturer starts
// would be waiting.
TEST_F(SipManagerTest, CapturerRequestReplacesAQueuedOne) {
  manager.postTurnCapturerOn();
  manager.postTurnCapturerOn();
  EXPECT_EQ(next().message_id, MSG_TURN_CAPTURER_ON);
  EXPECT_TRUE(empty());
}

TEST_F(SipManagerTest, LevelMeasurementStartsOnlyWhenIdle) {
  manager.lastSpeakerLevel = 42;
  std::int32_t level = 0;
  // Both calls return the kept 42 at once. The first finds the countdown at zero, sets it to the
  // full budget and posts; the second sees a measurement running and posts nothing.
  manager.postPollSoundSettings(level);
  manager.postPollSoundSettings(level);
  EXPECT_EQ(level, 42);
  EXPECT_EQ(manager.speakerLevelCountdown.load(), tamberSipManager::kMeasurementBudgetMs);
  EXPECT_EQ(next().message_id, MSG_POLL_SOUND_SETTINGS);
  EXPECT_TRUE(empty());
}

// Posting without a SIP thread must be harmless, while the call request is still stored. The turn
// priority becomes the highest in the list, 9 out of 3 and 9, and a later list with only 3 does
// not lower it.
TEST(SipManagerWithoutThread, PostsNothingButKeepsTheCallRequest) {
  tamberSipManager manager{nullptr, nullptr, nullptr, SipManagerSettings{}};
  manager.postClose();
  manager.postSetSpeakerMute(true);
  TurnServerInfo low, high;
  low.priority = 3;
  high.priority = 9;
  manager.postMakeCall("me", "sip:room", {low, high}, true, "", "");
  ASSERT_TRUE(manager.storedCall().has_value());
  EXPECT_EQ(manager.storedCall()->uri, "sip:room");
  EXPECT_EQ(manager.currentTurnPriority(), 9);
  manager.postMakeCall("me", "sip:room", {low}, false, "", "");
  EXPECT_EQ(manager.currentTurnPriority(), 9);  // never falls here
}

TEST(SipManagerThread, ExitEndsTheSipLoop) {
  talk_base::Thread sip;
  tamberSipManager manager{&sip, nullptr, nullptr, SipManagerSettings{}};
  manager.postSetPJLogLevel(4);
  // Posted before the thread starts, so the exit request waits behind the start-up and log level
  // messages and the loop works through them in order.
  manager.postExitSipUA();
  ASSERT_TRUE(sip.Start());
  sip.Join();  // returns only because the exit message quit the loop
  talk_base::Message msg;
  EXPECT_FALSE(sip.Peek(&msg, 0));
}

// The log writer is a plain function pointer that cannot capture, so it finds the running test's
// lines through this pointer; it must be set whenever that writer is installed.
std::vector<std::string>* stackLines = nullptr;

TEST(SipManagerEngineTrace, TroubleOfTheVoiceEngineReachesTheStackLogWhileTheManagerLives) {
  std::vector<std::string> lines;
  stackLines = &lines;
  const int level = pj_log_get_level();
  const pj_log_func writer = pj_log_get_log_func();
  pj_log_set_level(4);
  pj_log_set_log_func([](int, const char* data, int length) { stackLines->emplace_back(data, length); });
  webrtc::VoiceEngine* engine = webrtc::VoiceEngine::Create();
  {
    tamberSipManager manager{nullptr, nullptr, nullptr, SipManagerSettings{}};
    EXPECT_EQ(webrtc::Trace::LevelFilter(), 14u);
    webrtc::Trace::Add(webrtc::kTraceStateInfo, webrtc::kTraceVoice, 0, "a state line");
    lines.clear();  // the manager's own lines
    // Traces from a second thread, as an engine with threads of its own does. The join comes
    // before the check, so the list is not read while the line is being added.
    std::thread([] { webrtc::Trace::Add(webrtc::kTraceWarning, webrtc::kTraceVoice, 0, "engine warning"); }).join();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("webrtclogger.h"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("WARNING: VOICE(0): engine warning"), std::string::npos) << lines[0];
  }
  lines.clear();
  // The engine is still alive here but the manager is not, so even an error must no longer reach
  // the stack's log.
  webrtc::Trace::Add(webrtc::kTraceError, webrtc::kTraceVoice, 0, "after the manager");
  EXPECT_TRUE(lines.empty());
  webrtc::VoiceEngine::Delete(engine);
  webrtc::VoiceEngine::SetTraceFilter(webrtc::kTraceDefault);
  // The old writer goes back before stackLines is cleared, because the test's writer follows that
  // pointer without checking it.
  pj_log_set_log_func(writer);
  pj_log_set_level(level);
  stackLines = nullptr;
}

TEST(SipManagerBandwidth, JsonListsEntriesInKeyOrder) {
  tamberSipManager manager{nullptr, nullptr, nullptr, SipManagerSettings{}};
  std::string json;
  manager.getBandwidthInfoJson(json);
  EXPECT_EQ(json, "{}");
  manager.setBandwidthInfo("recv", 300);
  manager.setBandwidthInfo("avail", -1);
  manager.getBandwidthInfoJson(json);
  // "recv" was set first but sorts after "avail". The text replaces the "{}" from the earlier call
  // rather than being added to it, and negative values are written as they are.
  EXPECT_EQ(json, "{\"avail\":-1,\"recv\":300}");
}

// An index past the end and a negative one both give a fixed name, so callers can print any value
// without checking it first.
TEST(LocalMediaInfoNames, ValuesOutsideTheTablesReadAsDefaults) {
  EXPECT_STREQ(devTypeName(2), "AUDIO_OUT");
  EXPECT_STREQ(devTypeName(7), "NONE");
  EXPECT_STREQ(devActionName(3), "UPDATED");
  EXPECT_STREQ(deviceSelectionName(1), "paired");
  EXPECT_STREQ(deviceSelectionName(-1), "undefined");
}

}  // namespace
}  // namespace kst_loft

namespace kst_loft {
namespace {

// Points the manager at a file the test controls. The override has no effect while the base is
// being constructed, which is fine because the configuration is read later, in
// createConfigHandler().
class ManagerWithConfigFile : public tamberSipManager {
 public:
  ManagerWithConfigFile(std::string path, std::string pageXml)
      : tamberSipManager(nullptr, nullptr, nullptr, SipManagerSettings{0, std::move(pageXml)}),
        path_(std::move(path)) {}
  std::string getConfigPath() const override { return path_; }

 private:
  std::string path_;
};

TEST(SipManagerConfig, PoolIsBuiltOnceFromFileThenPageUntilDestroyed) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const auto path = std::filesystem::temp_directory_path() / ("cm_config_" + std::to_string(::getpid()) + ".xml");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // manager reads it.
  std::ofstream(path) << R"(<c><turn protocol="udp" force="1"/><debug><pjsiplog level="2"/></debug></c>)";
  ManagerWithConfigFile manager(path.string(), R"(<p><turn protocol="tcp"/></p>)");
  EXPECT_EQ(manager.configHandler(), nullptr);
  manager.createConfigHandler();
  const ConfigHandler* pool = manager.configHandler();
  ASSERT_NE(pool, nullptr);
  // The page is applied after the file and wins where both speak: udp becomes tcp. What only the
  // file sets, force and level 2, stays.
  EXPECT_EQ(pool->getTurnProtocol(), "tcp");
  EXPECT_TRUE(pool->turnForce);
  EXPECT_EQ(pool->pjsipLogLevel, 2);

  std::ofstream(path) << R"(<c><debug><pjsiplog level="5"/></debug></c>)";
  manager.createConfigHandler();
  EXPECT_EQ(manager.configHandler(), pool);  // a changed file waits for the next start-up
  EXPECT_EQ(pool->pjsipLogLevel, 2);
  manager.destroyConfigHandler();
  manager.createConfigHandler();
  // Asks the manager again because pool pointed to the handler that was just destroyed.
  EXPECT_EQ(manager.configHandler()->pjsipLogLevel, 5);
  std::filesystem::remove(path);
}

// A start-up with neither a file nor page text loads the defaults; each of the two empty
// texts gets the error line naming the file.
TEST(SipManagerConfig, DefaultsLoadWithoutAnyDocumentAndBothEmptyTextsAreNamed) {
  // Shared with the stream, so the captured text can still be read after resetLogging() has
  // detached that stream.
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  ManagerWithConfigFile manager("/nonexistent/config.xml", "");
  manager.createConfigHandler();
  talk_base::testing::resetLogging();
  const std::string text = captured->take();
  ASSERT_NE(manager.configHandler(), nullptr);
  EXPECT_EQ(manager.configHandler()->pjsipLogLevel, 4);
  const std::string line = "parseConfigXML failed to parse config file: /nonexistent/config.xml line is empty";
  const std::size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  // The second search starts behind the first match, so one line cannot count for both empty
  // texts.
  EXPECT_NE(text.find(line, first + line.size()), std::string::npos) << text;
}

}  // namespace
}  // namespace kst_loft
