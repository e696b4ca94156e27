// One 10 ms far-end frame and one capture frame through our module, beside 0.3's module with
// every component off (through its facade, which converts to and from its float frames).
#include <benchmark/benchmark.h>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"

namespace {

using echo_path::kFrame;
using echo_path::kRate;

// Off: no component enabled. Split: 32000 Hz with one pass-through component enabled, so every
// capture frame is split and merged.
void BM_Module(benchmark::State& state) {
  const bool split = state.range(0) != 0;
  const int rate = split ? 32000 : kRate;
  auto apm = webrtc::AudioProcessing::Create(0);
  apm->set_sample_rate_hz(rate);
  apm->Initialize();
  if (split) apm->high_pass_filter()->Enable(true);
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  webrtc::AudioFrame far, near;
  for (webrtc::AudioFrame* f : {&far, &near}) {
    f->sample_rate_hz = rate;
    f->samples_per_channel = rate / 100;
  }
  std::size_t f = 0;
  for (auto _ : state) {
    // At 32000 Hz the 16 kHz signals fill half of each frame; the work does not depend on it.
    std::copy_n(s.far.data() + f * kFrame, kFrame, far.data);
    std::copy_n(s.near.data() + f * kFrame, kFrame, near.data);
    apm->AnalyzeReverseStream(&far);
    apm->set_stream_delay_ms(60);
    apm->ProcessStream(&near);
    benchmark::DoNotOptimize(near.data);
    f = (f + 1) % frames;
  }
}

void BM_Apm03Plain(benchmark::State& state) {
  const int rate = state.range(0) != 0 ? 32000 : kRate;
  static echo_path::Apm03 apm;
  if (!apm.ok() || apm.create_plain == nullptr) {
    state.SkipWithError(apm.error.c_str());
    return;
  }
  Apm03Aec* plain = apm.create_plain(rate);
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  int16_t far[320] = {}, near[320] = {}, out[320];
  std::size_t f = 0;
  for (auto _ : state) {
    std::copy_n(s.far.data() + f * kFrame, kFrame, far);
    std::copy_n(s.near.data() + f * kFrame, kFrame, near);
    apm.process(plain, far, near, out, 60);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  apm.destroy(plain);
}

BENCHMARK(BM_Module)->Arg(0)->Arg(1);
BENCHMARK(BM_Apm03Plain)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
