// The array chain's second echo canceller beside speexdsp's echo canceller of the same tail and
// 0.3's: ERLE after convergence on the echo-path harness's rooms (type 2: one microphone, one
// reference) and on a synthetic three-loudspeaker array room (type 1: three and three; 0.3 has
// no multichannel canceller), then the time per 20 ms block at 16000 Hz, same run: interleaved
// tables first, then the usual per-contender runs.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "common/InterleavedBench.h"
#include "voice/engine/tests/BestSubbandFilter.h"
#include "voice/engine/translator.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vsv_aec2.h"
#include "voice/engine/vsv_aec_floor.h"

namespace {

using Pcm = std::vector<int16_t>;
constexpr int kRate = 16000;

std::map<std::string, double> g_counters;

// Our canceller in the time domain: analysis of microphones and references, the references'
// floors, the canceller, synthesis of the microphones (one block later).
class Ours {
 public:
  Ours(uint32_t mode, uint32_t block, uint32_t channels) : block_(block), channels_(channels) {
    const VsvAec2Config a{mode, block, kRate, block};
    ok_ = two_pass_create(&aec_, vsv_aec2_create, &a) == 0;
    // The complex analysis of 20 ms blocks (the chain's first translator at this rate).
    const pspace_translator_config t{1, block, block};
    for (uint32_t c = 0; c < channels; ++c) {
      pspace_translator *m = nullptr, *r = nullptr, *s = nullptr;
      ok_ = ok_ && pspace_translator_new(&m, &t) == 0 && pspace_translator_new(&r, &t) == 0 &&
            pspace_translator_new(&s, &t) == 0;
      mic_.push_back(m), ref_.push_back(r), syn_.push_back(s);
      VsvAecFloor* f = nullptr;
      const VsvAecFloorConfig fc{block, kRate};
      ok_ = ok_ && two_pass_create(&f, vsv_aec_floor_create, &fc) == 0;
      floor_.push_back(f);
      ms_.emplace_back(2 * block), rs_.emplace_back(2 * block);
    }
  }
  ~Ours() {
    for (uint32_t c = 0; c < channels_; ++c) {
      pspace_translator_free(&mic_[c]), pspace_translator_free(&ref_[c]), pspace_translator_free(&syn_[c]);
      two_pass_destroy(&floor_[c]);
    }
    two_pass_destroy(&aec_);
  }
  bool ok() const { return ok_; }
  // Samples in full scale (int16 / 32768), `channels` of each, block samples per channel.
  void Step(const float* const* mic, const float* const* ref, float* const* out) {
    float* mp[3];
    const float* rp[3];
    const float* fp[3];
    for (uint32_t c = 0; c < channels_; ++c) {
      pspace_translator_analyse(mic_[c], mic[c], ms_[c].data());
      pspace_translator_analyse(ref_[c], ref[c], rs_[c].data());
      vsv_aec_floor_process(floor_[c], rs_[c].data());
      mp[c] = ms_[c].data(), rp[c] = rs_[c].data(), fp[c] = floor_[c]->floor;
    }
    vsv_aec2_process(aec_, mp, rp, fp, 1.0f, nullptr);
    for (uint32_t c = 0; c < channels_; ++c)
      if (out) pspace_translator_process(syn_[c], ms_[c].data(), out[c]);
  }
  // The canceller alone on the spectra of the last block.
  void CancelOnly() {
    float* mp[3];
    const float* rp[3];
    const float* fp[3];
    for (uint32_t c = 0; c < channels_; ++c) mp[c] = ms_[c].data(), rp[c] = rs_[c].data(), fp[c] = floor_[c]->floor;
    vsv_aec2_process(aec_, mp, rp, fp, 1.0f, nullptr);
  }

 private:
  uint32_t block_, channels_;
  bool ok_ = false;
  VsvAec2* aec_ = nullptr;
  std::vector<pspace_translator*> mic_, ref_, syn_;
  std::vector<VsvAecFloor*> floor_;
  std::vector<std::vector<float>> ms_, rs_;
};

echo_path::Apm03& Apm() {
  static echo_path::Apm03 apm;
  return apm;
}

double Db(double x) { return 10.0 * std::log10(x + 1e-30); }

double Power(const std::vector<float>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) s += double{x[i]} * x[i];
  return s / static_cast<double>(to - from);
}

// The least echo any fixed filter of the canceller's form leaves on a room, in the time domain
// like the canceller's own row: microphones and references analysed as the chain does, the best
// filter fitted over [from, to) samples, its residual resynthesised (one block late). With
// neighbours > 0 each bin is also predicted from the bins beside it, which the form has not.
double BestErleDb(const std::vector<std::vector<float>>& mics, const std::vector<std::vector<float>>& refs,
                  size_t from, size_t to, uint32_t bins, const std::vector<uint32_t>& taps, uint32_t neighbours) {
  constexpr uint32_t kBlock = 320;
  const pspace_translator_config t{1, kBlock, kBlock};
  auto analyse = [&](const std::vector<float>& x) {
    pspace_translator* a = nullptr;
    best_subband::Spectra s;
    if (pspace_translator_new(&a, &t) != 0) return s;
    std::vector<float> spectrum(2 * kBlock);
    for (size_t at = 0; at + kBlock <= x.size(); at += kBlock) {
      pspace_translator_analyse(a, x.data() + at, spectrum.data());
      s.emplace_back(kBlock);
      for (uint32_t k = 0; k < kBlock; ++k) s.back()[k] = {spectrum[2 * k], spectrum[2 * k + 1]};
    }
    pspace_translator_free(&a);
    return s;
  };
  std::vector<best_subband::Spectra> ms, rs;
  for (const auto& m : mics) ms.push_back(analyse(m));
  for (const auto& r : refs) rs.push_back(analyse(r));
  const auto residual = best_subband::Residuals(ms, rs, from / kBlock, to / kBlock, bins, taps, neighbours);
  double in = 0, out = 0;
  for (size_t c = 0; c < mics.size(); ++c) {
    pspace_translator* syn = nullptr;
    if (pspace_translator_new(&syn, &t) != 0) return 0;
    std::vector<float> spectrum(2 * kBlock), samples(kBlock);
    for (size_t b = 0; b < residual[c].size(); ++b) {
      for (uint32_t k = 0; k < kBlock; ++k)
        spectrum[2 * k] = residual[c][b][k].real(), spectrum[2 * k + 1] = residual[c][b][k].imag();
      pspace_translator_process(syn, spectrum.data(), samples.data());
      for (uint32_t i = 0; i < kBlock; ++i) {
        const size_t at = b * kBlock + i;  // output of input sample at - kBlock
        if (at >= from + kBlock && at < to + kBlock) out += double{samples[i]} * samples[i];
      }
    }
    pspace_translator_free(&syn);
    for (size_t i = from; i < to; ++i) in += double{mics[c][i]} * mics[c][i];
  }
  return Db(in) - Db(out);
}

std::vector<float> Floats(const std::vector<int16_t>& x) {
  std::vector<float> f(x.size());
  for (size_t i = 0; i < x.size(); ++i) f[i] = x[i] / 32768.0f;
  return f;
}

// Type 2 on the harness rooms, on the 20 ms row (40 taps, 800 ms).
void Type2Table() {
  std::printf("%-28s %8s\n", "room/system (type 2)", "ERLE dB");
  for (int tail : {100, 250}) {
    const echo_path::Signals s = echo_path::MakeSignals({40, 40, tail}, 25);
    auto report = [&](const std::string& system, const echo_path::Result& r) {
      const std::string name = std::to_string(tail) + "ms/" + system;
      std::printf("%-28s %8.1f\n", name.c_str(), r.erle_db);
      g_counters["Echo/type2/" + name + "/erle_db"] = r.erle_db;
    };
    {
      // 20 ms blocks from pairs of the harness's 10 ms frames.
      Ours ours(2, 320, 1);
      if (ours.ok()) {
        std::vector<float> m(320), f(320), o(320, 0.0f);
        int half = 0;
        report("ours", echo_path::Run(s, [&](const int16_t* far, const int16_t* near, int16_t* out) {
                 const int at = half * echo_path::kFrame;
                 for (int i = 0; i < echo_path::kFrame; ++i) {
                   m[at + i] = near[i] / 32768.0f, f[at + i] = far[i] / 32768.0f;
                   out[i] = static_cast<int16_t>(
                       std::lround(std::fmax(-32768.0f, std::fmin(32767.0f, o[at + i] * 32768.0f))));
                 }
                 if (half == 1) {
                   const float* mp[1] = {m.data()};
                   const float* fp[1] = {f.data()};
                   float* op[1] = {o.data()};
                   ours.Step(mp, fp, op);
                 }
                 half ^= 1;
               }));
      }
    }
    {
      SpeexEchoState* echo = speex_echo_state_init(echo_path::kFrame, kRate * (tail + 40) / 1000);
      int rate = kRate;
      speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
      report("speexdsp", echo_path::Run(s, [&](const int16_t* far, const int16_t* near, int16_t* out) {
               speex_echo_cancellation(echo, near, far, out);
             }));
      speex_echo_state_destroy(echo);
    }
    if (Apm().ok()) {
      Apm03Aec* aec = Apm().create(kRate, 0);
      if (aec) {
        report("apm0.3", echo_path::Run(s, [&](const int16_t* far, const int16_t* near, int16_t* out) {
                 Apm().process(aec, far, near, out, 40);
               }));
        Apm().destroy(aec);
      }
    }
    // The best of the canceller's form (its 318 bins, 40 taps) and of the same with the two
    // neighbouring bins, over the harness's ERLE span (10-25 s).
    const std::vector<uint32_t> taps(320, 40);
    for (const uint32_t neighbours : {0u, 1u}) {
      const double erle = BestErleDb({Floats(s.near)}, {Floats(s.far)}, 10 * size_t{kRate}, 25 * size_t{kRate},
                                     318, taps, neighbours);
      const std::string system = neighbours ? "best+-1bin" : "bestform";
      const std::string name = std::to_string(tail) + "ms/" + system;
      std::printf("%-28s %8.1f\n", name.c_str(), erle);
      g_counters["Echo/type2/" + name + "/erle_db"] = erle;
    }
  }
}

// Type 1: three loudspeakers heard by three microphones through decaying rooms of 40 ms after
// a 10 ms bulk delay, microphone noise 60 dB down, 20 ms blocks; ERLE over the last 5 of 15 s.
void Type1Table() {
  constexpr int kSeconds = 15, kFrame = 320, kBulk = 160, kTail = 640;
  const size_t n = size_t{kSeconds} * kRate;
  std::vector<std::vector<float>> far(3), mic(3, std::vector<float>(n, 0.0f));
  for (int r = 0; r < 3; ++r) {
    const Pcm p = echo_path::SpeechLike(static_cast<int>(n), 11u + r);
    far[r].resize(n);
    for (size_t i = 0; i < n; ++i) far[r][i] = p[i] / 32768.0f;
  }
  uint32_t seed = 5;
  auto uniform = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>((seed >> 8) / 8388608.0 - 1.0);
  };
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) {
      std::vector<float> h(kTail);
      for (int k = 0; k < kTail; ++k) h[k] = 0.3f * uniform() * std::exp(-k / 160.0f);
      for (size_t i = kBulk; i < n; ++i) {
        float acc = 0;
        for (int k = 0; k < kTail && static_cast<size_t>(k) + kBulk <= i; ++k) acc += h[k] * far[r][i - kBulk - k];
        mic[c][i] += acc;
      }
    }
  for (auto& m : mic)
    for (float& v : m) v += 1e-3f * uniform();
  const size_t from = 10 * size_t{kRate}, to = n - 2 * kFrame;
  double in_power = 0;
  for (const auto& m : mic) in_power += Power(m, from, to);
  auto report = [&](const std::string& system, const std::vector<std::vector<float>>& out, size_t lag) {
    double p = 0;
    for (const auto& o : out) p += Power(o, from + lag, to + lag);
    const double erle = Db(in_power) - Db(p);
    std::printf("%-28s %8.1f\n", ("array/" + system).c_str(), erle);
    g_counters["Echo/type1/array/" + system + "/erle_db"] = erle;
  };
  std::printf("%-28s %8s\n", "room/system (type 1)", "ERLE dB");
  {
    Ours ours(1, kFrame, 3);
    std::vector<std::vector<float>> out(3, std::vector<float>(n + kFrame, 0.0f));
    if (ours.ok()) {
      for (size_t at = 0; at + kFrame <= n; at += kFrame) {
        const float* mp[3] = {&mic[0][at], &mic[1][at], &mic[2][at]};
        const float* fp[3] = {&far[0][at], &far[1][at], &far[2][at]};
        float* op[3] = {&out[0][at], &out[1][at], &out[2][at]};
        ours.Step(mp, fp, op);
      }
      report("ours", out, kFrame);  // synthesis lags one block
    }
  }
  {
    SpeexEchoState* echo = speex_echo_state_init_mc(kFrame, 2 * (kBulk + kTail), 3, 3);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<int16_t> in(3 * kFrame), ref(3 * kFrame), o(3 * kFrame);
    std::vector<std::vector<float>> out(3, std::vector<float>(n, 0.0f));
    for (size_t at = 0; at + kFrame <= n; at += kFrame) {
      for (int i = 0; i < kFrame; ++i)
        for (int c = 0; c < 3; ++c) {
          in[3 * i + c] = static_cast<int16_t>(std::lround(std::fmax(-1.0f, std::fmin(1.0f, mic[c][at + i])) * 32767));
          ref[3 * i + c] = static_cast<int16_t>(std::lround(far[c][at + i] * 32767));
        }
      speex_echo_cancellation(echo, in.data(), ref.data(), o.data());
      for (int i = 0; i < kFrame; ++i)
        for (int c = 0; c < 3; ++c) out[c][at + i] = o[3 * i + c] / 32767.0f;
    }
    speex_echo_state_destroy(echo);
    report("speexdsp", out, 0);
  }
  // The best of the canceller's form (8 taps in the lower half of the bins, 4 above) and of the
  // same with the neighbouring bins, over the ERLE span.
  std::vector<uint32_t> taps(320, 8);
  for (size_t i = 160; i < 320; ++i) taps[i] = 4;
  for (const uint32_t neighbours : {0u, 1u}) {
    const double erle = BestErleDb(mic, far, from, to, 320, taps, neighbours);
    const std::string system = neighbours ? "best+-1bin" : "bestform";
    std::printf("%-28s %8.1f\n", ("array/" + system).c_str(), erle);
    g_counters["Echo/type1/array/" + system + "/erle_db"] = erle;
  }
}

// ---- Time per 20 ms block at 16000 Hz ----

void BM_OursType2(benchmark::State& state) {
  Ours ours(2, 320, 1);
  std::vector<float> m(320), f(320);
  uint32_t seed = 1;
  for (size_t i = 0; i < 320; ++i) {
    seed = seed * 1664525u + 1013904223u;
    f[i] = ((seed >> 8) / 8388608.0f - 1.0f) * 0.1f, m[i] = 0.5f * f[i];
  }
  const float* mp[1] = {m.data()};
  const float* fp[1] = {f.data()};
  ours.Step(mp, fp, nullptr);
  for (auto _ : state) ours.CancelOnly();
}

void BM_OursType1(benchmark::State& state) {
  Ours ours(1, 320, 3);
  std::vector<float> m(320), f(320);
  uint32_t seed = 1;
  for (size_t i = 0; i < 320; ++i) {
    seed = seed * 1664525u + 1013904223u;
    f[i] = ((seed >> 8) / 8388608.0f - 1.0f) * 0.1f, m[i] = 0.5f * f[i];
  }
  const float* mp[3] = {m.data(), m.data(), m.data()};
  const float* fp[3] = {f.data(), f.data(), f.data()};
  ours.Step(mp, fp, nullptr);
  for (auto _ : state) ours.CancelOnly();
}

void SpeexBlock(benchmark::State& state, int channels, int tail) {
  SpeexEchoState* echo = channels == 1 ? speex_echo_state_init(320, tail) : speex_echo_state_init_mc(320, tail, channels, channels);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  std::vector<int16_t> in(320 * channels), ref(320 * channels), out(320 * channels);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<int16_t>((i * 7919) % 2000 - 1000), in[i] = ref[i] / 2;
  for (auto _ : state) {
    speex_echo_cancellation(echo, in.data(), ref.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  speex_echo_state_destroy(echo);
}
// The same tails: type 2 has 40 taps of 20 ms (800 ms), type 1 8 taps (160 ms).
void BM_SpeexType2Tail(benchmark::State& state) { SpeexBlock(state, 1, 40 * 320); }
void BM_SpeexType1Tail(benchmark::State& state) { SpeexBlock(state, 3, 8 * 320); }

void BM_Apm03TwoFrames(benchmark::State& state) {
  if (!Apm().ok()) {
    state.SkipWithError(Apm().error.c_str());
    return;
  }
  Apm03Aec* aec = Apm().create(kRate, 0);
  std::vector<int16_t> in(320), ref(320), out(320);
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<int16_t>((i * 7919) % 2000 - 1000), in[i] = ref[i] / 2;
  for (auto _ : state) {
    Apm().process(aec, ref.data(), in.data(), out.data(), 40);
    Apm().process(aec, ref.data() + 160, in.data() + 160, out.data() + 160, 40);
    benchmark::DoNotOptimize(out.data());
  }
  Apm().destroy(aec);
}

BENCHMARK(BM_OursType2);
BENCHMARK(BM_SpeexType2Tail);
BENCHMARK(BM_Apm03TwoFrames);
BENCHMARK(BM_OursType1);
BENCHMARK(BM_SpeexType1Tail);

// The per-block timings above interleaved, speexdsp of the same tail the reference: type 2
// (one channel, 800 ms, with 0.3 when it loads) and type 1 (three channels, 160 ms).
void InterleavedTables() {
  std::vector<float> m(320), f(320);
  uint32_t seed = 1;
  for (size_t i = 0; i < 320; ++i) {
    seed = seed * 1664525u + 1013904223u;
    f[i] = ((seed >> 8) / 8388608.0f - 1.0f) * 0.1f, m[i] = 0.5f * f[i];
  }
  for (const int channels : {1, 3}) {
    Ours ours(channels == 1 ? 2 : 1, 320, uint32_t(channels));
    const float* mp[3] = {m.data(), m.data(), m.data()};
    const float* fp[3] = {f.data(), f.data(), f.data()};
    ours.Step(mp, fp, nullptr);
    SpeexEchoState* echo = channels == 1 ? speex_echo_state_init(320, 40 * 320)
                                         : speex_echo_state_init_mc(320, 8 * 320, channels, channels);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    std::vector<int16_t> in(320 * size_t(channels)), ref(320 * size_t(channels)), out(320 * size_t(channels));
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<int16_t>((i * 7919) % 2000 - 1000), in[i] = ref[i] / 2;
    std::vector<bench_contender> contenders{
        {"speexdsp",
         [&] {
           speex_echo_cancellation(echo, in.data(), ref.data(), out.data());
           benchmark::DoNotOptimize(out.data());
         }},
        {"ours", [&] { ours.CancelOnly(); }}};
    Apm03Aec* aec = channels == 1 && Apm().ok() ? Apm().create(kRate, 0) : nullptr;
    if (aec)
      contenders.push_back({"apm03", [&] {
                              Apm().process(aec, ref.data(), in.data(), out.data(), 40);
                              Apm().process(aec, ref.data() + 160, in.data() + 160, out.data() + 160, 40);
                              benchmark::DoNotOptimize(out.data());
                            }});
    RunInterleaved(channels == 1 ? "echo canceller type 2 per 20 ms block at 16 kHz"
                                 : "echo canceller type 1 (3 channels) per 20 ms block at 16 kHz",
                   contenders, 41, 100);
    if (aec) Apm().destroy(aec);
    speex_echo_state_destroy(echo);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Type2Table();
  Type1Table();
  InterleavedTables();
  for (const auto& [name, value] : g_counters) {
    const double v = value;
    benchmark::RegisterBenchmark(name.c_str(), [v](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(v);
      state.counters["value"] = v;
    })->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
