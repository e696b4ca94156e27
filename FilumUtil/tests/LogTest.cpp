/*
 * Follows log records from the frontends that format and queue them, through the router that
 * merges the queues by time, to the targets that print, store or pass them on. Targets declare
 * levels per channel, and the router feeds this back into the frontends' masks, so unwanted
 * records are dropped before formatting. Delivery happens when a test drains or flushes the
 * router, when an urgent record is logged, or on the writer thread. A fake clock makes stamps and
 * flush periods exact.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Filum/Util/DumpTarget.h"
#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"
#include "Filum/Util/Time.h"

using namespace Filum::Util;

namespace {

// Wall and monotonic time under the test's control.
class FakeClock : public ClockSource {
 public:
  // Installs itself as the process-wide clock. Tests declare it before routers and targets, so it
  // is destroyed after them and they do not lose their clock halfway.
  FakeClock() { SetClockSource(this); }
  ~FakeClock() override { SetClockSource(nullptr); }
  // One tick is a nanosecond, matching the frequency below, so 1 ms is 1000000 ticks.
  int64_t Ticks() override { return monotonicMs.load() * 1000000; }
  int64_t Frequency() override { return 1000000000; }
  int64_t UtcMs() override { return utcMs.load(); }
  // Kept apart from the wall time so that a test can let a flush period pass without changing the
  // stamps.
  std::atomic<int64_t> monotonicMs{1000000};
  // Equals 2016-03-07 09:05:03.042 UTC, the stamp in the expected lines.
  std::atomic<int64_t> utcMs{1457341503042};
};

// Keeps the text of every record written to it, and counts flushes.
class RecordingTarget : public LogTarget {
 public:
  RecordingTarget(LogRouter* router, int32_t channel) : LogTarget(router, channel, kDefaultQueueLimit) {
    AttachRouter(router);
  }
  // Must detach here: once the base destructor runs, the texts are gone and a virtual call to
  // Write no longer reaches this class.
  ~RecordingTarget() override { DetachRouter(); }
  std::string GetName() const override { return "RecordingTarget"; }
  void Write(const LogRecord* record) override {
    // Records may arrive on the writer thread while a test copies the texts.
    ScopedLock guard(&queueLock_);
    texts.push_back(record->Text());
  }
  void Flush() override { ++flushes; }
  std::vector<std::string> Texts() {
    ScopedLock guard(&queueLock_);
    return texts;
  }
  std::vector<std::string> texts;
  std::atomic<int> flushes{0};
};

// Formats as a producing frontend does; returns the number of extra passes.
int FormatRecord(LogRecord& record, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Format returns -1 after enlarging the buffer and wants to be called again. The same args go
  // into each pass, so Format must consume a copy of them.
  int passes = 0;
  while (record.Format(format, args) == -1) ++passes;
  va_end(args);
  return passes;
}

}  // namespace

TEST(LogLevels, NamesMasksAndParsing) {
  EXPECT_STREQ(LogLevelName(ERROR), "ERROR");
  EXPECT_STREQ(LogLevelName(6), "UNKNOWN");
  EXPECT_EQ(LogLevelNameLower(DEBUG1), "debug1");
  // A level is one bit, and its mask adds the more urgent ones below it: INFO is 128, giving
  // 2+4+8+16+32+64+128 = 254.
  EXPECT_EQ(LogLevelToMask(INFO), 254);
  EXPECT_EQ(LogLevelToMask(DEBUG1), -1);
  EXPECT_EQ(LogLevelToMask(NONE), 0);
  EXPECT_EQ(LogMaskToString(-1), "INVALID");
  EXPECT_EQ(LogMaskToString(0), "NONE");
  EXPECT_EQ(LogMaskToString(256), "NONE");
  EXPECT_EQ(LogMaskToString(254), "EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE INFO");
  // Lowest means least urgent, which is the highest bit set; an empty mask gives 1.
  EXPECT_EQ(LowestSetLevel(254), 128);
  EXPECT_EQ(LowestSetLevel(0), 1);
  EXPECT_STREQ(LogMaskName(0), "NONE");
  EXPECT_STREQ(LogMaskName(3), "BAD");
  EXPECT_STREQ(LogMaskName(256), "UNKNOWN");
  // 30 is 2+4+8+16, the mask that belongs to ERROR, so it takes that name.
  EXPECT_STREQ(LogMaskName(30), "ERROR");
  // Names are matched with their case, and -1 stands for no match.
  EXPECT_EQ(ParseLogLevel("Error"), -1);
  EXPECT_EQ(ParseLogLevel("err"), 16);
  EXPECT_EQ(ParseLogLevel("nolog"), 1);
  EXPECT_EQ(ParseLogLevelMask("warn"), 62);
}

TEST(LogRecord, FormattingGrowsAndLineForm) {
  FakeClock clock;
  LogRecord fits(0, WARNING, "audio", "AUD07");
  // 999 characters and the terminator just fill the initial 1000 bytes, so no second pass is
  // needed.
  EXPECT_EQ(FormatRecord(fits, "%s", std::string(999, 'a').c_str()), 0);
  EXPECT_EQ(fits.text.size(), 1000u);
  LogRecord longer(0, WARNING, "audio", "AUD07");
  EXPECT_EQ(FormatRecord(longer, "%s", std::string(1500, 'b').c_str()), 1);
  EXPECT_EQ(longer.text.size(), 1501u);
  EXPECT_EQ(longer.text.back(), '\0');
  // A text that would fill the buffer to its last byte needs the larger buffer too.
  std::string exact(1000, 'c');
  LogRecord full(0, WARNING, "audio", "AUD07");
  EXPECT_EQ(FormatRecord(full, "%s", exact.c_str()), 1);
  EXPECT_EQ(std::string(full.Text()), exact);

  EXPECT_EQ(fits.ToString(false).substr(0, 22), "[audio AUD07 WARNING] ");
  LogRecord bare(0, ERROR, "", "");
  FormatRecord(bare, "x=%d", 5);
  // An empty source and message id still leave their separating blanks, hence two spaces before
  // ERROR.
  EXPECT_EQ(bare.ToString(true), "2016-03-07 09:05:03.042 [  ERROR] x=5");
}

TEST(LogFrontend, LevelMaskQueueAndOverflow) {
  LogFrontend frontend("net");
  frontend.SetLevelMask(LogLevelToMask(INFO));
  frontend.LogDebug("not wanted %d", 1);
  // A null format is ignored and not queued.
  frontend.Log("NET01", INFO, nullptr);
  EXPECT_EQ(frontend.PopRecord(), nullptr);
  frontend.Log("NET01", INFO, "first %d", 1);
  frontend.LogWarning("second");
  // The caller owns a popped record and has to delete it.
  std::unique_ptr<LogRecord> first(frontend.PopRecord());
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->Text(), "first 1");
  EXPECT_EQ(first->messageId, "NET01");
  std::unique_ptr<LogRecord> second(frontend.PopRecord());
  EXPECT_EQ(second->messageId, "");
  EXPECT_EQ(second->level, WARNING);

  for (size_t i = 0; i < LogFrontend::kMaxQueue; ++i) frontend.LogInfo("r");
  // Overflow throws away the 50000 waiting records and this one too, and queues a single error
  // record that tells of the loss.
  frontend.LogInfo("the 50001st");
  std::vector<LogRecord*> all;
  frontend.TakeAll(all);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->messageId, "LOG01");
  EXPECT_EQ(all[0]->level, ERROR);
  EXPECT_STREQ(all[0]->Text(), "Logging queue exceeded maximum length (50000). Discarding");
  delete all[0];

  LogFrontend parent("parent");
  // The child has no router. It applies its own mask first and hands what passes to the parent,
  // where the record still names the child as its source.
  HierarchalLogFrontend child("child", nullptr, 0, &parent);
  child.SetLevelMask(LogLevelToMask(ERROR));
  child.LogWarning("dropped");
  child.LogError("passed up");
  std::unique_ptr<LogRecord> up(parent.PopRecord());
  ASSERT_NE(up, nullptr);
  EXPECT_STREQ(up->Text(), "passed up");
  EXPECT_EQ(up->source, "child");
  EXPECT_EQ(parent.PopRecord(), nullptr);
}

TEST(LogFrontend, TestFrontendWaitsForLines) {
  TestLogFrontend test;
  std::thread producer([&] {
    test.LogInfo("alpha");
    test.LogInfo("beta %d", 2);
  });
  std::string line;
  ASSERT_TRUE(test.WaitForLine("beta", 10000, &line));
  EXPECT_NE(line.find("[  INFO] beta 2"), std::string::npos);
  producer.join();
  // The search goes on after the line found last, so "beta" is not found twice; after Rewind even
  // the earlier "alpha" is within reach again.
  EXPECT_FALSE(test.WaitForLine("beta", 0));
  test.Rewind();
  EXPECT_TRUE(test.WaitForLine("alpha", 0));
  test.Clear();
  EXPECT_EQ(test.GetText(), "");
}

TEST(LogRouter, ChannelsSetsAndInterest) {
  LogRouter router(200);
  EXPECT_EQ(router.CreateChannel(), 11);
  router.ReleaseChannel(11);
  EXPECT_EQ(router.CreateChannel(), 11);
  EXPECT_EQ(router.GetChannelSetId({1, 2}), 0);
  // The same channels share one set id, and a different selection gets the next.
  EXPECT_EQ(router.GetChannelSetId({1, 2}), 0);
  EXPECT_EQ(router.GetChannelSetId({2}), 1);

  LogFrontend frontend("audio", &router, 5);
  EXPECT_EQ(frontend.GetLevelMask(), 0);  // nobody listens to channel 5 yet
  RecordingTarget target(&router, 5);
  EXPECT_EQ(frontend.GetLevelMask(), 254);
  target.EnableChannel(5, LogLevelToMask(ERROR));
  // The mask follows what the targets want: 30 covers levels up to ERROR, so the INFO call below
  // ends in the frontend.
  EXPECT_EQ(frontend.GetLevelMask(), 30);
  frontend.LogInfo("filtered before formatting");
  frontend.LogError("kept");
  router.DrainFrontends();
  EXPECT_EQ(target.Texts(), std::vector<std::string>{"kept"});

  target.RemoveChannel(5);
  EXPECT_EQ(frontend.GetLevelMask(), 0);
}

TEST(LogRouter, DeliveryOrderSuspendAndRemoval) {
  FakeClock clock;
  LogRouter router(200);
  LogFrontend a("a", &router, 1), b("b", &router, 1);
  RecordingTarget target(&router, 1);
  clock.utcMs = 5000;
  a.LogInfo("a1");
  b.LogInfo("b1");
  // Stamped 4 seconds, earlier than the clock's 5000 ms, so it is delivered first although logged
  // last.
  b.LogText(INFO, 4, 0, "b", "", "stamped earlier");
  router.DrainFrontends();
  // Oldest first; records of one millisecond keep the order the frontends are filed in, which
  // is their addresses' order, not the order they logged in.
  const bool aFirst = std::less<LogFrontend*>{}(&a, &b);
  EXPECT_EQ(target.Texts(), (std::vector<std::string>{"stamped earlier", aFirst ? "a1" : "b1", aFirst ? "b1" : "a1"}));

  router.Suspend();
  a.LogCritical("urgent while suspended");
  router.FlushAll();
  // While suspended, neither an urgent level nor FlushAll delivers anything; the record waits in
  // its frontend until Resume.
  EXPECT_EQ(target.Texts().size(), 3u);
  router.Resume();
  router.DrainFrontends();
  EXPECT_EQ(target.Texts().back(), "urgent while suspended");

  // Urgent levels are delivered by the logging thread before the call returns.
  a.LogCritical("now");
  EXPECT_EQ(target.Texts().back(), "now");

  RecordingTarget leaving(&router, 1);
  // A target that has left gets nothing more, though the router and the channel live on.
  leaving.DetachRouter();
  a.LogCritical("after removal");
  EXPECT_TRUE(leaving.Texts().empty());
}

TEST(LogRouter, FlushesPerPeriodWithoutWriter) {
  FakeClock clock;
  LogRouter router(200);
  RecordingTarget target(&router, 1);
  LogFrontend frontend("f", &router, 1);
  // Flushes are counted from here, since setting up may already have caused some.
  int before = target.flushes;
  router.DrainFrontends();
  EXPECT_EQ(target.flushes, before);
  // Just past the 200 ms period given to the router, measured on the monotonic clock.
  clock.monotonicMs += 201;
  router.DrainFrontends();
  EXPECT_EQ(target.flushes, before + 1);
  frontend.LogCritical("urgent");  // sets the last flush to 0
  EXPECT_EQ(target.flushes, before + 2);
}

TEST(LogRouter, WriterThreadUnderLoad) {
  LogRouter router(0);  // no wait between ticks
  RecordingTarget target(&router, 1);
  router.StartWriterThread();
  EXPECT_TRUE(router.IsWriterRunning());
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&router, p] {
      // The frontend is destroyed when its thread ends, possibly before the writer has fetched its
      // records; the total below shows that none may be lost.
      LogFrontend frontend("p" + std::to_string(p), &router, 1);
      for (int i = 0; i < 2000; ++i) frontend.LogInfo("%d:%d", p, i);
    });
  for (auto& t : producers) t.join();
  // The writer is stopped before the final drain, which picks up whatever it left behind.
  router.StopWriterThread();
  EXPECT_FALSE(router.IsWriterRunning());
  router.DrainFrontends();
  std::vector<std::string> texts = target.Texts();
  ASSERT_EQ(texts.size(), 8000u);
  // Each producer's records arrive in the order it logged them.
  std::vector<int> next(4, 0);
  for (const std::string& text : texts) {
    int p = 0, i = 0;
    ASSERT_EQ(sscanf(text.c_str(), "%d:%d", &p, &i), 2);
    // Producers may interleave freely, so the order is checked per producer by the next number
    // expected from it.
    EXPECT_EQ(i, next[p]++);
  }
}

TEST(LogRouter, DumpText) {
  LogRouter router(200);
  LogFrontend frontend("audio", &router, 1);
  StdoutTarget target(&router, 1);
  target.SetName("out");
  std::string expected =
      "LogFrontends:\n"
      ">\taudio: Mask EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE INFO; Channel set id 0: 1\n"
      ">\n"
      ">Channels:\n"
      ">\t1: Channel Sets 0\n"
      ">\t\tMask EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE INFO\n"
      ">\t\tTargets per level\n";
  std::string dump = router.ToString(">");
  // The expected text omits the prefix of its first line, so one is put in front and one more
  // character is compared.
  EXPECT_EQ(dump.substr(0, expected.size() + 1), ">" + expected);
  EXPECT_NE(dump.find(">\t\t\tERROR: StdoutTarget|out|; \n"), std::string::npos);
  EXPECT_NE(dump.find(">\t\t\tDEBUG: none\n"), std::string::npos);
  EXPECT_NE(dump.find(">\t0: Channels 1\n"), std::string::npos);
  EXPECT_NE(dump.find(">LogTargets:\n>\tStdoutTarget|out|: Ch 1: EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE "
                      "INFO;\n"),
            std::string::npos);
  // The row of channel set 0: ones for the seven levels from EMERGENCY to INFO, zeros for the
  // other four.
  EXPECT_NE(dump.find(">\t0\t\t1\t\t1\t\t1\t\t1\t\t1\t\t1\t\t1\t\t0\t\t0\t\t0\t\t0\n"), std::string::npos);
}

TEST(LogTargets, StdoutAndCallbacks) {
  FakeClock clock;
  LogRouter router(200);
  LogFrontend frontend("src", &router, 1);
  {
    StdoutTarget out(&router, 1);
    // CONSOLE lies outside the default mask and has to be enabled. Such records print as bare
    // text, without stamp or source.
    out.EnableChannel(1, LogLevelToMask(CONSOLE));
    testing::internal::CaptureStdout();
    frontend.LogConsole("bare text");
    frontend.LogInfo("full line");
    router.FlushAll();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "bare text\n2016-03-07 09:05:03.042 [src  INFO] full line\n");
  }

  struct Seen {
    std::vector<std::string> texts;
    int64_t seconds = 0;
    uint32_t micros = 0;
  } direct, deferred;
  auto callback = [](int32_t level, int64_t seconds, uint32_t micros, const char* source, const char* messageId,
                     const char* text, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->texts.push_back(text);
    seen->seconds = seconds;
    seen->micros = micros;
  };
  // Both receive the same records; the first calls back during delivery, the second stores them
  // until DeliverQueued runs.
  CallbackTarget immediate(&router, 1, 2000, true), queued(&router, 1, 2000, false);
  immediate.SetCallback(callback, &direct);
  immediate.SetCallback(callback, &deferred);  // a direct target keeps its first callback
  queued.SetCallback(callback, &deferred);
  frontend.LogInfo("one");
  frontend.LogInfo("two");
  router.FlushAll();
  EXPECT_EQ(direct.texts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(direct.seconds, 1457341503);
  // The stamp ends in 042 ms, which is 42000 microseconds.
  EXPECT_EQ(direct.micros, 42000u);
  EXPECT_TRUE(deferred.texts.empty());
  queued.DeliverQueued();
  EXPECT_EQ(deferred.texts, (std::vector<std::string>{"one", "two"}));
}

TEST(LogTargets, QueueLimitKeepsTheNewest) {
  LogRouter router(200);
  LogFrontend frontend("src", &router, 1);
  CallbackTarget queued(&router, 1, 2000, false);
  for (int i = 1; i <= 2001; ++i) frontend.LogInfo("%d", i);
  router.FlushAll();
  std::vector<std::string> texts;
  // Set after the records were queued; they wait in the target and reach this callback later.
  queued.SetCallback([](int32_t, int64_t, uint32_t, const char*, const char*, const char* text,
                        void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
                     &texts);
  queued.DeliverQueued();
  ASSERT_EQ(texts.size(), 2000u);
  // The 2001st record pushed out the oldest, so "1" is missing.
  EXPECT_EQ(texts.front(), "2");
  EXPECT_EQ(texts.back(), "2001");
}

TEST(LogTargets, ChannelsAndDescription) {
  LogRouter router(200);
  StdoutTarget detached(nullptr, 1);
  // Without a router this adds nothing, as the description below lists channel 1 alone.
  detached.AddChannel(7);
  EXPECT_EQ(detached.DescribeChannels(),
            "StdoutTarget||: Ch 1: EMERGENCY ALERT CRITICAL ERROR WARNING NOTICE INFO;");
  detached.AttachRouter(&router);
  LogFrontend frontend("f", &router, 1);
  // Attaching registers the channel given to the constructor, so the frontend's interest appears
  // at once.
  EXPECT_EQ(frontend.GetLevelMask(), 254);
  detached.SetLevelMask(LogLevelToMask(WARNING));
  EXPECT_EQ(frontend.GetLevelMask(), 62);
  SyslogTarget syslog(nullptr, "id", 1, 0);
  EXPECT_EQ(syslog.IdString(), "Syslog Target||");
  // The same identity may be set again with another second argument, while a different identity is
  // refused.
  EXPECT_TRUE(syslog.SetIdentity("id", 2));
  EXPECT_FALSE(syslog.SetIdentity("other", 3));
}

TEST(LogTargets, FileTargetLifecycle) {
  FakeClock clock;
  // The process id keeps parallel runs from sharing a file.
  std::string path = testing::TempDir() + "filum_log_" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  LogRouter router(200);
  LogFrontend frontend("file", &router, 1);
  // Has no file name yet, so records are discarded until ChangeFilename succeeds; 3 is the number
  // of queued records that triggers writing.
  FileTarget target(&router, "", 3, 1);
  EXPECT_EQ(target.GetName(), "FileTarget()");
  frontend.LogInfo("discarded");
  router.FlushAll();
  ASSERT_TRUE(target.ChangeFilename(path));
  // The name is already in use by this target, so there is nothing to change.
  EXPECT_FALSE(target.ChangeFilename(path));
  frontend.LogInfo("one");
  frontend.LogInfo("two");
  router.DrainFrontends();  // below the threshold and the period: still queued
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  EXPECT_EQ(read(), "");
  frontend.LogInfo("three");
  router.DrainFrontends();  // the third queued record reaches the threshold
  EXPECT_EQ(read(),
            "2016-03-07 09:05:03.042 [file  INFO] one\n2016-03-07 09:05:03.042 [file  INFO] two\n"
            "2016-03-07 09:05:03.042 [file  INFO] three\n");
  std::remove(path.c_str());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(target.ChangeFilename("/nonexistent-dir/x.log"));
  std::string report = testing::internal::GetCapturedStderr();
  // Compares the beginning alone, because the system's text for errno follows; the count below
  // makes sure the report is a single line.
  EXPECT_EQ(report.rfind("ERROR: Filum::Util::FileTarget::ChangeFilename: Cannot open log file "
                         "'/nonexistent-dir/x.log'; errno is 2: ",
                         0),
            0u);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
}

TEST(DumpTarget, PerLevelRetentionAndWarnings) {
  LogRouter router(200);
  LogFrontend frontend("d", &router, 1);
  DumpTarget target(&router, 1, 2);
  // The default mask stops at INFO and would lose the DEBUG record.
  target.EnableChannel(1, kAllLevelsMask);
  frontend.LogError("e1");
  frontend.LogDebug("d1");
  frontend.LogError("e2");
  frontend.LogError("e3");
  router.FlushAll();
  std::string dump = target.Describe(false);
  // The limit of 2 applies per level: e3 pushes out e1 but leaves d1 alone. Records come in
  // logging order, and the warning stands before the first one kept of its level.
  EXPECT_EQ(dump,
            "[d  DEBUG] d1\n"
            "\n----------------> Beware: 1 previous messages for log level ERROR have been dropped\n\n"
            "[d  ERROR] e2\n[d  ERROR] e3\n");
  EXPECT_EQ(target.Describe(false), dump);  // a dump changes nothing

  target.ClearQueue();
  frontend.LogError("e4");
  router.FlushAll();
  // Clearing removes the records but keeps the count of one dropped earlier, so the warning
  // returns with the next ERROR.
  EXPECT_EQ(target.Describe(false),
            "\n----------------> Beware: 1 previous messages for log level ERROR have been dropped\n\n"
            "[d  ERROR] e4\n");
  // Lowering the limit to 0 also discards what is already held, and its warning goes too.
  target.SetLevelLimit(ERROR, 0);
  EXPECT_EQ(target.Describe(false), "");
  MemoryTarget memory(nullptr, 1, 10);
  EXPECT_EQ(memory.IdString(), "MemoryTarget||");
}

TEST(DumpTarget, SequenceOrderSurvivesTheWrap) {
  // The 32-bit number starts again at 0, so order goes by distance and not by size: 0 is one step
  // after 0xFFFFFFFF, and 1 is three steps after 0xFFFFFFFE.
  EXPECT_TRUE(DumpTarget::SequenceBefore(0xFFFFFFFFu, 0));
  EXPECT_TRUE(DumpTarget::SequenceBefore(0xFFFFFFFEu, 1));
  EXPECT_FALSE(DumpTarget::SequenceBefore(1, 0xFFFFFFFFu));
  EXPECT_TRUE(DumpTarget::SequenceBefore(1, 2));
}
