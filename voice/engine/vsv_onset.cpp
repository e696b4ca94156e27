/*
 * Scores how abruptly a block's band values differ from those of the block before. Creation lays
 * the state and the previous values out in one piece of memory, and process replaces those values
 * on every call, so blocks must arrive in order. The summed differences become one change figure,
 * which is smoothed and followed by a floor that drops much faster than it climbs. The dB gap
 * between the two is written to onset.
 */
#include "voice/engine/vsv_onset.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"
#include "voice/engine/vector_kernels.h"

namespace {

constexpr VsvOnsetRow kRows[] = {{10, 0.2720044f, 0.00044445629f, 0.062479008f},
                                 {20, 0.47002244f, 0.00088871503f, 0.12105439f}};

size_t HeaderBytes() {
  // Rounding up to 16 puts prev on a 16-byte boundary whenever the block itself is on one, so the
  // aligned fill can be chosen.
  return (sizeof(VsvOnset) + 15) & ~size_t{15};
}

}  // namespace

const VsvOnsetRow* vsv_onset_row(int32_t block_ms) {
  for (const VsvOnsetRow& r : kRows)
    if (r.block_ms == block_ms) return &r;
  return nullptr;
}

int32_t vsv_onset_band_count(int32_t bins, int32_t span_hz, int32_t count, const int32_t* band_start) {
  if (count <= 0 || !band_start || span_hz <= 0) return 0;
  // 160 bins over 8000 Hz give 160 * 2000 / 8000 = 40, so starts 0 to 39 count; 64 bits keep the
  // product from overflowing.
  const int64_t limit = static_cast<int64_t>(bins) * 2000 / span_hz;
  int32_t bands = 0;
  while (bands < count && band_start[bands] < limit) ++bands;
  return bands;
}

int vsv_onset_layout(void* block, size_t* size_out, const VsvOnsetConfig* config) {
  const VsvOnsetRow* row = vsv_onset_row(config->block_ms);
  if (!row) return CDSP_ERR_UNSUPPORTED;
  const int32_t bands =
      vsv_onset_band_count(config->bins, config->span_hz, config->n_bands, config->band_start);
  if (size_out) *size_out = HeaderBytes() + sizeof(float) * bands;
  if (!block) return CDSP_OK;
  auto* s = static_cast<VsvOnset*>(block);
  std::memset(s, 0, sizeof(*s));
  s->row = row;
  s->bands = bands;
  s->alpha = row->alpha;
  s->one_minus_alpha = 1.0f - row->alpha;
  s->rise = row->rise;
  s->one_minus_rise = 1.0f - row->rise;
  s->fall = row->fall;
  s->one_minus_fall = 1.0f - row->fall;
  s->prev = reinterpret_cast<float*>(static_cast<uint8_t*>(block) + HeaderBytes());
  const uint32_t one = std::bit_cast<uint32_t>(1.0f);
  if (reinterpret_cast<uintptr_t>(s->prev) % 16 == 0 && bands % 4 == 0) {
    vec_fill_16(s->prev, bands, one);
  } else {
    vec_fill_words(s->prev, bands, one);
  }
  return CDSP_OK;
}

int vsv_onset_create(VsvOnset** out, const VsvOnsetConfig* config) {
  return two_pass_create(out, &vsv_onset_layout, config);
}

void vsv_onset_destroy(VsvOnset** holder) {
  two_pass_destroy(holder);
}

void vsv_onset_process(VsvOnset* s, const float* values) {
  float sum = 0;
  for (int32_t i = 0; i < s->bands; ++i) {
    sum += std::fabs(values[i] - s->prev[i]);
    s->prev[i] = values[i];
  }
  const float c = std::sqrt(sum);
  s->change = s->one_minus_alpha * s->change + s->alpha * c;
  if (s->floor > c) {
    s->floor = s->one_minus_fall * s->floor + s->fall * c;
  } else {
    s->floor = s->one_minus_rise * s->floor + s->rise * c;
  }
  // Capping the floor at the change keeps the ratio at 1 or more, so the dB figure cannot be
  // negative.
  s->floor = std::min(s->floor, s->change);
  const float r = std::clamp(20.0f * std::log10((s->change + 1e-10f) / (s->floor + 1e-10f)), 2.0f, 15.0f);
  // 0.07692308 is 1/13, the width of the clamped range: a ratio of 2 is 6.02 dB and gives 0.31.
  s->onset = (r - 2.0f) * 0.07692308f;
}
