// One 10 ms frame at 16 kHz through the canceller core with P 30 and P 60 (120 and 240 ms),
// speexdsp's canceller of the same filter lengths, and 0.3's canceller (normal and extended
// filter) through its facade, in one run on the same echo-path signals: first interleaved per
// tail (0.3 the reference, speexdsp when 0.3 is missing), then the usual per-contender runs.
// The DFT kit runs at the processor level the plug-in selects at start-up. Blocks are timed by
// the thread's CPU time (see echo_canceller_bench). Before them, a table of ERLE beside 0.3's
// over eight far ends.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "audio/audio_processing/aec/aec_core.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "dft/RealDft.h"

namespace {

using echo_path::kFrame;
using echo_path::kRate;

// Frames cycle through the signals; the cancellers stay converged across the wrap.
template <typename Step>
void RunFrames(benchmark::State& state, Step step) {
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  int16_t out[kFrame];
  std::size_t f = 0;
  for (auto _ : state) {
    step(s.far.data() + f * kFrame, s.near.data() + f * kFrame, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
}

// The conversions to and from floats belong to the frame: the front end does them too.
void CoreFrame(aec::AecCore* core, const int16_t* far, const int16_t* near, int16_t* out) {
  float farf[kFrame], nearf[kFrame], outf[kFrame], unused[aec::kFrameLen];
  for (int i = 0; i < kFrame; ++i) {
    farf[i] = far[i];
    nearf[i] = near[i];
  }
  aec::AecCore_BufferFarend(core, farf, kFrame);
  for (int half = 0; half < kFrame; half += aec::kFrameLen) {
    aec::AecCore_ProcessFrame(core, nearf + half, nullptr, 0, outf + half, unused);
  }
  // Rounded as the front end rounds: truncated, the output's power near the noise floor came
  // out low and ERLE high by up to a dB.
  for (int i = 0; i < kFrame; ++i) out[i] = static_cast<int16_t>(std::clamp(std::lround(outf[i]), -32768L, 32767L));
}

aec::AecCore* NewCore(int partitions) {
  aec::AecCore* core = aec::AecCore_Create();
  aec::AecCore_SetPartitions(core, partitions);
  aec::AecCore_Init(core, kRate);
  return core;
}

// An interleaved contender's unit: `step` on its own next frame of the same signals.
template <typename Step>
std::function<void()> NextFrame(Step step) {
  return [step, f = std::size_t{0}]() mutable {
    const echo_path::Signals& s = echo_path::BenchSignals();
    int16_t out[kFrame];
    step(s.far.data() + f * kFrame, s.near.data() + f * kFrame, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % (s.near.size() / kFrame);
  };
}

void BM_AecCore(benchmark::State& state) {
  aec::AecCore* core = NewCore(static_cast<int>(state.range(0)));
  RunFrames(state,
            [&](const int16_t* far, const int16_t* near, int16_t* out) { CoreFrame(core, far, near, out); });
  aec::AecCore_Free(core);
}

void BM_SpeexdspTail(benchmark::State& state) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * static_cast<int>(state.range(0)) / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  RunFrames(state, [&](const int16_t* far, const int16_t* near, int16_t* out) {
    speex_echo_cancellation(echo, near, far, out);
  });
  speex_echo_state_destroy(echo);
}

void BM_Apm03Filter(benchmark::State& state) {
  static echo_path::Apm03 apm;
  if (!apm.ok()) {
    state.SkipWithError(apm.error.c_str());
    return;
  }
  Apm03Aec* aec = apm.create(kRate, static_cast<int>(state.range(0)));
  RunFrames(state, [&](const int16_t* far, const int16_t* near, int16_t* out) {
    apm.process(aec, far, near, out, 60);
  });
  apm.destroy(aec);
}

BENCHMARK(BM_AecCore)->Arg(30)->Arg(60);
BENCHMARK(BM_SpeexdspTail)->Arg(120)->Arg(240);
BENCHMARK(BM_Apm03Filter)->Arg(0)->Arg(1);  // normal, extended

// P 30 beside 120 ms of speexdsp and 0.3's normal filter; P 60 beside 240 ms and the extended one.
void InterleavedTables() {
  static echo_path::Apm03 apm;
  if (!apm.ok()) std::printf("0.3 left out: %s\n", apm.error.c_str());
  for (const auto& [partitions, tail_ms, extended] : {std::tuple{30, 120, 0}, std::tuple{60, 240, 1}}) {
    aec::AecCore* core = NewCore(partitions);
    SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * tail_ms / 1000);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    Apm03Aec* aec = apm.ok() ? apm.create(kRate, extended) : nullptr;
    std::vector<bench_contender> contenders;
    if (aec)
      contenders.push_back({"apm03", NextFrame([&](const int16_t* far, const int16_t* near, int16_t* out) {
                              apm.process(aec, far, near, out, 60);
                            })});
    contenders.insert(contenders.end(),
                      {{"speexdsp", NextFrame([&](const int16_t* far, const int16_t* near, int16_t* out) {
                          speex_echo_cancellation(echo, near, far, out);
                        })},
                       {"aec_core", NextFrame([&](const int16_t* far, const int16_t* near, int16_t* out) {
                          CoreFrame(core, far, near, out);
                        })}});
    RunInterleaved(
        "10 ms frame at 16 kHz, P " + std::to_string(partitions) + " / " + std::to_string(tail_ms) + " ms",
        contenders, 41, 200, bench_clock::thread_cpu);
    if (aec) apm.destroy(aec);
    speex_echo_state_destroy(echo);
    aec::AecCore_Free(core);
  }
}

// ERLE beside 0.3 over eight far ends (the rooms' own and seven more talkers) in the 100 and
// 300 ms rooms: a difference of a few hundredths on one far end says nothing by itself.
void ErleOverFarEnds() {
  static echo_path::Apm03 apm;
  if (!apm.ok()) return;
  constexpr int kBulkMs = 60, kFarEnds = 8, kSeconds = 40;
  std::vector<int16_t> talker = echo_path::SpeechLike(kSeconds * kRate, 98765u);
  for (int i = 0; i < kSeconds * kRate; ++i) {
    if (i < 25 * kRate || i >= 35 * kRate) talker[i] = 0;
  }
  const auto core_erle = [&](const echo_path::Signals& s, int partitions) {
    aec::AecCore* core = NewCore(partitions);
    std::vector<int16_t> line(kBulkMs * kRate / 1000, 0);  // the far end at the room's bulk delay
    std::size_t at = 0;
    const double erle = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* o) {
                          int16_t far[kFrame];
                          for (int i = 0; i < kFrame; ++i) {
                            far[i] = line[at];
                            line[at] = f[i];
                            at = (at + 1) % line.size();
                          }
                          CoreFrame(core, far, n, o);
                        }).erle_db;
    aec::AecCore_Free(core);
    return erle;
  };
  const auto apm_erle = [&](const echo_path::Signals& s, int extended) {
    Apm03Aec* aec = apm.create(kRate, extended);
    const double erle = echo_path::Run(s, [&](const int16_t* f, const int16_t* n, int16_t* o) {
                          apm.process(aec, f, n, o, kBulkMs);
                        }).erle_db;
    apm.destroy(aec);
    return erle;
  };
  for (const int room : {100, 300}) {
    std::printf("ERLE dB, %d ms room, far end: core P30 - 0.3 normal | core P60 - 0.3 extended\n", room);
    double sum[2] = {}, squares[2] = {};
    int below[2] = {};
    for (int i = 0; i < kFarEnds; ++i) {
      const unsigned seed = 1234u + 17u * static_cast<unsigned>(i);
      const echo_path::Signals s =
          echo_path::MakeSignals({kBulkMs, kBulkMs, room}, echo_path::SpeechLike(kSeconds * kRate, seed), talker);
      const double d[2] = {core_erle(s, 30) - apm_erle(s, 0), core_erle(s, 60) - apm_erle(s, 1)};
      std::printf("  %u: %+6.2f | %+6.2f\n", seed, d[0], d[1]);
      for (int j = 0; j < 2; ++j) {
        sum[j] += d[j];
        squares[j] += d[j] * d[j];
        below[j] += d[j] < 0.0 ? 1 : 0;
      }
    }
    for (int j = 0; j < 2; ++j) {
      const double mean = sum[j] / kFarEnds;
      std::printf("  %s: mean %+.3f, sd %.3f, below 0.3 on %d of %d\n", j == 0 ? "P30" : "P60", mean,
                  std::sqrt(std::max(squares[j] / kFarEnds - mean * mean, 0.0)), below[j], kFarEnds);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  realDftSelectCpuLevel();
  return RunTablesThenBenchmarks(argc, argv, [] {
    ErleOverFarEnds();
    InterleavedTables();
  });
}
