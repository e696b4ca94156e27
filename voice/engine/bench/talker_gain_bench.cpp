// The capture side's talker-following gain (scene analysis and gain control over the band
// powers of layout 1, 32000 Hz, 20 ms blocks) beside speexdsp's preprocessor with only its
// AGC on and 0.3's gain control (through the sealed facade), on the same talker at -40 and
// -10 dBFS: the time until the voiced output level is within 3 dB of -26 dBFS and the final
// voiced level, printed once; then the time per block, interleaved in one table and as the
// usual per-contender runs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "audio/apm03/apm03.h"
#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "voice/engine/band_layout.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_agc.h"
#include "voice/engine/vsv_asa.h"

namespace {

constexpr uint32_t kRate = 32000, kN = 640, kBands = 56;
constexpr double kTarget = -26.0, kSeconds = 20.0;

class Ours {
 public:
  Ours() : analyser_(kN), power_(kBands), noise_(kBands, 1e-9f), db_(kBands), out_(kN) {
    const int32_t key[4] = {1, kRate, kN, kBands};
    const vsv_asa_config asa{1, kBands, 50.0f, -26.0f};
    const vsv_agc_config agc{1, 20, {}};
    ok_ = vsv_format_table_create(&layout_, nullptr, key) == 0 &&
          two_pass_create(&asa_, vsv_asa_create, &asa) == 0 &&
          two_pass_create(&agc_, vsv_agc_create, &agc) == 0;
  }
  ~Ours() {
    two_pass_destroy(&asa_);
    two_pass_destroy(&agc_);
  }
  bool ok() const { return ok_; }
  vsv_asa_state* asa() { return asa_; }
  vsv_agc_state* agc() { return agc_; }

  // The chain's order: the block times the gain, its band powers, then the modules.
  const std::vector<float>& Block(const float* in, bool voice) {
    for (uint32_t i = 0; i < kN; ++i) out_[i] = in[i] * agc_->gain;
    band_power_from_bins(power_.data(), &layout_, analyser_.Process(out_.data()).data());
    for (uint32_t i = 0; i < kBands; ++i) db_[i] = 10.0f * std::log10(std::max(power_[i], 1e-10f));
    flags_[0] = voice ? 1 : 0;
    Modules();
    return out_;
  }
  void Modules() {
    const float* p = power_.data();
    const float* n = noise_.data();
    const float* w = layout_.row->band_width;
    vsv_asa_process(asa_, &p, &n, &w, flags_, 0, 0, 0, db_.data());
    const float trend = vsv_agc_talker_trend(&trend_, asa_->voice_level[0], asa_->group_active[0], agc_->gain);
    vsv_agc_process(agc_, asa_->voice_level[0], asa_->group_active[0], trend);
  }

 private:
  bool ok_ = false;
  VsvFormatTable layout_{};
  signals::Analyser analyser_;
  vsv_asa_state* asa_ = nullptr;
  vsv_agc_state* agc_ = nullptr;
  vsv_agc_trend trend_{};
  std::vector<float> power_, noise_, db_, out_;
  int32_t flags_[kAsaActivityFlags] = {};
};

struct Apm03Gain {
  Apm03Agc* (*create)(int, int) = nullptr;
  int (*process)(Apm03Agc*, int16_t*) = nullptr;
  void (*destroy)(Apm03Agc*) = nullptr;
  Apm03Gain() {
    // Kept loaded for the life of the process: 0.3 keeps static state.
    void* library = dlopen(KST_APM03_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    create = reinterpret_cast<decltype(create)>(dlsym(library, "apm03_agc_create"));
    process = reinterpret_cast<decltype(process)>(dlsym(library, "apm03_agc_process"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(library, "apm03_agc_free"));
  }
  bool ok() const { return create && process && destroy; }
};

const Apm03Gain& Reference() {
  static const Apm03Gain reference;
  return reference;
}

std::vector<int16_t> ToPcm(const float* x, uint32_t n) {
  std::vector<int16_t> pcm(n);
  for (uint32_t i = 0; i < n; ++i)
    pcm[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0f, std::fmin(x[i], 0.99997f)) * 32767.0f));
  return pcm;
}

SpeexPreprocessState* SpeexAgcOnly() {
  SpeexPreprocessState* st = speex_preprocess_state_init(kN, kRate);
  int on = 1, off = 0;
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &on);
  return st;
}

struct Outcome {
  double settle_s = -1;  // first time the voiced level over the last half second is within 3 dB
  double final_db = 0;   // voiced level over the last 5 s
};

// Voiced blocks' output energies, in order, with their times.
Outcome Assess(const std::vector<std::pair<double, double>>& voiced) {
  Outcome o;
  double window = 0, tail = 0;
  size_t tail_n = 0;
  for (size_t k = 0; k < voiced.size(); ++k) {
    window += voiced[k].second;
    if (k >= 25) window -= voiced[k - 25].second;
    const double level = 10 * std::log10(window / std::min<size_t>(k + 1, 25) + 1e-20);
    if (o.settle_s < 0 && k >= 24 && std::fabs(level - kTarget) <= 3.0) o.settle_s = voiced[k].first;
    if (voiced[k].first >= kSeconds - 5) tail += voiced[k].second, ++tail_n;
  }
  o.final_db = 10 * std::log10(tail / std::max<size_t>(tail_n, 1) + 1e-20);
  return o;
}

double MeanSquare(const float* x, uint32_t n) {
  double e = 0;
  for (uint32_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e / n;
}

void PrintComparison() {
  std::printf("Talker-following gain, target -26 dBFS, 32000 Hz, 20 ms blocks, %g s of talker bursts\n",
              kSeconds);
  for (double start_db : {-40.0, -10.0}) {
    const signals::Bursts b =
        signals::TalkerBursts(kRate, kSeconds, 4.0, 0.4, std::pow(10.0, start_db / 20.0), 0.5);
    std::vector<std::pair<double, double>> ours_voiced, speex_voiced, apm_voiced;
    Apm03Agc* apm = Reference().ok() ? Reference().create(kRate, 26) : nullptr;
    Ours ours;
    SpeexPreprocessState* speex = SpeexAgcOnly();
    double asa_settle = -1;
    for (size_t at = 0; at + kN <= b.signal.size(); at += kN) {
      const bool voice = b.in_burst[at + kN / 2] != 0;
      const double t = static_cast<double>(at + kN) / kRate;
      const std::vector<float>& y = ours.Block(b.signal.data() + at, voice);
      std::vector<int16_t> pcm = ToPcm(b.signal.data() + at, kN);
      std::vector<int16_t> apm_pcm = pcm;
      speex_preprocess_run(speex, pcm.data());
      if (apm) Reference().process(apm, apm_pcm.data()), Reference().process(apm, apm_pcm.data() + kN / 2);
      if (asa_settle < 0 && ours.asa()->group_active[0] &&
          std::fabs(ours.asa()->voice_level[0] - kTarget) <= 3.0)
        asa_settle = t;
      if (!voice) continue;
      ours_voiced.emplace_back(t, MeanSquare(y.data(), kN));
      double e = 0;
      for (int16_t v : pcm) e += (v / 32768.0) * (v / 32768.0);
      speex_voiced.emplace_back(t, e / kN);
      e = 0;
      for (int16_t v : apm_pcm) e += (v / 32768.0) * (v / 32768.0);
      apm_voiced.emplace_back(t, e / kN);
    }
    speex_preprocess_state_destroy(speex);
    const bool apm_ok = apm != nullptr;
    if (apm) Reference().destroy(apm);
    const Outcome o = Assess(ours_voiced), s = Assess(speex_voiced), a = Assess(apm_voiced);
    std::printf("talker at %5.1f dBFS RMS\n", start_db);
    std::printf(
        "  ours, RMS:                        within 3 dB after %6.2f s, final %6.1f dBFS (gain %+5.1f dB)\n",
        o.settle_s, o.final_db, 20 * std::log10(ours.agc()->gain));
    std::printf("  ours, as the scene analysis sees: within 3 dB after %6.2f s, final %6.1f dBFS\n",
                asa_settle, ours.asa()->voice_level[0]);
    std::printf("  speexdsp AGC (default level), RMS: within 3 dB after %6.2f s, final %6.1f dBFS\n",
                s.settle_s, s.final_db);
    if (apm_ok) {
      std::printf(
          "  0.3 gain control (adaptive digital, 26), RMS: within 3 dB after %6.2f s, final %6.1f dBFS\n",
          a.settle_s, a.final_db);
    } else {
      std::printf("  0.3 gain control unavailable\n");
    }
  }
  std::printf(
      "(-1: never within 3 dB. The scene analysis measures its level on the layout's band powers, which\n"
      " sit about 9 to 11 dB above the block RMS of this talker.)\n");
}

void BM_SceneAnalysisAndGainPerBlock(benchmark::State& state) {
  const signals::Bursts b = signals::TalkerBursts(kRate, 4.0, 3.0, 0.3, 0.01, 0.5);
  Ours ours;
  for (size_t at = 0; at + kN <= static_cast<size_t>(3.0 * kRate); at += kN)
    ours.Block(b.signal.data() + at, true);
  for (auto _ : state) ours.Modules();
}
BENCHMARK(BM_SceneAnalysisAndGainPerBlock);

void BM_OursWithAnalysisPerBlock(benchmark::State& state) {
  const signals::Bursts b = signals::TalkerBursts(kRate, 4.0, 3.0, 0.3, 0.01, 0.5);
  Ours ours;
  size_t at = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ours.Block(b.signal.data() + at, true).data());
    at = at + 2 * kN <= b.signal.size() ? at + kN : 0;
  }
}
BENCHMARK(BM_OursWithAnalysisPerBlock);

void BM_SpeexAgcPerBlock(benchmark::State& state) {
  const signals::Bursts b = signals::TalkerBursts(kRate, 4.0, 3.0, 0.3, 0.01, 0.5);
  SpeexPreprocessState* speex = SpeexAgcOnly();
  std::vector<int16_t> pcm = ToPcm(b.signal.data(), static_cast<uint32_t>(b.signal.size()));
  size_t at = 0;
  std::vector<int16_t> block(kN);
  for (auto _ : state) {
    std::copy(pcm.begin() + at, pcm.begin() + at + kN, block.begin());
    speex_preprocess_run(speex, block.data());
    at = at + 2 * kN <= pcm.size() ? at + kN : 0;
  }
  speex_preprocess_state_destroy(speex);
}
BENCHMARK(BM_SpeexAgcPerBlock);

void BM_Apm03AgcPerBlock(benchmark::State& state) {
  Apm03Agc* apm = Reference().ok() ? Reference().create(kRate, 26) : nullptr;
  if (!apm) {
    state.SkipWithError("0.3 unavailable");
    return;
  }
  const signals::Bursts b = signals::TalkerBursts(kRate, 4.0, 3.0, 0.3, 0.01, 0.5);
  const std::vector<int16_t> pcm = ToPcm(b.signal.data(), static_cast<uint32_t>(b.signal.size()));
  size_t at = 0;
  std::vector<int16_t> block(kN);
  for (auto _ : state) {
    std::copy(pcm.begin() + at, pcm.begin() + at + kN, block.begin());
    Reference().process(apm, block.data());
    Reference().process(apm, block.data() + kN / 2);
    at = at + 2 * kN <= pcm.size() ? at + kN : 0;
  }
  Reference().destroy(apm);
}
BENCHMARK(BM_Apm03AgcPerBlock);

// The per-block timings above interleaved, speexdsp's AGC the reference; 0.3 when it loads.
void InterleavedTable() {
  const signals::Bursts b = signals::TalkerBursts(kRate, 4.0, 3.0, 0.3, 0.01, 0.5);
  const std::vector<int16_t> pcm = ToPcm(b.signal.data(), static_cast<uint32_t>(b.signal.size()));
  Ours analysed, whole;
  for (size_t at = 0; at + kN <= static_cast<size_t>(3.0 * kRate); at += kN)
    analysed.Block(b.signal.data() + at, true);
  SpeexPreprocessState* speex = SpeexAgcOnly();
  Apm03Agc* apm = Reference().ok() ? Reference().create(kRate, 26) : nullptr;
  std::vector<int16_t> block(kN);
  size_t speex_at = 0, apm_at = 0, whole_at = 0;
  std::vector<bench_contender> contenders{
      {"speex_agc",
       [&] {
         std::copy(pcm.begin() + speex_at, pcm.begin() + speex_at + kN, block.begin());
         speex_preprocess_run(speex, block.data());
         speex_at = speex_at + 2 * kN <= pcm.size() ? speex_at + kN : 0;
       }},
      {"ours_modules", [&] { analysed.Modules(); }},
      {"ours_with_analysis", [&] {
         benchmark::DoNotOptimize(whole.Block(b.signal.data() + whole_at, true).data());
         whole_at = whole_at + 2 * kN <= b.signal.size() ? whole_at + kN : 0;
       }}};
  if (apm)
    contenders.push_back({"apm03_agc", [&] {
                            std::copy(pcm.begin() + apm_at, pcm.begin() + apm_at + kN, block.begin());
                            Reference().process(apm, block.data());
                            Reference().process(apm, block.data() + kN / 2);
                            apm_at = apm_at + 2 * kN <= pcm.size() ? apm_at + kN : 0;
                          }});
  else
    std::printf("0.3 unavailable: left out of the interleaved table\n");
  RunInterleaved("talker gain per 20 ms block at 32 kHz", contenders, 41, 200);
  if (apm) Reference().destroy(apm);
  speex_preprocess_state_destroy(speex);
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, [] {
    PrintComparison();
    InterleavedTable();
  });
}
