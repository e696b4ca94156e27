/*
 * Builds a three-part scene and scores a canceller's output against the signals that went into it.
 * MakeDoubleTalkSignals silences spans of two speech-like sources and passes them to MakeSignals;
 * the caller runs a canceller on the result and gives both to Measure. Measure compares energies
 * while the far end is alone, then finds the output's lag, which both SNR figures need before they
 * can line up output and talker. Nothing is kept between calls.
 */
#include "audio/audio_processing/echo_path/double_talk.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace echo_path {

namespace {

double Energy(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

}  // namespace

Signals MakeDoubleTalkSignals(const Scene& scene) {
  const int samples = kSceneEnd * kRate;
  std::vector<std::int16_t> far = SpeechLike(samples, 1234u);
  for (int i = kNearOnlyStart * kRate; i < samples; ++i) far[i] = 0;
  std::vector<std::int16_t> talker = SpeechLike(samples, 98765u);
  for (int i = 0; i < kDoubleTalkStart * kRate; ++i) talker[i] = 0;
  // Measure the echo first, then bring the talker to its level.
  const Signals probe = MakeSignals(scene, far, std::vector<std::int16_t>(samples, 0));
  const double echo = Energy(probe.echo, 10 * kRate, kDoubleTalkStart * kRate);
  // `talker` is already zero over this span, so the source is generated again; the same seed gives
  // the same samples as before the silencing.
  const double voice = Energy(SpeechLike(samples, 98765u), 10 * kRate, kDoubleTalkStart * kRate);
  const double gain = std::sqrt(echo / std::max(voice, 1.0));
  for (auto& v : talker) v = static_cast<std::int16_t>(std::lround(v * gain));
  // The room depends on the scene alone, so the echo here is the one the probe measured and the
  // gain still fits it.
  return MakeSignals(scene, std::move(far), std::move(talker));
}

int BestLag(const std::vector<std::int16_t>& talker, const std::vector<std::int16_t>& out, int max_lag,
            std::size_t from, std::size_t to) {
  int best = 0;
  double best_score = -1e300;
  // Plain pointers and one bound per lag: unoptimised builds spend most of a run here otherwise.
  const std::int16_t* t = talker.data();
  const std::int16_t* o = out.data();
  for (int lag = 0; lag <= max_lag; ++lag) {
    double score = 0.0;
    // Keeps i + lag inside `out`; a lag past its end leaves an empty loop and a score of 0.
    // `talker` is not checked, so `to` must not exceed its size.
    const std::size_t end = std::min(to, out.size() > static_cast<std::size_t>(lag) ? out.size() - lag : 0);
    const std::int16_t* shifted = o + lag;
    for (std::size_t i = from; i < end; ++i) score += static_cast<double>(t[i]) * shifted[i];
    // Strictly greater, so ties go to the smallest lag; a silent output gives lag 0.
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

double SegmentalSnrDb(const std::vector<std::int16_t>& talker, const std::vector<std::int16_t>& out, int latency,
                      std::size_t from, std::size_t to) {
  constexpr std::size_t kSegment = kFrame;
  // Active: within 40 dB of the talker's loudest 10 ms.
  double loudest = 0.0;
  for (std::size_t at = from; at + kSegment <= to; at += kSegment) loudest = std::max(loudest, Energy(talker, at, at + kSegment));
  double sum = 0.0;
  int segments = 0;
  for (std::size_t at = from; at + kSegment <= to && at + kSegment + latency <= out.size(); at += kSegment) {
    const double signal = Energy(talker, at, at + kSegment);
    if (signal < loudest * 1e-4) continue;
    double error = 0.0;
    for (std::size_t i = at; i < at + kSegment; ++i) {
      const double d = static_cast<double>(out[i + latency]) - talker[i];
      error += d * d;
    }
    // A muted output has error equal to signal and scores 0 dB, while a perfect copy meets the
    // 1e-3 floor and is capped at 35 dB, so no single segment dominates the mean.
    sum += std::clamp(10.0 * std::log10(signal / std::max(error, 1e-3)), -10.0, 35.0);
    ++segments;
  }
  return segments > 0 ? sum / segments : 0.0;
}

DoubleTalkFigures Measure(const Signals& s, const std::vector<std::int16_t>& out) {
  DoubleTalkFigures f{};
  const std::size_t dt = static_cast<std::size_t>(kDoubleTalkStart) * kRate;
  const std::size_t near_only = static_cast<std::size_t>(kNearOnlyStart) * kRate;
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(kSceneEnd) * kRate, out.size());
  f.erle_db = 10.0 * std::log10((Energy(s.near, 10 * kRate, dt) + 1e-9) / (Energy(out, 10 * kRate, dt) + 1e-9));
  constexpr std::size_t kWindow = kRate / 4;
  // Windows where the echo stands 20 dB above the microphone noise.
  const double noise = Energy(s.noise, 0, dt) / static_cast<double>(dt) * kWindow;
  f.convergence_s = -1.0;
  for (std::size_t at = 0; at + kWindow <= dt; at += kWindow) {
    if (Energy(s.echo, at, at + kWindow) < 100.0 * noise) continue;
    const double erle = 10.0 * std::log10((Energy(s.near, at, at + kWindow) + 1e-9) / (Energy(out, at, at + kWindow) + 1e-9));
    // A window below 20 dB discards the time found so far, so what survives is the start of the
    // last unbroken run. With good windows from 1.5 s, a dip at 3.0 s and good ones from 3.25 s
    // on, the result is 3.25.
    if (erle < 20.0) {
      f.convergence_s = -1.0;
    } else if (f.convergence_s < 0.0) {
      f.convergence_s = static_cast<double>(at) / kRate;
    }
  }
  // Searched where the far end is silent, so that echo does not pull the correlation; the range is
  // 640 samples, or 40 ms.
  f.latency = BestLag(s.talker, out, 4 * kFrame, near_only, end);
  f.dt_seg_snr_db = SegmentalSnrDb(s.talker, out, f.latency, dt, near_only);
  // The first half second after the far end stops still holds its echo tail.
  f.near_seg_snr_db = SegmentalSnrDb(s.talker, out, f.latency, near_only + kRate / 2, end);
  return f;
}

}  // namespace echo_path
