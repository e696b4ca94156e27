// One 10 ms far-end frame and one capture frame through our module, beside 0.3's module with
// every component off (through its facade, which converts to and from its float frames); our
// noise suppression and gain control per capture frame beside 0.3's; and our echo cancellation
// component (far and near frame) beside 0.3's canceller with its extended filter. Repetitions
// interleaved at random, median and quartiles printed.
#include <benchmark/benchmark.h>

#include "audio/audio_processing/audio_processing_impl.h"
#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "talk/bench/InterleavedRepetitions.h"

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
  if (split) apm->kst_nonlinear_processor()->Enable(true);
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

// Noise suppression or gain control (adaptive analog, the level handed back each frame) alone,
// one capture frame per iteration at the rate of the argument; ours beside 0.3's.
enum class Component { kNoiseSuppression, kGainControl };

template <Component kComponent>
void BM_Ours(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  auto apm = webrtc::AudioProcessing::Create(0);
  apm->set_sample_rate_hz(rate);
  if (kComponent == Component::kNoiseSuppression) {
    apm->noise_suppression()->Enable(true);
  } else {
    apm->gain_control()->Enable(true);
  }
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  webrtc::AudioFrame near;
  near.sample_rate_hz = rate;
  near.samples_per_channel = rate / 100;
  std::size_t f = 0;
  int level = 127;
  for (auto _ : state) {
    std::copy_n(s.near.data() + f * kFrame, kFrame, near.data);
    if (kComponent == Component::kGainControl) apm->gain_control()->set_stream_analog_level(level);
    apm->ProcessStream(&near);
    if (kComponent == Component::kGainControl) level = apm->gain_control()->stream_analog_level();
    benchmark::DoNotOptimize(near.data);
    f = (f + 1) % frames;
  }
}

template <Component kComponent>
void BM_Apm03(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  static echo_path::Apm03 apm;
  if (apm.ns_create == nullptr || apm.agc_create_analog == nullptr) {
    state.SkipWithError(apm.error.empty() ? "0.3's facade lacks the entries" : apm.error.c_str());
    return;
  }
  Apm03Ns* ns = kComponent == Component::kNoiseSuppression ? apm.ns_create(rate, 1) : nullptr;
  Apm03Agc* agc = kComponent == Component::kGainControl ? apm.agc_create_analog(rate, 3) : nullptr;
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  int16_t near[320] = {};
  std::size_t f = 0;
  int level = 127;
  for (auto _ : state) {
    std::copy_n(s.near.data() + f * kFrame, kFrame, near);
    if (ns != nullptr) {
      apm.ns_process(ns, near);
    } else {
      apm.agc_process_analog(agc, near, level, &level);
    }
    benchmark::DoNotOptimize(near);
    f = (f + 1) % frames;
  }
  if (ns != nullptr) apm.ns_free(ns);
  if (agc != nullptr) apm.agc_free(agc);
}

// One far-end and one capture frame of the 60 ms room at 16000 Hz, the delay reported right.
void BM_EchoCancellation(benchmark::State& state) {
  auto apm = webrtc::AudioProcessing::Create(0);
  apm->set_sample_rate_hz(kRate);
  apm->Initialize();
  apm->echo_cancellation()->set_device_sample_rate_hz(kRate);
  apm->echo_cancellation()->Enable(true);
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  webrtc::AudioFrame far, near;
  for (webrtc::AudioFrame* f : {&far, &near}) {
    f->sample_rate_hz = kRate;
    f->samples_per_channel = kFrame;
  }
  std::size_t f = 0;
  for (auto _ : state) {
    std::copy_n(s.far.data() + f * kFrame, kFrame, far.data);
    std::copy_n(s.near.data() + f * kFrame, kFrame, near.data);
    apm->AnalyzeReverseStream(&far);
    apm->set_stream_delay_ms(60);
    apm->ProcessStream(&near);
    benchmark::DoNotOptimize(near.data);
    f = (f + 1) % frames;
  }
}

void BM_Apm03EchoCancellation(benchmark::State& state) {
  static echo_path::Apm03 apm;
  if (!apm.ok()) {
    state.SkipWithError(apm.error.c_str());
    return;
  }
  Apm03Aec* aec = apm.create(kRate, 1);
  const echo_path::Signals& s = echo_path::BenchSignals();
  const std::size_t frames = s.near.size() / kFrame;
  int16_t out[kFrame];
  std::size_t f = 0;
  for (auto _ : state) {
    apm.process(aec, s.far.data() + f * kFrame, s.near.data() + f * kFrame, out, 60);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % frames;
  }
  apm.destroy(aec);
}

BENCHMARK(BM_Module)->Arg(0)->Arg(1)->Apply(WithQuartiles);
BENCHMARK(BM_EchoCancellation)->Apply(WithQuartiles);
BENCHMARK(BM_Apm03EchoCancellation)->Apply(WithQuartiles);
BENCHMARK(BM_Apm03Plain)->Arg(0)->Arg(1)->Apply(WithQuartiles);
BENCHMARK_TEMPLATE(BM_Ours, Component::kNoiseSuppression)->Arg(16000)->Arg(32000)->Apply(WithQuartiles);
BENCHMARK_TEMPLATE(BM_Apm03, Component::kNoiseSuppression)->Arg(16000)->Arg(32000)->Apply(WithQuartiles);
BENCHMARK_TEMPLATE(BM_Ours, Component::kGainControl)->Arg(16000)->Arg(32000)->Apply(WithQuartiles);
BENCHMARK_TEMPLATE(BM_Apm03, Component::kGainControl)->Arg(16000)->Arg(32000)->Apply(WithQuartiles);

}  // namespace

int main(int argc, char** argv) { return RunInterleavedRepetitions(argc, argv); }
