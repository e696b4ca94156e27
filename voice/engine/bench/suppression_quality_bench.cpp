// Echo and noise suppression of the capture chain (profile 6, default switches 574) beside
// speexdsp and webrtc-audio-processing 0.3 (through its facade), same inputs, one run, at 16000
// and 32000 Hz, on the scenes the suppression quality tests use. Echo: rooms of 40 ms bulk delay
// and 100 and 250 ms tails: ERLE with the far end alone, the near talker's level in double talk,
// and the output's floor during far single talk against its floor while nobody talks. Noise: the
// test talker in pink and babble-like noise at 0, 5 and 10 dB SNR: how much quieter the pauses
// get, the talker's level change and its segmental SNR against the clean talker. Printed as
// tables and reported as counters of one-iteration benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "voice/engine/tests/SuppressionScenes.h"

namespace {

using namespace suppression;

std::map<std::string, double> g_counters;

void EchoTable(uint32_t rate) {
  std::printf("%u Hz: %-22s %8s %10s %10s %10s %10s\n", rate, "room/system", "ERLE", "DT level", "DT segSNR",
              "floor far", "floor idle");
  for (int tail : {100, 250}) {
    for (const EchoRow& r : EchoRows(MakeEchoScene(rate, tail))) {
      const EchoFigures& f = r.figures;
      const std::string name = std::to_string(rate) + "/" + std::to_string(tail) + "ms/" + r.system;
      std::printf("%u Hz: %3d ms %-15s %8.1f %10.1f %10.1f %10.1f %10.1f\n", rate, tail, r.system.c_str(), f.erle_db,
                  f.dt_level_db, f.dt_seg_snr_db, f.floor_far_dbfs, f.floor_idle_dbfs);
      g_counters["Echo/" + name + "/erle_db"] = f.erle_db;
      g_counters["Echo/" + name + "/dt_level_db"] = f.dt_level_db;
      g_counters["Echo/" + name + "/floor_gap_db"] = f.floor_far_dbfs - f.floor_idle_dbfs;
    }
  }
}

void NoiseTable(uint32_t rate) {
  const NoiseScene s = MakeNoiseScene(rate);
  const std::vector<Denoiser> systems = Denoisers(s);
  std::printf("%u Hz: %-22s %10s %10s %10s\n", rate, "noise/SNR/system", "pause NR", "talker dB", "segSNR");
  for (const char* kind : {"pink", "babble"}) {
    for (int snr : {0, 5, 10}) {
      const Pcm noisy = s.Noisy(kind, snr);
      for (const Denoiser& d : systems) {
        const NoiseFigures f = MeasureNoise(s, d, noisy);
        const std::string name =
            std::to_string(rate) + "/" + kind + "/" + std::to_string(snr) + "dB/" + d.name;
        std::printf("%u Hz: %-6s %2d dB %-12s %10.1f %10.1f %10.1f\n", rate, kind, snr, d.name.c_str(),
                    f.pause_nr_db, f.talker_db, f.seg_snr_db);
        g_counters["Noise/" + name + "/pause_nr_db"] = f.pause_nr_db;
        g_counters["Noise/" + name + "/talker_db"] = f.talker_db;
        g_counters["Noise/" + name + "/seg_snr_db"] = f.seg_snr_db;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (uint32_t rate : {16000u, 32000u}) {
    EchoTable(rate);
    NoiseTable(rate);
  }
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
