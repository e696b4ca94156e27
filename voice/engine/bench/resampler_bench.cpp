// The engine's resampler beside libsamplerate (SRC_SINC_BEST_QUALITY, SRC_SINC_MEDIUM_QUALITY)
// and speexdsp's resampler (qualities 3, 5 and 10), one 20 ms mono block per unit, so the time
// is per block. First an interleaved table per direction (16 <-> 48 kHz, 44.1 and 48 -> 32 kHz)
// with speexdsp quality 5 as the reference and the engine's previous scalar filter loop beside
// it; then the usual per-contender runs. The counter stopband_db is the worst power left of
// tones from the output's Nyquist up to the input's (aliases), relative to the tone, measured
// outside the timed loop.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <memory>
#include <numbers>
#include <vector>

#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "voice/engine/resampler.h"

namespace {

class Converter {
 public:
  virtual ~Converter() = default;
  // Converts one 20 ms block; returns the samples produced.
  virtual size_t Block(const float* in, size_t in_frames, float* out, size_t out_capacity) = 0;
};

class Engine : public Converter {
 public:
  Engine(uint32_t in_rate, uint32_t out_rate) {
    const cdsp_resampler_config config{out_rate, in_rate, in_rate / 50, 1};
    cdsp_resampler_create(&r_, &config);
  }
  ~Engine() override { cdsp_resampler_destroy(&r_); }
  size_t Block(const float* in, size_t, float* out, size_t) override {
    cdsp_resampler_run(r_, nullptr, in, out);
    return r_->out_frames;
  }

 protected:
  cdsp_resampler* r_ = nullptr;
};

// The filter loop the engine ran before its branch tables: strided taps, one scalar sum.
class PreviousEngine : public Engine {
 public:
  using Engine::Engine;
  size_t Block(const float* x, size_t, float* y, size_t) override {
    const uint32_t keep = r_->history - 1;
    const uint32_t L = r_->up, M = r_->down, taps = r_->taps;
    const float* c = r_->coefficients;
    area_.resize(2 * keep);
    float* area = area_.data();
    std::memcpy(area + keep, x, keep * sizeof(float));
    uint32_t p = phase_, j = 0;
    for (uint32_t k = 0; k < r_->out_frames; ++k) {
      const float* newest = j < keep ? area + keep + j : x + j;
      float sum = 0.0f;
      for (uint32_t t = p, i = 0; t < taps; t += L, ++i) sum += c[t] * newest[-static_cast<long>(i)];
      y[k] = static_cast<float>(L) * sum;
      p += M;
      while (p >= L) {
        ++j;
        p -= L;
      }
    }
    std::memcpy(area, x + r_->in_frames - keep, keep * sizeof(float));
    phase_ = p;
    return r_->out_frames;
  }

 private:
  std::vector<float> area_;
  uint32_t phase_ = 0;
};

class SampleRate : public Converter {
 public:
  SampleRate(uint32_t in_rate, uint32_t out_rate, int type) : ratio_(static_cast<double>(out_rate) / in_rate) {
    int error = 0;
    state_ = src_new(type, 1, &error);
  }
  ~SampleRate() override { src_delete(state_); }
  size_t Block(const float* in, size_t in_frames, float* out, size_t out_capacity) override {
    SRC_DATA data{};
    data.data_in = in;
    data.data_out = out;
    data.input_frames = static_cast<long>(in_frames);
    data.output_frames = static_cast<long>(out_capacity);
    data.src_ratio = ratio_;
    src_process(state_, &data);
    return static_cast<size_t>(data.output_frames_gen);
  }

 private:
  double ratio_;
  SRC_STATE* state_;
};

class Speex : public Converter {
 public:
  Speex(uint32_t in_rate, uint32_t out_rate, int quality) {
    int error = 0;
    state_ = speex_resampler_init(1, in_rate, out_rate, quality, &error);
  }
  ~Speex() override { speex_resampler_destroy(state_); }
  size_t Block(const float* in, size_t in_frames, float* out, size_t out_capacity) override {
    spx_uint32_t in_len = static_cast<spx_uint32_t>(in_frames), out_len = static_cast<spx_uint32_t>(out_capacity);
    speex_resampler_process_float(state_, 0, in, &in_len, out, &out_len);
    return out_len;
  }

 private:
  SpeexResamplerState* state_;
};

enum Kind { kEngine, kPreviousEngine, kSrcBest, kSrcMedium, kSpeex3, kSpeex5, kSpeex10, kKinds };
const char* const kKindNames[kKinds] = {"engine", "engine_previous", "src_best", "src_medium",
                                        "speex_q3", "speex_q5", "speex_q10"};

std::unique_ptr<Converter> Make(int kind, uint32_t in_rate, uint32_t out_rate) {
  switch (kind) {
    case kEngine: return std::make_unique<Engine>(in_rate, out_rate);
    case kPreviousEngine: return std::make_unique<PreviousEngine>(in_rate, out_rate);
    case kSrcBest: return std::make_unique<SampleRate>(in_rate, out_rate, SRC_SINC_BEST_QUALITY);
    case kSrcMedium: return std::make_unique<SampleRate>(in_rate, out_rate, SRC_SINC_MEDIUM_QUALITY);
    case kSpeex3: return std::make_unique<Speex>(in_rate, out_rate, 3);
    case kSpeex5: return std::make_unique<Speex>(in_rate, out_rate, 5);
    default: return std::make_unique<Speex>(in_rate, out_rate, 10);
  }
}

// Worst alias left of tones from the output's Nyquist up to just below the input's, in dB;
// none (a very low figure) when the rate goes up.
double StopBandDb(int kind, uint32_t in_rate, uint32_t out_rate) {
  double worst = -300.0;
  for (double hz = out_rate / 2.0 + 250; hz < in_rate / 2.0 - 300; hz += 500) {
    auto converter = Make(kind, in_rate, out_rate);
    const size_t block = in_rate / 50;
    std::vector<float> in(block), out(block * 4);
    double in_power = 0, out_power = 0;
    size_t phase = 0, counted = 0;
    for (int b = 0; b < 40; ++b) {
      for (size_t i = 0; i < block; ++i, ++phase) {
        in[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * phase / in_rate));
        if (b >= 10) in_power += in[i] * in[i];
      }
      const size_t produced = converter->Block(in.data(), block, out.data(), out.size());
      if (b < 10) continue;  // past the start-up transient
      for (size_t i = 0; i < produced; ++i) out_power += out[i] * out[i];
      counted += produced;
    }
    const double in_mean = in_power / (30.0 * block), out_mean = out_power / std::max<size_t>(counted, 1);
    worst = std::max(worst, 10 * std::log10(out_mean / in_mean + 1e-30));
  }
  return worst;
}

struct Direction {
  uint32_t in_rate, out_rate;
};
constexpr Direction kDirections[] = {{16000, 48000}, {48000, 16000}, {44100, 32000}, {48000, 32000}};

void BM_Resample(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Direction d = kDirections[state.range(1)];
  state.SetLabel(std::string(kKindNames[kind]) + " " + std::to_string(d.in_rate) + "->" + std::to_string(d.out_rate));
  auto converter = Make(kind, d.in_rate, d.out_rate);
  const size_t block = d.in_rate / 50;
  std::vector<float> in(block), out(block * 4);
  for (size_t i = 0; i < block; ++i) in[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter->Block(in.data(), block, out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.counters["stopband_db"] = StopBandDb(kind, d.in_rate, d.out_rate);
}

// One table per direction: speexdsp quality 5 first (the reference), then the others.
void InterleavedTables() {
  for (const Direction& d : kDirections) {
    const size_t block = d.in_rate / 50;
    std::vector<float> in(block), out(block * 4);
    for (size_t i = 0; i < block; ++i) in[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
    std::vector<std::unique_ptr<Converter>> converters;
    std::vector<bench_contender> contenders;
    for (int kind : {kSpeex5, kSpeex3, kEngine, kPreviousEngine}) {
      converters.push_back(Make(kind, d.in_rate, d.out_rate));
      Converter* c = converters.back().get();
      contenders.push_back({kKindNames[kind], [c, &in, &out, block] {
                              benchmark::DoNotOptimize(c->Block(in.data(), block, out.data(), out.size()));
                              benchmark::ClobberMemory();
                            }});
    }
    RunInterleaved(std::to_string(d.in_rate) + " -> " + std::to_string(d.out_rate) + " Hz, 20 ms block", contenders);
    if (d.out_rate < d.in_rate) {
      std::printf("stop band from %u Hz:", d.out_rate / 2);
      for (int kind : {kSpeex5, kSpeex3, kEngine}) std::printf(" %s %.1f dB", kKindNames[kind], StopBandDb(kind, d.in_rate, d.out_rate));
      std::printf("\n");
    }
  }
}

}  // namespace

BENCHMARK(BM_Resample)->ArgsProduct({{kEngine, kSrcBest, kSrcMedium, kSpeex3, kSpeex5, kSpeex10}, {0, 1, 2, 3}});

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTables);
}
