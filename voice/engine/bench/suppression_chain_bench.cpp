// One 20 ms block at 32 kHz through the profile-6 capture chain with the default switches 574,
// beside 0.3's echo canceller, noise suppression and gain control (two 10 ms frames, through
// the facade) and speexdsp's echo canceller and preprocessor (one 20 ms frame), same signals.
// First one interleaved table, then the usual per-contender runs.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/vsv_chain.h"

namespace {

constexpr uint32_t kRate = 32000, kBlock = 640, kFrame = 320;

struct Scene {
  std::vector<float> far, mic;
  std::vector<int16_t> far16, mic16;
  Scene() {
    far = signals::SpeechNoise(kRate, 10.0, 0.1);
    const std::vector<float> noise = signals::White(kRate, 10.0, 1e-3);
    mic.resize(far.size());
    for (size_t i = 0; i < far.size(); ++i) mic[i] = 0.3f * (i >= 1280 ? far[i - 1280] : 0.0f) + noise[i];
    for (const auto& [in, out] : {std::pair{&far, &far16}, std::pair{&mic, &mic16}}) {
      out->resize(in->size());
      for (size_t i = 0; i < in->size(); ++i) (*out)[i] = static_cast<int16_t>(std::lround((*in)[i] * 32767.0f));
    }
  }
  size_t Blocks() const { return far.size() / kBlock; }
};

const Scene& TheScene() {
  static const Scene scene;
  return scene;
}

// Each contender walks the scene block by block; Step processes one 20 ms block. `error` is set
// when the contender cannot run.
struct Chain574 {
  Chain574() {
    vsv_chain_config c{};
    c.profile = 6;
    c.flag_b = 1;
    c.capture_kind = vsv_profile_capture_kind(6);
    c.sample_rate = kRate;
    c.block_ms = 20;
    c.switches = 574;
    c.stats_setting = 100000;
    c.mic_gain = c.ref_gain = 1.0f;
    if (vsv_chain_alloc(&chain, &c) != 0) {
      error = "capture chain refused the settings";
      return;
    }
    const uint32_t arena_size = 1u << 20;
    cdsp_scratch_create(&arena, &arena_size);
  }
  ~Chain574() {
    if (arena) cdsp_scratch_destroy(&arena);
    if (chain) vsv_chain_free(&chain);
  }
  void Step() {
    const Scene& s = TheScene();
    const float* in[2] = {s.mic.data() + b * kBlock, s.far.data() + b * kBlock};
    float* outs[5] = {out.data()};
    vsv_chain_process(arena, chain, in, outs, 0, 0, 0.0f);
    benchmark::DoNotOptimize(out.data());
    b = (b + 1) % s.Blocks();
  }
  vsv_chain* chain = nullptr;
  cdsp_scratch* arena = nullptr;
  std::vector<float> out = std::vector<float>(kBlock);
  size_t b = 0;
  std::string error;
};

echo_path::Apm03& TheApm03() {
  static echo_path::Apm03 apm;
  return apm;
}

struct Apm03AecNsAgc {
  Apm03AecNsAgc() {
    if (!apm.ok() || !apm.ns_create || !apm.agc_create) {
      error = apm.error;
      return;
    }
    aec = apm.create(kRate, 0);
    ns = apm.ns_create(kRate, 2);
    agc = apm.agc_create(kRate, 3);
    if (!aec || !ns || !agc) error = "0.3 refused 32 kHz";
  }
  ~Apm03AecNsAgc() {
    if (agc) apm.agc_free(agc);
    if (ns) apm.ns_free(ns);
    if (aec) apm.destroy(aec);
  }
  void Step() {
    const Scene& s = TheScene();
    for (uint32_t f = 0; f < 2; ++f) {
      const size_t at = b * kBlock + f * kFrame;
      apm.process(aec, s.far16.data() + at, s.mic16.data() + at, out, 40);
      apm.ns_process(ns, out);
      apm.agc_process(agc, out);
    }
    benchmark::DoNotOptimize(out);
    b = (b + 1) % s.Blocks();
  }
  echo_path::Apm03& apm = TheApm03();
  Apm03Aec* aec = nullptr;
  Apm03Ns* ns = nullptr;
  Apm03Agc* agc = nullptr;
  int16_t out[kFrame];
  size_t b = 0;
  std::string error;
};

struct SpeexAecPreprocess {
  SpeexAecPreprocess() {
    echo = speex_echo_state_init(kBlock, kRate / 10);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    pre = speex_preprocess_state_init(kBlock, kRate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    int on = 1;
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
  }
  ~SpeexAecPreprocess() {
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
  }
  void Step() {
    const Scene& s = TheScene();
    speex_echo_cancellation(echo, s.mic16.data() + b * kBlock, s.far16.data() + b * kBlock, out);
    speex_preprocess_run(pre, out);
    benchmark::DoNotOptimize(out);
    b = (b + 1) % s.Blocks();
  }
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* pre = nullptr;
  int16_t out[kBlock];
  size_t b = 0;
  std::string error;
};

template <typename Contender>
void PerBlock(benchmark::State& state) {
  Contender c;
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) c.Step();
}

BENCHMARK(PerBlock<Chain574>)->Name("BM_Chain574");
BENCHMARK(PerBlock<Apm03AecNsAgc>)->Name("BM_Apm03AecNsAgc");
BENCHMARK(PerBlock<SpeexAecPreprocess>)->Name("BM_SpeexAecPreprocess");

// Interleaved, speexdsp the reference; 0.3 only when its facade loads.
void InterleavedTable() {
  Chain574 chain;
  Apm03AecNsAgc apm;
  SpeexAecPreprocess speex;
  std::vector<bench_contender> contenders{{"speexdsp", [&] { speex.Step(); }}};
  if (apm.error.empty()) contenders.push_back({"apm03", [&] { apm.Step(); }});
  else std::printf("0.3 left out: %s\n", apm.error.c_str());
  if (chain.error.empty()) contenders.push_back({"chain574", [&] { chain.Step(); }});
  RunInterleaved("20 ms block at 32 kHz, echo and noise processing", contenders, 41, 50);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTable);
}
