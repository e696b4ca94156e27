// Echo and noise suppression of the profile-6 chain with the default switches beside speexdsp
// and 0.3, same inputs, one run per rate; the figures of all three are printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "voice/engine/tests/SuppressionScenes.h"

namespace {

using namespace suppression;

class SuppressionQuality : public ::testing::TestWithParam<uint32_t> {};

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
    const std::vector<EchoRow> rows = EchoRows(s);
    ASSERT_GE(rows.size(), 2u);
    for (const EchoRow& r : rows) {
      const EchoFigures& f = r.figures;
      std::printf("%u Hz: %3d ms %-17s %7.1f %9.1f %9.1f %9.1f %9.1f %10.1f %10.1f\n", rate, tail, r.system.c_str(),
                  f.erle_db, f.dt_level_db, f.near_level_db, f.DtKeptDb(), f.dt_seg_snr_db, f.floor_far_dbfs,
                  f.floor_idle_dbfs);
    }
    const EchoFigures& chain = rows[0].figures;
    EXPECT_GE(chain.erle_db, 25.0) << tail;
    EXPECT_GE(chain.dt_level_db, rows[1].figures.dt_level_db - 3.0) << tail;
    EXPECT_NEAR(chain.floor_far_dbfs, chain.floor_idle_dbfs, 3.0) << tail;
  }
}

// The test talker in pink and babble-like noise at 0, 5 and 10 dB SNR. Ours makes the pauses of
// pink noise at least 12 dB quieter at every SNR and keeps the talker within 2 dB at 10 dB SNR.
// Babble is printed only: no system here takes 12 dB off its pauses (see the stage breakdown).
TEST_P(SuppressionQuality, NoiseBesideSpeexdspAndApm) {
  const uint32_t rate = GetParam();
  const NoiseScene s = MakeNoiseScene(rate);
  const std::vector<Denoiser> systems = Denoisers(s);
  ASSERT_FALSE(systems.empty());
  ASSERT_EQ(systems[0].name, "chain 574");
  ASSERT_EQ(systems[0].lag, rate / 50);  // the chain's block
  std::printf("%u Hz: %-22s %9s %9s %9s %9s\n", rate, "noise/SNR/system", "pause NR", "talker", "segSNR", "gain");
  for (const char* kind : {"pink", "babble"}) {
    for (int snr : {0, 5, 10}) {
      const Pcm noisy = s.Noisy(kind, snr);
      for (const Denoiser& d : systems) {
        const NoiseFigures f = MeasureNoise(s, d, noisy);
        std::printf("%u Hz: %-6s %2d dB %-12s %9.1f %9.1f %9.1f %9.1f\n", rate, kind, snr, d.name.c_str(),
                    f.pause_nr_db, f.talker_db, f.seg_snr_db, d.clean_gain_db);
        if (&d != &systems[0] || std::string(kind) != "pink") continue;
        EXPECT_GE(f.pause_nr_db, 12.0) << kind << " " << snr;
        if (snr == 10) {
          EXPECT_NEAR(f.talker_db, 0.0, 2.0) << kind;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, SuppressionQuality, ::testing::Values(16000u, 32000u),
                         [](const auto& info) { return "rate" + std::to_string(info.param); });

// What each stage of the chain does to the noise in the pauses and to the talker, read from the
// chain's band powers (after the previous block's automatic gain) and the stages' band gains,
// power-weighted over the bands; "passed" is the share of the power the noise suppressor keeps
// at gain 0.9 or more. Stationary noise sits where the noise estimate puts it and the suppressor
// pulls it down towards its target; babble's band levels swing far above its minimum-tracked
// mean and its spread, so the energy that carries it passes the expander at gain 1.
struct StageFigures {
  double agc_db = 0, nu_gain = 0, level_over_mean_db = 0, noise_sd_db = 0, ns_floor_db = 0;
  double power = 0, ns_power = 0, reg_power = 0, passed_power = 0;
  // Over the blocks the nuisance gate leaves open: the spectrum's band powers after the gains
  // (the gate taken back out), against the band powers times the REG gains.
  double applied_power = 0, applied_expected = 0;
  int blocks = 0, open_blocks = 0;
  double NsDb() const { return Db(ns_power) - Db(power); }
  double RegDb() const { return Db(reg_power) - Db(power); }
  double PassedShare() const { return passed_power / power; }
  double AppliedOverRegDb() const { return Db(applied_power) - Db(applied_expected); }
};

struct StageRun {
  StageFigures pause, burst;
};

StageRun RunStages(const NoiseScene& s, const Pcm& mic) {
  const uint32_t block = s.rate / 50;
  StageRun run;
  float agc_before = -1.0f;
  size_t at = 0;
  const Pcm silent(mic.size(), 0);
  RunChain(s.rate, silent, mic, [&](const vsv_chain& c) {
    const vsv_channel& ch = c.channels[0];
    if (agc_before < 0) agc_before = ch.agc->params->initial_gain;
    bool off = at >= s.start && at + block <= s.end, on = off;
    for (size_t i = at; i < at + block && i < s.pause.size(); ++i) off &= s.pause[i] != 0, on &= s.burst[i] != 0;
    if (off || on) {
      StageFigures& f = off ? run.pause : run.burst;
      double over = 0, sd = 0, floor = 0;
      for (uint32_t i = 0; i < c.bands; ++i) {
        const double p = ch.band_power[i];
        f.power += p;
        f.ns_power += p * ch.ns->gains[i] * ch.ns->gains[i];
        f.reg_power += p * ch.reg->gains[i] * ch.reg->gains[i];
        if (ch.ns->gains[i] >= 0.9f) f.passed_power += p;
        over += 10.0 * std::log10(std::max(p, 1e-10)) - ch.ne->stats.mean[i];
        sd += std::sqrt(ch.ne->stats.var[i]);
        floor += ch.ns->floor[i];
      }
      f.level_over_mean_db += over / c.bands, f.noise_sd_db += sd / c.bands, f.ns_floor_db += floor / c.bands;
      f.agc_db += 20.0 * std::log10(agc_before);
      // The compressor's powers carry the gate's square.
      if (ch.nu->gain > 0.5f) {
        const double gate = double{ch.nu->gain} * ch.nu->gain;
        for (uint32_t i = 0; i < c.bands; ++i)
          f.applied_power += ch.band_work[i] / gate,
              f.applied_expected += double{ch.band_power[i]} * ch.reg->gains[i] * ch.reg->gains[i];
        ++f.open_blocks;
      }
      f.nu_gain += ch.nu->gain;
      ++f.blocks;
    }
    agc_before = ch.agc->gain;
    at += block;
  });
  for (StageFigures* f : {&run.pause, &run.burst}) {
    const double n = std::max(f->blocks, 1);
    f->agc_db /= n, f->nu_gain /= n, f->level_over_mean_db /= n, f->noise_sd_db /= n, f->ns_floor_db /= n;
  }
  return run;
}

TEST(SuppressionStages, NoiseSuppressorOnPinkAndBabble) {
  const NoiseScene s = MakeNoiseScene(16000);
  std::printf("%-13s %-5s %7s %8s %8s %9s %7s %7s %7s %8s %7s\n", "noise/SNR", "part", "AGC dB", "lvl-mean",
              "noise sd", "NS floor", "NS dB", "passed", "REG dB", "applied", "NU gain");
  const StageRun clean = RunStages(s, s.clean);
  for (const char* kind : {"pink", "babble"}) {
    for (int snr : {0, 10}) {
      const StageRun run = RunStages(s, s.Noisy(kind, snr));
      for (const auto& [part, f] : {std::pair<const char*, const StageFigures&>{"pause", run.pause}, {"burst", run.burst}})
        std::printf("%-6s %2d dB  %-5s %7.1f %8.1f %8.1f %9.1f %7.1f %7.2f %7.1f %8.2f %7.2f\n", kind, snr, part,
                    f.agc_db, f.level_over_mean_db, f.noise_sd_db, f.ns_floor_db, f.NsDb(), f.PassedShare(), f.RegDb(),
                    f.open_blocks > 20 ? f.AppliedOverRegDb() : 0.0, f.nu_gain);
      ASSERT_GT(run.pause.blocks, 100);
      // The REG gains reach the spectrum band for band (comfort noise adds nothing without a far end).
      for (const StageFigures* f : {&run.pause, &run.burst})
        if (f->open_blocks > 20) EXPECT_NEAR(f->AppliedOverRegDb(), 0.0, 0.5) << kind << " " << snr;
      if (std::string(kind) == "pink") {
        // The suppressor itself, the nuisance gate aside, takes 12 dB off stationary noise.
        EXPECT_LE(run.pause.NsDb(), -12.0) << snr;
        EXPECT_LE(run.pause.RegDb(), run.pause.NsDb()) << snr;
        // The noise estimate follows the noise: the pauses' band levels sit at its mean.
        EXPECT_NEAR(run.pause.level_over_mean_db, 0.0, 3.0) << snr;
      }
    }
  }
  std::printf("clean AGC %.1f dB (pauses), %.1f dB (bursts)\n", clean.pause.agc_db, clean.burst.agc_db);
}

}  // namespace
