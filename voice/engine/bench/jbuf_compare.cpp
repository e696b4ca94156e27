// Our jitter buffer beside speexdsp's on the same arrival traces (20 ms frames): the share of
// arrived packets that were not played (too late or dropped) and the mean delay from sending
// to playing, printed as counters. Fewer late losses at equal mean delay is the aim.
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <cmath>
#include <set>
#include <vector>

#include "voice/engine/jbuf.h"
#include "voice/engine/tests/ArrivalTrace.h"

namespace {

struct Outcome {
  double late_loss = 0;
  double mean_delay_ms = 0;
};

// Counts the arrived (distinct) packets and those played, with the send-to-play delay.
struct Tally {
  explicit Tally(const std::vector<Arrival>& trace) {
    for (const Arrival& a : trace) arrived.insert(a.index);
    send_ms.resize(trace.back().index + 1);
    for (const Arrival& a : trace) send_ms[a.index] = a.send_ms;
  }
  void Played(uint32_t index, double now_ms) {
    if (!played.insert(index).second) return;
    delay_sum += now_ms - send_ms[index];
  }
  Outcome Result() const {
    return {1.0 - double(played.size()) / double(arrived.size()), played.empty() ? 0 : delay_sum / double(played.size())};
  }
  std::set<uint32_t> arrived, played;
  std::vector<double> send_ms;
  double delay_sum = 0;
};

Outcome RunOurs(const std::vector<Arrival>& trace) {
  Tally tally(trace);
  const jbuf_config config{0, nullptr, nullptr, 1023, 0, 0, 20, 0, 0, 0, 0, nullptr, nullptr};
  jbuf* buffer = nullptr;
  jbuf_new(&config, &buffer);
  size_t next = 0;
  const double end_ms = trace.back().arrival_ms + 3000.0;
  for (uint32_t block = 0; block * 20.0 < end_ms; ++block) {
    const double now = block * 20.0;
    for (; next < trace.size() && trace[next].arrival_ms <= now; ++next) {
      jbuf_entry e{};
      e.owner = reinterpret_cast<void*>(uintptr_t(trace[next].index) + 1);
      e.seq = trace[next].index & 1023;
      e.talk_burst = trace[next].talk_burst;
      e.voice = trace[next].voice;
      e.arrival_us = uint32_t(std::llround(trace[next].arrival_ms * 1000.0));
      jbuf_insert(buffer, &e);
    }
    jbuf_entry out{};
    if (jbuf_pull(buffer, &out, block * 20000u) == JBUF_PLAYED)
      tally.Played(uint32_t(reinterpret_cast<uintptr_t>(out.owner) - 1), now);
  }
  jbuf_free(&buffer);
  return tally.Result();
}

Outcome RunSpeex(const std::vector<Arrival>& trace) {
  Tally tally(trace);
  JitterBuffer* buffer = jitter_buffer_init(20);
  size_t next = 0;
  const double end_ms = trace.back().arrival_ms + 3000.0;
  char byte = 0;
  for (uint32_t block = 0; block * 20.0 < end_ms; ++block) {
    const double now = block * 20.0;
    for (; next < trace.size() && trace[next].arrival_ms <= now; ++next) {
      JitterBufferPacket p{&byte, 1, uint32_t(std::llround(trace[next].send_ms)), 20, uint16_t(trace[next].index),
                           trace[next].index};
      jitter_buffer_put(buffer, &p);
    }
    char data[8];
    JitterBufferPacket out{data, sizeof data, 0, 0, 0, 0};
    spx_int32_t offset = 0;
    if (jitter_buffer_get(buffer, &out, 20, &offset) == JITTER_BUFFER_OK) tally.Played(out.user_data, now);
    jitter_buffer_tick(buffer);
  }
  jitter_buffer_destroy(buffer);
  return tally.Result();
}

void Compare(benchmark::State& state, TraceShape shape) {
  shape.packets = 15000;  // 5 minutes
  const auto trace = MakeArrivalTrace(shape);
  Outcome ours, speex;
  for (auto _ : state) {
    ours = RunOurs(trace);
    speex = RunSpeex(trace);
  }
  state.counters["ours_late_loss"] = ours.late_loss;
  state.counters["ours_delay_ms"] = ours.mean_delay_ms;
  state.counters["speex_late_loss"] = speex.late_loss;
  state.counters["speex_delay_ms"] = speex.mean_delay_ms;
}

TraceShape Shape(Jitter law, double sigma, double loss, uint32_t burst_packets = 0) {
  TraceShape s;
  s.burst_packets = burst_packets;
  s.law = law;
  s.sigma_ms = sigma;
  s.loss = loss;
  return s;
}

BENCHMARK_CAPTURE(Compare, gauss_10ms, Shape(Jitter::kGauss, 10, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, gauss_30ms, Shape(Jitter::kGauss, 30, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, pareto_bursts, Shape(Jitter::kPareto, 10, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, step_200ms, Shape(Jitter::kStep, 10, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
// Talk bursts of 5 s: our buffer sets its depth anew at each burst start.
BENCHMARK_CAPTURE(Compare, gauss_30ms_talk_bursts, Shape(Jitter::kGauss, 30, 0, 250))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, gauss_10ms_loss_5pc, Shape(Jitter::kGauss, 10, 0.05))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
