/*
 * Chooses a parameter row and builds an echo canceller's state around it in memory the caller
 * provides. The rows are generated once, on first use, and stay shared and constant. Create looks
 * up the row, sizes seven arrays behind the state, copies the row's tuning into the kernel
 * constants and picks the kernel functions for the mode. Process then only forwards each block to
 * those functions, so it needs a state that create has filled.
 */
#include "voice/engine/vsv_aec2.h"

#include <cstring>
#include <vector>

#include "voice/engine/result.h"

namespace {

struct Rows {
  std::vector<uint32_t> tables[3];  // 16 throughout (160), 8 throughout (160), 8 then 4 (320)
  VsvAecParams rows[8];
};

// Rows come out in the order mode, rate, block duration: 2 * 2 * 2 = 8, which must match the size
// of rows.
const Rows& TheRows() {
  static const Rows t = [] {
    Rows t;
    t.tables[0].assign(160, 16);
    t.tables[1].assign(160, 8);
    t.tables[2].assign(320, 8);
    // Bins 160 to 319 get half the taps of the lower ones.
    for (size_t i = 160; i < 320; ++i) t.tables[2][i] = 4;
    int n = 0;
    for (uint32_t mode : {1u, 2u})
      for (uint32_t rate : {8000u, 16000u})
        for (uint32_t ms : {10u, 20u}) {
          const bool one = mode == 1, ten = ms == 10;
          VsvAecParams& r = t.rows[n++];
          r = {};
          r.mode = mode;
          r.sample_rate = rate;
          // 16000 / 1000 * 20 = 320 samples.
          r.block = rate / 1000 * ms;
          r.mics = r.refs = one ? 3 : 1;
          r.word5 = one ? 0.333333f : 1.0f;
          // Taps halve when the block doubles, so taps times duration stays the same: 16 * 10 = 8
          // * 20 in mode 1 and 80 * 10 = 40 * 20 in mode 2.
          r.taps = one ? (ten ? 16 : 8) : (ten ? 80 : 40);
          r.word7 = 0;
          r.group_size = one ? r.block : 6;
          r.a = one ? (ten ? 0.32968f : 0.550671f) : (ten ? 0.064493f : 0.124827f);
          r.guarded_adapt = one ? 1 : 0;
          r.guarded_reset = one ? 0 : 1;
          r.proportionate = 1;
          r.word13 = 0.0f;
          r.t = ten ? 0.630957f : 0.398107f;
          r.word15 = one ? 0.16f : 0.8f;
          r.mu = 0.35f;
          r.d = one ? 0.251189f : 0.707946f;
          r.e = one ? 0.125893f : 0.354813f;
          r.f = 0.251189f;
          r.divergence = 100.0f;
          r.word21 = 0;
          r.word22 = 0.354813f;
          r.h = one ? 0.1259f : 0.0631f;
          r.word24 = one ? 1 : 0;
          // Points into the vectors above, so they must be filled before this and not resized
          // later.
          r.tap_table = !one ? nullptr : ten ? t.tables[0].data() : rate == 8000 ? t.tables[1].data() : t.tables[2].data();
          const float scales[2][4] = {{1.6e-9f, 8e-10f, 1.6e-9f, 8e-10f}, {8e-9f, 4e-9f, 8e-9f, 4e-9f}};
          // The index puts the rate first, then the duration: mode 2 at 16000 Hz with 20 ms reads
          // scales[1][3] = 4e-9.
          r.noise_scale = scales[one ? 0 : 1][(rate == 16000 ? 2 : 0) + (ten ? 0 : 1)];
        }
    // Returning t moves the vectors or builds them in place, and either way their storage stays
    // put. A copy would leave tap_table pointing at freed memory.
    return t;
  }();
  return t;
}

size_t Align8(size_t n) { return (n + 7) & ~size_t{7}; }

}  // namespace

// Only results 1 and 2 lead to a row; with 0 or 3 the lookup gives null and vsv_aec2_create
// returns CDSP_ERR_UNSUPPORTED.
uint32_t vsv_aec_mode_for_tuning(uint32_t tuning) {
  switch (tuning) {
    case 1: case 2: case 10: return 0;
    case 4: case 5: case 7: return 1;
    case 9: return 2;
    default: return 3;
  }
}

// All three keys are needed: 160 samples is 20 ms at 8000 Hz but 10 ms at 16000 Hz. The result
// points into the static table and must not be freed.
const VsvAecParams* vsv_aec_params_find(uint32_t mode, uint32_t sample_rate, uint32_t block) {
  for (const VsvAecParams& r : TheRows().rows)
    if (r.mode == mode && r.sample_rate == sample_rate && r.block == block) return &r;
  return nullptr;
}

int vsv_aec2_create(void* memory, size_t* size_out, const VsvAec2Config* config) {
  if (config->sample_rate != 8000 && config->sample_rate != 16000) return CDSP_ERR_UNSUPPORTED;
  const VsvAecParams* row = vsv_aec_params_find(config->mode, config->sample_rate, config->block);
  if (!row || config->bins == 0 || config->bins > config->block) return CDSP_ERR_UNSUPPORTED;
  const uint32_t bins = config->bins;
  const uint32_t step = row->mode == 1 ? 10 : 6;
  // Rounds down: 160 bins in mode 2 give 26 groups of 6, which span 156 bins.
  const uint32_t groups = bins / step;
  // Memories in order: coefficients, powers, reference ring, counters, ring indices, taps per
  // group, smoothed reference powers.
  const size_t sizes[] = {
      static_cast<size_t>(row->refs) * bins * row->taps * row->mics * 16,
      static_cast<size_t>(bins) * row->mics * 12,
      static_cast<size_t>(row->taps - 1) * bins * row->refs * 8,
      static_cast<size_t>(bins) * row->mics * 8,
      groups * sizeof(uint32_t),
      groups * sizeof(uint32_t),
      bins * sizeof(float),
  };
  size_t offsets[7];
  // Offsets are multiples of 8 from the start, so memory itself must be aligned for VsvAec2.
  size_t at = Align8(sizeof(VsvAec2));
  for (int i = 0; i < 7; ++i) {
    offsets[i] = at;
    at = Align8(at + sizes[i]);
  }
  if (size_out) *size_out = at;
  if (!memory) return CDSP_OK;

  auto* base = static_cast<unsigned char*>(memory);
  // Coefficients, powers, counters and ring indices all start from zero.
  std::memset(base, 0, at);
  auto* s = static_cast<VsvAec2*>(memory);
  s->row = row;
  s->config = *config;
  s->mics = row->mics;
  s->refs = row->refs;
  s->taps = row->taps;
  s->word8 = row->group_size;
  s->step = step;
  s->groups = groups;
  auto* taps = reinterpret_cast<uint32_t*>(base + offsets[5]);
  // Mode 1 gives the upper half of the groups half the taps.
  for (uint32_t g = 0; g < groups; ++g) taps[g] = (row->mode == 1 && g >= groups / 2) ? row->taps / 2 : row->taps;
  // The arguments follow the member order of AecSubbandMemory, not that of sizes, so the offset
  // indices are out of sequence. Adding an array means updating both lists.
  s->memory = AecSubbandMemory{
      row->mics, row->refs, step, groups, row->taps, taps,
      reinterpret_cast<uint32_t*>(base + offsets[4]),
      reinterpret_cast<float*>(base + offsets[0]),
      reinterpret_cast<float*>(base + offsets[2]),
      reinterpret_cast<float*>(base + offsets[1]),
      reinterpret_cast<int32_t*>(base + offsets[3]),
      reinterpret_cast<float*>(base + offsets[6]),
  };
  AecSubbandConsts& c = s->consts;
  // Must precede the row's values, which it would otherwise overwrite.
  c = AecSubbandConsts{};  // the common constants
  c.a = row->a;
  c.t = row->t;
  c.mu = row->mu;
  c.h = row->h;
  c.d = row->d;
  c.e = row->e;
  c.f = row->f;
  c.divergence = row->divergence;
  c.proportionate = row->proportionate != 0;
  c.guarded_adapt = row->guarded_adapt != 0;
  c.guarded_reset = row->guarded_reset != 0;
  // The three functions must come from the same family, since they work on the same memories.
  if (row->mode == 1) {
    s->process = aec_process_t1, s->measure = aec_coef_energy_t1, s->preset = aec_coef_preset_t1;
  } else {
    s->process = aec_process_t2, s->measure = aec_coef_energy_t2, s->preset = aec_coef_preset_t2;
  }
  return CDSP_OK;
}

void vsv_aec2_process(VsvAec2* s, float* const* mics, const float* const* refs, const float* const* floors,
                      float level, float* quality) {
  s->process(s->memory, mics, refs, floors, s->row->noise_scale * level, s->consts);
  // Measured after the block has been processed; a null quality skips the work.
  if (quality) *quality = s->measure(s->memory, 20, 100);
}
