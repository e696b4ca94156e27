// Concealer kind 1, "plc_hybrid": a lost frame becomes either sign-randomised copies of the
// last spectrum (after a zero frame-information word, a quiet signal or a resume) or a
// pitch-synchronous repetition of the last received audio fading out over three or four
// frames; then the channel goes silent. Entry into and exit from the repetition are
// cross-faded with the translator's window so the overlap stays continuous.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "voice/engine/plc_kind.h"
#include "voice/engine/result.h"
#include "voice/engine/vector_kernels.h"

namespace {

// Size of the stack buffers in samples: 20 ms at 32000 is 640. A longer frame would overrun them.
constexpr int32_t kMaxFrame = 640;
// Applied when a received spectrum is stored. Together with the decay below, the first noise frame
// has 1.414 * 0.66 = 0.93 of the received magnitudes and the second 0.62.
constexpr float kCoefficientScale = 1.4142135f;
constexpr float kNoiseDecay = 0.66f;
constexpr float kEnergyFloor = 0.005f;
constexpr float kQuietMeanSquare = 0.01f;
constexpr float kOverlapFraction = 0.06f;

// A received frame leads to kNormal, except after kPitch or kSilent, where it leads to kResumed
// and a second one is needed for kNormal. Under continued loss kNoise goes through kFlushed to
// kSilent, and kPitch straight to kSilent; kNoise can also turn into kPitch.
enum State : int32_t { kResumed = 0, kNormal = 1, kNoise = 2, kPitch = 3, kFlushed = 4, kSilent = 5 };

// `coeffs` is no buffer of its own but the end of hist2: at 16000 it starts at float 400 of 720.
// The stored spectrum therefore lasts only until a pitch entry writes audio there. `budget` counts
// the concealed frames left and is -1 after a received frame.
struct HybridChannel {
  pspace_translator* translator;
  float* hist1;  // H floats
  float* hist2;  // H floats; its last N are `coeffs`
  float* coeffs;
  float* tail;   // N floats
  uint32_t seed;
  uint32_t waiting;
  int32_t lag;
  int32_t phase;
  int32_t frames;
  float gain;
  float gain_step;
  int32_t state;
  int32_t budget;
};

// Lengths in samples: at 16000 n is 320, l15 240, h 720, w10 160, l5 80, and the coarse search
// step d 4.
struct Hybrid {
  HybridChannel channels[3];
  uint32_t count;  // 1, or 3 for the sound field
  uint32_t band_step;
  float* params;  // the parameter record (channel modes 3 and 4), else null
  uint32_t block_rate;
  int32_t n, l15, h, w10, l5, d;
};

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

int plc_hybrid_layout(void* memory, size_t* size_out, const void* raw) {
  if (!raw) return -2;
  const auto* config = static_cast<const plc_hybrid_config*>(raw);
  const plc_field_shape shape = plc_field_shape_of(config->format, config->channel_mode);
  if (shape.channels == 0) return -4;
  const size_t translator = plc_translator_size(config->rate);
  if (translator == 0) return -1;
  const uint32_t r = config->rate;
  const uint32_t n = r * 20 / 1000, l15 = r * 15 / 1000, h = 3 * l15;
  size_t at = AlignUp(sizeof(Hybrid), 32);
  size_t hist1_at[3] = {}, hist2_at[3] = {}, tail_at[3] = {}, translator_at[3] = {};
  for (uint32_t c = 0; c < shape.channels; ++c) {
    hist1_at[c] = at;
    hist2_at[c] = AlignUp(hist1_at[c] + h * sizeof(float), 32);
    tail_at[c] = AlignUp(hist2_at[c] + h * sizeof(float), 32);
    translator_at[c] = AlignUp(tail_at[c] + n * sizeof(float), 32);
    at = AlignUp(translator_at[c] + translator, 32);
  }
  const size_t params_at = at;
  if (shape.params) at += kPlcParams * sizeof(float);
  if (size_out) *size_out = at;
  if (!memory) return CDSP_OK;
  auto* bytes = static_cast<uint8_t*>(memory);
  auto* s = new (memory) Hybrid{};
  s->count = shape.channels;
  s->band_step = shape.band_step;
  s->params = shape.params ? reinterpret_cast<float*>(bytes + params_at) : nullptr;
  s->block_rate = r / 50;
  s->n = static_cast<int32_t>(n);
  s->l15 = static_cast<int32_t>(l15);
  s->h = static_cast<int32_t>(h);
  s->w10 = static_cast<int32_t>(r * 10 / 1000);
  s->l5 = static_cast<int32_t>(r * 5 / 1000);
  s->d = static_cast<int32_t>(std::floor(r / 1000.0 * 0.25));
  for (uint32_t i = 0; i < shape.channels; ++i) {
    HybridChannel& c = s->channels[i];
    c.hist1 = reinterpret_cast<float*>(bytes + hist1_at[i]);
    c.hist2 = reinterpret_cast<float*>(bytes + hist2_at[i]);
    c.coeffs = c.hist2 + (h - n);
    c.tail = reinterpret_cast<float*>(bytes + tail_at[i]);
    c.translator = reinterpret_cast<pspace_translator*>(bytes + translator_at[i]);
    const pspace_translator_config tc{3, n, n};
    pspace_translator_create(c.translator, nullptr, &tc);
  }
  plc_hybrid_ops.reset(s);
  return CDSP_OK;
}

int plc_hybrid_new(void** out, const void* config) { return plc_kind_new(out, plc_hybrid_layout, config); }

void plc_hybrid_delete(void** instance) { plc_kind_delete(instance); }

void plc_hybrid_release(void* instance) {
  auto* s = static_cast<Hybrid*>(instance);
  if (s->params) std::memset(s->params, 0, kPlcParams * sizeof(float));
}

// Drops the oldest n samples and appends the new frame. Noise frames are added too, repeated ones
// are not, so the period being repeated stays in place.
void HistoryUpdate(const Hybrid& s, HybridChannel& c, const float* y) {
  std::memmove(c.hist1, c.hist1 + s.n, static_cast<size_t>(s.h - s.n) * sizeof(float));
  std::memcpy(c.hist1 + (s.h - s.n), y, static_cast<size_t>(s.n) * sizeof(float));
}

const float* Window(const HybridChannel& c) { return c.translator->format->window; }

// Returns the best start s of the candidates and its score.
struct Best {
  int32_t s;
  double num, den;
};

// The score is c * |c| / e, which keeps the sign so that an inverted match loses.
// Cross-multiplying avoids the division and is valid because the floor keeps the energies
// positive. On a tie the earlier candidate stays.
void Consider(Best& best, int32_t s, double c, double e, bool first) {
  const double num = std::fabs(c) * c;
  const double den = std::max(e, static_cast<double>(kEnergyFloor));
  if (first || best.den * num > den * best.num) best = {s, num, den};
}

// Matches the last 10 ms of hist1 against earlier stretches; start s means lag l15 - s, so at
// 16000 the coarse starts 0 to 160 give lags 240 to 80. Must run while `coeffs` still holds the
// spectrum, since the budget may depend on it.
void PitchSearch(const Hybrid& s, HybridChannel& c) {
  const float* target = c.hist1 + (s.h - s.w10);
  const float* x = target - s.l15;  // the region of candidates
  const int32_t top = s.l15 - s.l5;
  Best coarse{0, 0, 1};
  for (int32_t at = 0; at < top + 1; at += s.d) {
    double cc = 0, e = 0;
    for (int32_t b = 0; b < s.w10; b += s.d) {
      cc += static_cast<double>(x[at + b]) * target[b];
      e += static_cast<double>(x[at + b]) * x[at + b];
    }
    Consider(coarse, at, cc, e, at == 0);
  }
  Best fine{0, 0, 1};
  // Covers the starts around the coarse winner that the first pass skipped: winner 40 with d 4
  // gives 37 to 43.
  const int32_t from = std::max(coarse.s + 1 - s.d, 0);
  const int32_t to = std::min(coarse.s + s.d - 1, top + 1);
  for (int32_t at = from; at <= to; ++at) {
    Consider(fine, at, vec_dot(x + at, target, static_cast<uint32_t>(s.w10)),
             vec_dot(x + at, x + at, static_cast<uint32_t>(s.w10)), at == from);
  }
  c.lag = s.l15 - fine.s;
  // Compares num / den with 4 and 1 without dividing. The score grows with the signal's energy, so
  // a louder signal reaches four frames more easily.
  if (fine.num > 4 * fine.den) {
    c.budget = 4;
  } else if (fine.num > fine.den) {
    c.budget = 3;
  } else {
    // For a weak match the spectrum decides: four frames if coefficients 80 to 159 sum to more
    // than 1.3 times those from 0 to 79.
    double low = 0, high = 0;
    for (int i = 0; i < 80; ++i) {
      low += std::fabs(c.coeffs[i]);
      high += std::fabs(c.coeffs[80 + i]);
    }
    c.budget = high > 1.3 * low ? 4 : 3;
  }
}

// Moves the lag by up to 10 samples so that the period's first sample follows smoothly on the last
// one, `a`. A start qualifies when the slope leading up to it agrees with the final slope and `a`
// lies on the same side of it as its own predecessor; the nearest in value wins. Shifts beyond 3
// are tried only if none within 3 qualifies. Lag 100 and winner 2 give 98.
void RefineLag(const Hybrid& s, HybridChannel& c) {
  const float* x = c.hist1;
  const int32_t h = s.h;
  const float a = x[h - 1];
  const float d = a - x[h - 2];
  bool found = false;
  int32_t winner = 0;
  float closest = 0;
  auto consider = [&](int32_t k) {
    const int32_t at = h - c.lag + k;
    if (at - 2 < 0 || at >= h) return;
    const float e = x[at], f = x[at - 1], g = x[at - 2];
    const bool slope = (f - g) * d > 0 || d == f - g;
    const bool side = (f - e) * (a - e) > 0 || (a - e) == (f - e);
    if (!slope || !side) return;
    if (!found || std::fabs(a - e) < closest) {
      found = true;
      winner = k;
      closest = std::fabs(a - e);
    }
  };
  for (int32_t k = -3; k <= 3; ++k) consider(k);
  if (!found) {
    for (int32_t k = -10; k <= -4; ++k) consider(k);
    for (int32_t k = 4; k <= 10; ++k) consider(k);
  }
  if (found) c.lag -= winner;
}

// Lets the period loop without a step: its last quarter is bent towards the samples just before
// the period, and its final sample becomes the one preceding the period's start. For lag 100 the
// weights run from 1/25 to 24/25, then comes the exact copy.
void SmoothLoop(const Hybrid& s, float* x, int32_t lag) {
  const int32_t f = lag / 4;
  const int32_t h = s.h;
  for (int32_t i = 0; i < f - 1; ++i) {
    x[h - f + i] += (x[h - lag - f + i] - x[h - f + i]) * static_cast<float>(i + 1) / static_cast<float>(f);
  }
  x[h - 1] = x[h - lag - 1];
}

void FadeOut(HybridChannel& c, float* y, int32_t from, int32_t n) {
  for (int32_t i = from; i < n; ++i) {
    y[i] *= c.gain;
    c.gain = std::max(c.gain - c.gain_step, 0.0f);
  }
}

void RepeatFirst(const Hybrid& s, HybridChannel& c, float* y) {
  c.frames = 0;
  c.gain = 1.0f;
  // The fade starts in the middle of this frame and reaches zero as the budget ends: a budget of 3
  // leaves 2.5 frames, or 800 samples at 16000. PitchSearch must have set the budget, and Lost
  // must not have lowered it yet.
  c.gain_step = 1.0f / static_cast<float>(((2 * c.budget - 1) * s.n) / 2);
  SmoothLoop(s, c.hist1, c.lag);
  SmoothLoop(s, c.hist2, c.lag);
  const float* period = c.hist1 + (s.h - c.lag);
  int32_t t = 0;
  for (int32_t i = 0; i < s.n; ++i) {
    y[i] = period[t];
    if (++t == c.lag) t = 0;
  }
  c.phase = t;
  FadeOut(c, y, s.n / 2, s.n);
  ++c.frames;
}

// Fades from one history's period to the other's over the frame. The roles swap from frame to
// frame, so a frame starts in the history where the previous one ended. The phase advances by n
// modulo the lag, which keeps the period unbroken.
void RepeatNext(const Hybrid& s, HybridChannel& c, float* y) {
  const float* a_src = (c.frames % 2 == 1 ? c.hist1 : c.hist2) + (s.h - c.lag);
  const float* b_src = (c.frames % 2 == 1 ? c.hist2 : c.hist1) + (s.h - c.lag);
  const int32_t n = s.n;
  const int32_t e = std::min(c.phase, n - 1);
  int32_t t = e % c.lag;
  const int32_t fo = static_cast<int32_t>(std::floor(n * kOverlapFraction));
  const float u0 = 1.0f / static_cast<float>(n), v0 = 1.0f / static_cast<float>(n - e);
  float u = u0, v = v0;
  int32_t out = 0;
  // The first n - e samples also take in the stored tail, its weight v rising to 1 at j = n - 1.
  // If e is above the overlap mark (19 samples at 16000) the tail displaces `a`, else it is added
  // to it.
  for (int32_t j = e; j <= n - 2; ++j) {
    const float a = a_src[t];
    const float m = fo < e ? a + (c.tail[j] - a) * v : c.tail[j] * v + a;
    y[out++] = m + (b_src[t] - m) * u;
    u += u0;
    v += v0;
    if (++t == c.lag) t = 0;
  }
  {
    const float m = fo < e ? c.tail[n - 1] : c.tail[n - 1] + a_src[t];
    y[out++] = m + (b_src[t] - m) * u;
    u += u0;
  }
  // The remaining e samples come from the second history alone, still under the rising u. Here t
  // moves first because the step above did not advance it.
  for (int32_t i = 0; i < e; ++i) {
    if (++t == c.lag) t = 0;
    y[out++] = b_src[t] * u;
    u += u0;
  }
  c.phase = (t + 1) % c.lag;
  FadeOut(c, y, 0, n);
  ++c.frames;
}

void Received(const Hybrid& s, HybridChannel& c, cdsp_scratch* scratch, const float* x, float* y) {
  float z[kMaxFrame];
  const bool was_pitch = c.state == kPitch;
  // Must come before `coeffs` is written, which overwrites the end of hist2 that this repetition
  // still reads.
  if (was_pitch) RepeatNext(s, c, z);
  vec_scale(c.coeffs, x, kCoefficientScale, static_cast<uint32_t>(s.n));
  plc_synthesise(c.translator, scratch, x, 1.0f, nullptr, y);
  if (was_pitch) {
    const float* w = Window(c);
    // The translator was cleared when the repetition began and holds no overlap, so the
    // repetition, faded out by the window, takes its place.
    for (int32_t i = 0; i < s.n; ++i) y[i] += z[i] * w[s.n + i] * w[s.n + i];
    c.state = kResumed;
  } else {
    c.state = c.state == kSilent ? kResumed : kNormal;
  }
  c.budget = -1;
  c.waiting = 0;
  HistoryUpdate(s, c, y);
}

// Picks noise, repetition, flush or silence for one lost frame. A long loss runs noise, noise,
// flush, silence, or with a repetition budget of 3, three repeated frames and then silence. A
// non-zero `extra` during noise switches to repetition if budget is left.
void Lost(const Hybrid& s, HybridChannel& c, cdsp_scratch* scratch, uint32_t extra, float* y) {
  bool noise = false;
  if (c.state == kResumed) {
    c.budget = 2;
    noise = true;
  } else if (c.state == kNormal) {
    c.budget = 2;
    const int32_t half = s.w10 / 2;
    const float* last = c.hist1 + (s.h - half);
    noise = extra == 0 || vec_dot(last, last, static_cast<uint32_t>(half)) <= kQuietMeanSquare * half;
  } else if (c.state == kNoise) {
    noise = extra == 0 && c.budget > 0;
  }
  if (noise) {
    // Scaled in place, so the decay builds up from one noise frame to the next.
    vec_scale(c.coeffs, c.coeffs, kNoiseDecay, static_cast<uint32_t>(s.n));
    plc_synthesise(c.translator, scratch, c.coeffs, 1.0f, &c.seed, y);
    --c.budget;
    c.state = kNoise;
    HistoryUpdate(s, c, y);
    return;
  }
  if (c.budget < 1) {
    // After noise the translator still holds an overlap, which a zero spectrum brings out. A
    // repetition has left it cleared, so plain zeros will do.
    if (c.state == kNoise) {
      plc_synthesise(c.translator, scratch, nullptr, 1.0f, nullptr, y);
      c.state = kFlushed;
    } else {
      std::memset(y, 0, static_cast<size_t>(s.n) * sizeof(float));
      c.state = kSilent;
    }
    return;
  }
  const bool entry = c.state != kPitch;
  if (entry) {
    // The order matters: the pending overlap goes into `tail` first, the search then reads the
    // spectrum, and only afterwards may the end of hist2 be overwritten.
    plc_synthesise(c.translator, scratch, nullptr, 1.0f, nullptr, c.tail);
    PitchSearch(s, c);
    RefineLag(s, c);
    std::memcpy(c.hist2, c.hist1, static_cast<size_t>(s.h - s.n) * sizeof(float));
    float last[kMaxFrame];
    // Builds a second version of the latest frame, from the spectrum with random signs and the
    // faded end of hist1, for the later frames to alternate with. Clearing the translator keeps
    // this synthesis out of the next received frame.
    plc_synthesise(c.translator, scratch, c.coeffs, 1.0f, &c.seed, last);
    pspace_translator_clear(c.translator);
    const float* w = Window(c);
    float* end = c.hist2 + (s.h - s.n);
    const float* end1 = c.hist1 + (s.h - s.n);
    for (int32_t i = 0; i < s.n; ++i) end[i] = last[i] + w[s.n + i] * end1[i];
    RepeatFirst(s, c, y);
    for (int32_t i = 0; i < s.n; ++i) y[i] = y[i] * w[i] * w[i] + c.tail[i];
  } else {
    RepeatNext(s, c, y);
  }
  --c.budget;
  c.state = kPitch;
}

void plc_hybrid_process(void* instance, cdsp_scratch* scratch, const plc_frame* decoded, const plc_frame* output,
                        const uint32_t* extra) {
  auto* s = static_cast<Hybrid*>(instance);
  const bool received = decoded && decoded->planes[0];
  if (received && s->band_step) plc_band_step(decoded, s->block_rate);
  for (uint32_t i = s->count; i-- > 0;) {
    if (received) {
      Received(*s, s->channels[i], scratch, decoded->planes[i], output->planes[i]);
    } else {
      Lost(*s, s->channels[i], scratch, extra ? *extra : 0, output->planes[i]);
    }
  }
  plc_carry_params(s->params, received ? decoded : nullptr, output);
}

// `coeffs` needs no copy of its own, as it lies within hist2. The lengths are not copied either,
// because the matching block rate stands for them.
int plc_hybrid_copy(void* instance, const void* source) {
  auto* to = static_cast<Hybrid*>(instance);
  const auto* from = static_cast<const Hybrid*>(source);
  if (to->block_rate != from->block_rate || to->count != from->count) return -1;
  to->band_step = from->band_step;
  if (to->params && from->params) std::memcpy(to->params, from->params, kPlcParams * sizeof(float));
  for (uint32_t i = 0; i < to->count; ++i) {
    HybridChannel& t = to->channels[i];
    const HybridChannel& f = from->channels[i];
    t.seed = f.seed;
    t.waiting = f.waiting;
    t.lag = f.lag;
    t.phase = f.phase;
    t.frames = f.frames;
    t.gain = f.gain;
    t.gain_step = f.gain_step;
    t.state = f.state;
    t.budget = f.budget;
    std::memcpy(t.hist1, f.hist1, static_cast<size_t>(from->h) * sizeof(float));
    std::memcpy(t.hist2, f.hist2, static_cast<size_t>(from->h) * sizeof(float));
    std::memcpy(t.tail, f.tail, static_cast<size_t>(from->n) * sizeof(float));
    if (pspace_translator_copy_state(t.translator, f.translator) != CDSP_OK) return -1;
  }
  return CDSP_OK;
}

void plc_hybrid_reset(void* instance) {
  auto* s = static_cast<Hybrid*>(instance);
  for (uint32_t i = 0; i < s->count; ++i) {
    HybridChannel& c = s->channels[i];
    c.lag = s->l15;
    c.seed = 1;
    // With a zero history, a loss in this state counts as quiet, so before the first frame it
    // becomes noise from a zero spectrum, which is silence.
    c.state = kNormal;
    c.budget = -1;
    c.waiting = 1;
    c.phase = 0;
    c.frames = 0;
    c.gain = 0;
    c.gain_step = 0;
    std::memset(c.hist1, 0, static_cast<size_t>(s->h) * sizeof(float));
    std::memset(c.hist2, 0, static_cast<size_t>(s->h) * sizeof(float));
    std::memset(c.tail, 0, static_cast<size_t>(s->n) * sizeof(float));
    pspace_translator_clear(c.translator);
  }
  if (s->params) std::memset(s->params, 0, kPlcParams * sizeof(float));
}

// Noise and repetition still report 0, as they produce a signal. One flushed, silent or waiting
// channel is enough for 1.
int plc_hybrid_query(const void* instance) {
  const auto* s = static_cast<const Hybrid*>(instance);
  for (uint32_t i = 0; i < s->count; ++i) {
    const HybridChannel& c = s->channels[i];
    if (c.state == kFlushed || c.state == kSilent || c.waiting) return 1;
  }
  return 0;
}

}  // namespace

const plc_kind_ops plc_hybrid_ops = {1,
                                     plc_hybrid_new,
                                     plc_hybrid_layout,
                                     plc_hybrid_delete,
                                     plc_hybrid_release,
                                     plc_hybrid_process,
                                     plc_hybrid_copy,
                                     plc_hybrid_reset,
                                     plc_hybrid_query};

plc_hybrid_status plc_hybrid_inspect(const void* instance) {
  // The cast is unchecked, so the instance must be of kind 1. Channels after the first are not
  // reported.
  const auto& c = static_cast<const Hybrid*>(instance)->channels[0];
  return {c.state, c.budget, c.lag};
}
