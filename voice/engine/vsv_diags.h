// Diagnostic alarms of a capture chain with hysteresis: low power, low SNR, low SER and
// clipping, each set after its condition held for a while and held for a while after it ends.
#pragma once

#include <cstddef>
#include <cstdint>

enum vsv_diags_alarm : uint32_t { kDiagLowPower, kDiagLowSnr, kDiagLowSer, kDiagClipping, kDiagAlarms };

struct vsv_diags_params {
  int32_t block_rate;
  uint32_t set_after[kDiagAlarms];  // blocks
  uint32_t hold[kDiagAlarms];
};

struct vsv_diags_config {
  float block_rate;
};

struct vsv_diags_state {
  const vsv_diags_params* params;
  float last_snr;
  uint32_t counter[kDiagAlarms];
  int32_t flag[kDiagAlarms];  // published as LOW_POWER, LOW_SNR, LOW_SER, CLIPPING
};

// Two-pass: 0, or -2 when the rate is neither 100 nor 50 blocks per second.
int vsv_diags_create(void* state, size_t* size_out, const vsv_diags_config* config);
void vsv_diags_process(vsv_diags_state* state, int32_t clipping, float raw_level_db, float snr_db,
                       float ser_db);
