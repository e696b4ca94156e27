// The capture side's voice decision (sound classifier and nuisance detector over the noise
// estimate) beside webrtc-audio-processing 0.3's voice activity detector (through the sealed
// facade) and speexdsp's preprocessor VAD, on the same synthetic signals at 32000 Hz in 20 ms
// blocks: the share of voiced blocks each one detects and the share of noise-only blocks it
// opens, printed once; then the time per block of ours and of 0.3's detector, interleaved in
// one table and as the usual per-contender runs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/apm03/apm03.h"
#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "voice/engine/tests/ClassifierPipeline.h"

namespace {

// Rate and block length come from the pipeline, so the three detectors are cut into the same
// blocks and their shares can be compared.
constexpr uint32_t kRate = ClassifierPipeline::kRate, kN = ClassifierPipeline::kN;

// Holds the detector's entry points, looked up by name at run time. The compiler can't check these
// signatures against the library, so they must be kept equal to its exports by hand.
struct Apm03Vad03 {
  Apm03Vad* (*create)(int, int) = nullptr;
  int (*process)(Apm03Vad*, const int16_t*) = nullptr;
  void (*destroy)(Apm03Vad*) = nullptr;
  Apm03Vad03() {
    // Kept loaded for the life of the process: 0.3 keeps static state.
    void* library = dlopen(KST_APM03_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // A failed load leaves the three pointers null, which ok() reports.
    if (!library) return;
    create = reinterpret_cast<decltype(create)>(dlsym(library, "apm03_vad_create"));
    process = reinterpret_cast<decltype(process)>(dlsym(library, "apm03_vad_process"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "apm03_vad_free"));
  }
  // One missing symbol is enough to make the detector unusable, so callers test this before
  // calling through the pointers.
  bool ok() const { return create && process && destroy; }
};

const Apm03Vad03& Reference() {
  // The function-local static loads the library on the first call, and later calls share the same
  // pointers.
  static const Apm03Vad03 reference;
  return reference;
}

std::vector<int16_t> ToPcm(const std::vector<float>& x) {
  std::vector<int16_t> pcm(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0f, std::fmin(x[i], 0.99997f)) * 32767.0f));
  return pcm;
}

// Per block: 1 when the detector calls it voice.
std::vector<int> Ours(const std::vector<float>& x) {
  // A new pipeline for each signal, so nothing adapted on one signal carries over to the next.
  ClassifierPipeline pipeline;
  std::vector<int> out;
  // The pipeline answers with a gain, not a flag; a gain of 0.5 or more counts as voice.
  for (const BlockDecision& d : pipeline.Run(x)) out.push_back(d.gain >= 0.5f);
  return out;
}

// One flag per whole block. An empty result means that the detector could not be loaded or
// created, and PrintComparison prints it as unavailable.
std::vector<int> Webrtc03(const std::vector<float>& x) {
  std::vector<int> out;
  Apm03Vad* vad = Reference().ok() ? Reference().create(kRate, 2) : nullptr;
  if (!vad) return out;
  const std::vector<int16_t> pcm = ToPcm(x);
  for (size_t at = 0; at + kN <= pcm.size(); at += kN) {
    // The detector is fed each block as two halves of kN / 2 samples. Both calls are made before
    // the results are combined, because calling inside the || would skip the second half whenever
    // the first is voiced, and the detector would miss that audio.
    const int a = Reference().process(vad, pcm.data() + at);
    const int b = Reference().process(vad, pcm.data() + at + kN / 2);
    out.push_back(a == 1 || b == 1);
  }
  Reference().destroy(vad);
  return out;
}

std::vector<int> Speex(const std::vector<float>& x) {
  std::vector<int> out;
  // The frame size is fixed here, so each run call below must be given kN samples.
  SpeexPreprocessState* st = speex_preprocess_state_init(kN, kRate);
  int on = 1, off = 0;
  // The return value of speex_preprocess_run means voice or no voice only with the VAD switched
  // on. Denoising and gain control are switched off as they are not being compared.
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &on);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
  // Not const, unlike in Webrtc03: speex_preprocess_run writes its output over the input frame.
  std::vector<int16_t> pcm = ToPcm(x);
  for (size_t at = 0; at + kN <= pcm.size(); at += kN)
    out.push_back(speex_preprocess_run(st, pcm.data() + at) != 0);
  speex_preprocess_state_destroy(st);
  return out;
}

// The caller must keep (block + 1) * kN within x. The sum is held in double so that small squares
// are not lost.
double BlockRms(const std::vector<float>& x, size_t block) {
  double e = 0;
  for (uint32_t i = 0; i < kN; ++i) e += static_cast<double>(x[block * kN + i]) * x[block * kN + i];
  return std::sqrt(e / kN);
}

void PrintComparison() {
  constexpr double kSpeech = 0.03;
  const signals::Bursts bursts = signals::TalkerBursts(kRate, 26.0, 1.2, 1.3, kSpeech);
  // Dividing by the square root of 10 puts the noise 10 dB under the talker: 0.03 / 3.162 is about
  // 0.0095.
  const std::vector<float> speech =
      signals::Mix(bursts.signal, signals::Pink(kRate, 26.0, kSpeech / std::sqrt(10.0)));
  struct Noise {
    const char* name;
    std::vector<float> x;
  } noises[] = {{"pink", signals::Pink(kRate, 20.0, 0.01)},
                {"white", signals::White(kRate, 20.0, 0.01)},
                {"hum", signals::Hum(kRate, 20.0, 0.05)},
                {"babble", signals::Babble(kRate, 20.0, 0.01)},
                {"speech-shaped noise", signals::SpeechNoise(kRate, 20.0, 0.01)},
                {"silence", signals::Silence(kRate, 20.0)}};
  using Detector = std::vector<int> (*)(const std::vector<float>&);
  const struct {
    const char* name;
    Detector run;
  } detectors[] = {{"ours (classifier + nuisance gate)", &Ours},
                   {"webrtc-audio-processing 0.3 VAD", &Webrtc03},
                   {"speexdsp preprocessor VAD", &Speex}};
  std::printf("Voice decision on synthetic signals, 32000 Hz, 20 ms blocks\n");
  for (const auto& det : detectors) {
    const std::vector<int> s = det.run(speech);
    if (s.empty()) {
      std::printf("%-36s unavailable\n", det.name);
      continue;
    }
    // The clean bursts, not the noisy mix, decide which blocks are voiced: those whose RMS reaches
    // 0.03. Quieter blocks, such as the edges of a burst, are left out of both counts.
    int voiced = 0, hit = 0;
    for (size_t b = 0; b < s.size(); ++b)
      if (BlockRms(bursts.signal, b) >= kSpeech) ++voiced, hit += s[b];
    std::printf("%-36s talker in pink noise at 10 dB: voiced blocks detected %5.1f %%\n", det.name,
                100.0 * hit / voiced);
    for (const Noise& n : noises) {
      const std::vector<int> r = det.run(n.x);
      int opened = 0, counted = 0;
      // The first 50 blocks, one second, are not counted, which leaves the detectors time to
      // settle. A 20 s signal has 1000 blocks, so the share is taken over 950.
      for (size_t b = 50; b < r.size(); ++b, ++counted) opened += r[b];
      std::printf("%-36s %-20s noise blocks opened %5.1f %%\n", "", n.name, 100.0 * opened / counted);
    }
  }
}

void BM_OursPerBlock(benchmark::State& state) {
  const std::vector<float> x = signals::Mix(signals::TalkerBursts(kRate, 4.0, 1.2, 1.3, 0.03, 0.5).signal,
                                            signals::Pink(kRate, 4.0, 0.01));
  ClassifierPipeline pipeline;
  // Runs the first 0.8 s, 25600 samples or 40 blocks, through the whole pipeline, so that the
  // timed decision starts from adapted state.
  for (size_t at = 0; at + kN <= static_cast<size_t>(0.8 * kRate); at += kN) pipeline.Block(x.data() + at);
  pipeline.Analyse(x.data() + static_cast<size_t>(0.8 * kRate));  // a voiced block
  // Analyse ran once before the loop, so the figure covers Decide alone, repeated on the same
  // analysed block.
  for (auto _ : state) benchmark::DoNotOptimize(pipeline.Decide());
}
BENCHMARK(BM_OursPerBlock);

void BM_Webrtc03PerBlock(benchmark::State& state) {
  if (!Reference().ok()) {
    state.SkipWithError("libkst_apm03 not loadable");
    return;
  }
  const std::vector<int16_t> pcm = ToPcm(signals::Mix(
      signals::TalkerBursts(kRate, 4.0, 1.2, 1.3, 0.03, 0.5).signal, signals::Pink(kRate, 4.0, 0.01)));
  Apm03Vad* vad = Reference().create(kRate, 2);
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Reference().process(vad, pcm.data() + at));
    benchmark::DoNotOptimize(Reference().process(vad, pcm.data() + at + kN / 2));
    // Steps on only if another whole block follows, otherwise starts again. With 128000 samples
    // the last start is 127360, and the next one is 0.
    at = at + 2 * kN <= pcm.size() ? at + kN : 0;
  }
  Reference().destroy(vad);
}
BENCHMARK(BM_Webrtc03PerBlock);

// The two timings above interleaved, 0.3's detector the reference.
void InterleavedTable() {
  if (!Reference().ok()) {
    std::printf("libkst_apm03 not loadable: no interleaved table\n");
    return;
  }
  const std::vector<float> x = signals::Mix(signals::TalkerBursts(kRate, 4.0, 1.2, 1.3, 0.03, 0.5).signal,
                                            signals::Pink(kRate, 4.0, 0.01));
  ClassifierPipeline pipeline;
  // Same preparation as in BM_OursPerBlock, so both timings measure the decision on the same
  // block.
  for (size_t at = 0; at + kN <= static_cast<size_t>(0.8 * kRate); at += kN) pipeline.Block(x.data() + at);
  pipeline.Analyse(x.data() + static_cast<size_t>(0.8 * kRate));
  const std::vector<int16_t> pcm = ToPcm(x);
  Apm03Vad* vad = Reference().create(kRate, 2);
  size_t at = 0;
  // The lambdas hold vad, pcm, at and pipeline by reference, so the detector may be destroyed only
  // after this call returns.
  RunInterleaved("voice decision per 20 ms block",
                 {{"apm03_vad",
                   [&] {
                     benchmark::DoNotOptimize(Reference().process(vad, pcm.data() + at));
                     benchmark::DoNotOptimize(Reference().process(vad, pcm.data() + at + kN / 2));
                     at = at + 2 * kN <= pcm.size() ? at + kN : 0;
                   }},
                  {"ours", [&] { benchmark::DoNotOptimize(pipeline.Decide()); }}},
                 41, 2000);
  Reference().destroy(vad);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, [] {
    // The detection shares come first, as they need no reference library: a detector that is
    // missing costs only its own rows.
    PrintComparison();
    InterleavedTable();
  });
}
