// One 20 ms mono frame encoded and decoded back to samples at 24000 bit/s: the engine's
// transform codec (encoder from PCM, decoder through the concealer of kind 1) at 16000 and
// 32000 Hz beside libopus (VOIP application, complexity 10 and 5) at 16000 and 48000 Hz. The
// input is the test talker; the time is per frame.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <vector>

#include "tools/voicetables/test_talker.h"
#include "voice/engine/plc.h"
#include "voice/engine/tcse.h"

namespace {

constexpr uint32_t kBitrate = 24000;

void Engine(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const uint32_t n = rate / 50;
  const std::vector<float> pcm = voicetables::TestTalker(rate, 2.0);
  tcse* encoder = nullptr;
  const tcse_config ec{rate, 0, 0, rate == 32000 ? 1u : 0u};
  tcse_new(&encoder, &ec);
  plc* decoder = nullptr;
  const plc_config dc{rate, 0, 0, ec.layer_format, 1, 0};
  cdsp_plc_create(&decoder, &dc);
  std::vector<uint8_t> bytes(tcse_max_bytes(kBitrate));
  std::vector<float> out(n);
  float* outputs[1] = {out.data()};
  const uint32_t extra = 1;
  size_t at = 0;
  for (auto _ : state) {
    uint32_t sizes[2] = {0, 0};
    tcse_encode_pcm(nullptr, encoder, pcm.data() + at, kBitrate, sizes, bytes.data());
    cdsp_plc_process(decoder, nullptr, sizes[0], bytes.data(), outputs, 1.0f, &extra);
    benchmark::DoNotOptimize(out.data());
    at = at + 2 * n <= pcm.size() ? at + n : 0;
  }
  cdsp_plc_destroy(&decoder);
  tcse_free(&encoder);
}

void Opus(benchmark::State& state) {
  const auto rate = static_cast<opus_int32>(state.range(0));
  const int n = rate / 50;
  const std::vector<float> pcm = voicetables::TestTalker(static_cast<uint32_t>(rate), 2.0);
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate));
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(static_cast<int>(state.range(1))));
  OpusDecoder* decoder = opus_decoder_create(rate, 1, &error);
  std::vector<unsigned char> bytes(1500);
  std::vector<float> out(static_cast<size_t>(n));
  size_t at = 0;
  for (auto _ : state) {
    const opus_int32 size = opus_encode_float(encoder, pcm.data() + at, n, bytes.data(), static_cast<opus_int32>(bytes.size()));
    benchmark::DoNotOptimize(opus_decode_float(decoder, bytes.data(), size, out.data(), n, 0));
    at = at + 2 * static_cast<size_t>(n) <= pcm.size() ? at + static_cast<size_t>(n) : 0;
  }
  opus_decoder_destroy(decoder);
  opus_encoder_destroy(encoder);
}

BENCHMARK(Engine)->Arg(16000)->Arg(32000);
BENCHMARK(Opus)->Args({16000, 10})->Args({48000, 10})->Args({16000, 5})->Args({48000, 5});

}  // namespace

BENCHMARK_MAIN();
