// The voice-engine observers: each report reaches the SIP thread in the mode the features
// choose when it arrives (queue, post or media event), the queue's drain and its limit, the
// glitch reset, the statistics record's averages and the "STA1" reports of 89 and 90.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "audio/audio_processing/audio_processing_impl.h"
#include "marrow/clientcore/callmanager/PluginApiMsg.h"
#include "marrow/clientcore/callmanager/SipManager.h"
#include "marrow/clientcore/callmanager/VoiceEngineObservers.h"
#include "sipstack/voe_dev/KSTObserver.h"

namespace kst_loft {
namespace {

// Calls the voice-engine observers directly and looks for each report in one of three places:
// messages waiting on the sip thread, messages waiting for the page handler on the queue thread,
// or what a subscriber copied into Published. The tests do not start the two threads themselves,
// so a message waits until nextSip() or Clear() takes it, and a handler is run by passing a
// message to the manager through handle(). A report made in queue mode needs drain() before
// nextSip() can return it. The manager used here records the call statistics its handlers set, in
// order, so that tests can compare the exact sequence.
class RecordingManager final : public tamberSipManager {
 public:
  using tamberSipManager::tamberSipManager;
  void setCall(std::int32_t id) { setPlacedCallId(id); }
  bool setRtcpStat(std::uint8_t id, std::uint32_t value) override {
    stats.emplace_back(id, value);
    return true;
  }
  bool setRtcpStatOnce(std::uint8_t id, std::uint32_t value) override {
    once.emplace_back(id, value);
    return true;
  }
  // Kept apart so that a test can tell a value set through the once path from an ordinary one.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> stats, once;
};

// What the stream's subscribers saw: the sub-code and the data copied during publication.
struct Published {
  // Gets an entry for every event received, while the other lists grow only for the subtypes that
  // carry their kind of data, so indexes do not line up between the lists.
  std::vector<pjmedia_event_type> subtypes;
  std::vector<std::int32_t> ints;
  std::vector<std::vector<std::string>> lists;
  std::vector<std::map<std::string, std::int32_t>> settings;
};

// The subtype alone decides what the untyped data pointer is cast to, so a new case must name
// exactly the type its observer publishes. A subtype without a case still lands in subtypes, which
// is all the device warning check needs.
pj_status_t onEvent(pjmedia_event* event, void* user) {
  auto& seen = *static_cast<Published*>(user);
  seen.subtypes.push_back(event->subtype);
  switch (event->subtype) {
    case kAudioVadNotify:
    case kAudioMicAnimation: seen.ints.push_back(*static_cast<std::int32_t*>(event->data)); break;
    case kAudioEsmNotify: seen.ints.push_back(static_cast<EsmStateRecord*>(event->data)->state); break;
    case kAudioEcBufferStarvation: seen.ints.push_back(static_cast<EcStarvationRecord*>(event->data)->first); break;
    case kAudioDspStats: seen.ints.push_back(static_cast<webrtc::AudioDspMetrics*>(event->data)->words[0].i); break;
    case kAudioNotification: seen.lists.push_back(*static_cast<std::vector<std::string>*>(event->data)); break;
    case kAudioSettingsChange:
      seen.settings.push_back(*static_cast<std::map<std::string, std::int32_t>*>(event->data));
      break;
    default: break;
  }
  return PJ_SUCCESS;
}

template <class T>
const T* payloadAs(const talk_base::MessageData* data) {
  // The cast gives null for a null message as well as for a payload of another type, so this
  // doubles as a type check. The returned pointer reaches into the message data and is good only
  // while that lives.
  const auto* typed = dynamic_cast<const talk_base::TypedMessageData<T>*>(data);
  return typed ? &typed->data() : nullptr;
}

class VoiceEngineObserversTest : public ::testing::Test {
 protected:
  VoiceEngineObserversTest() {
    events.subscribe(&onEvent, &seen, &stream);
    // Without this the first nextSip() would return that request and the checks for id 0 would
    // fail.
    sip.Clear(nullptr);  // the manager's start-up request
  }
  ~VoiceEngineObserversTest() override {
    // Runs before any member is destroyed. A drain puts itself back on the thread, so messages for
    // the manager can still be waiting here, and the manager goes before both threads because it
    // is declared after them.
    sip.Clear(nullptr);
    queue.Clear(nullptr);
  }
  void setMode(bool queueMode, bool postMode) {
    // Three modes come out of the two flags: the queue whenever the first is on, a post when only
    // the second is on, and a media event when both are off.
    features.set(AudioFeature::UseLockFreeQueue, queueMode);
    features.set(AudioFeature::EnablePostForAudioCallbackMessages, postMode);
  }
  // The next message due on the SIP thread, or id 0.
  std::pair<std::uint32_t, std::unique_ptr<talk_base::MessageData>> nextSip() {
    talk_base::Message msg;
    // A wait of 0 returns only what is due now, so the drain that was put back with a delay stays
    // out of sight. The unique_ptr takes over the payload, which the receiver of a message has to
    // free.
    if (!sip.Get(&msg, 0, false)) return {0, nullptr};
    return {msg.message_id, std::unique_ptr<talk_base::MessageData>(msg.pdata)};
  }
  // Runs the handler at once on the calling thread. Callers pass a fresh allocation and do not
  // delete it: ownership goes with the message.
  void handle(std::uint32_t id, talk_base::MessageData* payload) {
    talk_base::Message msg;
    msg.phandler = &manager;
    msg.message_id = id;
    msg.pdata = payload;
    manager.OnMessage(&msg);
  }
  void drain() { handle(MSG_DRAIN_MEDIA_EVENTS, nullptr); }

  talk_base::Thread sip, queue;
  // Does nothing with messages; its address is what the tests use to pick the page's messages out
  // of the queue thread.
  struct : talk_base::MessageHandler {
    void OnMessage(talk_base::Message*) override {}
  } pageHandler;
  // Must stay below sip, queue and pageHandler, whose addresses it is given: members are built in
  // order of declaration.
  RecordingManager manager{&sip, &pageHandler, &queue, SipManagerSettings{}};
  AudioFeatures features;
  pjmedia_event_mgr events;
  int stream = 0;  // the publisher
  Published seen;
};

TEST_F(VoiceEngineObserversTest, EachReportInEachMode) {
  KSTVoERxVadCallback vad(&stream, &manager, &events, &features);
  KSTVoEEsmStateCallback esm(&stream, &manager, &events, &features);
  KSTVoeEcStarvationCallback starvation(&stream, &manager, &events, &features);
  KSTVoEAudioNotificationCallback notes(&stream, &manager, &events, &features);
  KSTVoEAudioStatsCallback stats(&stream, &manager, nullptr, nullptr, 0, &events, &features);
  KSTVoEAudioMicAnimationCallback mic(&stream, &manager, &events, &features);
  webrtc::AudioDspMetrics metrics;
  metrics.words[0].i = 7;
  // The id is expected in both queue and post mode, the subtype in event mode. Each payloadOk has
  // to cope with null, because nextSip() returns a null payload when nothing waits; the row then
  // fails instead of crashing.
  const struct Row {
    const char* name;
    std::function<void()> report;
    std::uint32_t id;
    pjmedia_event_type subtype;
    std::function<bool(const talk_base::MessageData*)> payloadOk;
  } rows[] = {
      {"vad", [&] { vad.OnRxVad(0, 1); }, MSG_VOICE_ACTIVITY, kAudioVadNotify,
       [](auto* p) { return payloadAs<std::int32_t>(p) && *payloadAs<std::int32_t>(p) == 1; }},
      {"esm", [&] { esm.onEsmState(1, 0.5f, 1.0f, 2.0f, 3.0f); }, MSG_ESM_STATS, kAudioEsmNotify,
       [](auto* p) {
         const auto* r = payloadAs<EsmStateRecord>(p);
         // Exact comparison is fine here, since 0.5 and 3.0 have exact binary forms.
         return r && r->state == 1 && r->xcorr == 0.5f && r->echoDetect == 3.0f;
       }},
      {"starvation", [&] { starvation.onEcStarvation(19, 1); }, MSG_EC_STARVATION_STATS, kAudioEcBufferStarvation,
       [](auto* p) { return payloadAs<EcStarvationRecord>(p) && payloadAs<EcStarvationRecord>(p)->first == 19; }},
      {"notification", [&] { notes.onNotification({"ChoppyTxClientAudio"}); }, MSG_GRACEFUL_EVENT_LIST,
       kAudioNotification,
       [](auto* p) {
         const auto* l = payloadAs<std::vector<std::string>>(p);
         return l && *l == std::vector<std::string>{"ChoppyTxClientAudio"};
       }},
      {"stats", [&] { stats.onStats(&metrics); }, MSG_AUDIO_DSP_METRICS, kAudioDspStats,
       [](auto* p) { return payloadAs<webrtc::AudioDspMetrics>(p) && payloadAs<webrtc::AudioDspMetrics>(p)->words[0].i == 7; }},
      {"mic", [&] { mic.onMicLevel(2); }, MSG_MIC_ANIMATION, kAudioMicAnimation,
       [](auto* p) { return payloadAs<std::int32_t>(p) && *payloadAs<std::int32_t>(p) == 2; }},
  };
  for (const Row& row : rows) {
    // Queue mode (also with the post flag on: the queue wins), then drained.
    for (bool postToo : {false, true}) {
      setMode(true, postToo);
      row.report();
      // Nothing may be on the thread before the drain; this is what tells queue mode from post
      // mode, as both end in the same message.
      EXPECT_EQ(nextSip().first, 0u) << row.name;
      drain();
      auto [id, payload] = nextSip();
      EXPECT_EQ(id, row.id) << row.name;
      EXPECT_TRUE(row.payloadOk(payload.get())) << row.name;
      // Every drain schedules the next one. Left in place, it could fall due during a later row
      // and be taken for a report.
      sip.Clear(&manager, MSG_DRAIN_MEDIA_EVENTS);
    }
    setMode(false, true);
    row.report();
    auto [id, payload] = nextSip();
    EXPECT_EQ(id, row.id) << row.name;
    EXPECT_TRUE(row.payloadOk(payload.get())) << row.name;

    setMode(false, false);
    // Starts from an empty record so that the comparison below also catches an event published
    // twice.
    seen = Published{};
    row.report();
    EXPECT_EQ(nextSip().first, 0u) << row.name;
    EXPECT_EQ(seen.subtypes, std::vector<pjmedia_event_type>{row.subtype}) << row.name;
  }

  // The unsupported-device warning is an event in every mode.
  KSTVoEUnsupportedDeviceCallback warning(&stream, &manager, &events, &features);
  for (bool queueMode : {false, true}) {
    // One pass is post mode and the other queue mode, the two in which the reports above are not
    // published as events.
    setMode(queueMode, !queueMode);
    seen = Published{};
    warning.onUnsupportedDevice(1);
    EXPECT_EQ(seen.subtypes, std::vector<pjmedia_event_type>{kAudioDeviceWarning});
    // Had the warning also been queued, this would turn it into a message and the next check would
    // see it.
    drain();
    EXPECT_EQ(nextSip().first, 0u);
    sip.Clear(&manager, MSG_DRAIN_MEDIA_EVENTS);
  }
}

TEST_F(VoiceEngineObserversTest, PostedReportsReachTheirHandlers) {
  // 69: the page's result 27, the later of two within 400 ms replacing the earlier.
  handle(MSG_VOICE_ACTIVITY, new talk_base::TypedMessageData<std::int32_t>(1));
  handle(MSG_VOICE_ACTIVITY, new talk_base::TypedMessageData<std::int32_t>(0));
  talk_base::MessageList pending;
  // Clearing into a list also takes messages that are not yet due and hands over their payloads,
  // hence the delete below.
  queue.Clear(&pageHandler, API_MSG_VAD, &pending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*payloadAs<std::int32_t>(pending.front().pdata), 0);
  delete pending.front().pdata;

  // The same through the stream's 'VADN' events, only for the call in progress.
  manager.setCall(3);
  std::int32_t value = 1;
  pjmedia_event event;
  pjmedia_event_init(&event, PJMEDIA_EVENT_AUDIO, 0, &stream);
  event.subtype = kAudioVadNotify;
  // The event points at the local variable, so assigning to value changes what the next
  // onMediaEvent() reads.
  event.data = &value;
  manager.onMediaEvent(4, 0, event);
  manager.onMediaEvent(3, 0, event);
  value = 0;
  manager.onMediaEvent(3, 0, event);
  // Drops the entry whose payload was deleted above; Clear() appends, so the size would otherwise
  // count it too.
  pending.clear();
  queue.Clear(&pageHandler, API_MSG_VAD, &pending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*payloadAs<std::int32_t>(pending.front().pdata), 0);
  delete pending.front().pdata;

  // 'ECMD' becomes message 67 with the mode.
  value = 5;
  event.subtype = PJMEDIA_EVENT_AUDIO_EC_MODE;
  manager.onMediaEvent(3, 0, event);
  auto [id, payload] = nextSip();
  EXPECT_EQ(id, MSG_SEND_EC_MODE);
  ASSERT_NE(payloadAs<std::int32_t>(payload.get()), nullptr);
  EXPECT_EQ(*payloadAs<std::int32_t>(payload.get()), 5);
}

TEST_F(VoiceEngineObserversTest, EchoReportsBecomeCallStatistics) {
  handle(MSG_ESM_STATS, new talk_base::TypedMessageData<EsmStateRecord>(EsmStateRecord{1, 0.5f, 0, 0, 0}));
  EXPECT_TRUE(manager.stats.empty());  // no call
  // Id 0 is a real call, so "no call" must not be tested as zero.
  manager.setCall(0);
  handle(MSG_ESM_STATS, new talk_base::TypedMessageData<EsmStateRecord>(EsmStateRecord{1, 0.5f, 1.0f, 2.0f, -1.0f}));
  using Stats = std::vector<std::pair<std::uint8_t, std::uint32_t>>;
  // The state goes out as an integer and the four floats as their raw IEEE 754 bits: 1.0 is
  // 0x3f800000, and -1.0 is the same with the sign bit set, 0xbf800000.
  EXPECT_EQ(manager.stats, (Stats{{4, 1}, {0x85, 0x3f000000}, {0x86, 0x3f800000}, {0x87, 0x40000000}, {0x88, 0xbf800000}}));

  // The single mark is set for 19 and -1 but not for 20, so the limit lies at 20 and the
  // comparison must be signed: as statistic 9 the same -1 becomes 0xffffffff.
  const struct {
    std::int32_t first;
    bool once;
  } rows[] = {{19, true}, {20, false}, {-1, true}};
  for (const auto& row : rows) {
    // The recorder appends, and the first row would still hold the five values from the echo
    // report above.
    manager.stats.clear();
    manager.once.clear();
    handle(MSG_EC_STARVATION_STATS, new talk_base::TypedMessageData<EcStarvationRecord>(EcStarvationRecord{row.first, 7}));
    EXPECT_EQ(manager.stats, (Stats{{9, static_cast<std::uint32_t>(row.first)}, {10, 7}})) << row.first;
    EXPECT_EQ(manager.once, (row.once ? Stats{{16, 1}} : Stats{})) << row.first;
  }
}

TEST_F(VoiceEngineObserversTest, TheQueueHoldsAHundredReports) {
  KSTVoEAudioMicAnimationCallback mic(&stream, &manager, &events, &features);
  setMode(true, false);
  // Levels 0 to 100 are offered to 100 places. The checks below expect 0 to 99, so a full queue
  // refuses the newest report and keeps the oldest.
  for (int i = 0; i < 101; ++i) mic.onMicLevel(i);
  drain();
  std::vector<std::int32_t> levels;
  for (auto next = nextSip(); next.first != 0; next = nextSip()) {
    if (next.first == MSG_MIC_ANIMATION) levels.push_back(*payloadAs<std::int32_t>(next.second.get()));
  }
  ASSERT_EQ(levels.size(), 100u);
  EXPECT_EQ(levels.front(), 0);
  EXPECT_EQ(levels.back(), 99);
  // The drain comes back by itself.
  talk_base::Message pending;
  // Waits for the delayed message with 200 ms to spare, and leaves it in place for the destructor
  // to clear.
  ASSERT_TRUE(sip.Peek(&pending, tamberSipManager::kMediaEventDrainMs + 200));
  EXPECT_EQ(pending.message_id, MSG_DRAIN_MEDIA_EVENTS);
}

TEST_F(VoiceEngineObserversTest, GlitchAskForADriverReset) {
  KSTVoEAudioNotificationCallback notes(&stream, &manager, &events, &features);
  // A reset needs the feature and the exact name, at any position: the second row has it last in
  // the list, and the fourth has a longer name that merely begins with it. The post flag then
  // decides between message and event.
  const struct {
    bool autoReset, post;
    std::vector<std::string> names;
    bool posted, published;
  } rows[] = {
      {true, true, {"AudioDriverGlitch"}, true, false},
      {true, false, {"Other", "AudioDriverGlitch"}, false, true},
      {false, true, {"AudioDriverGlitch"}, false, false},
      {true, true, {"AudioDriverGlitches"}, false, false},
  };
  for (const auto& row : rows) {
    features.set(AudioFeature::AudioGlitchAutoReset, row.autoReset);
    setMode(false, row.post);
    seen = Published{};
    notes.onNotification(row.names);
    bool posted = false;
    for (auto next = nextSip(); next.first != 0; next = nextSip()) {
      // In post mode the notification itself is posted as well, so other ids are passed over.
      if (next.first != MSG_SET_AUDIO_SETTINGS) continue;
      const auto* map = payloadAs<std::map<std::string, std::int32_t>>(next.second.get());
      posted = map && *map == std::map<std::string, std::int32_t>{{"reset_driver", 1}};
    }
    EXPECT_EQ(posted, row.posted) << row.names.back();
    EXPECT_EQ(seen.settings.size(), row.published ? 1u : 0u) << row.names.back();
  }
}

TEST(AudioDspMetricsAverages, GroupsDivideByTheirCounts) {
  webrtc::AudioDspMetrics m;
  // Words 3 and 10 are divided by this count: 40 / 4 = 10 and 8 / 4 = 2.
  m.words[0].i = 4;   // count A
  m.words[3].f = 40.0f;
  m.words[10].f = 8.0f;
  // A zero count has to skip the division, or 5.0 / 0 would turn the sum into infinity.
  m.words[12].i = 0;  // count B: no frames, sums kept
  m.words[13].f = 5.0f;
  m.words[17].i = 1;  // count C: divides by 1
  m.words[21].f = 3.0f;
  m.words[1].f = 9.0f;  // a maximum, not a sum
  kst_loft::averageAudioDspMetrics(m);
  EXPECT_EQ(m.words[3].f, 10.0f);
  EXPECT_EQ(m.words[10].f, 2.0f);
  EXPECT_EQ(m.words[13].f, 5.0f);
  EXPECT_EQ(m.words[21].f, 3.0f);
  EXPECT_EQ(m.words[1].f, 9.0f);
}

// Reports from three engine threads in changing modes while the SIP thread drains and a
// control thread changes component settings.
TEST_F(VoiceEngineObserversTest, EngineThreadsReportWhileTheSipThreadDrains) {
  KSTVoERxVadCallback vad(&stream, &manager, &events, &features);
  KSTVoEEsmStateCallback esm(&stream, &manager, &events, &features);
  KSTVoEAudioStatsCallback stats(&stream, &manager, nullptr, nullptr, 0, &events, &features);
  webrtc::AudioProcessingImpl apm(0);
  std::atomic<int> published{0};
  // onEvent() appends to plain vectors without a lock, which three reporting threads would
  // corrupt, so an atomic counter takes its place.
  events.unsubscribe(&onEvent, &seen, &stream);
  events.subscribe(
      [](pjmedia_event*, void* count) {
        ++*static_cast<std::atomic<int>*>(count);
        return PJ_SUCCESS;
      },
      &published, &stream);
  constexpr int kReports = 300;
  // Set to the full count before any thread exists, so neither loop that watches it can end before
  // the reporters have begun.
  std::atomic<int> running{3};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kReports; ++i) vad.OnRxVad(0, i & 1);
    --running;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kReports; ++i) esm.onEsmState(1, 0, 0, 0, 0);
    --running;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kReports; ++i) {
      webrtc::AudioDspMetrics m;
      m.words[0].i = i;
      stats.onStats(&m);
    }
    --running;
  });
  std::thread control([&] {
    for (int i = 0; running > 0; ++i) {
      apm.kst_dsp_controller()->Enable(i % 2 == 0);
      apm.kst_dsp_controller()->set_echo_control_mode(i % 3);
      apm.kst_echo_noise_control()->set_delay_mode(i % 3, 40);
      // Cycles through queue, post and event mode as i % 3 is 0, 1 and 2, so a mode can change
      // between any two reports.
      setMode(i % 3 == 0, i % 3 == 1);
    }
  });
  while (running > 0) {
    // The test's own thread plays the SIP thread here.
    drain();
    while (nextSip().first != 0) {
    }
    // Otherwise each pass would leave one more scheduled drain behind.
    sip.Clear(&manager, MSG_DRAIN_MEDIA_EVENTS);
  }
  // The threads use this function's locals by reference, so both joins must come before it
  // returns.
  for (auto& t : threads) t.join();
  control.join();
  drain();
  setMode(false, false);
  // How many events the run published depends on timing, so the last check is relative: with all
  // threads joined and event mode set, one report must add exactly one, before OnRxVad() returns.
  const int before = published.load();
  vad.OnRxVad(0, 1);
  EXPECT_EQ(published.load(), before + 1);
}

}  // namespace
}  // namespace kst_loft
