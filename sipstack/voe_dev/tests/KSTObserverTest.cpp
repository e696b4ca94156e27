// The engine observer: the names an audio-error report carries and where the pair goes.
#include "sipstack/voe_dev/KSTObserver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pj/log.h"
#include "sipstack/voe_dev/audio_error_names.h"

namespace {

// The rows sit on the edges of each table: the first and last named code, the one just past it,
// and codes outside all ranges.
TEST(AudioErrorNames, ApiAndResultCodesAreNamed) {
  const std::pair<int, const char*> apis[] = {
      {99, "UNKNOWN_AUDIO_API_FAILURE"},  {401, "UNKNOWN_AUDIO_API_FAILURE"}, {-5, "UNKNOWN_AUDIO_API_FAILURE"},
      {100, "WaveInGetDevCaps"},          {106, "waveInOpen"},                {115, "WaveInAddBuffer"},
      {116, "Audio_Wave_In_Invalid_Error"}, {199, "Audio_Wave_In_Invalid_Error"},
      {200, "WaveOutGetDevCaps"},         {206, "WaveOutOpen"},               {214, "WaveOutWrite"},
      {215, "Audio_Wave_Out_Invalid_Error"}, {308, "mixerSetControlDetails_m"}, {309, "Audio_Mixer_Invalid_Error"},
      {400, "Audio_Api_Invalid_Error"},
  };
  // The code is streamed into the message because the loop would otherwise not show which row
  // failed.
  for (const auto& [code, name] : apis) EXPECT_EQ(webrtc_voe_audio_api_error_name(code), name) << code;
  const std::pair<int, const char*> results[] = {
      {0, "MMSYSERR_NOERROR"},      {2, "MMSYSERR_BADDEVICEID"}, {6, "MMSYSERR_NODRIVER"},
      {11, "MMSYSERR_INVALPARAM"},  {22, "MMSYSERR_LASTERROR"},  {23, "UNKNOWN_ERROR_CODE"},
      {31, "UNKNOWN_ERROR_CODE"},   {32, "WAVERR_BADFORMAT"},    {33, "WAVERR_STILLPLAYING"},
      {36, "WAVERR_LASTERROR"},     {37, "UNKNOWN_ERROR_CODE"},  {100, "UNKNOWN_ERROR_CODE"},
      {1023, "UNKNOWN_ERROR_CODE"}, {1024, "MIXERR_INVALLINE"},  {1025, "MIXERR_INVALCONTROL"},
      {1027, "MIXERR_LASTERROR"},   {1028, "UNKNOWN_ERROR_CODE"}, {-1, "UNKNOWN_ERROR_CODE"},
  };
  for (const auto& [code, name] : results) EXPECT_EQ(webrtc_voe_audio_error_code_name(code), name) << code;
  // Pins the table sizes, so that an added or dropped name is noticed even where no row above
  // covers it.
  EXPECT_EQ(audioApiNameTables().waveIn.size(), 16u);
  EXPECT_EQ(audioApiNameTables().waveOut.size(), 15u);
  EXPECT_EQ(audioApiNameTables().mixer.size(), 9u);
  EXPECT_EQ(audioErrorNameTables().system.size(), 23u);
  EXPECT_EQ(audioErrorNameTables().wave.size(), 5u);
  EXPECT_EQ(audioErrorNameTables().mixer.size(), 4u);
}

// Guards logLines, because the observer logs from the threads the tests start as well as from the
// test's own thread.
std::mutex logMutex;
std::vector<std::string> logLines;
// Copies exactly `length` characters, so the kept line does not depend on the logger's buffer
// after the call.
void KeepLine(int, const char* data, int length) {
  std::lock_guard lock(logMutex);
  logLines.emplace_back(data, static_cast<std::size_t>(length));
}
// Counts lines that contain the text, not occurrences: a line holding it twice adds 1.
int LinesWith(const std::string& text) {
  std::lock_guard lock(logMutex);
  int n = 0;
  for (const std::string& line : logLines) n += line.find(text) != std::string::npos;
  return n;
}

// Stands in for the call manager and keeps the two routes apart, so a test can tell a queued pair
// from a posted one. Both methods report success, which is why the rows that reach them expect no
// failure line.
class RecordingManager final : public AudioErrorPairTarget {
 public:
  bool queueAudioApiError(const AudioErrorPair& pair) override {
    queued.push_back(pair);
    return true;
  }
  int postPairMessage(std::uint32_t id, const AudioErrorPair& pair) override {
    posted.emplace_back(id, pair);
    return 1;
  }
  std::vector<AudioErrorPair> queued;
  std::vector<std::pair<std::uint32_t, AudioErrorPair>> posted;
};

// Routes the log into logLines and subscribes to events published by `stream`. Log level and log
// function are process-wide, so they are set before each test and put back after it, while the
// event manager and the recorders are new with every fixture.
class KSTObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel = pj_log_get_level();
    pj_log_set_level(5);
    pj_log_set_log_func(KeepLine);
    // The lines are a global that outlives the fixture, so those of an earlier test have to go.
    logLines.clear();
    events.subscribe(&KSTObserverTest::OnEvent, this, &stream);
  }
  void TearDown() override {
    pj_log_set_log_func(nullptr);
    pj_log_set_level(savedLevel);
  }
  // Static because the event manager takes a plain function; the fixture comes back through
  // `self`.
  static pj_status_t OnEvent(pjmedia_event* event, void* self) {
    auto* test = static_cast<KSTObserverTest*>(self);
    EXPECT_EQ(event->type, PJMEDIA_EVENT_AUDIO);
    EXPECT_EQ(event->subtype, PJMEDIA_EVENT_AUDIO_API_ERROR);
    EXPECT_EQ(event->epub, &test->stream);
    const auto* data = static_cast<const pjmedia_event_audio_api_error*>(event->data);
    // Copied into strings by their given lengths, since the tests compare them after the
    // publication has ended.
    test->published.emplace_back(std::string(data->api_name, data->api_name_len),
                                 std::string(data->error_name, data->error_name_len));
    return PJ_SUCCESS;
  }

  int savedLevel = 0;
  int stream = 0;  // stands for the reporting stream
  pjmedia_event_mgr events;
  AudioFeatures features;
  RecordingManager manager;
  std::vector<AudioErrorPair> published;
};

// Each branch on a fresh engine thread, as the device threads call it.
TEST_F(KSTObserverTest, AudioErrorsGoWhereTheFeaturesSay) {
  struct Row {
    // Inputs first, then the expected number of deliveries on each route and of failure lines. In
    // every row exactly one of the four counts is 1: a report takes a single route or is logged as
    // failed.
    const char* what;
    bool lockFree, post, withStream, withManager;
    int queued, posted, published, failed;
  };
  // The last row shows that there is no fallback: with the queue chosen but no manager, the report
  // fails and is not published as an event, although a stream is set.
  const Row rows[] = {
      {"no reporting stream", true, true, false, true, 0, 0, 0, 1},
      {"lock-free queue", true, true, true, true, 1, 0, 0, 0},
      {"posted to the SIP thread", false, true, true, true, 0, 1, 0, 0},
      {"media event of the stream", false, false, true, false, 0, 0, 1, 0},
      {"queue without a call manager", true, false, true, false, 0, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    manager.queued.clear();
    manager.posted.clear();
    published.clear();
    logLines.clear();
    features.set(AudioFeature::UseLockFreeQueue, row.lockFree);
    features.set(AudioFeature::EnablePostForAudioCallbackMessages, row.post);
    // A new observer for each row, so the stream and manager of the previous row cannot carry
    // over.
    KSTObserver observer(features, &events);
    if (row.withStream) observer.setReportingStream(&stream, row.withManager ? &manager : nullptr);
    // Joining before the checks means the recorders need no lock of their own. Code 106 is wave-in
    // index 6 and result 6 is in the system table, which gives the pair expected below.
    std::thread([&] { observer.CallbackOnAudioError(106, 6); }).join();
    const AudioErrorPair expected{"waveInOpen", "MMSYSERR_NODRIVER"};
    // The sizes are asserted, not just expected, because the checks below index element 0.
    ASSERT_EQ(manager.queued.size(), static_cast<std::size_t>(row.queued));
    ASSERT_EQ(manager.posted.size(), static_cast<std::size_t>(row.posted));
    ASSERT_EQ(published.size(), static_cast<std::size_t>(row.published));
    if (row.queued) {
      EXPECT_EQ(manager.queued[0], expected);
    }
    if (row.posted) {
      EXPECT_EQ(manager.posted[0], std::make_pair(std::uint32_t{102}, expected));
    }
    if (row.published) {
      EXPECT_EQ(published[0], expected);
    }
    EXPECT_EQ(LinesWith("Failed to report audio error"), row.failed);
    // This line is expected once in every row, including those where delivery fails.
    EXPECT_EQ(LinesWith("In function KSTObserver::CallbackOnAudioError: ApiCode:106 and ErrorCode: 6"), 1);
  }
}

TEST_F(KSTObserverTest, ALeavingStreamStopsReportsAndRuntimeErrorsAreLogged) {
  KSTObserver observer(features, &events);
  int other = 0;
  observer.setReportingStream(&stream, nullptr);
  observer.clearReportingStream(&other);  // not the reporting one: kept
  // 214 is wave-out index 14, "WaveOutWrite", and 33 is wave index 33 - 32 = 1,
  // "WAVERR_STILLPLAYING". The features are left at their defaults, under which the pair goes out
  // as a media event.
  observer.CallbackOnAudioError(214, 33);
  ASSERT_EQ(published, (std::vector<AudioErrorPair>{{"WaveOutWrite", "WAVERR_STILLPLAYING"}}));
  observer.clearReportingStream(&stream);
  observer.CallbackOnAudioError(214, 33);
  // The second report adds no event and is logged as failed instead, since no stream is set any
  // more.
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(LinesWith("Failed to report audio error"), 1);

  const std::pair<int, const char*> runtime[] = {{8035, "RECEIVE PACKET TIMEOUT"}, {8082, "PACKET RECEIPT RESTARTED"},
                                                 {10019, "RUNTIME PLAY ERROR"},    {10020, "RUNTIME RECORD ERROR"},
                                                 {10023, "RECORD DEVICE REMOVED"}};
  // Taken after the earlier reports have logged their lines, so that the difference covers the
  // runtime errors only.
  const std::size_t before = logLines.size();
  std::thread([&] {
    for (const auto& [code, text] : runtime) observer.CallbackOnError(0, code);
    observer.CallbackOnError(0, 9001);  // not one of the logged codes
  }).join();
  // Six codes are sent but only five lines appear: 9001 adds none.
  EXPECT_EQ(logLines.size(), before + 5);
  for (const auto& [code, text] : runtime) EXPECT_EQ(LinesWith(text), 1) << code;
}

}  // namespace
