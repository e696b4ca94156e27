'use strict';
// How our talker arrived at the far end: the far end's recording aligned, second by second, to
// the clean signal our microphone was fed, then measured frame by frame. Signals are arrays of
// floats at one rate (the recording's, at most 16 kHz).

const FRAME_S = 0.02;
const BLOCK_S = 1;
// Lags searched around the whole recording's lag, block by block (the path's delay moves with
// the jitter buffer and a lost packet by tens of milliseconds).
const LOCAL_SEARCH_S = 0.04;
// A frame of the source is active within 30 dB of the source's loudest frame.
const ACTIVE_DB = 30;

const db = (p) => 10 * Math.log10(Math.max(p, 1e-12));
const energy = (x, from, n) => {
  let e = 0;
  for (let i = from; i < from + n; ++i) e += x[i] * x[i];
  return e;
};
const median = (v) => {
  if (v.length === 0) return NaN;
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// Level (dB) of each `hop`-sample frame.
function frameLevels(x, hop) {
  const out = [];
  for (let at = 0; at + hop <= x.length; at += hop) out.push(db(energy(x, at, hop) / hop));
  return out;
}

// The source index that recording sample 0 matches, found on 10 ms level envelopes over the
// recording's loud part; `source` repeats (the microphone's feed loops), so lags wrap.
function coarseLag(recording, source, rate) {
  const hop = Math.round(rate / 100);
  const r = frameLevels(recording, hop).map((v) => Math.max(v, -60));
  const s = frameLevels(source, hop).map((v) => Math.max(v, -60));
  const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
  const rm = mean(r), sm = mean(s);
  let best = -Infinity, bestLag = 0;
  for (let lag = 0; lag < s.length; ++lag) {
    let c = 0;
    for (let i = 0; i < r.length; ++i) c += (r[i] - rm) * (s[(i + lag) % s.length] - sm);
    if (c > best) [best, bestLag] = [c, lag];
  }
  return bestLag * hop;
}

// Source sample at a fractional index, windowed-sinc interpolated; the source wraps.
function sampleAt(source, t) {
  const n = source.length;
  const i0 = Math.floor(t);
  const frac = t - i0;
  if (frac === 0) return source[((i0 % n) + n) % n];
  let v = 0;
  for (let k = -8; k <= 8; ++k) {
    const d = k - frac;
    const w = 0.5 + 0.5 * Math.cos((Math.PI * d) / 9);
    v += source[(((i0 + k) % n) + n) % n] * (Math.sin(Math.PI * d) / (Math.PI * d)) * w;
  }
  return v;
}

// The least-squares FIR (FIR_TAPS taps, the middle one at the block's lag) that takes the aligned
// source to the recording over one block: what the path does linearly (its filters' phase, the
// codec's band, the block's gain) is not counted as noise. The high-pass filters' responses are
// long: the chain with every stage off measured 29.7 dB between its own input and output with
// 32 taps, 41.7 with 64 and 58.4 with 128.
const FIR_TAPS = 128;
function fitFir(x, y) {
  const n = FIR_TAPS, half = n / 2;
  const R = Array.from({ length: n }, () => new Float64Array(n));
  const p = new Float64Array(n);
  for (let i = n; i < y.length - n; ++i) {
    for (let a = 0; a < n; ++a) {
      const xa = x[i + a - half];
      p[a] += xa * y[i];
      const row = R[a];
      for (let b = a; b < n; ++b) row[b] += xa * x[i + b - half];
    }
  }
  let trace = 0;
  for (let a = 0; a < n; ++a) {
    for (let b = 0; b < a; ++b) R[a][b] = R[b][a];
    trace += R[a][a];
  }
  for (let a = 0; a < n; ++a) R[a][a] += 1e-6 * trace / n + 1e-12;
  // Gaussian elimination with partial pivoting.
  const h = Float64Array.from(p);
  for (let c = 0; c < n; ++c) {
    let pivot = c;
    for (let r = c + 1; r < n; ++r) if (Math.abs(R[r][c]) > Math.abs(R[pivot][c])) pivot = r;
    [R[c], R[pivot]] = [R[pivot], R[c]];
    [h[c], h[pivot]] = [h[pivot], h[c]];
    for (let r = c + 1; r < n; ++r) {
      const f = R[r][c] / R[c][c];
      for (let k = c; k < n; ++k) R[r][k] -= f * R[c][k];
      h[r] -= f * h[c];
    }
  }
  for (let c = n - 1; c >= 0; --c) {
    for (let k = c + 1; k < n; ++k) h[c] -= R[c][k] * h[k];
    h[c] /= R[c][c];
  }
  return (i) => {
    let v = 0;
    for (let a = 0; a < n; ++a) v += h[a] * x[i + a - half];
    return v;
  };
}

// The lag of one block: the best of whole-sample lags around `around`, refined to a fraction by
// the parabola through the peak; null when the block does not match the source.
function blockLag(recording, source, rate, from, n, around) {
  const span = Math.round(LOCAL_SEARCH_S * rate);
  const re = energy(recording, from, n);
  let best = -Infinity, bestLag = around;
  const scores = new Map();
  const score = (lag) => {
    let c = 0, se = 0;
    for (let i = from; i < from + n; ++i) {
      const s = source[(((i + lag) % source.length) + source.length) % source.length];
      c += recording[i] * s;
      se += s * s;
    }
    return c / Math.sqrt(Math.max(re * se, 1e-20));
  };
  for (let lag = around - span; lag <= around + span; ++lag) {
    const c = score(lag);
    scores.set(lag, c);
    if (c > best) [best, bestLag] = [c, lag];
  }
  if (best < 0.3) return null;
  const a = scores.get(bestLag - 1), b = best, c = scores.get(bestLag + 1);
  const offset = a !== undefined && c !== undefined && a - 2 * b + c < 0 ? (0.5 * (a - c)) / (a - 2 * b + c) : 0;
  return bestLag + offset;
}

// The per-frame measure of `recording` against `source` (our talker) and, when given, the far
// talker `far` (what the far end sent, on the recording's time line) and its talking spans
// `farBlocks` ([from, to) seconds). Frames of our talker are single talk when the far talker is
// silent for 0.8 s before to 0.3 s after them, double talk when it talks throughout that span.
function measureHeardVoice({ recording, source, rate, far = null, farBlocks = [], nearTalks = true }) {
  const hop = Math.round(FRAME_S * rate);
  const block = Math.round(BLOCK_S * rate);
  const frames = [];
  const farAt = (t) => farBlocks.some(([a, b]) => t >= a && t < b);
  const farState = (t) => {
    const probes = [-0.8, -0.4, 0, 0.3].map((d) => farAt(t + d));
    return probes.every((p) => p) ? 'double' : probes.every((p) => !p) ? 'single' : 'edge';
  };
  let lags = [];
  if (nearTalks) {
    const sourceLevels = frameLevels(source, hop);
    const loudest = Math.max(...sourceLevels);
    let lag = coarseLag(recording, source, rate);
    for (let from = 0; from + block <= recording.length; from += block) {
      const found = blockLag(recording, source, rate, from, block, Math.round(lag));
      const used = found === null ? lag : found;
      if (found !== null) lag = found;
      lags.push(used);
      // The block's source, aligned, with FIR_TAPS samples either side for the fit.
      const x = new Float64Array(block + 2 * FIR_TAPS);
      for (let i = 0; i < x.length; ++i) x[i] = sampleAt(source, from + i - FIR_TAPS + used);
      const y = new Float64Array(block + 2 * FIR_TAPS);
      for (let i = 0; i < y.length; ++i) y[i] = recording[from + i - FIR_TAPS] || 0;
      const path = fitFir(x, y);
      for (let at = from; at + hop <= from + block; at += hop) {
        let xx = 0, yy = 0, fitted = 0, noise = 0;
        for (let i = 0; i < hop; ++i) {
          const k = at - from + FIR_TAPS + i;
          const v = path(k);
          xx += x[k] * x[k];
          yy += y[k] * y[k];
          fitted += v * v;
          noise += (y[k] - v) ** 2;
        }
        const level = db(xx / hop);
        frames.push({
          t: at / rate,
          active: level > loudest - ACTIVE_DB,
          gain: db(yy / hop) - level,
          snr: Math.max(-10, db(fitted / Math.max(noise, 1e-20))),
          talk: farState(at / rate),
        });
      }
    }
  }
  const active = frames.filter((f) => f.active);
  const single = active.filter((f) => f.talk === 'single');
  const double = active.filter((f) => f.talk === 'double');
  const singleMedian = median(single.map((f) => f.gain));
  const meanSnr = (set) => (set.length ? set.reduce((s, f) => s + f.snr, 0) / set.length : NaN);
  const within = (set) => (set.length ? set.filter((f) => Math.abs(f.gain - singleMedian) <= 3).length / set.length : NaN);
  // Gaps: runs of active frames that arrive 20 dB or more under the single-talk gain.
  let longestGap = 0, gaps = 0, run = 0;
  for (const f of frames) {
    if (f.active && f.t >= 0.2 && f.gain < singleMedian - 20) {
      run += FRAME_S;
    } else {
      if (f.active || run > 0) {
        if (run > 0.06 + 1e-9) ++gaps;
        longestGap = Math.max(longestGap, run);
        run = 0;
      }
    }
  }
  if (run > 0.06 + 1e-9) ++gaps;
  longestGap = Math.max(longestGap, run);
  // Onset: the share of the first second's active frames that arrive within 6 dB of the
  // single-talk gain or above.
  const first = active.filter((f) => f.t < 1);
  const onset = first.length ? first.filter((f) => f.gain >= singleMedian - 6).length / first.length : NaN;
  // Residual echo: the far end's talk sent back, against what it sent, from 2 s on, over the
  // far talker's blocks (inside them by 0.5 s) where our talker is silent.
  let echo = NaN;
  if (far && farBlocks.length) {
    const activeAt = new Set(active.map((f) => Math.round(f.t / FRAME_S)));
    let sent = 0, back = 0;
    for (let at = 0; at + hop <= Math.min(recording.length, far.length); at += hop) {
      const t = at / rate;
      if (t < 2 || !farBlocks.some(([a, b]) => t >= a + 0.5 && t < b)) continue;
      if (nearTalks && activeAt.has(Math.round(t / FRAME_S))) continue;
      sent += energy(far, at, hop);
      back += energy(recording, at, hop);
    }
    if (sent > 0) echo = db(back / sent);
  }
  return {
    frames: active.length,
    singleMedian,
    doubleMedian: median(double.map((f) => f.gain)),
    within3: within(active),
    within3Double: within(double),
    segSnr: meanSnr(active),
    segSnrSingle: meanSnr(single),
    segSnrDouble: meanSnr(double),
    gaps,
    longestGap,
    onset,
    echo,
    lags,
  };
}

module.exports = { measureHeardVoice, frameLevels, median };
