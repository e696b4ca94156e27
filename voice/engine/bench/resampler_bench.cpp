// The engine's resampler beside libsamplerate (SRC_SINC_BEST_QUALITY, SRC_SINC_MEDIUM_QUALITY)
// and speexdsp's resampler (quality 10), converting 44100 and 48000 Hz to 32000 Hz one 20 ms
// mono block per iteration, so the time is per block. The counter stopband_db is the worst
// power left of tones from 1.2 x the output's Nyquist up to the input's (aliases), relative to
// the tone, measured outside the timed loop.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "voice/engine/resampler.h"

namespace {

constexpr uint32_t kOutRate = 32000;

class Converter {
 public:
  virtual ~Converter() = default;
  // Converts one 20 ms block; returns the samples produced.
  virtual size_t Block(const float* in, size_t in_frames, float* out, size_t out_capacity) = 0;
};

class Engine : public Converter {
 public:
  explicit Engine(uint32_t in_rate) {
    const cdsp_resampler_config config{kOutRate, in_rate, in_rate / 50, 1};
    cdsp_resampler_create(&r_, &config);
  }
  ~Engine() override { cdsp_resampler_destroy(&r_); }
  size_t Block(const float* in, size_t, float* out, size_t) override {
    cdsp_resampler_run(r_, nullptr, in, out);
    return r_->out_frames;
  }

 private:
  cdsp_resampler* r_ = nullptr;
};

class SampleRate : public Converter {
 public:
  SampleRate(uint32_t in_rate, int type) : ratio_(static_cast<double>(kOutRate) / in_rate) {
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
  explicit Speex(uint32_t in_rate) {
    int error = 0;
    state_ = speex_resampler_init(1, in_rate, kOutRate, 10, &error);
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

std::unique_ptr<Converter> Make(int kind, uint32_t in_rate) {
  switch (kind) {
    case 0: return std::make_unique<Engine>(in_rate);
    case 1: return std::make_unique<SampleRate>(in_rate, SRC_SINC_BEST_QUALITY);
    case 2: return std::make_unique<SampleRate>(in_rate, SRC_SINC_MEDIUM_QUALITY);
    default: return std::make_unique<Speex>(in_rate);
  }
}

// Worst alias left of tones from 19.5 kHz (1.2 x the output Nyquist, where the engine's stop
// band starts) up to just below the input's Nyquist, in dB.
double StopBandDb(int kind, uint32_t in_rate) {
  double worst = -300.0;
  for (double hz = 19500; hz < in_rate / 2.0 - 300; hz += 500) {
    auto converter = Make(kind, in_rate);
    const size_t block = in_rate / 50;
    std::vector<float> in(block), out(block * 2);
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

void BM_Resample(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const uint32_t in_rate = static_cast<uint32_t>(state.range(1));
  state.SetLabel(kind == 0 ? "engine" : kind == 1 ? "src_best" : kind == 2 ? "src_medium" : "speex_q10");
  auto converter = Make(kind, in_rate);
  const size_t block = in_rate / 50;
  std::vector<float> in(block), out(block * 2);
  for (size_t i = 0; i < block; ++i) in[i] = static_cast<float>(0.5 * std::sin(0.07 * i));
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter->Block(in.data(), block, out.data(), out.size()));
    benchmark::ClobberMemory();
  }
  state.counters["stopband_db"] = StopBandDb(kind, in_rate);
}

}  // namespace

BENCHMARK(BM_Resample)->ArgsProduct({{0, 1, 2, 3}, {44100, 48000}});

BENCHMARK_MAIN();
