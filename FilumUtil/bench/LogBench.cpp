// A disabled log statement and router throughput, each beside spdlog doing the same work
// (a logger whose level drops the statement; an asynchronous-free logger with a null sink):
// first interleaved, then the usual per-contender runs.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"
#include "common/BenchMain.h"
#include "common/InterleavedBench.h"

using namespace Filum::Util;

namespace {

// Takes every record and does nothing with it, as spdlog's null sink does.
class NullTarget : public LogTarget {
 public:
  explicit NullTarget(LogRouter* router) : LogTarget(router, 1, kDefaultQueueLimit) { AttachRouter(router); }
  ~NullTarget() override { DetachRouter(); }
  void Write(const LogRecord* record) override { benchmark::DoNotOptimize(record); }
};

void Filum_DisabledStatement(benchmark::State& state) {
  LogRouter router(200);
  NullTarget target(&router);  // wants EMERGENCY to INFO, so DEBUG is disabled
  LogFrontend frontend("bench", &router, 1);
  int i = 0;
  for (auto _ : state) frontend.LogDebug("value %d of %s", ++i, "bench");
}
BENCHMARK(Filum_DisabledStatement);

void Spdlog_DisabledStatement(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_st>());
  logger->set_level(spdlog::level::info);
  int i = 0;
  for (auto _ : state) logger->debug("value {} of {}", ++i, "bench");
}
BENCHMARK(Spdlog_DisabledStatement);

// One iteration: 1000 records formatted, queued, sorted and delivered by one tick.
void Filum_RouterThroughput(benchmark::State& state) {
  LogRouter router(1000000);
  NullTarget target(&router);
  LogFrontend frontend("bench", &router, 1);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) frontend.LogInfo("value %d of %s", i, "bench");
    router.DrainFrontends();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(Filum_RouterThroughput);

void Spdlog_Throughput(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) logger->info("value {} of {}", i, "bench");
    logger->flush();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(Spdlog_Throughput);

// Both comparisons interleaved, spdlog the reference.
void InterleavedTables() {
  LogRouter router(1000000);
  NullTarget target(&router);  // wants EMERGENCY to INFO, so DEBUG is disabled
  LogFrontend frontend("bench", &router, 1);
  auto dropping = std::make_shared<spdlog::logger>("bench_st", std::make_shared<spdlog::sinks::null_sink_st>());
  dropping->set_level(spdlog::level::info);
  auto logger = std::make_shared<spdlog::logger>("bench_mt", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  int i = 0;
  RunInterleaved("a disabled statement",
                 {{"spdlog", [&] { dropping->debug("value {} of {}", ++i, "bench"); }},
                  {"filum", [&] { frontend.LogDebug("value %d of %s", ++i, "bench"); }}},
                 41, 20000);
  RunInterleaved("1000 records to a null sink",
                 {{"spdlog",
                   [&] {
                     for (int n = 0; n < 1000; ++n) logger->info("value {} of {}", n, "bench");
                     logger->flush();
                   }},
                  {"filum", [&] {
                     for (int n = 0; n < 1000; ++n) frontend.LogInfo("value %d of %s", n, "bench");
                     router.DrainFrontends();
                   }}},
                 41, 20);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTables);
}
