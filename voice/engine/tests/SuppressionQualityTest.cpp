// Echo and noise suppression of the profile-6 chain with the default switches beside speexdsp
// and 0.3, same inputs, one run per rate; the figures of all three are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "audio/audio_processing/echo_path/double_talk.h"
#include "voice/engine/tests/SuppressionScenes.h"

namespace {

using namespace suppression;

class SuppressionQuality : public ::testing::TestWithParam<uint32_t> {};

struct EchoFigures {
  double erle_db, dt_level_db, near_level_db, dt_seg_snr_db, floor_far_dbfs, floor_idle_dbfs;
  // What double talk costs the talker: its level then against its level alone, which takes the
  // chain's gain control out.
  double DtKeptDb() const { return dt_level_db - near_level_db; }
};

EchoFigures MeasureEcho(const EchoScene& s, const Pcm& out, const Pcm& out_idle) {
  EchoFigures f{};
  const size_t lag = static_cast<size_t>(
      echo_path::BestLag(s.talker, out, static_cast<int>(s.rate / 20), s.At(kNearOnlyStart + 0.5), s.At(kNearOnlyStart + 3.5)));
  f.erle_db = Db(Power(s.near, s.At(10), s.At(kDoubleTalkStart))) - Db(Power(out, s.At(10), s.At(kDoubleTalkStart), lag));
  f.dt_level_db = Db(Power(out, s.At(kDoubleTalkStart), s.At(kNearOnlyStart), lag)) -
                  Db(Power(s.talker, s.At(kDoubleTalkStart), s.At(kNearOnlyStart)));
  f.near_level_db = Db(Power(out, s.At(kNearOnlyStart + 0.5), s.At(kSceneEnd), lag)) -
                    Db(Power(s.talker, s.At(kNearOnlyStart + 0.5), s.At(kSceneEnd)));
  f.dt_seg_snr_db = echo_path::SegmentalSnrDb(s.talker, out, static_cast<int>(lag), s.At(kDoubleTalkStart), s.At(kNearOnlyStart));
  f.floor_far_dbfs = FloorDbfs(s.rate, out, s.At(10), s.At(kDoubleTalkStart));
  f.floor_idle_dbfs = FloorDbfs(s.rate, out_idle, s.At(10), s.At(kDoubleTalkStart));
  return f;
}

// Rooms of 100 and 250 ms tails: ours keeps ERLE >= 25 dB in far single talk, the near talker's
// level in double talk no more than 3 dB below speexdsp's, and its floor under the far end within
// 3 dB of its floor while nobody talks (comfort noise fills what the suppression takes out). The
// chain's nuisance gate closes on the echo as on the microphone's noise, so both floors are its
// digital silence. Its gain control lifts the talker; "DT kept" takes that out and is printed.
TEST_P(SuppressionQuality, EchoBesideSpeexdspAndApm) {
  const uint32_t rate = GetParam();
  std::printf("%u Hz: %-24s %7s %9s %9s %9s %9s %10s %10s\n", rate, "room/system", "ERLE", "DT level", "alone",
              "DT kept", "DT segSNR", "floor far", "floor idle");
  for (int tail : {100, 250}) {
    const EchoScene s = MakeEchoScene(rate, tail);
    ASSERT_EQ(s.far.size(), s.At(kSceneEnd));
    const EchoScene idle = s.Idle();
    const Pcm ours = RunChain(rate, s.far, s.near);
    ASSERT_FALSE(ours.empty());
    const EchoFigures chain = MeasureEcho(s, ours, RunChain(rate, idle.far, idle.near));
    const EchoFigures speex =
        MeasureEcho(s, RunSpeexEcho(rate, s.far, s.near, tail), RunSpeexEcho(rate, idle.far, idle.near, tail));
    const Pcm apm = RunApmEcho(rate, s.far, s.near);
    auto row = [&](const char* name, const EchoFigures& f) {
      std::printf("%u Hz: %3d ms %-17s %7.1f %9.1f %9.1f %9.1f %9.1f %10.1f %10.1f\n", rate, tail, name, f.erle_db,
                  f.dt_level_db, f.near_level_db, f.DtKeptDb(), f.dt_seg_snr_db, f.floor_far_dbfs, f.floor_idle_dbfs);
    };
    row("chain 574", chain);
    row("speexdsp", speex);
    if (!apm.empty()) row("0.3 aec", MeasureEcho(s, apm, RunApmEcho(rate, idle.far, idle.near)));
    EXPECT_GE(chain.erle_db, 25.0) << tail;
    EXPECT_GE(chain.dt_level_db, speex.dt_level_db - 3.0) << tail;
    EXPECT_NEAR(chain.floor_far_dbfs, chain.floor_idle_dbfs, 3.0) << tail;
  }
}

// The test talker (-26 dBFS while talking) in pink and babble-like noise at 0, 5 and 10 dB SNR.
// Levels are taken against each system's output for the clean talker, so that the chain's gain
// control, which lifts the talker as much without noise, counts as no change: the talker's level
// change is what the noise costs it, and the noise reduction in the pauses is how much more the
// pauses lose than the clean talker gains. Ours makes the pauses of pink noise at least 12 dB
// quieter at every SNR and keeps the talker within 2 dB at 10 dB SNR.
TEST_P(SuppressionQuality, NoiseBesideSpeexdspAndApm) {
  const uint32_t rate = GetParam();
  constexpr double kSeconds = 20.0, kTalkerRms = 0.05;
  const signals::Bursts talk = signals::TalkerBursts(rate, kSeconds, 3.0, 1.0, kTalkerRms, 2.0);
  Pcm clean(talk.signal.size());
  for (size_t i = 0; i < clean.size(); ++i) clean[i] = ToPcm(talk.signal[i] * 32768.0);
  // Pauses and bursts 100 ms away from their edges, after the first 4 s.
  std::vector<uint8_t> pause(clean.size(), 0), burst(clean.size(), 0);
  const size_t margin = rate / 10, start = 4 * rate, end = clean.size() - rate / 10;
  for (size_t i = start; i + margin < clean.size(); ++i) {
    bool all_off = true, all_on = true;
    for (size_t j = i - margin; j <= i + margin; j += margin) all_off &= !talk.in_burst[j], all_on &= talk.in_burst[j] != 0;
    pause[i] = all_off, burst[i] = all_on;
  }
  auto masked = [&](const Pcm& x, const std::vector<uint8_t>& mask, size_t lag) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = start; i < end && i + lag < x.size(); ++i)
      if (mask[i]) sum += static_cast<double>(x[i + lag]) * x[i + lag], ++n;
    return Db(n ? sum / static_cast<double>(n) : 0.0);
  };
  struct System {
    const char* name;
    std::function<Pcm(const Pcm&)> run;
    size_t lag = 0;
    double clean_gain_db = 0;
  };
  const Pcm silent(clean.size(), 0);
  System systems[] = {{"chain 574", [&](const Pcm& x) { return RunChain(rate, silent, x); }},
                      {"speexdsp", [&](const Pcm& x) { return RunSpeexDenoise(rate, x); }},
                      {"0.3 ns", [&](const Pcm& x) { return RunApmDenoise(rate, x); }}};
  for (System& sys : systems) {
    const Pcm out = sys.run(clean);
    if (out.empty()) continue;
    // Each system's latency, found once on the clean talker over 3 s.
    sys.lag = static_cast<size_t>(echo_path::BestLag(clean, out, static_cast<int>(rate / 20), start, start + 3 * rate));
    sys.clean_gain_db = masked(out, burst, sys.lag) - masked(clean, burst, 0);
  }
  ASSERT_EQ(systems[0].lag, rate / 50);  // the chain's block
  std::printf("%u Hz: %-22s %9s %9s %9s %9s\n", rate, "noise/SNR/system", "pause NR", "talker", "segSNR", "gain");
  for (const char* kind : {"pink", "babble"}) {
    for (int snr : {0, 5, 10}) {
      const double rms = kTalkerRms / std::pow(10.0, snr / 20.0);
      const std::vector<float> noise =
          std::string(kind) == "pink" ? signals::Pink(rate, kSeconds, rms) : signals::Babble(rate, kSeconds, rms);
      Pcm noisy(clean.size());
      for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = ToPcm((talk.signal[i] + noise[i]) * 32768.0);
      for (const System& sys : systems) {
        const Pcm out = sys.run(noisy);
        if (out.empty()) continue;
        const double nr = masked(noisy, pause, 0) - masked(out, pause, sys.lag) + sys.clean_gain_db;
        const double level = masked(out, burst, sys.lag) - masked(noisy, burst, 0) - sys.clean_gain_db;
        const double seg = echo_path::SegmentalSnrDb(clean, out, static_cast<int>(sys.lag), start, end);
        std::printf("%u Hz: %-6s %2d dB %-12s %9.1f %9.1f %9.1f %9.1f\n", rate, kind, snr, sys.name, nr, level, seg,
                    sys.clean_gain_db);
        if (&sys != &systems[0] || std::string(kind) != "pink") continue;
        EXPECT_GE(nr, 12.0) << kind << " " << snr;
        if (snr == 10) {
          EXPECT_NEAR(level, 0.0, 2.0) << kind;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SuppressionQuality, ::testing::Values(16000u, 32000u),
                         [](const auto& info) { return "rate" + std::to_string(info.param); });

}  // namespace
