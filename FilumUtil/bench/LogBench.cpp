// A disabled log statement and router throughput, each beside spdlog doing the same work
// (a logger whose level drops the statement; an asynchronous-free logger with a null sink).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "Filum/Util/Log.h"
#include "Filum/Util/LogRouter.h"
#include "Filum/Util/LogTarget.h"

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

}  // namespace

BENCHMARK_MAIN();
