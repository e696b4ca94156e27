// The queue thread's handler: results reach the page functions stored for them, on the
// browser's thread and only when the browser gets to them; the remote-control mode follows
// the grant, release and indication results.
#include "MainObjectFixture.h"
#include "TamberLocalMediaInfo.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"

namespace kst_test {
namespace {

// T normally comes from the argument, so the argument's own type fixes the message type the
// handler must find. The warning test names errorCode explicitly instead of leaving the choice to
// the literal 3.
template <class T>
talk_base::MessageData* payload(T value) {
  return new talk_base::TypedMessageData<T>(std::move(value));
}
using Strings = std::pair<std::string, std::string>;

// The tests here share one path: postResult hands a result to the queue thread, drainQueue waits
// for the handler, and host->pump() runs what the handler left for the browser. Checking between
// the last two steps shows on which side an effect happens.
class Results : public MainObjectTest {
 protected:
  void SetUp() override { manager = &startThreads(); }
  // Stores a new page function through `method` and returns it.
  std::shared_ptr<PageFunction> registered(const std::string& method) {
    // The function is passed as the sole argument, so this suits only methods that take one
    // callback. The method's own answer is dropped; a test that needs it uses call directly.
    auto function = pageFunction();
    call(method, {FB::JSObjectPtr(function)});
    return function;
  }
  RecordingCallManager* manager = nullptr;
};

// After drainQueue the handler has finished, so an empty call list here means the page function
// was queued and not run in place. The pump then runs exactly one call, carrying the posted code
// 3.
TEST_F(Results, ReachThePageOnlyWhenTheBrowserRunsThem) {
  auto warning = registered("registerWarningCallback");
  postResult(API_MSG_WARNING, payload<kst_loft::errorCode>(3));
  drainQueue();
  EXPECT_TRUE(warning->calls.empty()) << "handled, but the browser has not run it";
  EXPECT_EQ(host->pump(), 1);
  EXPECT_EQ(warning->calls, (std::vector<FB::VariantList>{{std::int32_t{3}}}));
}

// One RTP result feeds two page functions: the media callback gets the index and flag, the event
// callback gets a text. Index 0 reads as audio and 1 as video, while both 2 and 7 read as content.
TEST_F(Results, RtpStateGivesTheMediaCallbackAndTheClientCoreEvent) {
  auto noRtp = registered("registerNoRtpMediaCallback");
  auto marrow = registered("registerMarrowEventsCallback");
  const struct {
    std::int32_t index;
    bool flowing;
    const char* event;
  } cases[] = {{0, false, "Audio RTP Stopped"},
               {0, true, "Audio RTP Recovered"},
               {1, true, "Video RTP Recovered"},
               {2, false, "Content RTP Stopped"},
               {7, true, "Content RTP Recovered"}};
  for (const auto& c : cases)
    postResult(API_MSG_RTP_MEDIA_STATE, payload(std::pair<std::int32_t, bool>(c.index, c.flowing)));
  // Types 0 and 11 both come out as "Marrow Event None", and 4 as "Network Interface Removed".
  // These go only to the event callback, so the media callback count stays at the five cases.
  for (kst_loft::marrow_event_t type : {0, 11, 4}) postResult(API_MSG_MARROW_EVENT, payload(type));
  drainQueue();
  host->pump();
  ASSERT_EQ(noRtp->calls.size(), std::size(cases));
  std::vector<std::string> events;
  for (const auto& args : marrow->calls) events.push_back(args.at(0).convert_cast<std::string>());
  // Five RTP texts followed by three event texts, in the order they were posted: the order must
  // survive both the queue thread and the browser's turn.
  EXPECT_EQ(events,
            (std::vector<std::string>{"Audio RTP Stopped", "Audio RTP Recovered", "Video RTP Recovered",
                                      "Content RTP Stopped", "Content RTP Recovered", "Marrow Event None",
                                      "Marrow Event None", "Network Interface Removed"}));
  EXPECT_EQ(noRtp->calls[2], (FB::VariantList{std::int32_t{1}, true}));
}

// Registering an empty function answers 4 and leaves the earlier one stored, so the next result
// still reaches it. Only the deregister call empties the slot; after it a result leaves the
// browser nothing to run.
TEST_F(Results, RegisterMethodsThatAnswerKeepTheSlotForAnEmptyFunction) {
  auto graceful = registered("registerGracefulEventNotificationCallback");
  EXPECT_EQ(call("registerGracefulEventNotificationCallback", {FB::JSObjectPtr()}),
            FB::variant(std::int32_t{4}));
  postResult(API_MSG_GRACEFUL_EVENTS, payload(std::map<std::string, bool>{{"SpeakingWhileMuted", true}}));
  drainQueue();
  host->pump();
  ASSERT_EQ(graceful->calls.size(), 1u);
  EXPECT_EQ(graceful->calls[0][0], FB::variant(FB::VariantMap{{"SpeakingWhileMuted", true}}));

  EXPECT_EQ(call("deregisterGracefulEventNotificationCallback"), FB::variant(std::int32_t{0}));
  postResult(API_MSG_GRACEFUL_EVENTS, payload(std::map<std::string, bool>{}));
  drainQueue();
  EXPECT_EQ(host->pump(), 0);
}

// The order of the steps matters, since each starts from the mode the one before left. The second
// grant of control exists so that the release has a controller mode to end.
TEST_F(Results, RemoteControlModeFollowsGrantReleaseAndIndication) {
  auto indication = registered("registerRdcIndicationCallback");
  auto mode = [&] { return manager->rdcMode.load(); };
  // The status text is compared with its case: "granted" makes this side the controller, "Granted"
  // leaves it with no role. An indication whose first text is "0000" means nobody is in control;
  // another text such as "a" means others are.
  const struct {
    std::uint32_t id;
    Strings pair;
    std::int32_t mode;
  } steps[] = {
      {API_MSG_RDC_GRANT_STATUS, {"peer", "granted"}, kst_loft::RDC_CONTROLLER},
      {API_MSG_RDC_GRANT_STATUS, {"peer", "Granted"}, kst_loft::RDC_NONE},
      {API_MSG_RDC_INDICATION, {"a", "b"}, kst_loft::RDC_OTHERS},
      {API_MSG_RDC_INDICATION, {"0000", "b"}, kst_loft::RDC_NONE},
      {API_MSG_RDC_GRANT_STATUS, {"peer", "granted"}, kst_loft::RDC_CONTROLLER},
      {API_MSG_RDC_RELEASE, {"peer", ""}, kst_loft::RDC_NONE},
  };
  for (const auto& step : steps) {
    postResult(step.id, payload(step.pair));
    drainQueue();
    // The mode is read before the browser is pumped, which shows that the handler itself sets it.
    EXPECT_EQ(mode(), step.mode) << step.pair.first << " " << step.pair.second;
  }
  host->pump();
  EXPECT_EQ(indication->calls.size(), 2u) << "every indication reaches the page";
}

TEST_F(Results, DeviceChangesBecomeDeviceChoiceObjectsAndUnknownTypesAreSkipped) {
  auto changed = registered("localDevicesChange");
  using Change = kst_loft::ChangeDevInfo;
  // The first number of a record is the device type and the second the action. Types 1, 2 and 3
  // are microphone, speaker and camera; the record with type 0 is dropped, so four records give
  // three items.
  postResult(API_MSG_DEVICES_CHANGED, payload(std::vector<Change>{{1, 1, "{m}", "Mic", "usb"},
                                                                  {2, 2, "{s}", "Speaker", "hdmi"},
                                                                  {0, 1, "{x}", "Nothing", ""},
                                                                  {3, 3, "{c}", "Camera", ""}}));
  // Type 4 is not served either, so this list ends up empty, yet the page is still called once for
  // it.
  postResult(API_MSG_DEVICES_CHANGED, payload(std::vector<Change>{{4, 1, "{y}", "Unknown", ""}}));
  drainQueue();
  host->pump();
  ASSERT_EQ(changed->calls.size(), 2u);
  auto items = changed->calls[0].at(0).convert_cast<FB::VariantList>();
  ASSERT_EQ(items.size(), 3u);
  // Items arrive as generic script objects, so they are cast back to the concrete class before
  // their fields can be read.
  auto item = [&](size_t i) { return std::dynamic_pointer_cast<TamberLocalMediaInfo>(items[i].convert_cast<FB::JSAPIPtr>()); };
  EXPECT_EQ(item(0)->Microphone, "Mic");
  EXPECT_EQ(item(0)->MicrophoneID, "{m}");
  EXPECT_EQ(item(0)->MicrophoneSource, "usb") << "the entry's source is kept with the choice";
  EXPECT_EQ(item(1)->Speaker, "Speaker");
  EXPECT_EQ(item(1)->SpeakerSource, "hdmi");
  EXPECT_EQ(item(2)->Camera, "Camera");
  EXPECT_EQ((std::vector<std::int32_t>{item(0)->DevType, item(1)->DevType, item(2)->DevType}),
            (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(item(2)->DevAction, 3);
  EXPECT_EQ(changed->calls[1].at(0), FB::variant(FB::VariantList{})) << "only invalid records: an empty array";
}

TEST_F(Results, IdsWithoutAnActionOnlyReleaseTheirPayload) {
  // The ids include 0 and one far above the others, so both ends of the handler's choice are
  // exercised. Each post carries its own heap payload, and none may leave a call for the browser.
  for (std::uint32_t id : {0u, 9u, 18u, 20u, 55u, 1000u})
    postResult(id, payload(std::string("owned by the handler")));
  drainQueue();
  EXPECT_EQ(host->pump(), 0);
}

}  // namespace
}  // namespace kst_test
