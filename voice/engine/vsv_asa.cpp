/*
 * Levels flow through three tiers of evidence: a block is accumulated into the candidate, the
 * candidate is merged into the temporary object, and the temporary object is written into the
 * tracked objects once it holds enough evidence. Creation lays the state and its arrays out in one
 * caller-supplied block of memory and picks a mono or spatial operation table, through which the
 * shared code then inits, compares and merges objects. Processing smooths power on every block,
 * returns early in silence and during the run-in, and otherwise accumulates, matches, merges close
 * objects and finally renews the published voice level. That order matters, because each stage
 * reads what the one before has just written.
 */
#include "voice/engine/vsv_asa.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"

namespace {

// class, rate, spatial, preset, groups, max objects, candidate minimum, switch evidence, count
// cap, run-in, window length, first and last rank, then the four figures below, the weight caps
// (level, spectrum, SNR, direction, spread), direction smoothing, window mean factor,
// probability per block, attack pair, decay.
// The stored rows hold the candidate reset weight, the preset variance and the mono validity
// and distance thresholds as integers (20 or 10 blocks, 144 dB^2, 288 dB^2, 24 dB); read as
// float bits they would be denormals, so a mono candidate would be valid only while its
// levels were bit-identical and the followed voice level would never renew for real voice.
// They are kept here as the numbers they count.
#define ASA_MONO(cls, rate, a, b, c)                                                                         \
  {                                                                                                          \
    cls, rate, 0, 1, 1, 2, a, 10u * (a), 3000u * (a), a, 10u * (a), a, 5u * (a)-1, float(a), 144.0f, 288.0f, \
        24.0f, 5.0f * (a), 75.0f * (a), 5.0f * (a), 0.0f, 0.0f, 0.0f, 0.25f / (a), b, 1.0f - (c), c,         \
        (a) == 20 ? 0.857696f : 0.735642f                                                                    \
  }
// Same field order as the mono rows, but the validity and distance figures are now spread and
// angle: 0.279253 rad is 16 degrees. The attack and decay factors of the slower rate are the
// squares of those of the faster one (0.857696 squared is 0.735642), so smoothing runs at the same
// speed in real time.
#define ASA_SPATIAL(rate, a, ev, prob, smooth, c)                                                          \
  {                                                                                                        \
    2, rate, 1, 0, 2, 10, a, ev, 3000u * (a), a, 10u * (a), a, 5u * (a)-1, float(a), 144.0f, 0.038991f,    \
        0.279253f, 5.0f * (a), 75.0f * (a), 5.0f * (a), 5.0f * (a), 5.0f * (a), smooth, 0.25f / (a), prob, \
        1.0f - (c), c, (a) == 20 ? 0.857696f : 0.735642f                                                   \
  }

// In each row the switch evidence times the probability per block is about 1 (200 * 0.005, 15 *
// 0.0666667), so an object's probability saturates just as its evidence reaches the switching
// limit. Keep the two in step when changing either.
const vsv_asa_params kRows[] = {
    ASA_MONO(0, 100.0f, 20u, 0.005f, 0.606531f),
    ASA_MONO(0, 50.0f, 10u, 0.01f, 0.367879f),
    ASA_MONO(1, 100.0f, 20u, 0.005f, 0.606531f),
    ASA_MONO(1, 50.0f, 10u, 0.01f, 0.367879f),
    ASA_SPATIAL(100.0f, 20u, 15u, 0.0666667f, 0.02f, 0.606531f),
    ASA_SPATIAL(50.0f, 10u, 8u, 0.125f, 0.04f, 0.367879f),
};
#undef ASA_MONO
#undef ASA_SPATIAL

// The mono rows' preset spacing: the far talker sits this far below the configured level.
constexpr float kFarOffset = 17.0f;

// The near-zero weight marks the seed mean as a starting value rather than as evidence. A null
// mean seeds zeros, and items beyond n stay cleared.
void StatsInit(vsv_asa_stats* st, uint32_t n, const float* mean, float cap) {
  std::memset(st, 0, sizeof(*st));
  for (uint32_t i = 0; i < n; ++i) {
    st->mean[i] = mean ? mean[i] : 0.0f;
    st->weight[i] = 1e-10f;
  }
  st->cap = cap;
}

// Wraps the record's own arrays in a tracker set, so the update works in place and the object
// stays free of pointers. Both items get the same weight; a null v means no incoming variance.
void StatsUpdate(vsv_asa_stats* st, uint32_t n, const float* x, const float* v, float weight) {
  const float a[kAsaMaxGroups] = {weight, weight};
  FeatureTrackerSet set{n, st->mean, st->var, st->weight, st->cap > 0 ? st->cap : 0.0f};
  feature_trackers_update(&set, x, v, a);
}

float Clamp01(float x) {
  return std::min(std::max(x, 0.0f), 1.0f);
}

// Mono operations.

void MonoInit(const vsv_asa_state* s, vsv_asa_object* obj, const float* levels, const float* places,
              int per_group) {
  // The object is cleared before the seeds are read, so levels and places must not point into obj.
  // With per_group 0 only levels[0] is read, which lets callers pass the address of a single
  // float, and places is ignored.
  const vsv_asa_params& p = *s->params;
  std::memset(obj, 0, sizeof(*obj));
  float seed[kAsaMaxGroups];
  for (uint32_t k = 0; k < s->groups; ++k) {
    seed[k] = per_group ? levels[k] : levels[0];
    obj->position[k] = per_group ? places[k] : levels[0];
  }
  StatsInit(&obj->level_stats, s->groups, seed, p.level_cap);
  StatsInit(&obj->snr_stats, s->groups, nullptr, p.snr_cap);
  obj->place[0] = seed[0];
}

// Compares group 0 only, as the level axis has one dimension.
float MonoDistance(const vsv_asa_object* a, const vsv_asa_object* b) {
  return std::fabs(a->place[0] - b->place[0]);
}

// Steadiness is judged by the level variance: 288 dB^2 allows a standard deviation of about 17 dB.
// A freshly initialised object has variance 0 and so is valid.
int MonoValid(const vsv_asa_object* obj, float threshold) {
  return threshold > obj->level_stats.var[0];
}

// Levels and SNRs are averaged by weight, but the position is simply replaced by the latest one.
// The place is refreshed last because it mirrors the mean just updated.
void MonoAccumulate(const vsv_asa_state* s, vsv_asa_object* obj, const vsv_asa_sample* x) {
  const vsv_asa_params& p = *s->params;
  StatsUpdate(&obj->level_stats, s->groups, x->levels, x->level_vars, x->weight);
  StatsUpdate(&obj->snr_stats, s->groups, x->snrs, x->snr_vars, x->weight);
  for (uint32_t k = 0; k < s->groups; ++k) obj->position[k] = x->positions[k];
  // The sum is formed in 64 bits so that it cannot wrap before the cap is applied.
  obj->count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{obj->count} + x->add_count, p.count_cap));
  obj->probability = Clamp01(static_cast<float>(obj->count) * p.probability_per_block);
  obj->total += x->add_total;
  obj->place[0] = obj->level_stats.mean[0];
}

// Presents a whole object as one sample. The pointers refer into src, so the sample is good only
// while src exists and is unchanged. The level weight stands in for the weight of all the
// statistics.
vsv_asa_sample MergeSample(const vsv_asa_object* src) {
  vsv_asa_sample x{};
  x.add_count = src->count;
  x.positions = src->position;
  x.levels = src->level_stats.mean;
  x.level_vars = src->level_stats.var;
  x.snrs = src->snr_stats.mean;
  x.snr_vars = src->snr_stats.var;
  x.direction[0] = src->direction_stats.mean[0];
  x.direction[1] = src->direction_stats.mean[1];
  x.spread_in = src->spread_stats.mean[0];
  x.add_total = src->total;
  x.weight = src->level_stats.weight[0];
  return x;
}

void Copy(vsv_asa_object* dst, const vsv_asa_object* src) {
  if (dst != src) std::memcpy(dst, src, sizeof(*dst));
}

// Spatial operations.

void SpatialInit(const vsv_asa_state* s, vsv_asa_object* obj, const float* levels, const float* places,
                 int per_group) {
  // The mono part leaves a level in place[0], which means nothing on the sphere. The zero vector
  // that replaces it lies a quarter turn from every direction, beyond the 16 degree threshold, so
  // an object without a direction matches nothing.
  const vsv_asa_params& p = *s->params;
  MonoInit(s, obj, levels, places, per_group);
  StatsInit(&obj->direction_stats, 2, nullptr, p.direction_cap);
  StatsInit(&obj->spread_stats, 1, nullptr, p.spread_cap);
  obj->place[0] = obj->place[1] = obj->place[2] = 0.0f;
}

// The angle in radians between two unit vectors. Rounding can push the dot product just past 1,
// where acos would return NaN, hence the clamp.
float SpatialDistance(const vsv_asa_object* a, const vsv_asa_object* b) {
  const float dot = a->place[0] * b->place[0] + a->place[1] * b->place[1] + a->place[2] * b->place[2];
  return std::acos(std::min(std::max(dot, -1.0f), 1.0f));
}

// Here a smaller confidence figure is better: it holds the directional spread.
int SpatialValid(const vsv_asa_object* obj, float threshold) {
  return threshold > obj->confidence;
}

// The mono step must run first: it updates the count used below and writes a level into place[0],
// which the sphere point then overwrites. The spread is one minus the length of the mean vector: a
// length of 0.98 gives 0.02 and is valid against 0.038991, while 0.9 gives 0.1 and is not.
void SpatialAccumulate(const vsv_asa_state* s, vsv_asa_object* obj, const vsv_asa_sample* x) {
  MonoAccumulate(s, obj, x);
  StatsUpdate(&obj->direction_stats, 2, x->direction, nullptr, x->weight);
  const float mx = obj->direction_stats.mean[0], my = obj->direction_stats.mean[1];
  obj->spread = 1.0f - std::sqrt(mx * mx + my * my);
  const float a = std::atan2(my, mx);
  vsv_asa_inverse_stereographic(std::cos(a), std::sin(a), obj->place);
  // A single observation has no meaningful spread yet, so it gets a fixed 0.01, which passes the
  // validity test.
  obj->confidence = obj->count > 1 ? obj->spread : 0.01f;
  StatsUpdate(&obj->spread_stats, 1, &x->spread_in, nullptr, x->weight);
}

// Goes through the operation table so that one function serves both variants.
void Merge(const vsv_asa_state* s, vsv_asa_object* dst, const vsv_asa_object* src) {
  const vsv_asa_sample x = MergeSample(src);
  s->ops->accumulate(s, dst, &x);
}

const vsv_asa_ops kMonoOps = {MonoInit, MonoDistance, MonoValid, MonoAccumulate, Merge, Copy};
const vsv_asa_ops kSpatialOps = {SpatialInit, SpatialDistance, SpatialValid, SpatialAccumulate, Merge, Copy};

size_t Align16(size_t n) {
  return (n + 15) & ~size_t{15};
}

// Byte offsets from the start of the state's memory, each a multiple of 16; the base itself must
// be suitably aligned by the caller.
struct Layout {
  size_t objects, spectrum_mean, spectrum_weight, window, ages, total;
};

// Both creation passes use this one calculation, so the reported size and the later pointers
// agree. A new array needs its step here and its pointer set in the create function.
Layout LayoutFor(const vsv_asa_params& p, uint32_t bands) {
  Layout l{};
  size_t at = Align16(sizeof(vsv_asa_state));
  l.objects = at;
  at += Align16(sizeof(vsv_asa_object) * p.max_objects);
  l.spectrum_mean = at;
  at += Align16(sizeof(float) * bands);
  l.spectrum_weight = at;
  at += Align16(sizeof(float) * bands);
  l.window = at;
  at += Align16(sizeof(float) * p.groups * p.window_length);
  l.ages = at;
  at += Align16(sizeof(uint32_t) * p.groups * p.window_length);
  l.total = at;
  return l;
}

// Seeds a tracked object as a preset: one accumulation at the level with the preset variance.
void Seed(vsv_asa_state* s, vsv_asa_object* obj, float level) {
  const float levels[kAsaMaxGroups] = {level, level};
  const float vars[kAsaMaxGroups] = {s->params->preset_variance, s->params->preset_variance};
  const float zeros[kAsaMaxGroups] = {0, 0};
  s->ops->init(s, obj, levels, levels, 0);
  vsv_asa_sample x{};
  x.add_count = 1;
  x.positions = levels;
  x.levels = levels;
  x.level_vars = vars;
  x.snrs = zeros;
  x.weight = 1.0f;
  s->ops->accumulate(s, obj, &x);
}

// Re-initialises an object from its own level means and positions.
void Restart(const vsv_asa_state* s, vsv_asa_object* obj) {
  // The seeds are copied out first because init clears the object before reading them. Count,
  // total, in_use and the merged figures all return to 0; only level and position survive.
  float levels[kAsaMaxGroups], places[kAsaMaxGroups];
  std::memcpy(levels, obj->level_stats.mean, sizeof(levels));
  std::memcpy(places, obj->position, sizeof(places));
  s->ops->init(s, obj, levels, places, 1);
}

// Unlike a plain restart, the carried level keeps a real weight (20 or 10 blocks), so the first
// blocks of the next voice spell shift it gradually. SNR and direction start with almost none.
void RestartCandidate(const vsv_asa_state* s, vsv_asa_object* cand) {
  Restart(s, cand);
  for (uint32_t k = 0; k < s->groups; ++k) cand->level_stats.weight[k] = s->params->reset_weight;
}

// The temporary object starts again from the candidate's figures; the candidate's evidence
// so far is then merged in whole.
void RestartTemporaryFromCandidate(vsv_asa_state* s) {
  // This also clears in_use, so a caller that wants the temporary object marked must set it
  // afterwards.
  s->ops->init(s, &s->temporary, s->candidate.level_stats.mean, s->candidate.position, 1);
  s->candidate.merged_count = 0;
  s->candidate.merged_total = 0;
}

// The candidate is merged into the temporary object every block; only the evidence it gained
// since the last merge is added, or the same blocks would be counted again each block.
void MergeCandidateIntoTemporary(vsv_asa_state* s) {
  // With a count of 50 of which 47 were merged before, 3 are added. A count below the merged
  // figure means the candidate restarted, and then all of it is new. Means and weight go in as
  // they stand; only count and total are differences.
  vsv_asa_object& c = s->candidate;
  vsv_asa_sample x = MergeSample(&c);
  x.add_count = c.count >= c.merged_count ? c.count - c.merged_count : c.count;
  x.add_total = c.total >= c.merged_total ? c.total - c.merged_total : c.total;
  s->ops->accumulate(s, &s->temporary, &x);
  c.merged_count = c.count;
  c.merged_total = c.total;
}

// Inserts value into the group's sorted window; the entry whose age ran out leaves.
void WindowPush(vsv_asa_state* s, uint32_t k, float value) {
  // The ages are a permutation of 0 to w - 1, so exactly one entry is 0 on each call. That entry
  // leaves, the others drop by one, and the new one takes w - 1, which restores the permutation.
  // Creation must set the ages up this way.
  const uint32_t w = s->params->window_length;
  float* v = s->window + size_t{k} * w;
  uint32_t* age = s->window_age + size_t{k} * w;
  uint32_t out = 0;
  for (uint32_t i = 0; i < w; ++i) {
    if (age[i] == 0)
      out = i;
    else
      --age[i];
  }
  // Close the gap, then open one at the sorted position.
  std::memmove(v + out, v + out + 1, sizeof(float) * (w - 1 - out));
  // Ages move exactly as the values do, so each stays with its level.
  std::memmove(age + out, age + out + 1, sizeof(uint32_t) * (w - 1 - out));
  // Only the first w - 1 entries are sorted data at this point. An equal value goes after those
  // already there.
  const uint32_t at = static_cast<uint32_t>(std::upper_bound(v, v + w - 1, value) - v);
  std::memmove(v + at + 1, v + at, sizeof(float) * (w - 1 - at));
  std::memmove(age + at + 1, age + at, sizeof(uint32_t) * (w - 1 - at));
  v[at] = value;
  age[at] = w - 1;
}

// Averages a band of ranks below the median, leaving out the quietest tenth and the louder half.
// For a window of 200 that is ranks 20 to 99, 80 entries times 0.0125, so a window full of -30
// gives -30. The factor must change with the ranks.
float WindowMean(const vsv_asa_state* s, uint32_t k) {
  const vsv_asa_params& p = *s->params;
  const float* v = s->window + size_t{k} * p.window_length;
  float sum = 0;
  for (uint32_t i = p.window_first_rank; i <= p.window_last_rank && i < p.window_length; ++i) sum += v[i];
  return p.window_mean_factor * sum;
}

// The tracked object nearest to obj within the distance threshold (ties keep the lower
// index), or -1; skip is left out.
int32_t NearestWithin(const vsv_asa_state* s, const vsv_asa_object* obj, int32_t skip) {
  int32_t best = -1;
  float best_d = 0;
  for (int32_t i = 0; i < s->num_objects; ++i) {
    if (i == skip) continue;
    const float d = s->ops->distance(obj, &s->objects[i]);
    if (d < s->distance_threshold && (best < 0 || d < best_d)) best = i, best_d = d;
  }
  return best;
}

// Has no distance limit, so the mono variant finds a match whenever any object exists.
int32_t Nearest(const vsv_asa_state* s, const vsv_asa_object* obj) {
  int32_t best = -1;
  float best_d = 0;
  for (int32_t i = 0; i < s->num_objects; ++i) {
    const float d = s->ops->distance(obj, &s->objects[i]);
    if (best < 0 || d < best_d) best = i, best_d = d;
  }
  return best;
}

// Handles a spatial candidate that is near no known object. The temporary object's in_use flag
// marks a new talker being gathered; the first such block sets it, and later blocks either promote
// that talker to an object or give up.
void MatchSpatialWithout(vsv_asa_state* s) {
  const vsv_asa_params& p = *s->params;
  vsv_asa_object& t = s->temporary;
  if (!t.in_use) {
    if (s->current >= 0) {
      vsv_asa_object& cur = s->objects[s->current];
      // The old talker's evidence is kept only if it is close to the current object, steady and
      // long enough; the restart below discards the rest.
      if (s->ops->distance(&t, &cur) < s->distance_threshold && s->ops->valid(&t, s->valid_threshold) &&
          t.count > p.switch_evidence)
        s->ops->merge(s, &cur, &t);
    }
    RestartTemporaryFromCandidate(s);
    t.in_use = 1;
    return;
  }
  if (!s->ops->valid(&t, s->valid_threshold)) {
    RestartTemporaryFromCandidate(s);
    t.in_use = 0;
  } else if (t.count > p.switch_evidence) {
    int32_t slot;
    // Slots from num_objects upwards hold freshly initialised objects, so an added one can be
    // merged into directly. When the table is full, the lowest count loses, ties going to the
    // lower index.
    if (s->num_objects < s->max_objects) {
      slot = s->num_objects++;
    } else {
      slot = 0;
      for (int32_t i = 1; i < s->num_objects; ++i)
        if (s->objects[i].count < s->objects[slot].count) slot = i;
      // The weakest object is replaced, not blended with the new talker.
      const float level = s->default_level;
      s->ops->init(s, &s->objects[slot], &level, &level, 0);
    }
    vsv_asa_object& obj = s->objects[slot];
    s->ops->merge(s, &obj, &t);
    // The direction and place from the merge stay, so the next block can match this object;
    // variance, count and spread start anew. The caller leaves current at -1 for this block.
    for (uint32_t k = 0; k < s->groups; ++k) obj.level_stats.var[k] = 0;
    obj.count = 0;
    obj.spread = 0;
    t.in_use = 0;
  } else if (t.total > 2 * p.switch_evidence) {
    // The talker was gathered for too long without enough evidence: with a limit of 15, the total
    // passed 30 while the count was still 15 or less.
    RestartTemporaryFromCandidate(s);
    t.in_use = 0;
  }
}

void Match(vsv_asa_state* s) {
  const vsv_asa_params& p = *s->params;
  vsv_asa_object& t = s->temporary;
  // A spatial candidate may match nothing, which means a new talker; a mono one goes to the nearer
  // of its presets however far off it is.
  const int32_t match = s->spatial ? NearestWithin(s, &s->candidate, -1) : Nearest(s, &s->candidate);
  if (s->spatial && match < 0) {
    MatchSpatialWithout(s);
  } else if (match == s->current || s->current < 0) {
    // Staying with the same object, or having none yet, needs no evidence: the match is taken at
    // once.
    t.in_use = 0;
  } else if (t.count > p.switch_evidence) {
    // A real switch. The temporary object describes the talker being left, so it is saved into
    // that object before it is reused.
    if (s->spatial) {
      if (s->ops->valid(&t, s->valid_threshold)) s->ops->merge(s, &s->objects[s->current], &t);
      Restart(s, &t);
    } else {
      // The write-back must come first, since the second copy overwrites the temporary object with
      // the newly matched one.
      s->ops->copy(&s->objects[s->current], &t);
      s->ops->copy(&t, &s->objects[match]);
    }
  } else if (!s->spatial) {
    // Too little was gathered to be worth saving, so the temporary object simply begins again from
    // the candidate.
    RestartTemporaryFromCandidate(s);
  }
  s->current = match;
  // Runs on every path, so the temporary object has the candidate's latest position, from which
  // the voice level is read.
  MergeCandidateIntoTemporary(s);
}

void MergeObjects(vsv_asa_state* s) {
  if (s->current < 0) return;
  const int32_t near = NearestWithin(s, &s->objects[s->current], s->current);
  if (near < 0) return;
  if (!s->spatial) {
    // A local copy is needed because reseeding may overwrite the very slot the current object
    // occupies.
    vsv_asa_object copy;
    s->ops->copy(&copy, &s->objects[s->current]);
    const float far = s->default_level - s->far_offset;
    const float m = copy.level_stats.mean[0];
    if (s->num_objects < 2) return;
    // The mono slots have fixed roles: 0 near, 1 far. With a default of -30 the far preset is -47;
    // a mean of -35 is 5 from one and 12 from the other, so it goes to slot 0 and slot 1 is
    // reseeded. A tie goes to the far slot.
    if (std::fabs(m - s->default_level) < std::fabs(m - far)) {
      Seed(s, &s->objects[1], far);
      s->ops->copy(&s->objects[0], &copy);
    } else {
      Seed(s, &s->objects[0], s->default_level);
      s->ops->copy(&s->objects[1], &copy);
    }
    return;
  }
  // The absorbed slot is filled from the end to keep the table dense. With four objects, current 3
  // and near 1, object 3 absorbs 1, is copied to slot 1, current becomes 1 and slot 3 is
  // reinitialised for later use.
  s->ops->merge(s, &s->objects[s->current], &s->objects[near]);
  const int32_t last = s->num_objects - 1;
  if (near != last) s->ops->copy(&s->objects[near], &s->objects[last]);
  if (s->current == last) s->current = near;
  const float level = s->default_level;
  s->ops->init(s, &s->objects[last], &level, &level, 0);
  --s->num_objects;
  vsv_asa_object& t = s->temporary;
  if (s->ops->valid(&t, s->valid_threshold)) s->ops->merge(s, &s->objects[s->current], &t);
  Restart(s, &t);
  // Makes the run-in start over, so levels and matching pause for that many voice blocks after a
  // merge.
  s->voice_run = 0;
}

void SpatialTail(vsv_asa_state* s, const float reported[3], float height, float c, float sn) {
  const vsv_asa_params& p = *s->params;
  const float th = s->distance_threshold;
  vsv_asa_object a{}, b{};
  std::memcpy(a.place, reported, sizeof(a.place));
  const float phi = std::atan2(s->smooth_direction[1], s->smooth_direction[0]);
  b.place[0] = std::cos(phi), b.place[1] = std::sin(phi), b.place[2] = 0;
  const float a1 = SpatialDistance(&a, &b);
  // Falls linearly from 1 at no deviation to 0 at twice the distance threshold: 16 degrees off
  // gives 0.5. Closeness drops to a lower value at once but recovers by only a fifth of the gap
  // per block.
  const float c1 = std::max(1.0f - std::min(0.5f * a1, th) / th, 0.0f);
  s->closeness = c1 < s->closeness ? c1 : s->closeness + 0.2f * (c1 - s->closeness);
  // inst_place still holds the previous block's direction here, so this angle is the jump between
  // blocks; it must be read before being overwritten below.
  std::memcpy(b.place, s->inst_place, sizeof(b.place));
  const float a2 = SpatialDistance(&b, &a);
  // Jumps up to the validity threshold cost nothing, and the penalty is full from three times
  // that. A jump of twice the threshold gives x of half the range and a target confidence of 0.5.
  const float x = std::min(std::max(a2, s->valid_threshold) - s->valid_threshold, s->valid_threshold2);
  s->direction_confidence = (1 - p.direction_smoothing) * s->direction_confidence +
                            p.direction_smoothing * (1 - x / s->valid_threshold2);
  std::memcpy(s->inst_place, reported, sizeof(s->inst_place));
  float rate, tx, ty;
  if (s->current < 0) {
    s->inst_probability = 0.99f * s->closeness;
    rate = 0.01f, tx = c, ty = sn;
  } else {
    s->inst_probability = s->closeness;
    vsv_asa_object_info(s, s->current, &tx, &ty);
    // Far from the smoothed direction it moves quickly, at 0.8. Nearby it slows as evidence grows:
    // at 0.125 per block, a count of 4 gives 0.405 and 8 or more gives 0.01.
    rate =
        a1 >= th
            ? 0.8f
            : 0.8f - 0.79f * std::min(static_cast<float>(s->temporary.count) * p.probability_per_block, 1.0f);
  }
  s->smooth_direction[0] += rate * (tx - s->smooth_direction[0]);
  s->smooth_direction[1] += rate * (ty - s->smooth_direction[1]);
  s->elevation += rate * (height - s->elevation);
  const float ang = std::atan2(s->smooth_direction[1], s->smooth_direction[0]);
  s->direction_cos = std::cos(ang);
  s->direction_sin = std::sin(ang);
  s->directivity = 1 - std::min(s->valid_threshold, s->temporary.spread) / s->valid_threshold;
  // Unity from a probability of 0.5 upwards, falling to about 0.295 at 0. It needs the probability
  // set earlier in this function.
  s->theta_gain = std::pow(10.0f, -0.75f * std::sqrt(0.5f - std::min(s->inst_probability, 0.5f)));
}

}  // namespace

// The result has unit length for any input. Points on the unit circle land on the equator (height
// 0), the origin maps to -1, and the divisor is at least 1.
void vsv_asa_inverse_stereographic(float x, float y, float out[3]) {
  const float d = x * x + y * y;
  out[0] = 2 * x / (d + 1);
  out[1] = 2 * y / (d + 1);
  out[2] = (d - 1) / (d + 1);
}

int32_t vsv_asa_class_for_profile(uint32_t profile) {
  switch (profile) {
    case 0:
    case 4:
    case 5:
      return 0;
    case 1:
    case 6:
      return 1;
    case 2:
    case 3:
      return 2;
    default:
      return 3;
  }
}

const vsv_asa_params* vsv_asa_find_params(int32_t asa_class, float block_rate) {
  // Exact comparison works because 100 and 50 are represented exactly; a rate such as 99.9 finds
  // no row.
  for (const vsv_asa_params& r : kRows)
    if (r.asa_class == asa_class && r.block_rate == block_rate) return &r;
  return nullptr;
}

int vsv_asa_create(void* memory, size_t* size_out, const vsv_asa_config* config) {
  return vsv_asa_create_with_params(memory, size_out, config,
                                    vsv_asa_find_params(config->asa_class, config->block_rate));
}

int vsv_asa_create_with_params(void* memory, size_t* size_out, const vsv_asa_config* config,
                               const vsv_asa_params* row) {
  // The per-group arrays have a fixed size, the presets write objects 0 and 1, and the window code
  // needs at least one entry. A failed lookup arrives here as null.
  if (!row || row->groups < 1 || static_cast<uint32_t>(row->groups) > kAsaMaxGroups || row->max_objects < 2 ||
      row->window_length == 0)
    return CDSP_ERR_UNSUPPORTED;
  const Layout l = LayoutFor(*row, config->num_bands);
  if (size_out) *size_out = l.total;
  if (!memory) return CDSP_OK;
  auto* base = static_cast<uint8_t*>(memory);
  auto* s = static_cast<vsv_asa_state*>(memory);
  std::memset(memory, 0, l.total);
  // Only the pointer is kept, so a row supplied by the caller must outlive the state.
  s->params = row;
  s->ops = row->spatial ? &kSpatialOps : &kMonoOps;
  s->spatial = row->spatial;
  s->preset = row->preset;
  s->groups = static_cast<uint32_t>(row->groups);
  s->num_bands = config->num_bands;
  s->max_objects = row->max_objects;
  // Zero would name the first object, so the cleared memory is not enough here.
  s->current = -1;
  s->far_offset = kFarOffset;
  s->valid_threshold = row->valid_threshold;
  s->valid_threshold2 = 2 * row->valid_threshold;
  s->distance_threshold = row->distance_threshold;
  s->default_level = config->default_level;
  s->elevation = 1.0f;
  s->theta_gain = 1.0f;
  s->objects = reinterpret_cast<vsv_asa_object*>(base + l.objects);
  s->window = reinterpret_cast<float*>(base + l.window);
  s->window_age = reinterpret_cast<uint32_t*>(base + l.ages);
  for (uint32_t k = 0; k < s->groups; ++k) {
    s->voice_level[k] = s->window_level[k] = config->default_level;
    s->smooth_power[k] = 1e-10f;
    // Staggered ages make the default entries leave one per push, as the window's age rule
    // requires.
    for (uint32_t i = 0; i < row->window_length; ++i) {
      s->window[k * row->window_length + i] = config->default_level;
      s->window_age[k * row->window_length + i] = i;
    }
  }
  const float spectrum_mean = -30.0f, spectrum_weight = 1.0f;
  feature_trackers_init(&s->voice_spectrum, config->num_bands,
                        reinterpret_cast<float*>(base + l.spectrum_mean), nullptr,
                        reinterpret_cast<float*>(base + l.spectrum_weight), &spectrum_mean, nullptr,
                        &spectrum_weight, row->spectrum_cap, 0);
  const float level = config->default_level;
  s->ops->init(s, &s->candidate, &level, &level, 0);
  s->ops->copy(&s->temporary, &s->candidate);
  const float tiny = 1e-10f;
  for (int32_t i = 0; i < s->max_objects; ++i) s->ops->init(s, &s->objects[i], &tiny, &tiny, 0);
  // Only preset rows start with known objects; otherwise the table is empty and talkers are added
  // as they are found.
  if (s->preset) {
    Seed(s, &s->objects[0], level);
    Seed(s, &s->objects[1], level - s->far_offset);
    s->num_objects = 2;
  } else {
    for (uint32_t k = 0; k < s->groups; ++k) s->objects[0].level_stats.mean[k] = level;
  }
  return CDSP_OK;
}

void vsv_asa_process(vsv_asa_state* s, const float* const* group_power, const float* const* group_noise,
                     const float* const* group_weights, const int32_t* activity_flags, float angle,
                     float radius, float spread_in, const float* voice_spectrum_db) {
  const vsv_asa_params& p = *s->params;
  const uint32_t G = s->groups, N = s->num_bands;
  float level[kAsaMaxGroups], noise[kAsaMaxGroups];
  for (uint32_t k = 0; k < G; ++k) {
    float P = 0, Q = 0;
    for (uint32_t i = 0; i < N; ++i) {
      P += group_power[k][i] * group_weights[k][i];
      Q += group_weights[k][i] * group_noise[k][i];
    }
    // The floor of 1e-10 limits silence to -100 dB and keeps the logarithm finite.
    level[k] = 10.0f * std::log10(std::max(P, 1e-10f));
    noise[k] = 10.0f * std::log10(std::max(Q, 1e-10f));
    const float Pp = std::max(P, 1e-10f);
    // Rises follow the attack pair, while falls are held back by the slower decay. At 100 blocks
    // per second, a smoothed power of 1 goes to about 2.18 on an input of 4, and to 0.858 rather
    // than 0.607 on near silence.
    s->smooth_power[k] =
        std::max(Pp * p.attack_new + p.attack_old * s->smooth_power[k], p.decay * s->smooth_power[k]);
    s->smooth_snr[k] = std::max(10.0f * std::log10(s->smooth_power[k] + 1e-10f) - 9.0f - noise[k], 0.0f);
  }
  const float c = std::cos(angle), sn = std::sin(angle);
  float reported[3] = {0, 0, 0};
  float height = 0;
  if (s->spatial) {
    vsv_asa_inverse_stereographic(c, sn, reported);
    const float d = (c * radius) * (c * radius) + (sn * radius) * (sn * radius);
    height = (d - 1) / (d + 1);
  }
  // The flags are ORed rather than added, so with flags of 0 or 1 a block counts once however many
  // are set. The result later serves as both count and weight.
  int32_t activity = 0;
  for (uint32_t i = 0; i < kAsaActivityFlags; ++i) activity |= activity_flags[i];
  s->activity = activity;

  vsv_asa_object& cand = s->candidate;
  vsv_asa_object& t = s->temporary;
  if (activity == 0) {
    // A run of 0 means the end of the voice spell was already handled, so the merge into the
    // current object below happens once per spell.
    if (s->voice_run == 0 || s->current < 0) {
      if (!t.in_use) {
        ++t.total;
      } else {
        Restart(s, &t);
        s->voice_run = 0;
      }
    } else {
      vsv_asa_object& cur = s->objects[s->current];
      if (s->ops->distance(&t, &cur) < s->distance_threshold && s->ops->valid(&t, s->valid_threshold) &&
          t.count > p.switch_evidence)
        s->ops->merge(s, &cur, &t);
      Restart(s, &t);
      s->voice_run = 0;
    }
    // The candidate starts afresh on each silent block but keeps its level. The published voice
    // level is left as it was.
    RestartCandidate(s, &cand);
    cand.merged_count = cand.merged_total = 0;
    for (uint32_t k = 0; k < G; ++k) s->group_active[k] = 0;
    return;
  }
  ++s->voice_run;
  // Until the run-in has passed, only the smoothed figures and the activity change, so short
  // bursts do not reach the objects.
  if (s->voice_run <= p.voice_run_in) return;

  for (uint32_t k = 0; k < G; ++k) {
    // The 9 dB added here carries through the candidate, the window and the voice level, and is
    // taken out again before the comparison with noise: a window level of -31 over noise at -60
    // gives an SNR of 20.
    level[k] += 9.0f;
    // Pushes the candidate's mean from before this block, as the accumulation comes later.
    WindowPush(s, k, cand.level_stats.mean[k]);
    s->window_level[k] = WindowMean(s, k);
    s->snr_raw[k] = s->window_level[k] - 9.0f - noise[k];
    s->snr[k] = std::max(s->snr_raw[k], 0.0f);
  }
  if (!s->spatial && activity_flags[0])
    feature_trackers_update(&s->voice_spectrum, voice_spectrum_db, nullptr, nullptr);

  vsv_asa_sample x{};
  x.add_count = static_cast<uint32_t>(activity);
  x.positions = s->window_level;
  x.levels = level;
  x.snrs = s->snr;
  // The direction counts by how sure the analyser is of it (one minus its spread): a steady
  // talker then leaves a mean vector near unit length and a diffuse or wandering one a short
  // vector, whose spread fails the validity test. The radius only places the height.
  const float sureness = 1.0f - std::min(std::max(spread_in, 0.0f), 1.0f);
  x.direction[0] = c * sureness;
  x.direction[1] = sn * sureness;
  x.spread_in = spread_in;
  x.add_total = 1;
  x.weight = static_cast<float>(activity);
  s->ops->accumulate(s, &cand, &x);
  if (!s->ops->valid(&cand, s->valid_threshold)) {
    // The total must be handed over before the restart clears it. It counts towards the temporary
    // object's limit on fruitless gathering.
    t.total += cand.total;
    RestartCandidate(s, &cand);
    cand.merged_count = cand.merged_total = 0;
  }

  if (s->spatial) {
    // A throwaway object that carries just a place, which is all the spatial distance reads.
    vsv_asa_object r{};
    std::memcpy(r.place, reported, sizeof(r.place));
    const int32_t near = NearestWithin(s, &r, -1);
    if (near >= 0) {
      vsv_asa_object_info(s, near, &s->out_direction[0], &s->out_direction[1]);
      s->out_spread = spread_in;
    } else {
      s->out_direction[0] = c, s->out_direction[1] = sn, s->out_spread = 0;
    }
  }

  if (cand.total > p.candidate_min_total) Match(s);
  MergeObjects(s);

  if (s->spatial)
    SpatialTail(s, reported, height, c, sn);
  else
    s->inst_probability = activity_flags[0] ? 1.0f : 0.0f;

  // With presets the level is renewed only while the near object is current and the temporary
  // object has passed the switch evidence, more than 200 blocks at the faster rate. A far talker
  // thus leaves the last voice level in place.
  const bool renew = s->spatial || !s->preset || (s->current == 0 && t.count > p.switch_evidence);
  for (uint32_t k = 0; k < G; ++k) {
    if (renew) s->voice_level[k] = t.position[k];
    s->group_active[k] = renew ? 1 : 0;
  }
}

// Accepts -1, the value for no current object. The vector is a mean and usually shorter than 1, so
// take its angle before using it as a cosine and sine.
void vsv_asa_object_info(const vsv_asa_state* s, int32_t index, float* a, float* b) {
  if (index >= 0 && index < s->num_objects) {
    *a = s->objects[index].direction_stats.mean[0];
    *b = s->objects[index].direction_stats.mean[1];
  } else {
    *a = 0, *b = 0;
  }
}
