// The main object's device side: device lists paired into device-choice objects with the
// screen capturer hidden, getUserMedia's answers in order, the local stream with its tracks,
// and the screen and application lists.
#include <algorithm>
#include <tuple>

#include "MainObjectFixture.h"
#include "MediaStreamAPI.h"
#include "MediaStreamTrackAPI.h"
#include "TamberLocalMediaInfo.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"

namespace kst_test {
namespace {

// Must equal what getScreenCapturerDeviceID returns, as the last test checks. Device ids that
// begin with it mark an item as hidden; a screen adds one suffix such as \1, an application window
// a longer one such as \0\7.
const std::string kScreenShareId = "{7306149c-b8c7-4227-9946-6d6316edc64f}";

// Wraps a value as the message data of a posted result. T is deduced from the argument, so the
// argument's exact type becomes the payload type: pass LocalDevices or a vector of ShareSourceInfo
// itself, not something that merely converts to it. The result is a bare new pointer, which the
// tests hand straight to deliver.
template <class T>
talk_base::MessageData* payload(T value) {
  return new talk_base::TypedMessageData<T>(std::move(value));
}

FB::VariantList strings(const std::vector<std::string>& texts) { return FB::VariantList(texts.begin(), texts.end()); }

class Devices : public MainObjectTest {
 protected:
  // The threads start first, because without a call manager the enumerate methods answer 4. The
  // returned function records each call it receives with its arguments, and holds none until a
  // list is delivered.
  std::shared_ptr<PageFunction> startWithListCallback() {
    startThreads();
    auto lists = pageFunction();
    call("enumerateLocalDevices", {FB::JSObjectPtr(lists)});
    return lists;
  }
  // Delivers a result and runs what the browser then has to run.
  void deliver(std::uint32_t id, talk_base::MessageData* data) {
    // The order matters: the queued result has to be handled before the browser host has a
    // callback to run. Checking a page function's calls before the pump would find nothing.
    postResult(id, data);
    drainQueue();
    host->pump();
  }
  // Returns the code that the method gives at once. On a refusal the same code also reaches the
  // failure callback, but only at the next pump. Either callback may be null.
  std::int32_t getUserMedia(const FB::VariantList& info, const std::shared_ptr<PageFunction>& success,
                            const std::shared_ptr<PageFunction>& failure) {
    return call("getUserMedia", {FB::variant(info), FB::JSObjectPtr(success), FB::JSObjectPtr(failure)})
        .convert_cast<std::int32_t>();
  }
};

// One row per device-choice object: camera, camera id, visible; microphone, id, visible; speaker...
struct Item {
  std::string camera, cameraId;
  bool cameraVisible;
  std::string microphone, microphoneId;
  bool microphoneVisible;
  std::string speaker, speakerId;
  bool speakerVisible;
};

// Turns the arguments of one recorded callback call into rows that can be compared. The callback
// gets a single argument, a list of device-choice objects, so at(0) throws if the call came
// without arguments.
std::vector<Item> itemsOf(const FB::VariantList& args) {
  std::vector<Item> out;
  for (const FB::variant& v : args.at(0).convert_cast<FB::VariantList>()) {
    auto info = std::dynamic_pointer_cast<TamberLocalMediaInfo>(v.convert_cast<FB::JSAPIPtr>());
    EXPECT_NE(info, nullptr);
    // The failed cast is already recorded as a test failure; skipping the entry avoids a null
    // dereference and lets the other rows still be compared.
    if (!info) continue;
    EXPECT_EQ(info->DevType, 0);
    EXPECT_EQ(info->DevAction, 0);
    out.push_back({info->Camera, info->CameraID, info->CameraVisibility, info->Microphone, info->MicrophoneID,
                   info->MicrophoneVisibility, info->Speaker, info->SpeakerID, info->SpeakerVisibility});
  }
  return out;
}

// Lets EXPECT_EQ compare whole vectors of rows. A field added to Item has to be added here, in the
// printer below and in itemsOf, or a difference in it passes unnoticed.
bool operator==(const Item& a, const Item& b) {
  return std::tie(a.camera, a.cameraId, a.cameraVisible, a.microphone, a.microphoneId, a.microphoneVisible, a.speaker,
                  a.speakerId, a.speakerVisible) == std::tie(b.camera, b.cameraId, b.cameraVisible, b.microphone,
                                                             b.microphoneId, b.microphoneVisible, b.speaker,
                                                             b.speakerId, b.speakerVisible);
}
// Used by the test framework to print rows when a comparison fails; visibility prints as 1 or 0.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << "{" << i.camera << "," << i.cameraId << "," << i.cameraVisible << "; " << i.microphone << ","
            << i.microphoneId << "," << i.microphoneVisible << "; " << i.speaker << "," << i.speakerId << ","
            << i.speakerVisible << "}";
}

// The number of rows is the length of the longest of the three lists. Where a shorter list has run
// out, the row carries an empty name and id and stays visible, since only an id that begins with
// the capturer's hides an entry.
TEST_F(Devices, ListsArePairedByIndexAndTheScreenCapturerIsHidden) {
  auto lists = startWithListCallback();
  struct Case {
    const char* what;
    LocalDevices devices;
    std::vector<Item> expected;
  };
  // LocalDevices is filled as microphones, speakers, cameras, while an expected row reads camera,
  // microphone, speaker. In the first case 2 cameras, 1 microphone and 3 speakers give 3 rows: row
  // 2 has Cam and Spk B with no microphone, row 3 only Spk C.
  const std::vector<Case> cases = {
      {"two cameras, one microphone, three speakers",
       {{{"Mic", "m1", 0, "usb"}},
        {{"Spk A", "s1", 0, ""}, {"Spk B", "s2", 1, ""}, {"Spk C", "s3", 0, ""}},
        {{"Screen Share", kScreenShareId, 0, ""}, {"Cam", "/dev/video0", 0, ""}}},
       {{"Screen Share", kScreenShareId, false, "Mic", "m1", true, "Spk A", "s1", true},
        {"Cam", "/dev/video0", true, "", "", true, "Spk B", "s2", true},
        {"", "", true, "", "", true, "Spk C", "s3", true}}},
      {"nothing at all", {}, {}},
      {"the screen capturer alone",
       {{}, {}, {{"Screen Share", kScreenShareId, 0, ""}}},
       {{"Screen Share", kScreenShareId, false, "", "", true, "", "", true}}},
      // The rule looks at the start of the id, not at the name, and at every kind.
      {"ids that begin with the capturer's",
       {{{"Odd mic", kScreenShareId + "\\mic", 0, ""}},
        {},
        {{"Screen Share", "/dev/video3", 0, ""}, {"Screen Share 2", kScreenShareId + "\\1", 0, ""}}},
       {{"Screen Share", "/dev/video3", true, "Odd mic", kScreenShareId + "\\mic", false, "", "", true},
        {"Screen Share 2", kScreenShareId + "\\1", false, "", "", true, "", "", true}}},
  };
  for (const Case& c : cases) {
    // The same callback serves every case, so its record is emptied first. Each delivery then has
    // to add exactly one call, even for empty lists, where the page gets an empty list rather than
    // silence.
    lists->calls.clear();
    deliver(API_MSG_LOCAL_DEVICES, payload(c.devices));
    ASSERT_EQ(lists->calls.size(), 1u) << c.what;
    EXPECT_EQ(itemsOf(lists->calls[0]), c.expected) << c.what;
  }
}

TEST_F(Devices, ItemsCarryTheAudioSources) {
  auto lists = startWithListCallback();
  // The last field of each device is its source. Item leaves sources out, so they are checked here
  // on the object itself.
  deliver(API_MSG_LOCAL_DEVICES, payload(LocalDevices{{{"Mic", "m1", 0, "usb"}}, {{"Spk", "s1", 1, "hdmi"}}, {}}));
  ASSERT_EQ(lists->calls.size(), 1u);
  auto item = std::dynamic_pointer_cast<TamberLocalMediaInfo>(
      lists->calls[0][0].convert_cast<FB::VariantList>().at(0).convert_cast<FB::JSAPIPtr>());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getMicrophoneSource(), "usb");
  EXPECT_EQ(item->getSpeakerSource(), "hdmi");
}

// A later call gets the latest list at once (lists otherwise come only at start-up and when a
// device changes); each list reaches only the callback current when it arrives.
TEST_F(Devices, ALaterEnumerationIsAnsweredWithTheLatestList) {
  auto first = startWithListCallback();
  auto second = pageFunction();
  // Replaces the first callback before any list has arrived, so the first one is never called.
  call("enumerateLocalDevices", {FB::JSObjectPtr(second)});
  host->pump();
  EXPECT_TRUE(second->calls.empty());  // no list yet: the call manager's first one answers it
  deliver(API_MSG_LOCAL_DEVICES, payload(LocalDevices{{{"Mic", "m1", 0, ""}}, {}, {}}));
  EXPECT_TRUE(first->calls.empty());
  ASSERT_EQ(second->calls.size(), 1u);

  auto third = pageFunction();
  call("enumerateLocalDevices", {FB::JSObjectPtr(third)});
  // Nothing is delivered between this call and the check, so the answer can only come from the
  // list kept since the delivery above.
  host->pump();
  ASSERT_EQ(third->calls.size(), 1u);
  EXPECT_EQ(second->calls.size(), 1u);
  auto item = std::dynamic_pointer_cast<TamberLocalMediaInfo>(
      third->calls[0][0].convert_cast<FB::VariantList>().at(0).convert_cast<FB::JSAPIPtr>());
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->get_MicrophoneID(), "m1");
}

// Each refused call gets one check further than the last: the lock gives 33, a missing call
// manager 4, a list with fewer than six entries 7. Only then is the request accepted with 0.
TEST_F(Devices, GetUserMediaAnswersLockThenSignallingThenListThenSuccess) {
  const FB::VariantList six = strings({"Cam", "Mic", "Spk", "/dev/video0", "m1", "s1"});
  auto success = pageFunction();
  auto failure = pageFunction();

  // Another main object holds the one-meeting lock.
  auto other = std::make_shared<kstpluginAPI>(nullptr, host);
  // This call fails with 4 for want of a call manager, yet it still takes the lock and keeps it.
  // That is why the next call, on the main object, gets 33 until the other object is closed.
  EXPECT_EQ(other->Invoke("getUserMedia", {FB::variant(six), FB::JSObjectPtr(), FB::JSObjectPtr()}),
            FB::variant(std::int32_t{4}));
  EXPECT_EQ(getUserMedia(six, success, failure), 33);
  other->Invoke("close", {});
  EXPECT_EQ(getUserMedia(six, success, failure), 4);  // lock now taken, no call manager yet
  RecordingCallManager& manager = startThreads();
  manager.clearMessages();
  EXPECT_EQ(getUserMedia(strings({"Cam", "Mic", "Spk", "/dev/video0", "m1"}), success, failure), 7);
  EXPECT_EQ(getUserMedia(FB::VariantList(), nullptr, nullptr), 7);  // a missing failure callback is skipped
  // Entries after the sixth are ignored. The 0 means only that the request was accepted; the
  // success callback waits for the stream.
  EXPECT_EQ(getUserMedia(strings({"Cam", "Mic", "Spk", "/dev/video0", "m1", "s1", "ignored"}), success, failure), 0);
  host->pump();
  // Three codes for four refusals of this object: the call with the empty list had no callback to
  // tell.
  EXPECT_EQ(failure->calls, (std::vector<FB::VariantList>{{std::int32_t{33}}, {std::int32_t{4}}, {std::int32_t{7}}}));
  EXPECT_TRUE(success->calls.empty());

  auto posted = manager.waitForMessage(kst_loft::MSG_SELECT_AUTOMATIC_MIC);
  ASSERT_EQ(posted.size(), 1u);
  const LocalMediaInfo* choice = posted[0].as<LocalMediaInfo>();
  ASSERT_NE(choice, nullptr);
  // The six strings are read as three names followed by three ids, each in the order camera,
  // microphone, speaker.
  EXPECT_EQ(std::tie(choice->Camera, choice->Microphone, choice->Speaker, choice->CameraID, choice->MicrophoneID,
                     choice->SpeakerID),
            std::tie("Cam", "Mic", "Spk", "/dev/video0", "m1", "s1"));
  other.reset();
}

TEST_F(Devices, LocalStreamHasThreeTracksThatReachTheCallManager) {
  RecordingCallManager& manager = startThreads();
  auto success = pageFunction();
  auto failure = pageFunction();
  ASSERT_EQ(getUserMedia(strings({"Cam", "Mic", "Spk", "/dev/video0", "m1", "s1"}), success, failure), 0);
  // The call manager reports what it opened, then the stream; the camera failed this time.
  LocalMediaInfo opened;
  opened.Camera = "Cam";
  opened.Microphone = "Headset Mic";
  opened.Speaker = "Headset";
  // Has to arrive before the stream result, because the tracks take their labels from it: the
  // label checked below is Headset Mic, not the requested Mic.
  deliver(API_MSG_LOCAL_MEDIA_INFO, payload(opened));
  deliver(API_MSG_CREATE_LOCAL_STREAM, payload(CreateLocalStreams{1, 1}));
  ASSERT_EQ(success->calls.size(), 1u);
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(success->calls[0].at(0).convert_cast<FB::JSAPIPtr>());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->get_label(), "localMediaStream");
  ASSERT_EQ(stream->tracks().size(), 3u);
  std::vector<std::string> tracks;
  for (const auto& t : stream->tracks()) tracks.push_back(t->get_kind() + ":" + t->get_label());
  // The order of the tracks is fixed, and the tests rely on it by index: 0 is video, 1 the
  // microphone, 2 the speaker.
  EXPECT_EQ(tracks, (std::vector<std::string>{"video:Cam", "audio:Headset Mic", "audio_out:Headset"}));
  // A camera that failed to open still has its track, which is only marked as not available.
  EXPECT_FALSE(stream->tracks()[0]->get_available());
  EXPECT_TRUE(stream->tracks()[1]->get_available());

  manager.clearMessages();
  stream->tracks()[2]->SetProperty("enabled", FB::variant(false));
  auto posted = manager.waitForMessage(kst_loft::MSG_SET_SPEAKER_MUTE);
  ASSERT_NE(posted.back().as<bool>(), nullptr);
  // The sense is inverted on the way: enabled set to false is posted as mute set to true.
  EXPECT_TRUE(*posted.back().as<bool>());

  // Created false, or no success callback stored: the failure callback gets 1.
  deliver(API_MSG_CREATE_LOCAL_STREAM, payload(CreateLocalStreams{0, 0}));
  EXPECT_EQ(failure->calls, (std::vector<FB::VariantList>{{std::int32_t{1}}}));
  EXPECT_EQ(success->calls.size(), 1u);
}

TEST_F(Devices, TracksOutliveTheCallManager) {
  startThreads();
  auto success = pageFunction();
  ASSERT_EQ(getUserMedia(strings({"Cam", "Mic", "Spk", "c", "m", "s"}), success, nullptr), 0);
  deliver(API_MSG_CREATE_LOCAL_STREAM, payload(CreateLocalStreams{1, 0}));
  ASSERT_EQ(success->calls.size(), 1u);
  auto stream = std::dynamic_pointer_cast<MediaStreamAPI>(success->calls[0].at(0).convert_cast<FB::JSAPIPtr>());
  ASSERT_NE(stream, nullptr);
  auto microphone = stream->tracks()[1];
  // The test still holds the stream and the microphone track, so the calls below reach live track
  // objects with no call manager behind them. They must return plainly: volume 0 and code 4, the
  // same code other methods give without a call manager.
  api.reset();  // close, exit and join: the call manager is gone
  microphone->set_enabled(false);
  EXPECT_EQ(microphone->get_vol(), 0.0f);
  EXPECT_EQ(microphone->stopVolumeMonitor(), 4);
}

TEST_F(Devices, ScreenAndApplicationRequestsAndLists) {
  auto screens = pageFunction();
  auto applications = pageFunction();
  EXPECT_EQ(call("enumerateScreenDevices", {FB::JSObjectPtr(screens)}), FB::variant(std::int32_t{4}));
  EXPECT_FALSE(call("isAppSharingSupported2").convert_cast<bool>());  // no call manager yet
  RecordingCallManager& manager = startThreads();
  EXPECT_TRUE(call("isAppSharingSupported2").convert_cast<bool>());

  using Size = std::pair<std::int32_t, std::int32_t>;
  // A missing, null or void size argument takes the method's default, 320x180 for screens and
  // 256x256 for applications. An explicit 0 is a value and is kept, so a width of 0 alone gives
  // 0x180.
  const struct {
    const char* method;
    FB::VariantList args;
    std::uint32_t id;
    Size size;
  } cases[] = {
      {"enumerateScreenDevices", {FB::JSObjectPtr(screens)}, kst_loft::MSG_ENUMERATE_SCREEN_DEVICES, {320, 180}},
      {"enumerateScreenDevices", {FB::JSObjectPtr(screens), FB::FBNull(), FB::FBVoid()},
       kst_loft::MSG_ENUMERATE_SCREEN_DEVICES, {320, 180}},
      {"enumerateScreenDevices", {FB::JSObjectPtr(screens), std::int32_t{0}}, kst_loft::MSG_ENUMERATE_SCREEN_DEVICES,
       {0, 180}},
      {"enumerateApplications", {FB::JSObjectPtr(applications)}, kst_loft::MSG_ENUMERATE_APPLICATIONS, {256, 256}},
      {"enumerateApplications", {FB::JSObjectPtr(applications), std::int32_t{64}, std::int32_t{48}},
       kst_loft::MSG_ENUMERATE_APPLICATIONS, {64, 48}},
  };
  for (const auto& c : cases) {
    manager.clearMessages();
    EXPECT_EQ(call(c.method, c.args), FB::variant(std::int32_t{0}));
    auto posted = manager.waitForMessage(c.id);
    ASSERT_NE(posted.back().as<Size>(), nullptr) << c.method;
    EXPECT_EQ(*posted.back().as<Size>(), c.size) << c.method;
  }
  // A thumbnail larger than the bound is refused before anything is posted; the bound itself passes.
  manager.clearMessages();
  // The bound is 2048 for each side by itself: 320x2049 fails on height alone and 2049x16 on width
  // alone. Such calls throw instead of returning a code.
  for (const auto& [method, w, h] : {std::tuple{"enumerateScreenDevices", 65535, 65535},
                                     std::tuple{"enumerateScreenDevices", 320, 2049},
                                     std::tuple{"enumerateApplications", 2049, 16}}) {
    EXPECT_THROW(call(method, {FB::JSObjectPtr(screens), std::int32_t{w}, std::int32_t{h}}), FB::invalid_arguments)
        << method << " " << w << "x" << h;
  }
  EXPECT_EQ(call("enumerateApplications", {FB::JSObjectPtr(applications), std::int32_t{2048}, std::int32_t{2048}}),
            FB::variant(std::int32_t{0}));
  auto largest = manager.waitForMessage(kst_loft::MSG_ENUMERATE_APPLICATIONS);
  // The accepted 2048x2048 request comes after the refused ones, so waiting for it also shows that
  // they posted nothing: it is the only enumerate message of either kind since the clear.
  EXPECT_EQ(std::count_if(largest.begin(), largest.end(),
                          [](const PostedMessage& m) {
                            return m.id == kst_loft::MSG_ENUMERATE_APPLICATIONS || m.id == kst_loft::MSG_ENUMERATE_SCREEN_DEVICES;
                          }),
            1);
  EXPECT_EQ(*largest.back().as<Size>(), Size(2048, 2048));

  ShareSourceInfo screen;
  screen.index = 1;
  screen.name = "Screen Share 2";
  screen.id = kScreenShareId + "\\1";
  // Starts as a copy of the screen entry, so the index carries over; the name and id are then
  // replaced.
  ShareSourceInfo application = screen;
  application.name = "Screen Share 1";
  application.id = kScreenShareId + "\\0\\7";
  application.application = "editor";
  application.windows = {{42, "notes.txt", 0, false}};
  deliver(API_MSG_SCREEN_LIST, payload(std::vector<ShareSourceInfo>{screen}));
  deliver(API_MSG_APPLICATION_LIST, payload(std::vector<ShareSourceInfo>{application}));
  ASSERT_EQ(screens->calls.size(), 1u);
  // The page sees only the name, id and thumbnail of a screen; the index is not passed on. An
  // unset thumbnail arrives as an empty string, not as a missing key.
  EXPECT_EQ(screens->calls[0][0], FB::variant(FB::VariantList{FB::VariantMap{
                                      {"name", "Screen Share 2"}, {"id", screen.id}, {"thumbnail", ""}}}));
  ASSERT_EQ(applications->calls.size(), 1u);
  // An application has the same three keys as a screen plus its own. Texts left unset are still
  // present as empty strings, and each window is a nested map.
  EXPECT_EQ(applications->calls[0][0],
            FB::variant(FB::VariantList{FB::VariantMap{
                {"name", "Screen Share 1"},
                {"id", application.id},
                {"thumbnail", ""},
                {"application", "editor"},
                {"productname", ""},
                {"filedescription", ""},
                {"integritylevel", ""},
                {"windows", FB::VariantList{FB::VariantMap{
                                {"id", std::uint32_t{42}}, {"title", "notes.txt"}, {"monitor", std::int32_t{0}},
                                {"slideShow", false}}}}}}));
  // The older query stays false even with a call manager running, while isAppSharingSupported2
  // answered true above.
  EXPECT_FALSE(call("isAppSharingSupported").convert_cast<bool>());
  EXPECT_EQ(call("getScreenCapturerDeviceID"), FB::variant(kScreenShareId));
  EXPECT_EQ(call("getScreenCapturerDeviceName"), FB::variant("Screen Share"));
}

}  // namespace
}  // namespace kst_test
