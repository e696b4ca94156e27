// Per-channel RMS level of one block: the output lane's RMS_LEVEL and a conference's output
// level.
#pragma once

#include <cstddef>
#include <cstdint>

struct level_meter_config {
  uint32_t block;  // samples per channel: 160, 320, 640 or 960
  uint32_t channels;
};

struct level_meter {
  uint32_t block;
  uint32_t channels;
  float scale;  // 1 / block
};

// 0, -2 for another block length or no channel, -1 when memory runs out.
int level_meter_create(level_meter** out, const level_meter_config* config);
int level_meter_init(void* memory, size_t* size_out, const level_meter_config* config);
void level_meter_destroy(level_meter** handle);
// samples: `channels` planar runs of `block` floats; levels: one value per channel.
void level_meter_process(const level_meter* meter, const float* samples, float* levels);
