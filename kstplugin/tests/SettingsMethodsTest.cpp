// Presentation, remote control, meeting features, audio settings and call settings of the
// main script object: what they do besides posting (the post table covers the posts).
#include "MainObjectFixture.h"
#include "PageValues.h"
#include "Win/WinRDCEventMapper.h"
#include "common/kstconstants.h"
#include "common/ksthelpers.h"
#include "common/AudioFeatures.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "talk/tests/LogCapture.h"

namespace kst_test {
namespace {

// Threads are not started here, unlike in the results tests: many tests need the state before the
// call manager exists and call startThreads themselves when they want one.
class SettingsMethods : public MainObjectTest {
 protected:
  SettingsMethods() {
    // log_ is initialised before the constructor body runs, although it is declared last, so the
    // stream gets a valid buffer. Attaching it here catches lines written before a test starts the
    // threads.
    talk_base::LogMessage::AddLogToStream(new talk_base::testing::CaptureStream(log_), talk_base::LS_INFO);
  }
  // Taking the text also empties the buffer, so a second call returns only what was logged since.
  // A test that searches the same text several times must keep the returned string.
  std::string log() { return log_->take(); }
  FB::JSObjectPtr values(std::vector<std::pair<std::string, FB::variant>> v) { return pageValues(host, std::move(v)); }

  std::shared_ptr<talk_base::testing::CapturedText> log_ = std::make_shared<talk_base::testing::CapturedText>();
};

// No startThreads call is made, so each method meets a missing call manager. The answers differ by
// method: most of the table's kind report 4, while a few report success or a neutral value.
TEST_F(SettingsMethods, WithoutACallManagerResultsSayTheChannelIsMissing) {
  const std::vector<std::pair<std::string, FB::VariantList>> fours = {
      {"setPresentationRatio", {0.5}},
      {"enableTCPPresentation", {true}},
      {"enableAudioDebug", {}},
      {"disableAudioDebug", {}},
      {"setRemoteMute", {}},
      {"clearRemoteMute", {}},
      {"setAudioConfigOptions", {values({{"aec", 1}})}},
      {"setDebugOptions", {values({{"x", 1}})}},
      {"setAudioOptions", {1}},
      {"setDelayBandwidth", {true}},
      {"registerRemoteEvent", {"conference", 60, "application", "xml"}},
      {"subscribeRemoteEvent", {"conference", ""}},
      {"unSubscribeRemoteEvent", {"conference"}},
      {"setGracefulEventNotificationFilter", {values({{"audio_poor", true}})}},
  };
  for (const auto& [method, args] : fours) EXPECT_EQ(call(method, args), FB::variant(std::int32_t{4})) << method;
  // These two answer 0 even without a call manager, so the page cannot tell from the result that
  // nothing was there to receive the request.
  EXPECT_EQ(call("enableMediaStreams", {true, true, true, true}), FB::variant(std::int32_t{0}));
  EXPECT_EQ(call("setGracefulEventNotification", {"audio_poor"}), FB::variant(std::int32_t{0}));
  EXPECT_EQ(call("setupHuddleMode"), FB::variant(false));
  // A missing call manager gives -1, which lies outside the 0 to 1 range of real volumes and so
  // cannot be mistaken for silence.
  EXPECT_EQ(call("speakerVol"), FB::variant(-1.0f));
  EXPECT_EQ(call("microphoneVol"), FB::variant(-1.0f));
  EXPECT_EQ(call("speakerMuteStatus"), FB::variant(false));
  EXPECT_EQ(call("microphoneMuteStatus"), FB::variant(false));
  EXPECT_EQ(call("checkCapability", {"IsMacRootApplicationFolderWritable"}), FB::variant(false));
  EXPECT_EQ(call("isXPVersionSupported"), FB::variant(std::int32_t{0}));
  EXPECT_EQ(call("getInstallType"), FB::variant(std::string("user")));
  // Methods without a result do nothing; presentationStop still clears its own state.
  for (const char* method : {"tokenRelease", "presentationStop", "rdcPause", "rdcResume", "startPresentationSession",
                             "stopPresentationSession", "setupHuddleMode"}) {
    EXPECT_NO_THROW(call(method)) << method;
  }
  // The grant is accepted quietly but creates no event mapper, so no input can be injected while
  // there is no call manager.
  EXPECT_NO_THROW(call("rdcGrantStatus", {"peer", "granted"}));
  EXPECT_EQ(api->rdcEventMapper(), nullptr);
}

// The denial is queued for the browser and not called from inside tokenRequest, so the page's code
// is not re-entered during its own call. One pump delivers 4 to the denied function, and the
// granted one stays untouched.
TEST_F(SettingsMethods, TokenRequestWithoutACallManagerDeniesWithFourOnTheBrowsersTurn) {
  auto granted = pageFunction();
  auto denied = pageFunction();
  call("tokenRequest", {FB::JSObjectPtr(granted), FB::JSObjectPtr(denied)});
  EXPECT_TRUE(denied->calls.empty());
  EXPECT_EQ(host->pump(), 1);
  EXPECT_EQ(denied->calls, (std::vector<FB::VariantList>{{std::int32_t{4}}}));
  EXPECT_TRUE(granted->calls.empty());
}

TEST_F(SettingsMethods, GrantingControlStartsOneMapperOnTheSharedScreen) {
  RecordingCallManager& manager = startThreads();
  // The number after the last backslash selects the monitor, so this id must give the mapper
  // monitor index 2. The share has to come before the grant for the mapper to start on that
  // screen.
  const std::string screen = std::string(KST::kScreenShareDeviceId) + "\\2";
  call("presentationStart2", {"Screen Share 3", screen});
  call("rdcGrantStatus", {"peer", "granted"});
  const std::shared_ptr<WinRDCEventMapper> mapper = api->rdcEventMapper();
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(mapper->role(), WinRDCEventMapper::kControlled);
  EXPECT_EQ(mapper->monitorIndex(), 2);
  EXPECT_EQ(manager.rdcMode.load(), kst_loft::RDC_CONTROLLED);

  // A repeated grant must reuse the mapper: the pointer stays the same while its monitor is
  // started a second time, hence the count of 2.
  call("rdcGrantStatus", {"peer", "granted"});
  EXPECT_EQ(api->rdcEventMapper(), mapper);
  EXPECT_EQ(mapper->monitorStarts(), 2);

  call("rdcGrantStatus", {"peer", "Revoke"});  // not the status: nothing changes locally
  EXPECT_TRUE(mapper->monitorRunning());
  EXPECT_EQ(manager.rdcMode.load(), kst_loft::RDC_CONTROLLED);

  // Stopping the share only forgets the screen, setting the index to -1; the mapper object
  // remains. The "revokeWithShare" status is what stops its monitor and returns the mode to none.
  call("presentationStop");
  EXPECT_EQ(mapper->monitorIndex(), -1);
  call("rdcGrantStatus", {"peer", "revokeWithShare"});
  EXPECT_FALSE(mapper->monitorRunning());
  EXPECT_EQ(manager.rdcMode.load(), kst_loft::RDC_NONE);

  // The mode is already none after the revoke, so it is set by hand to controller; otherwise the
  // check after rdcRelease would pass without the release doing anything.
  manager.rdcMode = kst_loft::RDC_CONTROLLER;
  call("rdcRelease", {"peer"});
  EXPECT_EQ(manager.rdcMode.load(), kst_loft::RDC_NONE);

  EXPECT_EQ(call("enableTCPPresentation", {false}), FB::variant(std::int32_t{0}));
  EXPECT_FALSE(manager.tcpPresentation.load());
}

// A stop the call manager refuses fails where the page sees it, and the shared screen is still
// forgotten: injected input no longer lands on it.
TEST_F(SettingsMethods, ARefusedPresentationStopStillForgetsTheSharedScreen) {
  // The share and the grant run while posts are still accepted, so the stop is the one request
  // that fails. Index 2 is asserted first, so that the later -1 is a real change.
  startThreads();
  call("presentationStart2", {"Screen Share 3", std::string(KST::kScreenShareDeviceId) + "\\2"});
  call("rdcGrantStatus", {"peer", "granted"});
  const std::shared_ptr<WinRDCEventMapper> mapper = api->rdcEventMapper();
  ASSERT_NE(mapper, nullptr);
  ASSERT_EQ(mapper->monitorIndex(), 2);
  RecordingCallManager::refuse({kst_loft::MSG_PRESENTATION_DISABLE});
  EXPECT_THROW(call("presentationStop"), FB::script_error);
  // The refusal list is static and would carry over to managers in later tests, so it is emptied
  // as soon as the refused call is done.
  RecordingCallManager::refuse({});
  EXPECT_EQ(mapper->monitorIndex(), -1);
}

TEST_F(SettingsMethods, FocusAppNumberThatIsNotANumberIsABadCast) {
  RecordingCallManager& manager = startThreads();
  manager.clearMessages();
  // The last part must be a whole unsigned 32-bit number. The four ids try a letter, an empty
  // part, a negative number and 4294967296, which is one more than the largest value, 4294967295.
  for (const char* id : {"x\\y\\a", "x\\y\\", "x\\y\\-1", "x\\y\\4294967296"}) {
    try {
      call("setFocusApp", {id});
      // Reached only when the call did not throw, so an accepted id is reported as a failure by
      // name.
      ADD_FAILURE() << id << " was taken";
    } catch (const FB::script_error& e) {
      EXPECT_STREQ(e.what(), "bad cast") << id;
    }
  }
  // Null is not a bad number: it is taken without an error, and it posts nothing either, as the
  // empty message list below confirms.
  EXPECT_NO_THROW(call("setFocusApp", {FB::FBNull()}));
  EXPECT_TRUE(manager.messages().empty());
}

TEST_F(SettingsMethods, MeetingFeaturesBeforeTheSipThreadWaitForTheCallManager) {
  // The three names take different routes: the first is an audio switch turned off, the second an
  // audio switch turned on, and the third is no audio switch, so it has to be kept until a call
  // manager exists.
  EXPECT_EQ(call("enableMeetingFeatures", {values({{"typing_detection", false}, {"aec_psycho_nlp", true},
                                                   {"hw_cc_render_windows", true}})}),
            FB::variant(std::int32_t{0}));
  AudioFeatures& flags = getAudioFeatures();
  EXPECT_FALSE(flags.get(AudioFeature::TypingDetection));
  EXPECT_TRUE(flags.get(AudioFeature::AecPsychoNlp));
  // Taken once and searched three times, because taking the text empties the buffer. Only names
  // that were turned on get an "Enabling" line.
  const std::string text = log();
  EXPECT_NE(text.find("Enabling:aec_psycho_nlp"), std::string::npos) << text;
  EXPECT_NE(text.find("Enabling:hw_cc_render_windows"), std::string::npos) << text;
  EXPECT_EQ(text.find("Enabling:typing_detection"), std::string::npos) << text;

  RecordingCallManager& manager = startThreads();
  // Applied at start-up: "aec_psycho_nlp" is an audio feature only.
  manager.waitForMessage(kst_loft::MSG_INIT_SIP);
  // Waiting for the init message first makes sure start-up has applied the kept features. The
  // audio switch is left out of the list, so one name remains of the two enabled.
  EXPECT_EQ(manager.meetingFeatures.enabled(), (std::vector<std::string>{"hw_cc_render_windows"}));
  EXPECT_TRUE(manager.meetingFeatures.applied());
  // The flags are reached through a global accessor and outlive this test, so both are set to the
  // opposite of what the page chose, to keep the change from leaking into later tests.
  flags.set(AudioFeature::TypingDetection, true);
  flags.set(AudioFeature::AecPsychoNlp, false);
}

// The page's direction requests read the words the SIP thread is rewriting for the requests
// before them (a race the thread sanitizer sees without the words' lock).
TEST_F(SettingsMethods, DirectionRequestsReadTheWordsTheSipThreadRewrites) {
  // Forwarding applies only to managers created afterwards, so it must come before startThreads.
  // It makes the real handler run and rewrite the words while this thread is posting.
  RecordingCallManager::forward({kst_loft::MSG_CALL_MEDIA_DIRECTION});
  // The guard clears the static forward list on every way out of the test, including the early
  // return of a failed ASSERT.
  struct Unforward {
    ~Unforward() { RecordingCallManager::forward({}); }
  } unforward;
  RecordingCallManager& manager = startThreads();
  manager.clearMessages();
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    // Odd i uses the first method and even i the second, with varying flags: i = 3 posts true
    // because 3 % 3 is 0, i = 10 posts true because 10 % 5 is 0, and i = 1 posts false. The calls
    // are not spaced out, so they overlap with the SIP thread's work.
    ASSERT_TRUE(i % 2 ? manager.postCallMediaDirection(i % 3 == 0) : manager.postCallMediaDirection2(i % 5 == 0));
  }
  ASSERT_TRUE(manager.postCallMediaDirection(true));
  // Forwarded messages are still recorded, without their payload, so the count is exact: 300 from
  // the loop and one more make 301.
  EXPECT_EQ(manager.waitForMessages(kRequests + 1).size(), std::size_t{kRequests + 1});
}

// A map is converted as a whole before posting. "aec" is fine here, but "ns" holds a text that is
// no number, so nothing of the map is sent, and the error names the offending key.
TEST_F(SettingsMethods, PageValuesThatDoNotConvertAreRefusedBeforeAnythingIsPosted) {
  RecordingCallManager& manager = startThreads();
  manager.clearMessages();
  try {
    call("setAudioConfigOptions", {values({{"aec", 1}, {"ns", "loud"}})});
    ADD_FAILURE() << "a text that is not a number was taken";
  } catch (const FB::script_error& e) {
    EXPECT_NE(std::string(e.what()).find("ns"), std::string::npos) << e.what();
  }
  EXPECT_EQ(call("setAudioConfigOptions", {values({})}), FB::variant(std::int32_t{0}));
  // The marker is posted last, so once it arrives every earlier post has too. A post from the
  // refused call would make three messages instead of two.
  manager.post(0xFFFF);
  const auto posted = manager.waitForMessage(0xFFFF);
  ASSERT_EQ(posted.size(), 2u);  // the empty map, then the marker
  EXPECT_EQ(posted[0].id, kst_loft::MSG_SET_AUDIO_SETTINGS);
}

TEST_F(SettingsMethods, VolumesAreTheCallManagersShareOf255) {
  RecordingCallManager& manager = startThreads();
  // The ends 255 and 0 must map to exactly 1 and 0. The middle value 128 gives 128 / 255, about
  // 0.502, which shows the divisor is 255 and not 256.
  const std::pair<std::int32_t, float> cases[] = {{255, 1.0f}, {128, 128.0f / 255.0f}, {0, 0.0f}};
  for (const auto& [value, share] : cases) {
    // The kept values are written directly, so the page methods are tested on known numbers
    // without a real sound device being measured.
    manager.keptSpeakerVolume = value;
    manager.keptMicVolume = value;
    EXPECT_FLOAT_EQ(call("speakerVol").convert_cast<float>(), share) << value;
    EXPECT_FLOAT_EQ(call("microphoneVol").convert_cast<float>(), share) << value;
  }
  EXPECT_NEAR(128.0f / 255.0f, 0.50196f, 1e-5);
  manager.keptMicMute = true;
  EXPECT_EQ(call("microphoneMuteStatus"), FB::variant(true));
}

TEST_F(SettingsMethods, SettingsGivenBeforeTheSipThreadReachTheCallManager) {
  // Before the threads start, settings are held for the coming call manager. The second XML
  // replaces the first and is not merged with it, so only the b element arrives.
  EXPECT_EQ(call("setCustomConfigXML", {"<config><a>1</a></config>"}), FB::variant(std::int32_t{0}));
  EXPECT_EQ(call("setCustomConfigXML", {"<config><b>2</b></config>"}), FB::variant(std::int32_t{0}));
  call("setMaxBandwidth", {1500});
  call("setSingleStream", {true});
  RecordingCallManager& manager = startThreads();
  EXPECT_EQ(manager.settings().customConfigXml, "<config><b>2</b></config>");
  EXPECT_EQ(manager.settings().maxBandwidthKbps, 1500);
  EXPECT_TRUE(manager.singleStream.load());
  // Once the call manager runs, the custom XML can no longer be changed and the method answers 37.
  // The settings below can still change while it runs, and they take effect at once.
  EXPECT_EQ(call("setCustomConfigXML", {"<config/>"}), FB::variant(std::int32_t{37}));

  call("setSingleStream", {false});
  EXPECT_FALSE(manager.singleStream.load());
  EXPECT_EQ(call("setDelayBandwidth", {true}), FB::variant(std::int32_t{0}));
  EXPECT_TRUE(manager.delayBasedBwMgr.load());
  call("setUiInfo", {"presenter view"});
  EXPECT_EQ(manager.uiInfo(), "presenter view");
}

// Page texts that go into SIP headers or the SDP: one with a control character is refused with
// a script error, and nothing of it is stored or posted.
TEST_F(SettingsMethods, PageTextsWithControlCharactersAreRefused) {
  RecordingCallManager& manager = startThreads();
  call("setUiInfo", {"presenter view"});
  // Without a finished call setup the remote-event methods would answer 4 before anything else,
  // and the test would not see their text being refused.
  postResult(API_MSG_CALL_STATUS, new talk_base::TypedMessageData<kst_loft::msg_call_status>({0, 1}));
  drainQueue();
  manager.clearMessages();
  const std::string injected = "x\r\nX-Injected: 1";
  auto pc = call("newPeerConnection").convert_cast<FB::JSAPIPtr>();
  // Builds a full set of TURN fields with just the named one replaced by the injected text, so a
  // refusal can only come from that field. The result is a list holding one server.
  auto turn = [&](const std::string& key) {
    std::vector<std::pair<std::string, FB::variant>> fields = {
        {"address", "127.0.0.1"}, {"protocol", "udp"}, {"port", 3478}, {"username", "u"}, {"password", "p"},
        {"hostname", "relay.example"}};
    for (auto& [name, value] : fields)
      if (name == key) value = injected;
    return FB::VariantList{FB::variant(values(fields))};
  };
  // Each entry is a function and not a finished call, so the loop can run them one by one and
  // expect the throw from each. The NUL case gives the length 5 explicitly, since a plain literal
  // would end at the zero byte.
  const std::vector<std::pair<std::string, std::function<FB::variant()>>> refused = {
      {"setUiInfo", [&] { return call("setUiInfo", {injected}); }},
      {"setUiInfo LF", [&] { return call("setUiInfo", {std::string("view\nX-Injected: 1")}); }},
      {"setUiInfo NUL", [&] { return call("setUiInfo", {std::string("view\0", 5)}); }},
      {"registerRemoteEvent", [&] { return call("registerRemoteEvent", {injected, 60, "application", "xml"}); }},
      {"registerRemoteEvent type", [&] { return call("registerRemoteEvent", {"conference", 60, injected, "xml"}); }},
      {"subscribeRemoteEvent", [&] { return call("subscribeRemoteEvent", {"conference", injected}); }},
      {"unSubscribeRemoteEvent", [&] { return call("unSubscribeRemoteEvent", {injected}); }},
      {"makeCall", [&] { return pc->Invoke("makeCall", {"Alice", injected, "", "example.com", FB::variant(), FB::variant()}); }},
      {"makeCallWithURI name",
       [&] {
         return pc->Invoke("makeCallWithURI", {injected, "sip:b@example.com;transport=TLS", "", 0, 0, "", "", "",
                                                FB::variant(), FB::variant()});
       }},
      {"makeCallWithURI TURN host",
       [&] {
         // The bad text sits in the TURN host position here and the name is ordinary, so the two
         // makeCallWithURI entries cover different arguments.
         return pc->Invoke("makeCallWithURI", {"Alice", "sip:b@example.com;transport=TLS", "127.0.0.1", 3478, 0, "u",
                                                "p", injected, FB::variant(), FB::variant()});
       }},
      {"makeCallWithURI3 TURN host",
       [&] {
         return pc->Invoke("makeCallWithURI3",
                           {"Alice", "sip:b@example.com;transport=TLS", turn("hostname"), false, FB::variant(), FB::variant()});
       }},
      {"makeCallWithURI3 TURN user",
       [&] {
         return pc->Invoke("makeCallWithURI3",
                           {"Alice", "sip:b@example.com;transport=TLS", turn("username"), false, FB::variant(), FB::variant()});
       }},
      {"continueMakeCallWithProxyAuth", [&] { return pc->Invoke("continueMakeCallWithProxyAuth", {injected, "p"}); }},
  };
  for (const auto& [what, run] : refused) EXPECT_THROW(run(), FB::invalid_arguments) << what;
  // The text set at the start is still there, so the refused calls did not overwrite it before
  // throwing.
  EXPECT_EQ(manager.uiInfo(), "presenter view");
  drainQueue();
  // Other messages may have arrived meanwhile, so the check looks for the two ids that must be
  // absent and does not demand an empty list.
  for (const PostedMessage& m : manager.messages()) {
    EXPECT_NE(m.id, kst_loft::MSG_MAKE_CALL);
    EXPECT_NE(m.id, kst_loft::MSG_SUBSCRIBE_EVENT);
  }
  // Tabs and ordinary text pass.
  EXPECT_NO_THROW(call("setUiInfo", {"presenter\tview"}));
  EXPECT_EQ(manager.uiInfo(), "presenter\tview");
}

TEST_F(SettingsMethods, RemoteEventsWaitForTheCallSetup) {
  RecordingCallManager& manager = startThreads();
  manager.clearMessages();
  // The three methods answer 4 and post nothing until a call status marks the call as set up; the
  // log says which request was ignored.
  EXPECT_EQ(call("registerRemoteEvent", {"conference", 60, "application", "xml"}), FB::variant(std::int32_t{4}));
  EXPECT_EQ(call("subscribeRemoteEvent", {"conference", ""}), FB::variant(std::int32_t{4}));
  EXPECT_EQ(call("unSubscribeRemoteEvent", {"conference"}), FB::variant(std::int32_t{4}));
  std::string text = log();
  EXPECT_NE(text.find("call setup not completed, ignoring Register"), std::string::npos) << text;
  EXPECT_NE(text.find("call setup not completed, ignoring subscribe"), std::string::npos) << text;
  EXPECT_NE(text.find("call setup not completed, ignoring unsubscribe"), std::string::npos) << text;
  EXPECT_NE(text.find("event notification callback not set, app will not receive any event notifications"),
            std::string::npos);
  EXPECT_TRUE(manager.messages().empty());

  // This status completes the call setup. Draining the queue before the next request matters,
  // because the queue thread is what records it.
  postResult(API_MSG_CALL_STATUS, new talk_base::TypedMessageData<kst_loft::msg_call_status>({0, 1}));
  drainQueue();
  call("setRemoteEventNotifyCallback", {FB::JSObjectPtr(pageFunction())});
  EXPECT_EQ(call("subscribeRemoteEvent", {"conference", ""}), FB::variant(std::int32_t{0}));
  // The earlier text was already taken from the buffer, so this looks only at the lines since
  // then. With a callback set, the warning must not come back.
  EXPECT_EQ(log().find("event notification callback not set"), std::string::npos);
  EXPECT_EQ(manager.waitForMessage(kst_loft::MSG_SUBSCRIBE_EVENT).size(), 1u);
}

TEST_F(SettingsMethods, LogLinesOfTheCallSettings) {
  // The second flag is false and the others true, so the logged digits 1, 0, 1, 1 also prove that
  // the flags are not swapped.
  call("enableMediaStreams", {true, false, true, true});
  EXPECT_NE(log().find("kstpluginAPI::enableMediaStreams:Audio send:1;Audio recv:0;Video send:1;Video recv:1\n"),
            std::string::npos);
  // setMeetingInfo changes the global log name to the meeting's GUID. The old name is kept and put
  // back below, so later tests log under the name they expect.
  const std::string previousName = KST::getLogName();
  call("setMeetingInfo", {"4711", "guid-1"});
  EXPECT_NE(log().find("kstpluginAPI::setMeetingInfoMeetingId: 4711GUID: guid-1\n"), std::string::npos);
  EXPECT_EQ(KST::getLogName(), "guid-1");
  KST::setLogName(previousName);
  call("setMaxBandwidth", {768});
  EXPECT_NE(log().find("kstpluginAPI::setMaxBandwidth called with bandwidth: 768 kbps"), std::string::npos);
  // The page's own text is logged with its secrets masked.
  call("jsLog", {"joined <proxy user=\"ann\" password=\"hunter2\"/>"});
  // One copy serves both searches: the masked form must be present, and the password itself must
  // appear nowhere in the text.
  const std::string text = log();
  EXPECT_NE(text.find("JSLog: joined <proxy user=\"ann\" password=\"***\"/>"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace kst_test
