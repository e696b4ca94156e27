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

  std::ifstream in(path);
  std::set<std::string> seen;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    size_t start = line.find("): ");
    if (start == std::string::npos) continue;  // the first part of a line cut at the end
    auto text = line.substr(start + 3);
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
  // The ring is small: a line that finds it full loses its end or all of it, but no text
  // is written twice.
  EXPECT_LE(lines, kThreads * kLines);
  EXPECT_GT(lines, 0);
  for (const auto& text : seen) EXPECT_EQ(text.rfind("t", 0), 0u) << text;
  testing::resetLogging();
}

}  // namespace
}  // namespace talk_base
