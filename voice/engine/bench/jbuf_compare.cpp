// Our jitter buffer beside speexdsp's on the same arrival traces (20 ms frames): the share of
// arrived packets that were not played (too late or dropped) at equal mean delay from sending
// to playing. Fewer late losses at the same delay is the aim, so our optimiser's quantile is
// swept until our mean delay meets speexdsp's on each trace; the buffer's rules are untouched.
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <set>
#include <utility>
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

// `quantile_complement`: the share of packets the optimiser's target may leave late; the other
// tuning values are `base`'s.
Outcome RunOurs(const std::vector<Arrival>& trace, float quantile_complement, jbuf_tuning base = jbuf_preset(0)) {
  Tally tally(trace);
  const jbuf_config config{0, nullptr, nullptr, 1023, 0, 0, 20, 0, 0, 0, 0, nullptr, nullptr};
  jbuf* buffer = nullptr;
  jbuf_new(&config, &buffer);
  jbuf_tuning tuning = base;
  tuning.quantile_complement = quantile_complement;
  jbuf_set_tuning(buffer, &tuning);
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

// `margin_ms`: extra buffering speexdsp keeps on top of its own choice.
Outcome RunSpeex(const std::vector<Arrival>& trace, int32_t margin_ms) {
  Tally tally(trace);
  JitterBuffer* buffer = jitter_buffer_init(20);
  spx_int32_t margin = margin_ms;
  jitter_buffer_ctl(buffer, JITTER_BUFFER_SET_MARGIN, &margin);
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

struct Run {
  double knob;  // our quantile complement, or speexdsp's margin in ms
  Outcome outcome;
};

// The late loss at `delay_ms` on the straight line between two runs either side of it; the
// runs' own delays are printed too, so the reader sees how close they came.
double LossAt(const Run& lo, const Run& hi, double delay_ms) {
  const double span = hi.outcome.mean_delay_ms - lo.outcome.mean_delay_ms;
  const double t = span > 0 ? std::clamp((delay_ms - lo.outcome.mean_delay_ms) / span, 0.0, 1.0) : 0.0;
  return lo.outcome.late_loss + t * (hi.outcome.late_loss - lo.outcome.late_loss);
}

// The two of our runs whose mean delays bracket `delay_ms`: a log grid of quantiles (delay
// grows as the quantile complement shrinks) finds the bracket, bisection narrows it. The same
// run twice when the delay is out of reach.
std::pair<Run, Run> MatchOurs(const std::vector<Arrival>& trace, double delay_ms, jbuf_tuning base = jbuf_preset(0)) {
  constexpr double kLargest = 0.5, kSmallest = 1e-4;
  constexpr int kSteps = 24;
  auto at = [&](double q) { return Run{q, RunOurs(trace, float(q), base)}; };
  Run below = at(kLargest);
  if (below.outcome.mean_delay_ms >= delay_ms) return {below, below};
  Run above = below;
  for (int k = 1; k <= kSteps; ++k) {
    above = at(kLargest * std::pow(kSmallest / kLargest, double(k) / kSteps));
    if (above.outcome.mean_delay_ms >= delay_ms) break;
    below = above;
  }
  if (above.outcome.mean_delay_ms < delay_ms) return {above, above};
  for (int i = 0; i < 10 && above.outcome.mean_delay_ms - below.outcome.mean_delay_ms > 0.05; ++i) {
    const Run mid = at(std::sqrt(below.knob * above.knob));
    (mid.outcome.mean_delay_ms < delay_ms ? below : above) = mid;
  }
  return {below, above};
}

// The same for speexdsp's margin, by bisection over whole milliseconds.
std::pair<Run, Run> MatchSpeex(const std::vector<Arrival>& trace, double delay_ms) {
  auto at = [&](int32_t margin) { return Run{double(margin), RunSpeex(trace, margin)}; };
  Run below = at(0), above = at(1000);
  if (below.outcome.mean_delay_ms >= delay_ms) return {below, below};
  if (above.outcome.mean_delay_ms < delay_ms) return {above, above};
  while (above.knob - below.knob > 1) {
    const Run mid = at(int32_t((below.knob + above.knob) / 2));
    (mid.outcome.mean_delay_ms < delay_ms ? below : above) = mid;
  }
  return {below, above};
}

struct Row {
  std::string trace;
  double delay_ms, ours_loss, speex_loss, ours_q, speex_margin_ms;
  std::pair<Run, Run> ours, speex;
};
std::vector<Row> g_rows;

// Both buffers at one mean delay. Our quantile is swept down to speexdsp's own delay; where our
// buffer cannot come that low (its depth is set at talk-burst starts, so a trace of one burst
// keeps the starting depth), speexdsp's margin is raised to our lowest delay instead.
void Compare(benchmark::State& state, const char* label, TraceShape shape) {
  shape.packets = 15000;  // 5 minutes
  const auto trace = MakeArrivalTrace(shape);
  Outcome speex_default, ours_preset;
  std::pair<Run, Run> ours, speex;
  double delay_ms = 0;
  for (auto _ : state) {
    speex_default = RunSpeex(trace, 0);
    ours_preset = RunOurs(trace, jbuf_preset(0).quantile_complement);
    ours = MatchOurs(trace, speex_default.mean_delay_ms);
    delay_ms = speex_default.mean_delay_ms;
    speex = {{0, speex_default}, {0, speex_default}};
    if (ours.first.outcome.mean_delay_ms > delay_ms + 0.5) {
      delay_ms = ours.first.outcome.mean_delay_ms;
      ours.second = ours.first;
      speex = MatchSpeex(trace, delay_ms);
    }
  }
  state.counters["delay_ms"] = delay_ms;
  state.counters["ours_late_loss"] = LossAt(ours.first, ours.second, delay_ms);
  state.counters["speex_late_loss"] = LossAt(speex.first, speex.second, delay_ms);
  state.counters["ours_delay_lo_ms"] = ours.first.outcome.mean_delay_ms;
  state.counters["ours_delay_hi_ms"] = ours.second.outcome.mean_delay_ms;
  state.counters["speex_delay_lo_ms"] = speex.first.outcome.mean_delay_ms;
  state.counters["speex_delay_hi_ms"] = speex.second.outcome.mean_delay_ms;
  state.counters["ours_q"] = std::sqrt(ours.first.knob * ours.second.knob);
  state.counters["speex_margin_ms"] = (speex.first.knob + speex.second.knob) / 2;
  g_rows.push_back({label, delay_ms, state.counters["ours_late_loss"], state.counters["speex_late_loss"],
                    state.counters["ours_q"], state.counters["speex_margin_ms"], ours, speex});
  // The default operating points, for reference.
  state.counters["preset_delay_ms"] = ours_preset.mean_delay_ms;
  state.counters["preset_late_loss"] = ours_preset.late_loss;
  state.counters["speex_default_delay_ms"] = speex_default.mean_delay_ms;
  state.counters["speex_default_late_loss"] = speex_default.late_loss;
}

TraceShape Shape(Jitter law, double sigma, double loss, uint32_t burst_packets = 0) {
  TraceShape s;
  s.burst_packets = burst_packets;
  s.law = law;
  s.sigma_ms = sigma;
  s.loss = loss;
  return s;
}

BENCHMARK_CAPTURE(Compare, gauss_10ms, "gauss_10ms", Shape(Jitter::kGauss, 10, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, gauss_30ms, "gauss_30ms", Shape(Jitter::kGauss, 30, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, pareto_bursts, "pareto_bursts", Shape(Jitter::kPareto, 10, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, step_200ms, "step_200ms", Shape(Jitter::kStep, 10, 0))->Iterations(1)->Unit(benchmark::kMillisecond);
// Talk bursts of 5 s: our buffer sets its depth anew at each burst start.
BENCHMARK_CAPTURE(Compare, gauss_30ms_talk_bursts, "gauss_30ms_talk_bursts", Shape(Jitter::kGauss, 30, 0, 250))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Compare, gauss_10ms_loss_5pc, "gauss_10ms_loss_5pc", Shape(Jitter::kGauss, 10, 0.05))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// On the talk-burst trace, at speexdsp's delay: the least late loss over the optimiser's
// memories (the presets fix them at 100/100 and 25/200; swept here with q as above), and the
// loss with a shrink rate outside the presets, so that the reader sees what bounds the row.
void PrintTalkBurstBound() {
  TraceShape shape = Shape(Jitter::kGauss, 30, 0, 250);
  shape.packets = 15000;
  const auto trace = MakeArrivalTrace(shape);
  const double delay_ms = RunSpeex(trace, 0).mean_delay_ms;
  auto lossWith = [&](const jbuf_tuning& base) {
    const auto runs = MatchOurs(trace, delay_ms, base);
    return LossAt(runs.first, runs.second, delay_ms);
  };
  constexpr float kMemories[] = {25, 50, 100, 200, 400, 800};
  double best = 1;
  float best_attack = 0, best_release = 0;
  for (float attack : kMemories)
    for (float release : kMemories) {
      jbuf_tuning t = jbuf_preset(0);
      t.attack_memory = attack;
      t.release_memory = release;
      if (const double loss = lossWith(t); loss < best) {
        best = loss;
        best_attack = attack;
        best_release = release;
      }
    }
  std::printf("\nTalk bursts at %.1f ms: least late loss over attack x release memories %.3f %% (%g / %g)\n", delay_ms,
              100 * best, best_attack, best_release);
  for (float shrink : {0.05f, 0.1f, 0.2f}) {
    jbuf_tuning t = jbuf_preset(0);
    t.shrink_rate = shrink;
    std::printf("  preset 0 with shrink rate %.2f (presets: 0.01): %.3f %%\n", shrink, 100 * lossWith(t));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Late loss at the common delay read off the line between the bracketing runs, which are
  // listed as delay:late loss (speexdsp's delay moves in whole frames as its margin grows).
  std::printf("\nLate loss at equal mean delay (%% of arrived packets; 1 packet = %.4f %%)\n", 100.0 / 15000);
  std::printf("%-24s %8s %7s %7s %7s %6s  %-27s %-27s\n", "trace", "delay_ms", "ours", "speex", "ours_q", "margin",
              "our runs (ms:%)", "speexdsp runs (ms:%)");
  auto runs = [](const std::pair<Run, Run>& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f:%.3f %.1f:%.3f", r.first.outcome.mean_delay_ms,
                  100 * r.first.outcome.late_loss, r.second.outcome.mean_delay_ms, 100 * r.second.outcome.late_loss);
    return std::string(text);
  };
  for (const Row& r : g_rows)
    std::printf("%-24s %8.1f %7.3f %7.3f %7.4f %6.0f  %-27s %-27s\n", r.trace.c_str(), r.delay_ms, 100 * r.ours_loss,
                100 * r.speex_loss, r.ours_q, r.speex_margin_ms, runs(r.ours).c_str(), runs(r.speex).c_str());
  PrintTalkBurstBound();
  return 0;
}
