// One 20 ms mono frame encoded and decoded back to samples at 24000 bit/s: the engine's
// transform codec (encoder from PCM, decoder through the concealer of kind 1) at 16000 and
// 32000 Hz beside libopus (VOIP application, complexity 10 and 5) at 16000 and 48000 Hz. The
// input is the test talker; the time is per frame. First interleaved tables, then the usual
// per-contender runs.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <string>
#include <utility>
#include <vector>

#include "common/BenchMain.h"
#include "common/InterleavedBench.h"
#include "tools/voicetables/test_talker.h"
#include "voice/engine/plc.h"
#include "voice/engine/tcse.h"

namespace {

constexpr uint32_t kBitrate = 24000;

// One contender's codec pair with its place in the talker; Step codes and decodes one frame.
struct EngineCodec {
  explicit EngineCodec(uint32_t rate) : n(rate / 50), pcm(voicetables::TestTalker(rate, 2.0)) {
    const tcse_config ec{rate, 0, 0, rate == 32000 ? 1u : 0u};
    tcse_new(&encoder, &ec);
    const plc_config dc{rate, 0, 0, ec.layer_format, 1, 0};
    cdsp_plc_create(&decoder, &dc);
    bytes.resize(tcse_max_bytes(kBitrate));
    out.resize(n);
  }
  ~EngineCodec() {
    cdsp_plc_destroy(&decoder);
    tcse_free(&encoder);
  }
  void Step() {
    uint32_t sizes[2] = {0, 0};
    float* outputs[1] = {out.data()};
    const uint32_t extra = 1;
    tcse_encode_pcm(nullptr, encoder, pcm.data() + at, kBitrate, sizes, bytes.data());
    cdsp_plc_process(decoder, nullptr, sizes[0], bytes.data(), outputs, 1.0f, &extra);
    benchmark::DoNotOptimize(out.data());
    at = at + 2 * n <= pcm.size() ? at + n : 0;
  }
  uint32_t n;
  std::vector<float> pcm;
  tcse* encoder = nullptr;
  plc* decoder = nullptr;
  std::vector<uint8_t> bytes;
  std::vector<float> out;
  size_t at = 0;
};

struct OpusCodec {
  OpusCodec(opus_int32 rate, int complexity)
      : n(rate / 50), pcm(voicetables::TestTalker(static_cast<uint32_t>(rate), 2.0)), bytes(1500), out(n) {
    int error = 0;
    encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(complexity));
    decoder = opus_decoder_create(rate, 1, &error);
  }
  ~OpusCodec() {
    opus_decoder_destroy(decoder);
    opus_encoder_destroy(encoder);
  }
  void Step() {
    const opus_int32 size = opus_encode_float(encoder, pcm.data() + at, int(n), bytes.data(), opus_int32(bytes.size()));
    benchmark::DoNotOptimize(opus_decode_float(decoder, bytes.data(), size, out.data(), int(n), 0));
    at = at + 2 * n <= pcm.size() ? at + n : 0;
  }
  size_t n;
  std::vector<float> pcm;
  OpusEncoder* encoder = nullptr;
  OpusDecoder* decoder = nullptr;
  std::vector<unsigned char> bytes;
  std::vector<float> out;
  size_t at = 0;
};

void Engine(benchmark::State& state) {
  EngineCodec codec(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) codec.Step();
}

void Opus(benchmark::State& state) {
  OpusCodec codec(static_cast<opus_int32>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) codec.Step();
}

BENCHMARK(Engine)->Arg(16000)->Arg(32000);
BENCHMARK(Opus)->Args({16000, 10})->Args({48000, 10})->Args({16000, 5})->Args({48000, 5});

// Interleaved, libopus at complexity 10 the reference: the engine at 16000 Hz beside libopus at
// 16000 Hz, and at 32000 Hz beside libopus at 48000 Hz.
void InterleavedTables() {
  for (const auto& [engine_rate, opus_rate] : {std::pair{16000u, 16000}, std::pair{32000u, 48000}}) {
    EngineCodec engine(engine_rate);
    OpusCodec opus10(opus_rate, 10), opus5(opus_rate, 5);
    RunInterleaved("20 ms frame coded and decoded, engine " + std::to_string(engine_rate) + " Hz, libopus " +
                       std::to_string(opus_rate) + " Hz",
                   {{"opus_c10", [&] { opus10.Step(); }}, {"opus_c5", [&] { opus5.Step(); }},
                    {"engine", [&] { engine.Step(); }}},
                   41, 100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return RunTablesThenBenchmarks(argc, argv, InterleavedTables);
}
