// Echo control quality in one run, same input for all: KstAec (130 ms tail, its frame layer
// aligning to the reported delay), speexdsp's canceller of the same length followed by its
// preprocessor (residual echo and noise suppression), and 0.3's canceller through its facade.
// Rooms of 150, 300 and 500 ms reverberation behind a 60 ms bulk delay. Figures: ERLE with the
// far end alone, convergence time, segmental SNR of the near talker in double talk (talker at
// the echo's level) and alone; the untreated microphone is the baseline. They are reported as
// counters of one-iteration benchmarks and printed as a table.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/double_talk.h"
#include "audio/audio_processing/kst_aec/kst_aec.h"

namespace {

using echo_path::kFrame;
using echo_path::kRate;

constexpr int kBulkMs = 60;
constexpr int kTailMs = 130;

std::vector<int16_t> RunFrames(const echo_path::Signals& s,
                               const std::function<void(const int16_t*, const int16_t*, int16_t*)>& step) {
  std::vector<int16_t> out(s.near.size(), 0);
  for (std::size_t at = 0; at + kFrame <= s.near.size(); at += kFrame) step(s.far.data() + at, s.near.data() + at, out.data() + at);
  return out;
}

std::vector<int16_t> RunKstAec(const echo_path::Signals& s) {
  KstAecInstance* aec = nullptr;
  KstAec::Create(&aec);
  KstAec_Init(aec, kRate, 48000);
  KstAec_SetTailLength(aec, kTailMs);
  std::vector<int16_t> out = RunFrames(s, [&](const int16_t* far, const int16_t* near, int16_t* o) {
    KstAec_BufferFarend(aec, far, kFrame);
    KstAec::Process(aec, near, nullptr, o, nullptr, kFrame, kBulkMs, 0);
  });
  KstAec::Free(aec);
  return out;
}

std::vector<int16_t> RunSpeex(const echo_path::Signals& s) {
  SpeexEchoState* echo = speex_echo_state_init(kFrame, kRate * kTailMs / 1000);
  int rate = kRate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  SpeexPreprocessState* pre = speex_preprocess_state_init(kFrame, kRate);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  // speexdsp has no delay estimation: it gets the far end delayed by the bulk delay less 16 ms,
  // as KstAec's frame layer keeps it.
  std::deque<int16_t> line((kBulkMs - 16) * kRate / 1000, 0);
  int16_t far[kFrame];
  std::vector<int16_t> out = RunFrames(s, [&](const int16_t* f, const int16_t* near, int16_t* o) {
    for (int i = 0; i < kFrame; ++i) {
      line.push_back(f[i]);
      far[i] = line.front();
      line.pop_front();
    }
    speex_echo_cancellation(echo, near, far, o);
    speex_preprocess_run(pre, o);
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return out;
}

std::vector<int16_t> RunApm03(const echo_path::Signals& s) {
  static echo_path::Apm03 apm;
  if (!apm.ok()) return {};
  Apm03Aec* aec = apm.create(kRate, 0);
  if (aec == nullptr) return {};
  std::vector<int16_t> out = RunFrames(s, [&](const int16_t* far, const int16_t* near, int16_t* o) {
    apm.process(aec, far, near, o, kBulkMs);
  });
  apm.destroy(aec);
  return out;
}

struct Row {
  std::string name;
  echo_path::DoubleTalkFigures figures;
};

std::vector<Row> Measure() {
  std::vector<Row> rows;
  for (int room : {150, 300, 500}) {
    const echo_path::Signals s = echo_path::MakeDoubleTalkSignals({kBulkMs, kBulkMs, room});
    const std::string r = std::to_string(room) + "ms/";
    rows.push_back({r + "microphone", echo_path::Measure(s, s.near)});
    rows.push_back({r + "KstAec", echo_path::Measure(s, RunKstAec(s))});
    rows.push_back({r + "speexdsp+preprocess", echo_path::Measure(s, RunSpeex(s))});
    const std::vector<int16_t> apm = RunApm03(s);
    if (!apm.empty()) rows.push_back({r + "apm0.3", echo_path::Measure(s, apm)});
  }
  std::printf("%-28s %8s %8s %10s %10s %8s\n", "room/canceller", "ERLE", "conv s", "DT segSNR", "NE segSNR", "latency");
  for (const Row& row : rows) {
    const auto& f = row.figures;
    std::printf("%-28s %8.1f %8.2f %10.1f %10.1f %8d\n", row.name.c_str(), f.erle_db, f.convergence_s, f.dt_seg_snr_db,
                f.near_seg_snr_db, f.latency);
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Row> rows = Measure();
  for (const Row& row : rows) {
    const echo_path::DoubleTalkFigures f = row.figures;
    benchmark::RegisterBenchmark(("EchoDoubleTalk/" + row.name).c_str(), [f](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(f);
      state.counters["erle_db"] = f.erle_db;
      state.counters["convergence_s"] = f.convergence_s;
      state.counters["dt_seg_snr_db"] = f.dt_seg_snr_db;
      state.counters["near_seg_snr_db"] = f.near_seg_snr_db;
    })->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
