/*
 * Learns from packet lateness how many frames of depth cover the wanted quantile. The bins sit
 * behind the struct in one block, and reset gives them a starting curve. An update blends one
 * lateness into the curve and scans it for the new target, which in turn picks the forgetting
 * factor of the next update.
 */
#include "voice/engine/jopt.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "voice/engine/two_pass.h"

namespace {

constexpr float kCeiling = 0.999f;

void SetFactors(jopt* o, float attack_memory, float release_memory) {
  o->attack = 1.0f - 1.0f / attack_memory;
  o->release = 1.0f - 1.0f / release_memory;
  // A thousandth of the gap to the ceiling, so a factor climbs there in about 1000 updates: a
  // memory of 100 gives 0.99 and a step of 0.000009.
  o->attack_step = (kCeiling - o->attack) * (1.0f - kCeiling);
  o->release_step = (kCeiling - o->release) * (1.0f - kCeiling);
}

}  // namespace

int jopt_create(void* memory, size_t* size, const jopt_config* config) {
  const uint32_t bin_count = config->last_bin + 1;
  if (config->frame_ms == 0 || uint64_t{bin_count} * config->frame_ms < config->range_ms) return -1;
  const size_t bins_at = (sizeof(jopt) + 7) & ~size_t{7};
  if (size) *size = bins_at + sizeof(float) * bin_count;
  if (!memory) return 0;
  auto* o = new (memory) jopt{};
  o->bins = reinterpret_cast<float*>(static_cast<uint8_t*>(memory) + bins_at);
  o->bin_count = bin_count;
  o->frame_ms = config->frame_ms;
  o->per_frame_ms = 1.0f / float(config->frame_ms);
  o->ceiling = kCeiling;
  o->quantile = 1.0f - config->quantile_complement;
  // At least one frame, because range - 1 serves as an index.
  o->range = std::max(1u, config->range_ms / config->frame_ms);
  o->initial = config->initial_ms / config->frame_ms;
  SetFactors(o, config->attack_memory, config->release_memory);
  jopt_reset(o);
  return 0;
}

int jopt_new(jopt** out, const jopt_config* config) { return two_pass_create(out, jopt_create, config); }

void jopt_free(jopt** optimiser) { two_pass_destroy(optimiser); }

// Starts the curve at 0.5, 0.75, 0.875 and so on; the forgetting factors stay as they have grown.
void jopt_reset(jopt* o) {
  o->target = o->initial;
  float tail = 0.5f;
  for (uint32_t i = 0; i < o->bin_count; ++i) {
    o->bins[i] = 1.0f - tail;
    tail *= 0.5f;
  }
}

void jopt_update(jopt* o, uint32_t lateness_us) {
  // Single precision, as the frame count is defined: 20 ms x (1/20) must give exactly 1.
  const float ms = std::ceil(float(lateness_us) * 0.001f);
  // 21 ms in 20 ms frames gives 1.05, so k is 2; anything beyond the range counts in its last
  // frame.
  const uint32_t k = std::min<uint32_t>(uint32_t(std::ceil(ms * o->per_frame_ms)), o->range - 1);
  o->attack = std::min(o->ceiling, o->attack + o->attack_step);
  o->release = std::min(o->ceiling, o->release + o->release_step);
  const float e = k >= o->target ? o->attack : o->release;
  for (uint32_t i = 0; i < k; ++i) o->bins[i] *= e;
  // With e at 0.99 a bin of 0.5 becomes 0.505 here but 0.495 below k, so the curve still never
  // falls as lateness grows.
  for (uint32_t i = k; i < o->bin_count; ++i) o->bins[i] = 1.0f - e + e * o->bins[i];
  // Bins below k have just shrunk and cannot newly pass the quantile, so the scan may start at the
  // lower of k and the old target.
  o->target = jopt_quantile_from(o, std::min(k, o->target));
}

int jopt_set_tuning(jopt* o, float attack_memory, float release_memory, float quantile_complement,
                    uint32_t range_ms) {
  // Refused before anything changes; on success the learned bins are kept.
  if (uint64_t{o->bin_count} * o->frame_ms < range_ms) return -1;
  SetFactors(o, attack_memory, release_memory);
  o->quantile = 1.0f - quantile_complement;
  o->range = std::max(1u, range_ms / o->frame_ms);
  o->target = std::min(o->target, o->range - 1);
  return 0;
}

// The last index is returned untested when no earlier bin passes, so a result exists even if the
// quantile is not reached.
uint32_t jopt_quantile_from(const jopt* o, uint32_t index) {
  const uint32_t last = std::min(o->range, o->bin_count) - 1;
  for (uint32_t i = index; i < last; ++i)
    if (o->bins[i] > o->quantile) return i;
  return last;
}
