// Echo and noise suppression of the capture chain (profile 6, default switches 574) beside
// speexdsp and webrtc-audio-processing 0.3 (through its facade), same inputs, one run, 16 kHz.
// Echo: the echo-path harness's double-talk rooms (40 ms bulk delay, 100 and 250 ms tails):
// ERLE with the far end alone, the near talker's level in double talk, and the output's floor
// during far single talk against its floor while nobody talks. Noise: the test talker in pink
// and babble-like noise at 0, 5 and 10 dB SNR: how much quieter the pauses get, the talker's
// level change and its segmental SNR against the clean talker. Printed as tables and
// reported as counters of one-iteration benchmarks.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/double_talk.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/translator.h"
#include "voice/engine/vsv_chain.h"

namespace {

using echo_path::kFrame;
using echo_path::kRate;
using Pcm = std::vector<int16_t>;

constexpr int kBulkMs = 40;
constexpr uint32_t kBlock = 2 * kFrame;  // the chain's 20 ms block

double Power(const Pcm& x, size_t from, size_t to, const std::vector<uint8_t>* mask = nullptr, bool want = true,
             int lag = 0) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < to && i + lag < x.size(); ++i) {
    if (mask && ((*mask)[i] != 0) != want) continue;
    sum += double{x[i + lag]} * x[i + lag], ++n;
  }
  return n ? sum / n : 0.0;
}

double Db(double p) { return 10.0 * std::log10(p + 1e-3); }
double Dbfs(double p) { return Db(p) - Db(32768.0 * 32768.0); }

int16_t ToPcm(float v) { return static_cast<int16_t>(std::lround(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))); }

// The chain as an ordinary device's lane runs it; its output, the real parts of the lapped
// transform times 1.4142135, is turned back into samples here: the transform's real parts alone
// synthesise half the signal, one block late.
Pcm RunChain(const Pcm& far, const Pcm& near) {
  vsv_chain_config s{};
  s.profile = 6;
  s.flag_b = 1;
  s.capture_kind = vsv_profile_capture_kind(6);
  s.sample_rate = kRate;
  s.block_ms = 20;
  s.switches = 574;
  s.stats_setting = 100000;
  s.mic_gain = 1.0f;
  s.ref_gain = 1.0f;
  vsv_chain* chain = nullptr;
  Pcm out(near.size(), 0);
  s.log_fn = [](int, const char* text, void*) { std::fprintf(stderr, "%s\n", text); };
  if (const int r = vsv_chain_alloc(&chain, &s); r != 0) {
    std::fprintf(stderr, "capture chain refused the settings: %d\n", r);
    return out;
  }
  pspace_translator* synthesis = nullptr;
  const pspace_translator_config t{1, kBlock, kBlock};
  pspace_translator_new(&synthesis, &t);
  std::vector<float> mic(kBlock), ref(kBlock), y(kBlock), spectrum(2 * kBlock), time(kBlock);
  for (size_t at = 0; at + kBlock <= near.size(); at += kBlock) {
    for (uint32_t i = 0; i < kBlock; ++i) mic[i] = near[at + i] / 32768.0f, ref[i] = far[at + i] / 32768.0f;
    const float* in[2] = {mic.data(), ref.data()};
    float* outs[5] = {y.data()};
    vsv_chain_process(nullptr, chain, in, outs, 0, 0, 0.0f);
    for (uint32_t k = 0; k < kBlock; ++k) spectrum[2 * k] = y[k] * (2.0f / 1.4142135f), spectrum[2 * k + 1] = 0.0f;
    pspace_translator_process(synthesis, spectrum.data(), time.data());
    // Our own synthesis adds one block: take it back out.
    if (at >= kBlock)
      for (uint32_t i = 0; i < kBlock; ++i) out[at - kBlock + i] = ToPcm(time[i]);
  }
  pspace_translator_free(&synthesis);
  vsv_chain_free(&chain);
  return out;
}

Pcm RunFrames(const Pcm& far, const Pcm& near, const std::function<void(const int16_t*, const int16_t*, int16_t*)>& step) {
  Pcm out(near.size(), 0);
  for (size_t at = 0; at + kFrame <= near.size(); at += kFrame) step(far.data() + at, near.data() + at, out.data() + at);
  return out;
}

// speexdsp's canceller of the same tail followed by its preprocessor (residual echo and noise
// suppression); it has no delay estimation, so the far end reaches it delayed by the bulk delay.
Pcm RunSpeexEcho(const Pcm& far_in, const Pcm& near, int tail_ms) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * tail_ms / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  std::deque<int16_t> line(kBulkMs * kRate / 1000, 0);
  int16_t far[kFrame];
  Pcm out = RunFrames(far_in, near, [&](const int16_t* f, const int16_t* n, int16_t* o) {
    for (int i = 0; i < kFrame; ++i) {
      line.push_back(f[i]);
      far[i] = line.front();
      line.pop_front();
    }
    speex_echo_cancellation(echo, n, far, o);
    speex_preprocess_run(pre, o);
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return out;
}

echo_path::Apm03& Apm() {
  static echo_path::Apm03 apm;
  return apm;
}

Pcm RunApmEcho(const Pcm& far, const Pcm& near) {
  if (!Apm().ok()) return {};
  Apm03Aec* aec = Apm().create(kRate, 0);
  if (!aec) return {};
  Pcm out = RunFrames(far, near, [&](const int16_t* f, const int16_t* n, int16_t* o) {
    Apm().process(aec, f, n, o, kBulkMs);
  });
  Apm().destroy(aec);
  return out;
}

Pcm RunSpeexDenoise(const Pcm& near) {
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  Pcm out = near;
  for (size_t at = 0; at + kFrame <= out.size(); at += kFrame) speex_preprocess_run(pre, out.data() + at);
  speex_preprocess_state_destroy(pre);
  return out;
}

Pcm RunApmDenoise(const Pcm& near) {
  if (!Apm().ns_create || !Apm().ns_process || !Apm().ns_free) return {};
  Apm03Ns* ns = Apm().ns_create(kRate, 2);
  if (!ns) return {};
  Pcm out = near;
  for (size_t at = 0; at + kFrame <= out.size(); at += kFrame) Apm().ns_process(ns, out.data() + at);
  Apm().ns_free(ns);
  return out;
}

std::map<std::string, double> g_counters;

void EchoTable() {
  std::printf("%-26s %8s %10s %10s %10s %10s\n", "room/system", "ERLE", "DT segSNR", "DT level", "floor far", "floor idle");
  for (int tail : {100, 250}) {
    const echo_path::Signals s = echo_path::MakeDoubleTalkSignals({kBulkMs, kBulkMs, tail});
    const echo_path::Signals idle = echo_path::NoiseOnly(s);
    struct System {
      std::string name;
      std::function<Pcm(const Pcm&, const Pcm&)> run;
    };
    const System systems[] = {
        {"chain 574", RunChain},
        {"speexdsp+preprocess", [&](const Pcm& f, const Pcm& n) { return RunSpeexEcho(f, n, tail); }},
        {"apm0.3", RunApmEcho},
    };
    for (const System& sys : systems) {
      const Pcm out = sys.run(s.far, s.near);
      if (out.empty()) continue;
      const Pcm out_idle = sys.run(idle.far, idle.near);
      const echo_path::DoubleTalkFigures f = echo_path::Measure(s, out);
      const size_t dt_from = echo_path::kDoubleTalkStart * kRate, dt_to = echo_path::kNearOnlyStart * kRate;
      const double dt_level = Db(Power(out, dt_from, dt_to, nullptr, true, f.latency)) - Db(Power(s.talker, dt_from, dt_to));
      const double floor_far = Dbfs(Power(out, 10 * kRate, 20 * kRate));
      const double floor_idle = Dbfs(Power(out_idle, 10 * kRate, 20 * kRate));
      const std::string name = std::to_string(tail) + "ms/" + sys.name;
      std::printf("%-26s %8.1f %10.1f %10.1f %10.1f %10.1f\n", name.c_str(), f.erle_db, f.dt_seg_snr_db, dt_level,
                  floor_far, floor_idle);
      g_counters["Echo/" + name + "/erle_db"] = f.erle_db;
      g_counters["Echo/" + name + "/dt_level_db"] = dt_level;
      g_counters["Echo/" + name + "/floor_gap_db"] = floor_far - floor_idle;
    }
  }
}

void NoiseTable() {
  constexpr double kSeconds = 20.0;
  const signals::Bursts talk = signals::TalkerBursts(kRate, kSeconds, 3.0, 1.0, 0.05, 2.0);
  Pcm clean(talk.signal.size());
  for (size_t i = 0; i < clean.size(); ++i) clean[i] = ToPcm(talk.signal[i]);
  // Pauses and bursts away from their edges, after the first 4 s.
  std::vector<uint8_t> pause(clean.size(), 0), burst(clean.size(), 0);
  const size_t margin = kRate / 10;
  for (size_t i = 4 * kRate; i + margin < clean.size(); ++i) {
    bool all_off = true, all_on = true;
    for (size_t j = i - margin; j <= i + margin; j += margin) all_off &= !talk.in_burst[j], all_on &= talk.in_burst[j] != 0;
    pause[i] = all_off, burst[i] = all_on;
  }
  std::printf("\n%-26s %10s %10s %10s\n", "noise/SNR/system", "pause NR", "talker dB", "segSNR");
  for (const char* kind : {"pink", "babble"}) {
    for (int snr : {0, 5, 10}) {
      const double rms = 0.05 / std::pow(10.0, snr / 20.0);
      const std::vector<float> noise = std::string(kind) == "pink" ? signals::Pink(kRate, kSeconds, rms)
                                                                   : signals::Babble(kRate, kSeconds, rms);
      Pcm noisy(clean.size());
      for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = ToPcm(talk.signal[i] + noise[i]);
      const Pcm silent(noisy.size(), 0);
      struct Out {
        const char* name;
        Pcm pcm;
      };
      const Out outs[] = {{"chain 574", RunChain(silent, noisy)},
                          {"speexdsp denoise", RunSpeexDenoise(noisy)},
                          {"apm0.3 ns", RunApmDenoise(noisy)}};
      for (const Out& o : outs) {
        if (o.pcm.empty()) continue;
        const int lag = echo_path::BestLag(clean, o.pcm, 2 * kBlock, 4 * kRate, clean.size() - 2 * kBlock);
        const size_t end = clean.size() - 2 * kBlock;
        const double nr = Db(Power(noisy, 4 * kRate, end, &pause)) - Db(Power(o.pcm, 4 * kRate, end, &pause, true, lag));
        const double level = Db(Power(o.pcm, 4 * kRate, end, &burst, true, lag)) - Db(Power(noisy, 4 * kRate, end, &burst));
        const double seg = echo_path::SegmentalSnrDb(clean, o.pcm, lag, 4 * kRate, end);
        const std::string name = std::string(kind) + "/" + std::to_string(snr) + "dB/" + o.name;
        std::printf("%-26s %10.1f %10.1f %10.1f\n", name.c_str(), nr, level, seg);
        g_counters["Noise/" + name + "/pause_nr_db"] = nr;
        g_counters["Noise/" + name + "/talker_db"] = level;
        g_counters["Noise/" + name + "/seg_snr_db"] = seg;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  EchoTable();
  NoiseTable();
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
