// The stream, track and device-choice script objects: their members in registration order, the
// call-manager requests a track makes, and the level readings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "FB/script_error.h"
#include "MediaStreamAPI.h"
#include "MediaStreamTrackAPI.h"
#include "TamberLocalMediaInfo.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "talk/base/logging.h"
#include "talk/tests/LogCapture.h"

namespace {

using kst_loft::MediaStreamsDirection;

// Members every script object answers before its own.
const std::vector<std::string> kBuiltIns = {"toString", "getAttribute", "setAttribute", "value", "valid"};

// Checks that the five built-in names come first, in their order, then returns the names after
// them. Callers compare that remainder with a full list, so an added, missing or moved member
// fails the test.
std::vector<std::string> ownMembers(const FB::JSAPI& object) {
  auto names = object.getMemberNames();
  EXPECT_GE(names.size(), kBuiltIns.size());
  EXPECT_TRUE(std::equal(kBuiltIns.begin(), kBuiltIns.end(), names.begin()));
  return {names.begin() + kBuiltIns.size(), names.end()};
}

// Listing names needs neither a plug-in nor a call manager, so the objects are built with empty
// ones.
TEST(MediaObjectMembers, RegistrationOrderMatchesTheTables) {
  EXPECT_EQ(ownMembers(MediaStreamAPI({})), (std::vector<std::string>{"tracks", "label", "readyState", "onended"}));
  EXPECT_EQ(ownMembers(MediaStreamTrackAPI(true, {}, "audio", "Mic")),
            (std::vector<std::string>{"kind", "label", "enabled", "height", "width", "vol", "available",
                                      "startVolumeMonitor", "stopVolumeMonitor", "setSpkVol"}));
  EXPECT_EQ(ownMembers(TamberLocalMediaInfo()),
            (std::vector<std::string>{"Camera", "CameraID", "CameraVisibility", "Speaker", "SpeakerID",
                                      "SpeakerVisibility", "Microphone", "MicrophoneID", "MicrophoneVisibility",
                                      "DevType", "DevAction"}));
}

TEST(MediaObjectMembers, DeviceChoiceStartsWithItsInitialValuesAndIsReadOnly) {
  TamberLocalMediaInfo info;
  // Writing the C++ fields directly is how the values get in. The script-side write below goes
  // through SetProperty instead, and must leave "Cam" in place.
  info.Camera = "Cam";
  info.DevType = 3;
  info.SetProperty("Camera", FB::variant("other"));  // dropped by the empty setter
  EXPECT_EQ(info.GetProperty("Camera"), FB::variant("Cam"));
  EXPECT_EQ(info.GetProperty("CameraID"), FB::variant(""));
  EXPECT_EQ(info.GetProperty("SpeakerVisibility"), FB::variant(true));
  EXPECT_EQ(info.GetProperty("DevType"), FB::variant(std::int32_t{3}));
  EXPECT_EQ(info.GetProperty("DevAction"), FB::variant(std::int32_t{0}));
}

// Leading white space and one sign are accepted, but the digits must then run to the end of the
// label: "\t42" passes, while "42 " fails on its trailing space and "0x10" on its x. A sign
// without digits or an empty label is no number.
TEST(RemoteLabel, WholeLabelMustBeADecimalInteger) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"12345", true}, {" -7", true}, {"+0", true},   {"\t42", true}, {"", false},
      {"12a", false},  {"-", false},  {"42 ", false}, {"Mic", false}, {"0x10", false},
  };
  for (const auto& [label, remote] : cases) EXPECT_EQ(MediaStreamTrackAPI::isRemoteLabel(label), remote) << label;
}

// A call manager whose SIP thread is not started: what a track posts stays queued.
class TrackTest : public ::testing::Test {
 protected:
  // Declared before the manager, which keeps a pointer to it: members are destroyed in reverse
  // order, so the manager goes first.
  talk_base::Thread sip;
  std::shared_ptr<kst_loft::tamberSipManager> manager =
      std::make_shared<kst_loft::tamberSipManager>(&sip, nullptr, nullptr, SipManagerSettings{});

  // Constructing the manager leaves its start-up request in the queue. It is taken out here so
  // that the first next() in a test gives what the track posted.
  void SetUp() override { EXPECT_EQ(next(), kst_loft::MSG_INIT_SIP); }

  // Reaches the call manager while the test holds it, as the main object does while the SIP
  // thread has not deleted it.
  CallManagerAccess access() {
    // Only a weak pointer is captured, so a track holding this function does not keep the manager
    // alive. The lock holds the manager for the length of one request, and false tells the track
    // that it is gone.
    std::weak_ptr<kst_loft::tamberSipManager> weak = manager;
    return [weak](const std::function<void(kst_loft::tamberSipManager&)>& request) {
      auto held = weak.lock();
      if (held) request(*held);
      return held != nullptr;
    };
  }
  // The default label is not a decimal integer, so a track made without a label counts as local.
  std::shared_ptr<MediaStreamTrackAPI> track(const std::string& kind, const std::string& label = "Device") {
    return std::make_shared<MediaStreamTrackAPI>(true, access(), kind, label);
  }
  // The next posted message; its payload is handed to `read` and deleted.
  std::uint32_t next(const std::function<void(talk_base::MessageData*)>& read = nullptr) {
    // Get is called with no waiting time, so an empty queue gives 0 at once and a test can assert
    // that nothing was posted. A message taken this way is not dispatched to its handler, which
    // leaves its payload for this method to delete. `read` must therefore not keep the pointer.
    talk_base::Message msg;
    if (!sip.Get(&msg, 0, false)) return 0;
    EXPECT_EQ(msg.phandler, manager.get());
    if (read) read(msg.pdata);
    delete msg.pdata;
    return msg.message_id;
  }
  template <class T>
  static T payload(talk_base::MessageData* data) {
    // A missing payload or one of another type fails the expectation and yields a default value,
    // so the test goes on without following a null pointer.
    auto* typed = dynamic_cast<talk_base::TypedMessageData<T>*>(data);
    EXPECT_NE(typed, nullptr);
    return typed ? typed->data() : T{};
  }
};

TEST_F(TrackTest, EnabledMapsToSpeakerMuteOrSendDirection) {
  manager->setDirections({"sendrecv", "sendrecv", "sendonly", "sendrecv"});
  // One write of "enabled" and the request it must cause. Only the field that belongs to the row's
  // id is compared; the other is filler.
  struct Case {
    std::string kind;
    bool enabled;
    std::uint32_t id;
    bool mute;                      // for speaker mute
    MediaStreamsDirection direction;  // for media direction
  };
  // Mute is the inverse of enabled: writing false to "audio_out" expects mute true. The direction
  // rows start from audio and video both sendrecv, so turning the video off clears videoSend alone
  // and still expects to receive video.
  const std::vector<Case> cases = {
      {"audio_out", false, kst_loft::MSG_SET_SPEAKER_MUTE, true, {}},
      {"audio_out", true, kst_loft::MSG_SET_SPEAKER_MUTE, false, {}},
      // The microphone off during a sendrecv call asks for audio recvonly, video unchanged.
      {"audio", false, kst_loft::MSG_CALL_MEDIA_DIRECTION, false, {false, true, true, true, false}},
      {"audio", true, kst_loft::MSG_CALL_MEDIA_DIRECTION, false, {true, true, true, true, false}},
      {"video", false, kst_loft::MSG_CALL_MEDIA_DIRECTION, false, {true, true, false, true, false}},
      {"video", true, kst_loft::MSG_CALL_MEDIA_DIRECTION, false, {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    auto t = track(c.kind);
    if (!manager->handles(c.id)) {
      // No handler for the request yet: the page hears so and the track keeps its state.
      EXPECT_THROW(t->SetProperty("enabled", FB::variant(c.enabled)), FB::script_error) << c.kind << c.enabled;
      // A new track starts enabled, so true here shows that the refused write was not stored.
      EXPECT_EQ(t->GetProperty("enabled"), FB::variant(true));
      EXPECT_EQ(next(), 0u);
      continue;
    }
    t->SetProperty("enabled", FB::variant(c.enabled));
    EXPECT_EQ(t->GetProperty("enabled"), FB::variant(c.enabled));
    // The payload is compared inside the callback because next() deletes it on return.
    EXPECT_EQ(next([&](talk_base::MessageData* data) {
                if (c.id == kst_loft::MSG_SET_SPEAKER_MUTE) {
                  EXPECT_EQ(payload<bool>(data), c.mute) << c.kind << c.enabled;
                } else {
                  auto d = payload<MediaStreamsDirection>(data);
                  EXPECT_EQ(d.audioSend, c.direction.audioSend) << c.kind << c.enabled;
                  EXPECT_EQ(d.audioReceive, c.direction.audioReceive);
                  EXPECT_EQ(d.videoSend, c.direction.videoSend) << c.kind << c.enabled;
                  EXPECT_EQ(d.videoReceive, c.direction.videoReceive);
                  EXPECT_EQ(d.content, c.direction.content);
                }
              }),
              c.id)
        << c.kind << c.enabled;
  }
  // Each write posted one request and no more: a second one would have turned up in a later row or
  // here.
  EXPECT_EQ(next(), 0u);
}

// The first two tracks are remote by their numeric labels; the third has a local label but a kind
// without a mute request. All three keep the flag, report level 0 and post nothing.
TEST_F(TrackTest, RemoteOrUnknownTracksOnlyStoreTheFlag) {
  auto captured = std::make_shared<talk_base::testing::CapturedText>();
  // The capture must be in place before the first track is made, since the first line expected
  // below comes from the constructor.
  talk_base::LogMessage::LogToStream(new talk_base::testing::CaptureStream(captured), talk_base::LS_INFO);
  for (const auto& [kind, label] : std::vector<std::pair<std::string, std::string>>{
           {"audio", "12345"}, {"audio_out", "2024"}, {"data", "Device"}}) {
    auto t = track(kind, label);
    t->set_enabled(false);
    EXPECT_FALSE(t->get_enabled());
    EXPECT_EQ(t->get_vol(), 0.0f);
  }
  EXPECT_EQ(next(), 0u);
  const std::string log = captured->take();
  talk_base::testing::resetLogging();
  const std::string firstLine = log.substr(0, log.find('\n'));
  EXPECT_NE(firstLine.find("MediaStreamTrackAPI::MediaStreamTrackAPI"), std::string::npos) << firstLine;
  EXPECT_NE(log.find("MediaStreamTrackAPI::set_enabled 0 audio"), std::string::npos);
  EXPECT_NE(log.find("Not a local stream for mute operation"), std::string::npos);
}

// A read returns the level last stored in the manager, sets that device's countdown to 1050 and
// posts a poll request if no measurement was running. It does not wait for the poll: the SIP
// thread is not started here, so the levels are those the test sets. Full scale is 9, so 9 reads
// as 1.0 and 3 as about 0.333.
TEST_F(TrackTest, VolumeReadsTheLastLevelAndKeepsTheMeasurementRunning) {
  auto microphone = track("audio");
  manager->lastMicLevel = 9;
  EXPECT_EQ(microphone->GetProperty("vol"), FB::variant(1.0f));
  EXPECT_EQ(manager->micLevelCountdown.load(), 1050);
  EXPECT_EQ(next(), kst_loft::MSG_POLL_MIC_SPEAKER);
  microphone->get_vol();  // a measurement runs: no second request
  EXPECT_EQ(next(), 0u);

  auto speaker = track("audio_out");
  EXPECT_EQ(speaker->get_vol(), 1.0f);  // the kept level starts at full scale (9 of 9)
  EXPECT_EQ(manager->speakerLevelCountdown.load(), 1050);
  EXPECT_EQ(next(), kst_loft::MSG_POLL_SOUND_SETTINGS);
  manager->lastSpeakerLevel = 3;
  EXPECT_FLOAT_EQ(speaker->get_vol(), 3 / 9.0f);

  // A video track has no level. The empty queue also shows that the second speaker read posted no
  // further poll.
  EXPECT_EQ(track("video")->get_vol(), 0.0f);
  EXPECT_EQ(next(), 0u);
}

TEST_F(TrackTest, MonitorMethodsAndSpeakerVolume) {
  // Nonzero countdowns stand for running measurements. Stopping a track must zero the countdown of
  // its own device and leave the other at 600.
  manager->micLevelCountdown = 600;
  manager->speakerLevelCountdown = 600;
  EXPECT_EQ(track("video")->stopVolumeMonitor(), 0);
  EXPECT_EQ(track("audio", "77")->stopVolumeMonitor(), 0);  // remote: nothing changes
  EXPECT_EQ(manager->micLevelCountdown.load(), 600);
  EXPECT_EQ(track("audio")->stopVolumeMonitor(), 0);
  EXPECT_EQ(manager->micLevelCountdown.load(), 0);
  EXPECT_EQ(manager->speakerLevelCountdown.load(), 600);
  EXPECT_EQ(track("audio_out")->stopVolumeMonitor(), 0);
  EXPECT_EQ(manager->speakerLevelCountdown.load(), 0);
  // Starting reports success but posts nothing, as the next message read below is already the
  // volume request.
  EXPECT_EQ(track("audio")->startVolumeMonitor(), 0);

  // The speaker volume is not tied to the track's kind: a video track passes it on too, and the
  // page's signed 200 arrives as an unsigned value.
  track("video")->Invoke("setSpkVol", {FB::variant(std::int32_t{200})});
  EXPECT_EQ(next([](talk_base::MessageData* data) { EXPECT_EQ(payload<std::uint32_t>(data), 200u); }),
            kst_loft::MSG_SET_SPEAKER_VOLUME);
  EXPECT_EQ(next(), 0u);
}

TEST_F(TrackTest, WithoutCallManagerNothingIsAsked) {
  auto t = track("audio");
  // This drops the only owning pointer, so the track's access function now returns false. The
  // monitor methods answer 4, the level reads 0, and the calls without a result return quietly.
  manager.reset();  // the SIP thread deleted it
  t->set_enabled(false);
  t->setSpkVol(5);
  EXPECT_EQ(t->get_vol(), 0.0f);
  EXPECT_EQ(t->startVolumeMonitor(), 4);
  EXPECT_EQ(t->stopVolumeMonitor(), 4);
  EXPECT_EQ(next(), 0u);
}

// The track has no access function at all, so these property reads and argument checks must finish
// without one. A write to a read-only property is dropped silently, whereas a negative or missing
// volume throws.
TEST(TrackProperties, ReadOnlyWritesAreDroppedAndArgumentsChecked) {
  MediaStreamTrackAPI t(true, {}, "video", "Cam");
  t.setAvailable(false);
  t.SetProperty("width", FB::variant(std::int32_t{640}));
  EXPECT_EQ(t.GetProperty("width"), FB::variant(std::int32_t{0}));
  EXPECT_EQ(t.GetProperty("available"), FB::variant(false));
  EXPECT_THROW(t.Invoke("setSpkVol", {FB::variant(std::int32_t{-1})}), FB::invalid_arguments);
  EXPECT_THROW(t.Invoke("setSpkVol", {}), FB::invalid_arguments);
}

// A page function, as the page host would hand it over.
class PageFunction : public FB::JSObject {
 public:
  // It has no host and its members do nothing: the test only compares which object comes back.
  PageFunction() : FB::JSObject({}) {}
  std::vector<std::string> getMemberNames() const override { return {}; }
  bool HasMethod(const std::string&) const override { return false; }
  bool HasProperty(const std::string&) const override { return false; }
  FB::variant GetProperty(const std::string&) override { return {}; }
  void SetProperty(const std::string&, const FB::variant&) override {}
  FB::variant Invoke(const std::string&, const FB::VariantList&) override { return {}; }
};

TEST(StreamProperties, TracksLabelReadyStateAndOnended) {
  auto stream = std::make_shared<MediaStreamAPI>(std::weak_ptr<kstplugin>());
  stream->setLabel("localMediaStream");
  auto video = std::make_shared<MediaStreamTrackAPI>(true, CallManagerAccess(), "video", "Cam");
  auto audio = std::make_shared<MediaStreamTrackAPI>(true, CallManagerAccess(), "audio", "Mic");
  stream->addTrack(video);
  stream->addTrack(audio);
  // The tracks come back as a list in the order they were added, video before audio.
  EXPECT_EQ(stream->GetProperty("tracks"), FB::variant(FB::VariantList{FB::variant(video), FB::variant(audio)}));
  stream->SetProperty("label", FB::variant("changed"));
  EXPECT_EQ(stream->GetProperty("label"), FB::variant("localMediaStream"));
  EXPECT_EQ(stream->GetProperty("readyState"), FB::variant(std::uint16_t{0}));
  EXPECT_EQ(stream->index(), -1);

  // Until the page sets a callback, the property reads as a null object. Afterwards it gives back
  // the same object, and a value that is no object, such as 1, is refused with an exception.
  EXPECT_TRUE(stream->GetProperty("onended").convert_cast<FB::JSObjectPtr>() == nullptr);
  auto callback = std::make_shared<PageFunction>();
  stream->SetProperty("onended", FB::variant(callback));
  EXPECT_EQ(stream->GetProperty("onended").convert_cast<FB::JSObjectPtr>(), callback);
  EXPECT_THROW(stream->SetProperty("onended", FB::variant(std::int32_t{1})), FB::invalid_arguments);
}

}  // namespace
