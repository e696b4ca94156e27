// One 10 ms frame at 16 kHz through KstAec (130 ms tail), speexdsp's canceller of the same
// filter length, and 0.3's canceller through its facade, on the same echo-path signals: first
// interleaved (0.3 the reference, speexdsp when 0.3 is missing), then the usual per-contender
// runs. The DFT kit runs at the processor level the plug-in selects at start-up. Blocks are
// timed by the thread's CPU time: another process pinned to the same core takes slices of the
// wall clock that need not fall alike on every contender.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "audio/audio_processing/kst_aec/kst_aec.h"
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

void BM_KstAec(benchmark::State& state) {
  KstAecInstance* aec = nullptr;
  KstAec::Create(&aec);
  KstAec_Init(aec, kRate, 48000);
  KstAec_SetTailLength(aec, 130);
  RunFrames(state, [&](const int16_t* far, const int16_t* near, int16_t* out) {
    KstAec_BufferFarend(aec, far, kFrame);
    KstAec::Process(aec, near, nullptr, out, nullptr, kFrame, 60, 0);
  });
  KstAec::Free(aec);
}

void BM_Speexdsp(benchmark::State& state) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * 130 / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  RunFrames(state, [&](const int16_t* far, const int16_t* near, int16_t* out) {
    speex_echo_cancellation(echo, near, far, out);
  });
  speex_echo_state_destroy(echo);
}

void BM_Apm03(benchmark::State& state) {
  static echo_path::Apm03 apm;
  if (!apm.ok()) {
    state.SkipWithError(apm.error.c_str());
    return;
  }
  Apm03Aec* aec = apm.create(kRate, 0);
  RunFrames(state, [&](const int16_t* far, const int16_t* near, int16_t* out) {
    apm.process(aec, far, near, out, 60);
  });
  apm.destroy(aec);
}

BENCHMARK(BM_KstAec);
BENCHMARK(BM_Speexdsp);
BENCHMARK(BM_Apm03);

void InterleavedTable() {
  KstAecInstance* kst = nullptr;
  KstAec::Create(&kst);
  KstAec_Init(kst, kRate, 48000);
  KstAec_SetTailLength(kst, 130);
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * 130 / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  static echo_path::Apm03 apm;
  Apm03Aec* aec = apm.ok() ? apm.create(kRate, 0) : nullptr;
  std::vector<bench_contender> contenders;
  if (aec)
    contenders.push_back({"apm03", NextFrame([&](const int16_t* far, const int16_t* near, int16_t* out) {
                            apm.process(aec, far, near, out, 60);
                          })});
  else
    std::printf("0.3 left out: %s\n", apm.error.c_str());
  contenders.insert(contenders.end(),
                    {{"speexdsp", NextFrame([&](const int16_t* far, const int16_t* near, int16_t* out) {
                        speex_echo_cancellation(echo, near, far, out);
                      })},
                     {"KstAec", NextFrame([&](const int16_t* far, const int16_t* near, int16_t* out) {
                        KstAec_BufferFarend(kst, far, kFrame);
                        KstAec::Process(kst, near, nullptr, out, nullptr, kFrame, 60, 0);
                      })}});
  RunInterleaved("10 ms frame at 16 kHz, 130 ms tail", contenders, 41, 200, bench_clock::thread_cpu);
  if (aec) apm.destroy(aec);
  speex_echo_state_destroy(echo);
  KstAec::Free(kst);
}

}  // namespace

int main(int argc, char** argv) {
  realDftSelectCpuLevel();
  return RunTablesThenBenchmarks(argc, argv, InterleavedTable);
}
