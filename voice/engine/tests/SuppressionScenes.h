// Scenes for the capture chain's echo and noise suppression, at 16000 or 32000 Hz, and the
// systems measured on them: the profile-6 chain with the default switches, speexdsp's canceller
// and preprocessor, and 0.3's canceller and noise suppression (through the facade).
//
// Echo scene (40 s): the echo-path harness's speech-like far end (-20 dBFS while active) alone
// until 20 s, then with the test talker at the echo's level until 30 s, then the talker alone.
// The harness's room (40 ms bulk delay, exponential tail, -80 dBFS microphone noise), its echo
// brought to 10 dB below the far end. Samples are 16-bit; the chain gets them at full scale 1.0.
#pragma once

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
#include "audio/audio_processing/echo_path/double_talk.h"
#include "audio/audio_processing/echo_path/echo_path.h"
#include "voice/engine/resampler.h"
#include "voice/engine/tests/SyntheticSignals.h"
#include "voice/engine/translator.h"
#include "voice/engine/vsv_chain.h"

namespace suppression {

using Pcm = std::vector<int16_t>;

constexpr uint32_t kSwitches = 574;
constexpr int kBulkMs = 40;
constexpr double kErlDb = 10.0;
constexpr int kDoubleTalkStart = 20, kNearOnlyStart = 30, kSceneEnd = 40;

inline int16_t ToPcm(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

inline double Power(const Pcm& x, size_t from, size_t to, size_t lag = 0) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < to && i + lag < x.size(); ++i) sum += static_cast<double>(x[i + lag]) * x[i + lag], ++n;
  return n ? sum / static_cast<double>(n) : 0.0;
}

inline double Db(double power) { return 10.0 * std::log10(power + 1e-9); }
inline double Dbfs(double power) { return Db(power) - Db(32768.0 * 32768.0); }

// The harness's 16 kHz far end at `rate`, through the engine's resampler.
inline Pcm SpeechLike(uint32_t rate, int seconds, uint32_t seed) {
  const Pcm x = echo_path::SpeechLike(seconds * echo_path::kRate, seed);
  if (rate == echo_path::kRate) return x;
  cdsp_resampler* up = nullptr;
  const uint32_t in_block = echo_path::kRate / 50, out_block = rate / 50;
  const cdsp_resampler_config config{rate, echo_path::kRate, in_block, 1};
  if (cdsp_resampler_create(&up, &config) != 0) return {};
  std::vector<float> in(in_block), out(std::max(in_block, out_block));
  Pcm y;
  for (size_t at = 0; at + in_block <= x.size(); at += in_block) {
    for (uint32_t i = 0; i < in_block; ++i) in[i] = x[at + i];
    cdsp_resampler_run(up, nullptr, in.data(), out.data());
    for (uint32_t i = 0; i < out_block; ++i) y.push_back(ToPcm(out[i]));
  }
  cdsp_resampler_destroy(&up);
  return y;
}

struct EchoScene {
  uint32_t rate;
  int tail_ms;
  Pcm far, near, talker, echo, noise;
  size_t At(double seconds) const { return static_cast<size_t>(seconds * rate); }
  // The same scene with nobody talking: the microphone hears its noise alone.
  EchoScene Idle() const {
    EchoScene idle = *this;
    std::fill(idle.far.begin(), idle.far.end(), 0);
    std::fill(idle.talker.begin(), idle.talker.end(), 0);
    std::fill(idle.echo.begin(), idle.echo.end(), 0);
    idle.near = noise;
    return idle;
  }
};

inline EchoScene MakeEchoScene(uint32_t rate, int tail_ms) {
  EchoScene s{rate, tail_ms, {}, {}, {}, {}, {}};
  const size_t n = s.At(kSceneEnd);
  s.far = SpeechLike(rate, kSceneEnd, 1234u);
  s.far.resize(n, 0);
  std::fill(s.far.begin() + static_cast<std::ptrdiff_t>(s.At(kNearOnlyStart)), s.far.end(), 0);
  // The harness's room counts its times at 16 kHz: scaled so they hold at `rate`.
  const int k = static_cast<int>(rate / echo_path::kRate);
  const echo_path::Signals room = echo_path::MakeSignals({kBulkMs * k, kBulkMs * k, tail_ms * k}, s.far, Pcm(n, 0));
  const double erl = Power(s.far, s.At(5), s.At(kDoubleTalkStart)) / Power(room.echo, s.At(5), s.At(kDoubleTalkStart));
  const double echo_gain = std::sqrt(erl / std::pow(10.0, kErlDb / 10.0));
  std::vector<float> talker = signals::RadiatedTalker(rate, kSceneEnd + 1.0);
  talker.resize(n);
  double talk_power = 0;
  for (size_t i = s.At(kDoubleTalkStart); i < n; ++i) talk_power += static_cast<double>(talker[i]) * talker[i];
  talk_power /= static_cast<double>(n - s.At(kDoubleTalkStart));
  const double echo_power = Power(room.echo, s.At(5), s.At(kDoubleTalkStart)) * echo_gain * echo_gain;
  const double talk_gain = std::sqrt(echo_power / talk_power);
  s.noise = room.noise;
  s.echo.resize(n), s.talker.resize(n), s.near.resize(n);
  for (size_t i = 0; i < n; ++i) {
    s.echo[i] = ToPcm(room.echo[i] * echo_gain);
    s.talker[i] = i < s.At(kDoubleTalkStart) ? 0 : ToPcm(talker[i] * talk_gain);
    s.near[i] = ToPcm(static_cast<double>(s.echo[i]) + s.talker[i] + s.noise[i]);
  }
  return s;
}

// The chain as an ordinary device's lane runs it, its transform-domain output turned back into
// samples and the synthesis's own block taken back out (the chain's block of delay stays).
// `after_block`, when given, sees the chain after every block.
inline Pcm RunChain(uint32_t rate, const Pcm& far, const Pcm& near,
                    const std::function<void(const vsv_chain&)>& after_block = {}) {
  const uint32_t block = rate / 50;
  vsv_chain_config s{};
  s.profile = 6;
  s.flag_b = 1;
  s.capture_kind = vsv_profile_capture_kind(6);
  s.sample_rate = rate;
  s.block_ms = 20;
  s.switches = kSwitches;
  s.stats_setting = 100000;
  s.mic_gain = 1.0f;
  s.ref_gain = 1.0f;
  vsv_chain* chain = nullptr;
  if (vsv_chain_alloc(&chain, &s) != 0) return {};
  pspace_translator* synthesis = nullptr;
  const pspace_translator_config kind3{3, block, block};
  if (pspace_translator_new(&synthesis, &kind3) != 0) {
    vsv_chain_free(&chain);
    return {};
  }
  Pcm out(near.size(), 0);
  std::vector<float> mic(block), ref(block), y(block), pairs(2 * block, 0.0f), time(block);
  for (size_t at = 0; at + block <= near.size(); at += block) {
    for (uint32_t i = 0; i < block; ++i) mic[i] = near[at + i] / 32768.0f, ref[i] = far[at + i] / 32768.0f;
    const float* in[2] = {mic.data(), ref.data()};
    float* outs[5] = {y.data()};
    vsv_chain_process(nullptr, chain, in, outs, 0, 0, 0.0f);
    if (after_block) after_block(*chain);
    for (uint32_t k = 0; k < block; ++k) pairs[2 * k] = y[k];
    pspace_translator_process(synthesis, pairs.data(), time.data());
    for (uint32_t i = 0; i < block; ++i) out[at + i] = ToPcm(time[i] * 32768.0f);
  }
  pspace_translator_free(&synthesis);
  vsv_chain_free(&chain);
  return out;
}

inline Pcm RunFrames(uint32_t rate, const Pcm& far, const Pcm& near,
                     const std::function<void(const int16_t*, const int16_t*, int16_t*)>& step) {
  const uint32_t frame = rate / 100;
  Pcm out(near.size(), 0);
  for (size_t at = 0; at + frame <= near.size(); at += frame) step(far.data() + at, near.data() + at, out.data() + at);
  return out;
}

// speexdsp's canceller of the same tail and its preprocessor (residual echo and noise
// suppression); it has no delay estimation, so its far end comes delayed by the bulk delay.
inline Pcm RunSpeexEcho(uint32_t rate, const Pcm& far_in, const Pcm& near, int tail_ms) {
  const int frame = static_cast<int>(rate / 100);
  SpeexEchoState* echo = speex_echo_state_init(frame, static_cast<int>(rate) * tail_ms / 1000);
  int hz = static_cast<int>(rate);
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &hz);
  SpeexPreprocessState* pre = speex_preprocess_state_init(frame, hz);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  std::deque<int16_t> line(static_cast<size_t>(kBulkMs) * rate / 1000, 0);
  std::vector<int16_t> far(static_cast<size_t>(frame));
  Pcm out = RunFrames(rate, far_in, near, [&](const int16_t* f, const int16_t* n, int16_t* o) {
    for (int i = 0; i < frame; ++i) {
      line.push_back(f[i]);
      far[static_cast<size_t>(i)] = line.front();
      line.pop_front();
    }
    speex_echo_cancellation(echo, n, far.data(), o);
    speex_preprocess_run(pre, o);
  });
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  return out;
}

inline echo_path::Apm03& Apm() {
  static echo_path::Apm03 apm;
  return apm;
}

inline Pcm RunApmEcho(uint32_t rate, const Pcm& far, const Pcm& near) {
  if (!Apm().ok()) return {};
  Apm03Aec* aec = Apm().create(static_cast<int>(rate), 0);
  if (!aec) return {};
  Pcm out = RunFrames(rate, far, near, [&](const int16_t* f, const int16_t* n, int16_t* o) {
    Apm().process(aec, f, n, o, kBulkMs);
  });
  Apm().destroy(aec);
  return out;
}

inline Pcm RunSpeexDenoise(uint32_t rate, const Pcm& near) {
  const int frame = static_cast<int>(rate / 100);
  SpeexPreprocessState* pre = speex_preprocess_state_init(frame, static_cast<int>(rate));
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  Pcm out = near;
  for (size_t at = 0; at + static_cast<size_t>(frame) <= out.size(); at += static_cast<size_t>(frame))
    speex_preprocess_run(pre, out.data() + at);
  speex_preprocess_state_destroy(pre);
  return out;
}

inline Pcm RunApmDenoise(uint32_t rate, const Pcm& near) {
  if (!Apm().ns_create || !Apm().ns_process || !Apm().ns_free) return {};
  Apm03Ns* ns = Apm().ns_create(static_cast<int>(rate), 2);
  if (!ns) return {};
  const size_t frame = rate / 100;
  Pcm out = near;
  for (size_t at = 0; at + frame <= out.size(); at += frame) Apm().ns_process(ns, out.data() + at);
  Apm().ns_free(ns);
  return out;
}

// The level below which a tenth of the 20 ms blocks of [from, to) fall: the output's floor,
// which the holes left by suppression show.
inline double FloorDbfs(uint32_t rate, const Pcm& x, size_t from, size_t to) {
  const size_t block = rate / 50;
  std::vector<double> powers;
  for (size_t at = from; at + block <= to && at + block <= x.size(); at += block) powers.push_back(Power(x, at, at + block));
  if (powers.empty()) return -200.0;
  std::nth_element(powers.begin(), powers.begin() + static_cast<std::ptrdiff_t>(powers.size() / 10), powers.end());
  return Dbfs(powers[powers.size() / 10]);
}

struct EchoFigures {
  double erle_db, dt_level_db, near_level_db, dt_seg_snr_db, floor_far_dbfs, floor_idle_dbfs;
  // What double talk costs the talker: its level then against its level alone, which takes the
  // chain's gain control out.
  double DtKeptDb() const { return dt_level_db - near_level_db; }
};

inline EchoFigures MeasureEcho(const EchoScene& s, const Pcm& out, const Pcm& out_idle) {
  EchoFigures f{};
  const size_t lag = static_cast<size_t>(echo_path::BestLag(s.talker, out, static_cast<int>(s.rate / 20),
                                                            s.At(kNearOnlyStart + 0.5), s.At(kNearOnlyStart + 3.5)));
  f.erle_db = Db(Power(s.near, s.At(10), s.At(kDoubleTalkStart))) - Db(Power(out, s.At(10), s.At(kDoubleTalkStart), lag));
  f.dt_level_db = Db(Power(out, s.At(kDoubleTalkStart), s.At(kNearOnlyStart), lag)) -
                  Db(Power(s.talker, s.At(kDoubleTalkStart), s.At(kNearOnlyStart)));
  f.near_level_db = Db(Power(out, s.At(kNearOnlyStart + 0.5), s.At(kSceneEnd), lag)) -
                    Db(Power(s.talker, s.At(kNearOnlyStart + 0.5), s.At(kSceneEnd)));
  f.dt_seg_snr_db =
      echo_path::SegmentalSnrDb(s.talker, out, static_cast<int>(lag), s.At(kDoubleTalkStart), s.At(kNearOnlyStart));
  f.floor_far_dbfs = FloorDbfs(s.rate, out, s.At(10), s.At(kDoubleTalkStart));
  f.floor_idle_dbfs = FloorDbfs(s.rate, out_idle, s.At(10), s.At(kDoubleTalkStart));
  return f;
}

struct EchoRow {
  std::string system;
  EchoFigures figures;
};

// The chain first, then speexdsp, then 0.3 when its facade loads; each also run on the idle
// scene for its floor.
inline std::vector<EchoRow> EchoRows(const EchoScene& s) {
  const EchoScene idle = s.Idle();
  std::vector<EchoRow> rows;
  const Pcm ours = RunChain(s.rate, s.far, s.near);
  if (ours.empty()) return rows;
  rows.push_back({"chain 574", MeasureEcho(s, ours, RunChain(s.rate, idle.far, idle.near))});
  rows.push_back({"speexdsp", MeasureEcho(s, RunSpeexEcho(s.rate, s.far, s.near, s.tail_ms),
                                          RunSpeexEcho(s.rate, idle.far, idle.near, s.tail_ms))});
  const Pcm apm = RunApmEcho(s.rate, s.far, s.near);
  if (!apm.empty()) rows.push_back({"0.3 aec", MeasureEcho(s, apm, RunApmEcho(s.rate, idle.far, idle.near))});
  return rows;
}

// Noise scene (20 s): the test talker (-26 dBFS while talking, 3 s on, 1 s off) alone, and in
// pink or babble-like noise at a given SNR. Pauses and bursts are taken 100 ms away from their
// edges, after the first 4 s.
constexpr double kNoiseSeconds = 20.0, kTalkerRms = 0.05;

struct NoiseScene {
  uint32_t rate;
  signals::Bursts talk;
  Pcm clean;
  std::vector<uint8_t> pause, burst;
  size_t start, end;

  Pcm Noisy(const std::string& kind, int snr_db) const {
    const double rms = kTalkerRms / std::pow(10.0, snr_db / 20.0);
    const std::vector<float> noise =
        kind == "pink" ? signals::Pink(rate, kNoiseSeconds, rms) : signals::Babble(rate, kNoiseSeconds, rms);
    Pcm noisy(clean.size());
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = ToPcm((talk.signal[i] + noise[i]) * 32768.0);
    return noisy;
  }
  // Level in dB of x over the samples that `mask` marks, x read `lag` samples late.
  double Masked(const Pcm& x, const std::vector<uint8_t>& mask, size_t lag) const {
    double sum = 0;
    size_t n = 0;
    for (size_t i = start; i < end && i + lag < x.size(); ++i)
      if (mask[i]) sum += static_cast<double>(x[i + lag]) * x[i + lag], ++n;
    return Db(n ? sum / static_cast<double>(n) : 0.0);
  }
};

inline NoiseScene MakeNoiseScene(uint32_t rate) {
  NoiseScene s{rate, signals::TalkerBursts(rate, kNoiseSeconds, 3.0, 1.0, kTalkerRms, 2.0), {}, {}, {}, 4 * rate, 0};
  s.clean.resize(s.talk.signal.size());
  for (size_t i = 0; i < s.clean.size(); ++i) s.clean[i] = ToPcm(s.talk.signal[i] * 32768.0);
  s.pause.assign(s.clean.size(), 0);
  s.burst.assign(s.clean.size(), 0);
  const size_t margin = rate / 10;
  s.end = s.clean.size() - margin;
  for (size_t i = s.start; i + margin < s.clean.size(); ++i) {
    bool all_off = true, all_on = true;
    for (size_t j = i - margin; j <= i + margin; j += margin)
      all_off &= !s.talk.in_burst[j], all_on &= s.talk.in_burst[j] != 0;
    s.pause[i] = all_off, s.burst[i] = all_on;
  }
  return s;
}

// One denoiser measured on the noise scene. Levels are taken against its own output for the
// clean talker, so that a gain it gives the talker without noise (the chain's gain control)
// counts as no change.
struct Denoiser {
  std::string name;
  std::function<Pcm(const Pcm&)> run;
  size_t lag = 0;
  double clean_gain_db = 0;
};

inline std::vector<Denoiser> Denoisers(const NoiseScene& s) {
  const uint32_t rate = s.rate;
  auto silent = std::make_shared<Pcm>(s.clean.size(), 0);
  std::vector<Denoiser> all = {{"chain 574", [rate, silent](const Pcm& x) { return RunChain(rate, *silent, x); }},
                               {"speexdsp", [rate](const Pcm& x) { return RunSpeexDenoise(rate, x); }},
                               {"0.3 ns", [rate](const Pcm& x) { return RunApmDenoise(rate, x); }}};
  std::vector<Denoiser> ready;
  for (Denoiser& d : all) {
    const Pcm out = d.run(s.clean);
    if (out.empty()) continue;
    // Its latency, found once on the clean talker over 3 s.
    d.lag = static_cast<size_t>(
        echo_path::BestLag(s.clean, out, static_cast<int>(rate / 20), s.start, s.start + 3 * rate));
    d.clean_gain_db = s.Masked(out, s.burst, d.lag) - s.Masked(s.clean, s.burst, 0);
    ready.push_back(std::move(d));
  }
  return ready;
}

struct NoiseFigures {
  double pause_nr_db;  // how much more the pauses lose than the clean talker gains
  double talker_db;    // what the noise costs the talker's level
  double seg_snr_db;   // against the clean talker
};

inline NoiseFigures MeasureNoise(const NoiseScene& s, const Denoiser& d, const Pcm& noisy) {
  const Pcm out = d.run(noisy);
  NoiseFigures f{};
  f.pause_nr_db = s.Masked(noisy, s.pause, 0) - s.Masked(out, s.pause, d.lag) + d.clean_gain_db;
  f.talker_db = s.Masked(out, s.burst, d.lag) - s.Masked(noisy, s.burst, 0) - d.clean_gain_db;
  f.seg_snr_db = echo_path::SegmentalSnrDb(s.clean, out, static_cast<int>(d.lag), s.start, s.end);
  return f;
}

}  // namespace suppression
