/*
 * Measures the RMS of planar blocks. Set-up accepts a few block lengths and stores the matching
 * reciprocal, so processing needs no division; no state passes from one block to the next.
 */
#include "voice/engine/level_meter.h"

#include <cmath>
#include <cstring>

#include "voice/engine/result.h"
#include "voice/engine/two_pass.h"

namespace {

struct BlockRow {
  uint32_t block;
  float scale;
};

// The scale is 1 / block, for example 1 / 160 = 0.00625.
constexpr BlockRow kRows[] = {
    {160, 0.00625f}, {320, 0.003125f}, {640, 0.0015625f}, {960, 0.0010416667f}};

const BlockRow* FindRow(uint32_t block) {
  for (const BlockRow& r : kRows)
    if (r.block == block) return &r;
  return nullptr;
}

}  // namespace

// The configuration is checked before the size is written, so a refused one leaves size_out
// untouched in either pass.
int level_meter_init(void* memory, size_t* size_out, const level_meter_config* config) {
  const BlockRow* row = FindRow(config->block);
  if (!row || config->channels == 0) return CDSP_ERR_UNSUPPORTED;
  if (size_out) *size_out = sizeof(level_meter);
  if (!memory) return CDSP_OK;
  auto* meter = static_cast<level_meter*>(memory);
  std::memset(meter, 0, sizeof(*meter));
  meter->block = row->block;
  meter->channels = config->channels;
  meter->scale = row->scale;
  return CDSP_OK;
}

int level_meter_create(level_meter** out, const level_meter_config* config) {
  return two_pass_create(out, &level_meter_init, config);
}

void level_meter_destroy(level_meter** handle) { two_pass_destroy(handle); }

void level_meter_process(const level_meter* meter, const float* samples, float* levels) {
  const float scale = meter->scale;
  for (uint32_t ch = 0; ch < meter->channels; ++ch) {
    const float* x = samples + static_cast<size_t>(ch) * meter->block;
    // Every block length is a multiple of four; scaling each square keeps the sum of a
    // loud block far from the float range.
    float acc[4] = {0, 0, 0, 0};
    // Four partial sums, joined at the end. For 160 samples of 1.0 each sum reaches 40 x 0.00625 =
    // 0.25, which gives a level of 1.
    for (uint32_t i = 0; i < meter->block; i += 4)
      for (uint32_t k = 0; k < 4; ++k) acc[k] += x[i + k] * x[i + k] * scale;
    levels[ch] = std::sqrt((acc[0] + acc[1]) + (acc[2] + acc[3]));
  }
}
