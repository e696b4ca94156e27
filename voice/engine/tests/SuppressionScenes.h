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
#include <vector>

#include "audio/audio_processing/echo_path/apm03_loader.h"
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
inline Pcm RunChain(uint32_t rate, const Pcm& far, const Pcm& near) {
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

}  // namespace suppression
