// Costs of a log statement, each beside a reference: a statement below the minimum level
// against a bare integer comparison, and a line into the file logger's ring against copying
// the same bytes with memcpy and against formatting them with snprintf. Repetitions interleaved
// at random, median and quartiles printed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "talk/bench/InterleavedRepetitions.h"
#include "talk/base/kstlogger.h"
#include "talk/base/logging.h"

namespace {

using talk_base::LogMessage;

void BM_GatedStatement(benchmark::State& state) {
  LogMessage::LogToStream(nullptr, talk_base::LS_NONE);
  LogMessage::LogToDebug(talk_base::LS_INFO);
  int value = 0;
  for (auto _ : state) {
    LOG(LS_VERBOSE) << "never formatted " << ++value;
    benchmark::DoNotOptimize(value);
  }
  LogMessage::LogToDebug(talk_base::LS_NONE);
}
BENCHMARK(BM_GatedStatement)->Apply(WithQuartiles);

void BM_ReferenceIntegerCompare(benchmark::State& state) {
  volatile int min_sev = talk_base::LS_INFO;
  int value = 0;
  for (auto _ : state) {
    if (talk_base::LS_VERBOSE >= min_sev) ++value;
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ReferenceIntegerCompare)->Apply(WithQuartiles);

// A whole line built and delivered into a plain-mode file logger writing to /dev/null.
void BM_LineIntoFileLogger(benchmark::State& state) {
  auto* logger = new talk_base::KSTLogger(0x20000);
  logger->Open("/dev/null", "wb", nullptr);
  logger->DisableBuffering();
  LogMessage::LogToStream(logger, talk_base::LS_INFO);
  int value = 0;
  for (auto _ : state) LOG(LS_INFO) << "kstpluginAPI::setRenderingState " << ++value;
  LogMessage::LogToStream(nullptr, talk_base::LS_NONE);
}
BENCHMARK(BM_LineIntoFileLogger)->Apply(WithQuartiles);

void BM_ReferenceSnprintfLine(benchmark::State& state) {
  char buf[256];
  int value = 0;
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "[%s.%03d%s] [%x] %s(%s:%d): %s%d\n", "2016-03-04T09:05:07", 42,
                          "+05:30", 0x1a2c, "INFO", "LoggingBench.cpp", 60,
                          "kstpluginAPI::setRenderingState ", ++value);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_ReferenceSnprintfLine)->Apply(WithQuartiles);

// Only the ring write: a finished line's bytes into the logger, against a plain memcpy.
// Argument 1: encrypted, as the plug-in runs (a drain only when the ring fills); 0: plain
// (a drain for every line that finds the ring empty).
void BM_RingWrite(benchmark::State& state) {
  talk_base::KSTLogger logger(0x20000);
  logger.Open("/dev/null", "wb", nullptr);
  logger.DisableBuffering();
  logger.SetEncrypt(state.range(0) != 0);
  const std::string line(100, 'x');
  for (auto _ : state) logger.WriteAll(line.data(), line.size(), nullptr, nullptr);
}
BENCHMARK(BM_RingWrite)->Arg(1)->Arg(0)->Apply(WithQuartiles);

void BM_ReferenceMemcpy(benchmark::State& state) {
  std::vector<char> ring(0x20000);
  const std::string line(100, 'x');
  size_t pos = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + pos, line.data(), line.size());
    pos = (pos + line.size()) % (ring.size() - line.size());
    benchmark::DoNotOptimize(ring.data());
  }
}
BENCHMARK(BM_ReferenceMemcpy)->Apply(WithQuartiles);

}  // namespace

int main(int argc, char** argv) { return RunInterleavedRepetitions(argc, argv); }
