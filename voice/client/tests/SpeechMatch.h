// How well one side's talk bursts come out of the other side's speaker. The far end hears only
// what the sender's voice gate lets through, and its jitter buffer starts each stretch of talk
// at a delay of its own, so a burst is judged stretch by stretch: each stretch of sound in the
// output is aligned to the input on its own and scaled to it, and its segmental SNR is taken
// over its 20 ms segments. What the stretches leave out of a burst shows as lost coverage.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "tools/voicetables/test_talker.h"

namespace speech_match {

constexpr uint32_t kRate = 32000;
constexpr size_t kSegment = kRate / 50;  // 20 ms
constexpr size_t kDecimation = 8;
// How far a jitter buffer's playout moves a segment from its stretch's lag while it stretches
// or shortens the stretch: up to some 9 ms measured, a pitch period or two of the talker.
constexpr long kPlayoutDrift = kRate / 100;

struct Span {
  size_t from = 0, to = 0;  // samples, end excluded
};

inline double Energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * x[i];
  return e;
}

inline double RmsDb(const std::vector<float>& x, size_t from, size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return -200.0;
  return 10 * std::log10(Energy(x, from, to) / double(to - from) + 1e-20);
}

// Runs of non-zero samples separated by at least `gap` zeros.
inline std::vector<Span> FindBursts(const std::vector<float>& x, size_t gap) {
  std::vector<Span> bursts;
  size_t i = 0;
  while (i < x.size()) {
    while (i < x.size() && x[i] == 0.0f) ++i;
    if (i == x.size()) break;
    Span b{i, i + 1};
    size_t zeros = 0;
    for (; i < x.size() && zeros < gap; ++i) {
      if (x[i] != 0.0f) {
        b.to = i + 1;
        zeros = 0;
      } else {
        ++zeros;
      }
    }
    bursts.push_back(b);
    i = b.to;
  }
  return bursts;
}

// Means of 8 samples: enough to find a lag to within a few samples before refining it.
inline std::vector<float> Decimate(const std::vector<float>& x) {
  std::vector<float> y(x.size() / kDecimation);
  for (size_t i = 0; i < y.size(); ++i) {
    float s = 0;
    for (size_t k = 0; k < kDecimation; ++k) s += x[i * kDecimation + k];
    y[i] = s / kDecimation;
  }
  return y;
}

// The two signals with their decimated copies. Sample i of `in` and sample i + offset of
// `out` are due at the same moment; at lag L output sample j carries input sample
// j - offset - L.
struct Pair {
  Pair(const std::vector<float>& input, const std::vector<float>& output, long offset)
      : in(input), out(output), inLow(Decimate(input)), outLow(Decimate(output)), offset(offset) {}
  const std::vector<float>& in;
  const std::vector<float>& out;
  std::vector<float> inLow, outLow;
  long offset;

  // Normalised correlation of out[from, to) with the input at lag `lag`.
  double Correlation(size_t from, size_t to, long lag, bool low) const {
    const std::vector<float>& x = low ? inLow : in;
    const std::vector<float>& y = low ? outLow : out;
    const long step = low ? long(kDecimation) : 1;
    const long shift = (offset + lag) / step;
    // Only output samples whose input sample exists add to the sums.
    const long jFrom = std::max(long(from / step), shift);
    const long jTo = std::min({long(to / step), long(y.size()), long(x.size()) + shift});
    const Sums s = Dot(x.data(), y.data(), shift, jFrom, jTo);
    return s.xx > 0 && s.yy > 0 ? s.xy / std::sqrt(s.xx * s.yy) : 0.0;
  }

  struct Sums {
    double xy = 0, xx = 0, yy = 0;
  };
  // The sums over j in [jFrom, jTo) of x[j - shift] * y[j] and the squares, in four running
  // sums each: the whole searches run this hundreds of millions of times, and one chain of
  // dependent additions per sum left the processor waiting on each. The bounds are the
  // caller's (inside both signals), so the loads go unchecked by the address sanitizer.
  __attribute__((no_sanitize("address"))) static Sums Dot(const float* x, const float* y, long shift, long jFrom,
                                                          long jTo) {
    double xy[4] = {}, xx[4] = {}, yy[4] = {};
    long j = jFrom;
    for (; j + 4 <= jTo; j += 4) {
      for (int k = 0; k < 4; ++k) {
        const double a = x[j + k - shift], b = y[j + k];
        xy[k] += a * b;
        xx[k] += a * a;
        yy[k] += b * b;
      }
    }
    for (; j < jTo; ++j) {
      const double a = x[j - shift], b = y[j];
      xy[0] += a * b;
      xx[0] += a * a;
      yy[0] += b * b;
    }
    return {(xy[0] + xy[1]) + (xy[2] + xy[3]), (xx[0] + xx[1]) + (xx[2] + xx[3]), (yy[0] + yy[1]) + (yy[2] + yy[3])};
  }

  // The lag in [minLag, maxLag] at which out[from, to) best matches the input, and the match:
  // a coarse search on the decimated signals refined at the full rate.
  std::pair<long, double> BestLag(size_t from, size_t to, long minLag, long maxLag) const {
    long best = minLag;
    double match = -2;
    for (long lag = minLag; lag <= maxLag; lag += long(kDecimation)) {
      const double c = Correlation(from, to, lag, true);
      if (c > match) match = c, best = lag;
    }
    const long centre = best;
    match = -2;
    for (long lag = std::max(minLag, centre - long(kDecimation)); lag <= std::min(maxLag, centre + long(kDecimation));
         ++lag) {
      const double c = Correlation(from, to, lag, false);
      if (c > match) match = c, best = lag;
    }
    return {best, match};
  }
};

// Stretches of sound: runs of 10 ms windows above -50 dBFS in out[from, to), at least 60 ms.
inline std::vector<Span> Stretches(const std::vector<float>& out, size_t from, size_t to) {
  const size_t window = kRate / 100;
  std::vector<Span> runs;
  Span run;
  bool open = false;
  for (size_t at = from; at + window <= std::min(to, out.size()); at += window) {
    const bool loud = RmsDb(out, at, at + window) > -50;
    if (loud && !open) run.from = at, open = true;
    if (loud) run.to = at + window;
    if (!loud && open) {
      if (run.to - run.from >= 6 * window) runs.push_back(run);
      open = false;
    }
  }
  if (open && run.to - run.from >= 6 * window) runs.push_back(run);
  return runs;
}

struct BurstResult {
  bool inside = false;    // its whole window lies inside the output
  double segSnrDb = -10;  // mean over the segments of its stretches, each held to -10 .. 35
  double coverage = 0;    // share of the burst's energy that came out in its stretches
  int stretches = 0;
  long minLag = 0, maxLag = 0;  // of its stretches
  size_t firstSample = 0, lastSample = 0;  // of the output its stretches cover
};

// One input burst against the output: the stretches of output that lie where the burst can
// come out at a lag in [minLag, maxLag], each matched at its own lag in that range.
inline BurstResult MeasureBurst(const Pair& p, Span burst, long minLag, long maxLag) {
  BurstResult r;
  const long start = long(burst.from) + p.offset + minLag;
  const long end = long(burst.to) + p.offset + maxLag;
  if (start < 0 || end > long(p.out.size())) return r;
  r.inside = true;
  const double burstEnergy = Energy(p.in, burst.from, burst.to);
  const double quiet = kSegment * std::pow(10.0, -50 / 10.0);
  double covered = 0, snrSum = 0;
  int segments = 0;
  for (const Span& s : Stretches(p.out, size_t(start), size_t(end))) {
    const long l = p.BestLag(s.from, s.to, minLag, maxLag).first;
    const long shift = p.offset + l;
    auto x = [&](long i) { return i >= 0 && i < long(p.in.size()) ? double(p.in[size_t(i)]) : 0.0; };
    // Each segment at its own lag near the stretch's, then one gain for the whole stretch.
    std::vector<long> segmentShift;
    double xy = 0, yy = 0;
    for (size_t at = s.from; at + kSegment <= s.to; at += kSegment) {
      const long own = p.offset + p.BestLag(at, at + kSegment, l - kPlayoutDrift, l + kPlayoutDrift).first;
      segmentShift.push_back(own);
      for (size_t j = at; j < at + kSegment; ++j) xy += x(long(j) - own) * p.out[j], yy += double(p.out[j]) * p.out[j];
    }
    const double gain = yy > 0 ? xy / yy : 0;
    size_t n = 0;
    for (size_t at = s.from; at + kSegment <= s.to; at += kSegment, ++n) {
      double signal = 0, noise = 0, heard = 0;
      for (size_t j = at; j < at + kSegment; ++j) {
        const double v = x(long(j) - segmentShift[n]);
        const double e = v - gain * p.out[j];
        signal += v * v;
        noise += e * e;
        heard += gain * gain * double(p.out[j]) * p.out[j];
      }
      // Nothing to hear and nothing heard: a fade, not a fault.
      if (signal < quiet && heard < quiet) continue;
      snrSum += std::clamp(10 * std::log10((signal + 1e-20) / (noise + 1e-20)), -10.0, 35.0);
      ++segments;
    }
    const long inFrom = std::max(long(burst.from), long(s.from) - shift);
    const long inTo = std::min(long(burst.to), long(s.to) - shift);
    if (inTo > inFrom) covered += Energy(p.in, size_t(inFrom), size_t(inTo));
    if (r.stretches == 0) r.firstSample = s.from;
    r.lastSample = s.to;
    r.minLag = r.stretches == 0 ? l : std::min(r.minLag, l);
    r.maxLag = r.stretches == 0 ? l : std::max(r.maxLag, l);
    ++r.stretches;
  }
  r.segSnrDb = segments > 0 ? snrSum / segments : -10;
  r.coverage = burstEnergy > 0 ? covered / burstEnergy : 0;
  return r;
}

// The synthetic talker in bursts of one phrase (six syllables, 1.08 s) with 1.2 s of digital
// silence between them, from 0.5 s on, 16 s long, longer than a host talks: a file microphone
// plays its file once. Each side has its own pitch and starts on its own vowel.
inline std::vector<int16_t> BurstTalker(double pitch, uint32_t vowel) {
  const double phrase = voicetables::kTalkerSyllableSeconds * (voicetables::kTalkerPhraseSyllables + 1);
  const auto spoken = static_cast<uint32_t>(voicetables::kTalkerSyllableSeconds * voicetables::kTalkerPhraseSyllables * kRate);
  const std::vector<float> talker = voicetables::TestTalker(kRate, 16 * phrase, pitch, vowel);
  std::vector<int16_t> samples(kRate * 16, 0);
  for (uint32_t burst = 0;; ++burst) {
    const size_t at = kRate / 2 + burst * (spoken + kRate * 6 / 5);
    const auto from = static_cast<size_t>(burst * phrase * kRate);
    if (at + spoken > samples.size()) break;
    for (uint32_t i = 0; i < spoken; ++i) samples[at + i] = static_cast<int16_t>(std::lround(talker[from + i] * 32767));
  }
  return samples;
}

// Segmental SNR of what a speaker plays against what the other side's microphone read, each
// stretch of talk scaled on its own and each 20 ms segment aligned within it. Through the
// capture chain, the codec and the jitter buffer the waveform keeps 2.2-13.6 dB per burst and
// 7.2-10.9 dB over a direction's bursts (both protocols and directions, four runs at load
// averages of 22-34 on 8 cores); a garbled burst (the other talker, noise, the talker under
// louder noise) stays at 0 dB or below (SpeechMatchTest), a silent one at -10. The two ranges
// lie close per burst, so a direction is judged mainly by its mean.
constexpr double kBurstSegSnrFloorDb = 1.0;
constexpr double kDirectionSegSnrFloorDb = 5.0;
// Share of a burst's energy that comes out: the gate drops the quietest syllable edges
// (0.83-1.00 measured after the first burst heard, but for disrupted bursts).
constexpr double kCoverageFloor = 0.6;
// Sound between bursts, once the gate has closed, is a disruption above this level.
constexpr double kGapCeilingDbfs = -60.0;

struct Direction {
  double delayMs = 0;  // of the whole output against the input, on one time line
  double leastBurstDelayMs = 0;  // the earliest any burst heard came out (0 when none)
  double match = 0;
  int heard = 0;       // bursts judged
  int disrupted = 0;   // of those, not whole, not clear or with sound in the gap before them
  double segSnrDb = -10;           // mean over the bursts heard
  double loudestGapDbfs = -200;    // of the gaps measured
};

// How one side's bursts `in` come out of the other side's speaker `out`. `inZeroMs` and
// `outZeroMs` are when each file's frame 0 was due on the shared monotonic clock, `stopMs`
// when the talker's host stopped sending. Prints one line per burst and gap.
inline Direction JudgeDirection(const std::vector<float>& in, const std::vector<float>& out, long inZeroMs,
                                long outZeroMs, long stopMs) {
  Direction d;
  const long ms = kRate / 1000;
  const Pair pair(in, out, (inZeroMs - outZeroMs) * ms);
  const auto [lag, match] = pair.BestLag(0, out.size(), -100 * ms, 800 * ms);
  d.delayMs = double(lag) / ms;
  d.match = match;
  std::printf("delay %.1f ms (match %.2f)\n", d.delayMs, match);
  // The bursts from the first one heard to the last the talker sent and the recording holds.
  const auto bursts = FindBursts(in, kRate / 2);
  // Each burst is looked for at a lag of up to a second: the jitter buffer moves its delay
  // from burst to burst, and on a loaded machine a starved ticker sends a burst late (up to
  // some 940 ms measured). Neighbouring bursts are 2.28 s apart.
  const long maxLag = 1000 * ms;
  // A burst the talker's host had not sent when it stopped is not the listener's to hear:
  // hosts started under load end up to some 2 s apart.
  const long talkerEnd = (stopMs - inZeroMs) * ms;
  std::vector<BurstResult> results;
  for (const auto& burst : bursts) results.push_back(MeasureBurst(pair, burst, 0, maxLag));
  auto counted = [&](size_t k) { return results[k].inside && long(bursts[k].to) + 100 * ms <= talkerEnd; };
  double snrSum = 0;
  bool gapLeaked = false;
  for (size_t k = 0; k < bursts.size(); ++k) {
    const BurstResult& r = results[k];
    if (!counted(k) || (d.heard == 0 && r.stretches == 0)) continue;
    // The first burst heard may have begun before the two were connected.
    const bool whole = d.heard == 0 || r.coverage >= kCoverageFloor;
    const bool clear = r.segSnrDb >= kBurstSegSnrFloorDb;
    std::printf("  burst %zu: segsnr %.1f dB, coverage %.2f, %d stretches at %.1f..%.1f ms%s\n", k, r.segSnrDb,
                r.coverage, r.stretches, double(r.minLag) / ms, double(r.maxLag) / ms,
                whole && clear && !gapLeaked ? "" : " DISRUPTED");
    d.disrupted += !whole || !clear || gapLeaked;
    if (r.stretches > 0 && (d.heard == 0 || double(r.minLag) / ms < d.leastBurstDelayMs))
      d.leastBurstDelayMs = double(r.minLag) / ms;
    ++d.heard;
    snrSum += r.segSnrDb;
    // Once the gate has closed after a burst, the speaker is silent until the next one
    // starts. The jitter buffer starts each at a delay of its own, so the gap runs from half
    // a second after this burst's last stretch to the next burst's first. Sound in it is
    // a disruption of the next burst: its early fragments, or this one's late tail.
    gapLeaked = false;
    if (k + 1 < bursts.size() && counted(k + 1) && r.stretches > 0) {
      const BurstResult& next = results[k + 1];
      const long from = long(r.lastSample) + kRate / 2;
      const long to = next.stretches > 0 ? long(next.firstSample) : long(bursts[k + 1].from) + pair.offset + maxLag;
      if (from < to) {
        const double gap = RmsDb(out, size_t(from), size_t(to));
        std::printf("  gap after burst %zu: %.1f dBFS\n", k, gap);
        gapLeaked = gap > kGapCeilingDbfs;
        d.loudestGapDbfs = std::max(d.loudestGapDbfs, gap);
      }
    }
  }
  d.segSnrDb = d.heard > 0 ? snrSum / d.heard : -10;
  return d;
}

}  // namespace speech_match
