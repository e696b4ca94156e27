/*
 * Ticks a QualityEventSender once per simulated second over scripted statistics and checks which
 * entries go to the server, in which second and with what text. The fixture notes the second of
 * each sent entry by category, while the wording of the log lines is read from the captured events
 * log. A test changes the scripted values between two runs, and the next tick is the first to see
 * them. Reading a captured log empties it, so each test takes the records once and sorts them by
 * id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "voice/api/QualityEventSender.h"
#include "voice/api/tests/QualityFakes.h"

namespace {

using namespace OVConferenceClient;
using namespace OVConferenceClient::testing;

// Supplies only the two names, so the other device fields keep their defaults and appear as None,
// Other or Unknown in the expected texts. The call count shows whether a refresh reached the
// provider.
class NoDevices : public DeviceDetailsProvider {
 public:
  void GetDeviceDetails(DeviceDetails& input, DeviceDetails& output) override {
    ++calls;
    input.name = inputName;
    output.name = "Speakers";
  }
  int calls = 0;
  std::string inputName = "Mic";
};

class EventsTest : public ::testing::Test, public AlarmSink {
 protected:
  void OnAlarm(uint32_t, uint32_t) override {}
  void SetUp() override {
    stats.record.snr = 20.0f;
    stats.record.ser = 20.0f;
    stats.record.media_connected = 1;
    auto devices = std::make_unique<NoDevices>();
    // The raw pointer is taken before the move, since the sender then owns the provider; it is
    // valid for as long as the sender lives.
    provider = devices.get();
    sender = std::make_unique<QualityEventSender>(&log, &events, &stats, this, &logSender, nullptr,
                                                  std::move(devices));
    sender->ResetCalculators();
    // Enabling has to come before the refresh: a disabled sender does not ask the provider for
    // devices, and the first tick would have no names to report.
    sender->SetEnabled(true);
    sender->RefreshDevices();
  }
  // Runs seconds first..last (1-based) and keeps each entry's second.
  void RunTo(int last) {
    // The argument is an absolute second, not a duration: RunTo(30) followed by RunTo(90) makes 60
    // more ticks.
    for (; second < last;) {
      ++second;
      // Entries from this index on were sent by the tick below, which is how they get their
      // second.
      const size_t before = logSender.sent.size();
      sender->Tick();
      for (size_t i = before; i < logSender.sent.size(); ++i)
        seconds[logSender.sent[i].category].push_back(second);
    }
  }

  CapturingLog log, events;
  ScriptedStatistics stats;
  RecordingLogSender logSender;
  NoDevices* provider = nullptr;
  // Declared after the logs, statistics and log sender it points to, so it is destroyed before
  // them.
  std::unique_ptr<QualityEventSender> sender;
  int second = 0;
  std::map<std::string, std::vector<int>> seconds;
};

TEST_F(EventsTest, FirstMinuteSendsDetailsConnectionAndDevicesOnceThenJitterStatisticsAtSixty) {
  RunTo(59);
  EXPECT_EQ(logSender.Categories(), (std::vector<std::string>{"CLEVT02", "CLEVT03", "CLEVT04"}));
  EXPECT_EQ(logSender.sent[1].content,
            "{network type: Not Wi-Fi, tunnel type: Unknown, tunnel mode: Unknown, tunnel id: Unknown, FEC "
            "delay: 0, "
            "FEC bit-rate: 0}");
  EXPECT_EQ(
      logSender.sent[2].content,
      "input device: Mic, type: None, class: None, transport: Other; output device: Speakers, type: None, "
      "class: None, transport: Other");
  // A minute without alarms writes no alarm entries and no alarm lines.
  RunTo(600);
  // The jitter statistics go out once in ten minutes here, because the scripted jitter buffer
  // sizes stay at their defaults.
  EXPECT_EQ(seconds["CLEVT05"], std::vector<int>{60});
  EXPECT_TRUE(seconds["CLEVT00"].empty());
  // Ids compare as text, which matches numeric order because the number has two digits in each.
  for (const auto& r : events.Take()) EXPECT_TRUE(r.id < "SPL01" || r.id > "SPL05") << r.id;
  // One resend pass per tick, whether or not the tick sent anything.
  EXPECT_EQ(logSender.resends, 600);
}

TEST_F(EventsTest, HighClientJitterBufferReportsFromSecond121EverySixtyOneSeconds) {
  stats.record.in_jitter_buffer_target = 450;
  stats.record.avg_rtt_to_as = 30;
  stats.record.max_rtt_to_as = 90;
  RunTo(250);
  // The reports are 61 s apart: 121, 182, 243. The next would be at 304, beyond the 250 s run.
  EXPECT_EQ(seconds["CLEVT07"], (std::vector<int>{121, 182, 243}));
  // Only the client's buffer is high; the server's size stays at 0 and raises no entry of its own.
  EXPECT_TRUE(seconds["CLEVT06"].empty());
  const auto it = std::find_if(logSender.sent.begin(), logSender.sent.end(),
                               [](const auto& s) { return s.category == "CLEVT07"; });
  EXPECT_EQ(
      it->content,
      "Jitter buffer statistics: current server size: 0 ms, current client size: 450 ms, average rtt: 30 ms, "
      "max rtt: 90 ms");
  std::vector<LoggedRecord> spl12;
  for (const auto& r : events.Take()) {
    if (r.id == "SPL12") spl12.push_back(r);
  }
  ASSERT_EQ(spl12.size(), 4u);  // CLEVT05 and three CLEVT07
  EXPECT_EQ(spl12[0].text,
            "Network latency contributed by UplinkJitterBuffer:{0} ms, DownlinkJitterBuffer:{450} ms, and "
            "AverageRoundTripTime:{30} ms with MaxRoundTripTime:{90} ms");
}

TEST_F(EventsTest, NetworkTypeChangeIsReportedWithItsMinuteOfHistory) {
  // Second 31 is the first tick on Wi-Fi. The report at second 1 opens the history, so the one at
  // 61 covers ticks 2 to 61: 29 on the old type (2 to 30) and 31 on Wi-Fi (31 to 61).
  RunTo(30);
  stats.connection.networkType = 1;
  RunTo(90);
  EXPECT_EQ(seconds["CLEVT03"], (std::vector<int>{1, 61}));
  const auto& sent = logSender.sent;
  // Searches from the back, because the first CLEVT03 is the one from second 1 without history.
  const auto it =
      std::find_if(sent.rbegin(), sent.rend(), [](const auto& s) { return s.category == "CLEVT03"; });
  EXPECT_EQ(
      it->content,
      "{network type: Wi-Fi, tunnel type: Unknown, tunnel mode: Unknown, tunnel id: Unknown, FEC delay: 0, "
      "FEC bit-rate: 0}, last 60 second(s) history: Not Wi-Fi for 29 second(s), 1 change(s), Wi-Fi for 31 "
      "second(s), 1 change(s)");
  std::vector<std::string> lines;
  std::string current;
  for (const auto& r : events.Take()) {
    if (r.id == "SPL07") lines.push_back(r.text);
    // Overwritten on each match, so the last report's line remains.
    if (r.id == "SPL06") current = r.text;
  }
  EXPECT_EQ(current,
            "Connected over NetworkType:{Wi-Fi} through TunnelType:{Unknown} and TunnelMode:{Unknown} with "
            "TunnelId:{Undefined} using FecDelay:{0} and FecBitRate:{0}");
  // The log lines name Wi-Fi first, the reverse of the order in the entry's history text.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "Connected over NetworkType:{Wi-Fi} for Duration:{31} seconds with Changes:{1} in the last 60 "
          "seconds",
          "Connected over NetworkType:{Not Wi-Fi} for Duration:{29} seconds with Changes:{1} in the "
          "last 60 seconds"}));
}

TEST_F(EventsTest, DeviceChangeIsReportedOnceAMinute) {
  RunTo(10);
  provider->inputName = "Headset";
  // The new name reaches the sender through this refresh, in time for tick 11. Ticks 2 to 10 give
  // Mic 9 s and ticks 11 to 61 give Headset 51 s.
  sender->RefreshDevices();
  RunTo(70);
  EXPECT_EQ(seconds["CLEVT04"], (std::vector<int>{1, 61}));
  EXPECT_EQ(logSender.sent.back().category, "CLEVT04");
  EXPECT_NE(
      logSender.sent.back().content.find(
          "input device: Headset, type: None, class: None, transport: Other, last 60 second(s) history: Mic "
          "for 9 second(s), 1 change(s), Headset for 51 second(s), 1 change(s); output device: Speakers"),
      std::string::npos)
      << logSender.sent.back().content;
  std::map<std::string, std::vector<std::string>> lines;
  for (const auto& r : events.Take()) lines[r.id].push_back(r.text);
  EXPECT_EQ(lines["SPL08"].back(),
            "Current input device is Name:{Headset} of Type:{None} and Class:{None} connected via "
            "TransportType:{Other} (ProductID:{Unknown}, VendorID:{Unknown}, RevisionID:{Unknown})");
  EXPECT_EQ(lines["SPL10"],
            (std::vector<std::string>{
                "Input device Name:{Headset} used for Duration:{51} seconds with Changes:{1} in the "
                "last 60 seconds",
                "Input device Name:{Mic} used for Duration:{9} seconds with Changes:{1} in the last "
                "60 seconds"}));
  EXPECT_EQ(lines["SPL09"].size(), 2u);  // first second and second 61
  // Usage lines are written for a device that changed; the current-device line above appears with
  // both reports even though the output stayed the same.
  EXPECT_TRUE(lines["SPL11"].empty());   // one output device all along
}

TEST_F(EventsTest, LongContentIsCutForTheServerOnly) {
  const std::string content(1500, 'a');
  sender->SendEntry("CAT", content, true);
  ASSERT_EQ(logSender.sent.size(), 1u);
  EXPECT_EQ(logSender.sent[0].content.size(), 1024u);
  std::vector<LoggedRecord> logged = log.Take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].id, "CAT");
  // The single-entry call logs the full text and cuts only what it sends.
  EXPECT_EQ(logged[0].text.size(), 1500u);

  LogEntries entries = {{"CAT", content}};
  sender->SendEntries(entries, true);
  EXPECT_EQ(logSender.sent[1].content.size(), 1024u);
  // The batch call logs the text after cutting it, so here the record has 1024 characters as well.
  // The earlier Take emptied the log, which makes this record the first.
  EXPECT_EQ(log.Take()[0].text.size(), 1024u);
}

TEST_F(EventsTest, DisabledSenderDoesNothing) {
  sender->SetEnabled(false);
  // SetUp has already refreshed once, so the count is compared with this value and not with zero.
  const int refreshes = provider->calls;
  sender->RefreshDevices();
  RunTo(120);
  EXPECT_EQ(provider->calls, refreshes);
  EXPECT_TRUE(logSender.sent.empty());
  EXPECT_EQ(logSender.resends, 0);
  // Counters did not move: enabled again, the connection starts with its first-second events.
  sender->SetEnabled(true);
  sender->Tick();
  EXPECT_EQ(logSender.Categories(), (std::vector<std::string>{"CLEVT02", "CLEVT03", "CLEVT04"}));
}

TEST_F(EventsTest, SystemDetailsTextEscapesValuesAndLeavesFingerprintToKnownSystems) {
  SystemInformation info = SystemInformation::Defaults();
  info.osType = 2;
  // The quote in the key and the slash in the value must both come out with a backslash, and the
  // custom field follows the built-in ones.
  info.customFields["k\"ey"] = "a/b";
  const std::string text = ClientDetailsEventCalculator::DetailsText(info);
  EXPECT_EQ(text.find("fingerprint"), std::string::npos);
  EXPECT_EQ(text.rfind("System details: {\"type\": \"Desktop\", \"os\": \"Linux\", \"os_version\": ", 0), 0u);
  EXPECT_NE(text.find("\"ovccl_version\": \"2.8.1\""), std::string::npos);
  EXPECT_NE(text.find("\"architecture\": \"x64\", \"k\\\"ey\": \"a\\/b\"}"), std::string::npos) << text;
}

TEST_F(EventsTest, StateDumpShowsTheSenderAndEachCalculator) {
  stats.connection.networkType = 1;
  // Two ticks tell the counters apart: the latency counter reads 2, while the connection and
  // device counters read 1 because they restart with the report at second 1.
  RunTo(2);
  std::ostringstream dump;
  sender->Dump(dump, "\t", "  ");
  const std::string text = dump.str();
  std::vector<std::string> expected = {
      "\tclient: 0x",
      "\tclient_logger: 0x",
      "\tenable: 1\n",
      "\tmax_log_msg_length: 1024\n",
      "\tstats:\n",
      "\t  snr:                                   20\n",
      "\tclient_details:\n",
      "\t  ovccl_version:      2.8.1\n",
      "\tconnection_details:\n\t  network type: Wi-Fi\n\t  tunnel type: Unknown\n\t  tunnel mode: 4\n\n",
      "\tinput_device_details:\n\t  name: Mic\n\t  type: None\n",
      "\tlatency_jitter_event_calc:\n\t  ticket_counter: 2\n",
      "\tclient_id_event_calc:\n\t  sent: 1\n",
      "\tconnection_event_calc:\n\t  tick_counter: 1\n",
      "\t  last_tick_state: {network type: Wi-Fi,",
      "\tdevice_event_calc:\n\t  tick_counter: 1\n",
      "\talarm_event_calc:\n\t  noise level alarm:\n\t    current_state: 0\n",
      "\t  tick_counter: 2\n",
      "\t  agc_gains: 0 0\n"};
  size_t at = 0;
  for (const std::string& part : expected) {
    // Searching on from the end of the previous match also checks the order of the sections, and
    // lets a repeated line such as the tick counter be matched under its own calculator.
    const size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << text;
    at = found + part.size();
  }
}

}  // namespace
