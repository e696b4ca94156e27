// Log lines from many threads into the file logger while it drains and flushes: run under
// ThreadSanitizer by `make tsan`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "platform/fake/ScratchDir.h"
#include "talk/base/kstlogger.h"
#include "talk/base/logging.h"

namespace talk_base {
namespace {

TEST(LoggingConcurrency, LinesFromManyThreadsReachTheFileAtMostOnce) {
  testing::resetLogging();
  LogMessage::LogTimestamps(false);
  kst::platform::ScratchDir scratch;
  const std::string path = (scratch / "concurrent.log").string();
  auto* logger = new KSTLogger(4096);  // small, so that the ring fills and drains often
  ASSERT_TRUE(logger->Open(path, "wb", nullptr));
  ASSERT_TRUE(logger->DisableBuffering());
  LogMessage::LogToStream(logger, LS_INFO);

  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        LOG(LS_INFO) << "t" << t << " n" << i;
        if (i % 50 == 0) LogMessage::FlushLogStreams();
      }
    });
  }
  for (auto& th : threads) th.join();
  LogMessage::LogToStream(nullptr, LS_NONE);

  // A line that finds the ring full loses its end (or all of it) and runs into the next line;
  // the last text of each file line is therefore a whole line, which must appear only once.
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  std::set<std::string> seen;
  int lines = 0;
  for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1, ++lines) {
    std::string line = text.substr(pos, end - pos);
    size_t start = line.rfind("): ");
    ASSERT_NE(start, std::string::npos) << line;
    std::string message = line.substr(start + 3);
    EXPECT_EQ(message.rfind("t", 0), 0u) << line;
    EXPECT_TRUE(seen.insert(message).second) << line;
  }
  EXPECT_LE(lines, kThreads * kLines);
  EXPECT_GT(lines, 0);
  testing::resetLogging();
}

}  // namespace
}  // namespace talk_base
